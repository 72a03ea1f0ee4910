// The node list the service pushes: 50 countries of 20 nodes each, encoded,
// decoded, and deep-copied the way the kit copies it (encode, then decode).
// CopyFrom is there as the baseline a copy could cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

#include "kit/src/wire.h"

namespace {

// Country codes are two letters taken from c: c % 26 gives the first and c / 26 the second, so c =
// 0 gives "AA" and c = 27 gives "BB"; codes stay distinct while c < 676.
VpnNodesResponse makeNodeList(int countries, int nodesPerCountry) {
  VpnNodesResponse list;
  list.set_currenthash("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  for (int c = 0; c < countries; ++c) {
    const std::string country = std::string(1, static_cast<char>('A' + c % 26)) +
                                static_cast<char>('A' + c / 26);
    CountryNodes nodes;
    for (int n = 0; n < nodesPerCountry; ++n) {
      VpnNode* node = nodes.add_nodes();
      const std::string id = country + "-" + std::to_string(n);
      node->set_ip("203.0." + std::to_string(c) + "." + std::to_string(n + 1));
      node->set_name(country + " Premium " + std::to_string(n + 1));
      node->set_code("node-" + id);
      node->set_countrycode(country);
      // Nodes 0, 7 and 14 of each country are marked offline.
      node->set_isonline(n % 7 != 0);
      node->mutable_hysteria()->set_port(20000 + n);
      // The number added to 100000000000 differs for each node while n < 100.
      node->mutable_hysteria()->set_auth("a3f1c9e0-5b7d-4e2a-9c8f-" + std::to_string(100000000000 + c * 100 + n));
      node->set_minclientversion("4.2.0");
      node->set_speedtestresult(std::to_string(30 + n) + "ms");
      node->set_datacenter("DC-" + country + "-01");
      node->set_city("City of " + country);
      node->set_namezhhans(country + " 高级线路 " + std::to_string(n + 1));
      node->set_namezhhant(country + " 高級線路 " + std::to_string(n + 1));
    }
    kit::putCountryNodes(list, country, std::move(nodes));
  }
  return list;
}

// The static is built on the first call, so building the list never falls inside a benchmark's
// timed loop.
const VpnNodesResponse& nodeList() {
  static const VpnNodesResponse list = makeNodeList(50, 20);
  return list;
}

void BM_EncodeNodeList(benchmark::State& state) {
  const auto& list = nodeList();
  for (auto _ : state) {
    std::string wire = kit::encode(list);
    benchmark::DoNotOptimize(wire);
  }
  // Bytes are counted as ByteSizeLong, the encoded size of the list.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(list.ByteSizeLong()));
}
BENCHMARK(BM_EncodeNodeList)->Unit(benchmark::kMicrosecond);

void BM_DecodeNodeList(benchmark::State& state) {
  // Encoded once, outside the loop, so only decoding is timed.
  const std::string wire = kit::encode(nodeList());
  for (auto _ : state) {
    auto list = kit::decode<VpnNodesResponse>(wire);
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_DecodeNodeList)->Unit(benchmark::kMicrosecond);

void BM_DeepCopyNodeList(benchmark::State& state) {
  const auto& list = nodeList();
  for (auto _ : state) {
    // Compare with BM_CopyFromNodeList, which copies the same list through CopyFrom.
    auto copy = kit::deepCopy(list);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopyNodeList)->Unit(benchmark::kMicrosecond);

void BM_CopyFromNodeList(benchmark::State& state) {
  const auto& list = nodeList();
  for (auto _ : state) {
    VpnNodesResponse copy;
    copy.CopyFrom(list);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyFromNodeList)->Unit(benchmark::kMicrosecond);

}  // namespace

// The default main is enough here, since none of these benchmarks needs a Qt application or its
// event loop.
BENCHMARK_MAIN();
