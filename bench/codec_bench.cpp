// Encoding and decoding a tunnel start call: the configuration generator's
// 16-key map of mixed kinds, as it goes to the tunnel plugin.
#include <benchmark/benchmark.h>

#include "engine/standard_codec.h"
#include "testing/tunnel_fixtures.h"

namespace {

using engine::Bytes;
using engine::MethodCall;
using engine::StandardCodec;
using engine::Value;

// The generator's map for one node (the fixture the tunnel tests share, held
// to the generator's output by app_tests).
MethodCall tunnelStartCall() {
  return MethodCall{"startVpn", Value(testing_support::sampleTunnelConfig("203.0.113.17", 443))};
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
