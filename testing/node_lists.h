#pragma once
// Node lists as the service sends them: countries in the order given.
#include <string>
#include <utility>
#include <vector>

#include "kit/src/tolvo_api.h"
#include "kit/src/wire.h"

namespace testing_support {

inline kit::NodesValue nodeList(std::vector<std::pair<std::string, std::vector<VpnNode>>> countries) {
  VpnNodesResponse list;
  for (const auto& [country, nodes] : countries) {
    CountryNodes group;
    for (const auto& n : nodes) *group.add_nodes() = n;
    kit::putCountryNodes(list, country, group);
  }
  return std::make_shared<const VpnNodesResponse>(list);
}

}  // namespace testing_support
