// The tunnel configuration for a node list of 1,000 nodes (50 countries of 20)
// with an IP-literal service address, so no name look-up is involved.
//
//   BM_GenerateVpnConfig  the whole map: bandwidths, the bypass list of the
//                         1,000 node addresses and the service range, 16 keys
//
// Median of the repetitions is the figure. Run pinned to one core for ratios:
//   taskset -c 2 build/release/bin/vpn_config_bench
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <cstdio>
#include <memory>

#include "app/config/vpn_config_generator.h"
#include "kit/src/wire.h"

namespace {

kit::NodesValue thousandNodes() {
  VpnNodesResponse list;
  for (int country = 0; country < 50; ++country) {
    CountryNodes group;
    for (int i = 0; i < 20; ++i) {
      char text[32];
      VpnNode* node = group.add_nodes();
      std::snprintf(text, sizeof text, "10.%d.%d.1", country, i);
      node->set_ip(text);
      std::snprintf(text, sizeof text, "c%d-%d", country, i);
      node->set_code(text);
      node->mutable_hysteria()->set_port(443);
    }
    char code[16];
    std::snprintf(code, sizeof code, "C%d", country);
    kit::putCountryNodes(list, code, group);
  }
  return std::make_shared<const VpnNodesResponse>(list);
}

// The service address is a literal: the coroutine never suspends.
QCoro::Task<void> generateInto(engine::Map* out, VpnNode node, app::VpnConfigInputs inputs) {
  *out = co_await app::generateVpnConfig(std::move(node), std::move(inputs));
}

void BM_GenerateVpnConfig(benchmark::State& state) {
  app::VpnConfigInputs inputs;
  inputs.nodes = thousandNodes();
  auto config = std::make_shared<ClientConfigResponse>();
  config->set_maxispdownloadbandwidth(300);
  config->set_maxuploadbandwidth(100);
  inputs.clientConfig = config;
  inputs.secureId = QStringLiteral("0011AABB");
  inputs.apiDomainPort = QStringLiteral("203.0.113.7:443");
  const VpnNode node = inputs.nodes->nodesbycountry(0).value().nodes(0);

  engine::Map out;
  for (auto _ : state) {
    generateInto(&out, node, inputs);
    benchmark::DoNotOptimize(out);
  }
  if (out.size() != 16) state.SkipWithError("the map was not made");
}
BENCHMARK(BM_GenerateVpnConfig)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
