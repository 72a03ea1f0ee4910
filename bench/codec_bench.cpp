// Encoding and decoding a tunnel start call: a 16-key argument map of mixed
// kinds, as the configuration generator hands it to the tunnel plugin.
#include <benchmark/benchmark.h>

#include "engine/standard_codec.h"

namespace {

using engine::Bytes;
using engine::List;
using engine::Map;
using engine::MethodCall;
using engine::StandardCodec;
using engine::Value;

MethodCall tunnelStartCall() {
  List cidrs;
  for (const char* c : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16",
                        "224.0.0.0/4", "203.0.113.0/24", "198.51.100.0/24"}) {
    cidrs.emplace_back(c);
  }
  Map config{
      {"server_ip", "203.0.113.17"},
      {"server_port", 443},
      {"server_name", "hk-01.example.net"},
      {"protocol", "wireguard"},
      {"private_key", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="},
      {"public_key", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
      {"mtu", 1420},
      {"keepalive", 25},
      {"session_id", int64_t{1750000000123}},
      {"fastest_mode", false},
      {"cluster_mode", true},
      {"compat_mode", false},
      {"global_routing", true},
      {"dns", List{Value("1.1.1.1"), Value("8.8.8.8")}},
      {"direct_ip_cidrs", std::move(cidrs)},
      {"node_name", "香港 01"},
  };
  return MethodCall{"startVpn", Value(std::move(config))};
}

void BM_EncodeTunnelStartCall(benchmark::State& state) {
  const MethodCall call = tunnelStartCall();
  for (auto _ : state) {
    Bytes bytes = StandardCodec::encodeMethodCall(call);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(StandardCodec::encodeMethodCall(call).size()));
}
BENCHMARK(BM_EncodeTunnelStartCall);

void BM_DecodeTunnelStartCall(benchmark::State& state) {
  const Bytes bytes = StandardCodec::encodeMethodCall(tunnelStartCall());
  for (auto _ : state) {
    MethodCall call = StandardCodec::decodeMethodCall(bytes);
    benchmark::DoNotOptimize(&call);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeTunnelStartCall);

}  // namespace

BENCHMARK_MAIN();
