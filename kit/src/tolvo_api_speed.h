#pragma once
// The pieces a latency probe run is made of, apart so that tests and
// benchmarks reach them: which endpoints a node list yields, the scores, and
// how results go into a node list.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TolvoAPI.pb.h"

namespace kit {

// One node endpoint to probe: the node's ip and its tunnel port.
struct PingTarget {
  std::string ip;
  int port = 0;
  bool operator==(const PingTarget&) const = default;
};

// Node address -> measured milliseconds, or none (probed, no answer).
using PingResults = std::map<std::string, std::optional<double>>;

namespace internal {

// Online nodes with a tunnel endpoint, countries in map order, nodes in list
// order; an endpoint already taken is skipped.
std::vector<PingTarget> pingTargets(const VpnNodesResponse& list);

// 10 for the fastest of the run, 1 for the slowest, linear between, halves
// rounded away from zero; 10 for all when they are equally fast.
int speedScore(double ms, double fastest, double slowest);

// The result text of every address in the results: "success,<score>,<ms>"
// or "failed". Empty when no address has a number: then nothing is written.
std::map<std::string, std::string> resultTexts(const PingResults& results);

// Writes the texts into the nodes that have a tunnel endpoint (nodes of
// addresses without a text stay as they are) and sorts each country's nodes
// by measured milliseconds, unmeasured last, keeping the order among equals.
void applyResultTexts(VpnNodesResponse& list, const PingResults& results,
                      const std::map<std::string, std::string>& texts);

// Nodes without a text of their own take the cached text of their address.
void mergePingCache(VpnNodesResponse& list, const std::map<std::string, std::string>& cache);

}  // namespace internal

}  // namespace kit
