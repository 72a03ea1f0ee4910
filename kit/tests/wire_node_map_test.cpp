// The node map keeps the service's country order, and a country that comes
// twice keeps its first place and its last nodes, wherever the map travels.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "kit/src/wire.h"

namespace {

CountryNodes nodesNamed(std::initializer_list<const char*> names) {
  CountryNodes nodes;
  for (const char* name : names) nodes.add_nodes()->set_name(name);
  return nodes;
}

// Each entry as "key=name,name", in list order.
std::vector<std::string> describe(const VpnNodesResponse& list) {
  std::vector<std::string> out;
  for (const auto& entry : list.nodesbycountry()) {
    std::string names;
    for (const auto& node : entry.value().nodes()) names += (names.empty() ? "" : ",") + node.name();
    out.push_back(entry.key() + "=" + names);
  }
  return out;
}

// Bytes of a list with one entry per pair, in the given order, duplicates
// included: encoded lists concatenate into one list with all their entries.
std::string wireOf(const std::vector<std::pair<const char*, CountryNodes>>& entries) {
  std::string wire;
  for (const auto& [key, nodes] : entries) {
    VpnNodesResponse one;
    auto* entry = one.add_nodesbycountry();
    entry->set_key(key);
    *entry->mutable_value() = nodes;
    wire += kit::encode(one);
  }
  return wire;
}

TEST(WireNodeMap, KeepsArrivalOrderThroughDecodeAndEncode) {
  const std::vector<std::vector<const char*>> orders = {
      {"HK", "JP", "US"},
      {"US", "HK", "JP"},  // not sorted: a sorted map would reorder it
      {"SG", "DE", "AU", "JP"},
  };
  for (const auto& order : orders) {
    std::vector<std::pair<const char*, CountryNodes>> entries;
    std::vector<std::string> expected;
    for (const char* key : order) {
      entries.emplace_back(key, nodesNamed({key}));
      expected.push_back(std::string(key) + "=" + key);
    }
    const std::string wire = wireOf(entries);
    const auto list = kit::decode<VpnNodesResponse>(wire);
    EXPECT_EQ(describe(list), expected);
    EXPECT_EQ(kit::encode(list), wire);
    EXPECT_EQ(describe(kit::deepCopy(list)), expected);
  }
}

TEST(WireNodeMap, DuplicateCountryKeepsFirstPlaceAndLastValue) {
  const struct {
    std::vector<std::pair<const char*, CountryNodes>> arriving;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"HK", nodesNamed({"a"})}, {"JP", nodesNamed({"b"})}, {"HK", nodesNamed({"c", "d"})}},
       {"HK=c,d", "JP=b"}},
      {{{"HK", nodesNamed({"a"})}, {"HK", nodesNamed({"b"})}, {"HK", nodesNamed({"c"})}}, {"HK=c"}},
      {{{"US", nodesNamed({"a"})}, {"HK", nodesNamed({"b"})}, {"JP", nodesNamed({"c"})},
        {"HK", nodesNamed({"d"})}, {"US", nodesNamed({"e"})}, {"SG", nodesNamed({"f"})}},
       {"US=e", "HK=d", "JP=c", "SG=f"}},
      // A later entry with no nodes still replaces the earlier ones.
      {{{"HK", nodesNamed({"a"})}, {"JP", nodesNamed({"b"})}, {"HK", CountryNodes()}}, {"HK=", "JP=b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.front());
    const auto list = kit::decode<VpnNodesResponse>(wireOf(c.arriving));
    EXPECT_EQ(describe(list), c.expected);
    // What goes out again is the collapsed map, in that order.
    EXPECT_EQ(describe(kit::decode<VpnNodesResponse>(kit::encode(list))), c.expected);
  }
}

TEST(WireNodeMap, EntryWithoutValueReplacesToo) {
  // An entry that carries only its key: the map value is an empty node list.
  const std::string keyOnly = "\x0a\x04\x0a\x02HK";
  const auto list = kit::decode<VpnNodesResponse>(wireOf({{"HK", nodesNamed({"a"})}}) + keyOnly);
  EXPECT_EQ(describe(list), std::vector<std::string>{"HK="});
}

TEST(WireNodeMap, CollapsedWhereverTheMapTravels) {
  const std::string duplicated = wireOf({{"HK", nodesNamed({"old"})}, {"JP", nodesNamed({"jp"})}});
  const std::string later = wireOf({{"HK", nodesNamed({"new"})}});
  const std::vector<std::string> expected = {"HK=new", "JP=jp"};

  // A configuration cache holds the node list in field 14; field numbers
  // 14 and 5 are both length-delimited, so the raw map bytes embed directly.
  const auto embed = [](int tag, const std::string& body) {
    std::string out(1, static_cast<char>(tag));
    std::size_t n = body.size();
    do {
      out.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
      n >>= 7;
    } while (n != 0);
    return out + body;
  };
  const std::string config = embed(0x72, duplicated) + embed(0x72, later);  // 14: nodesResponse, twice
  EXPECT_EQ(describe(kit::decode<ClientConfigResponse>(config).nodesresponse()), expected);

  const auto push = kit::decode<PBMessage>("\x08\x01" + embed(0x2a, duplicated + later));  // 5: vpnNodesResponse
  EXPECT_EQ(describe(push.vpnnodesresponse()), expected);

  const auto reply = kit::decode<PBMessage>("\x08\x02" + embed(0x3a, config));  // 7: clientConfigResponse
  EXPECT_EQ(describe(reply.clientconfigresponse().nodesresponse()), expected);
}

TEST(WireNodeMap, PutInsertsOrUpdatesInPlace) {
  VpnNodesResponse list;
  kit::putCountryNodes(list, "US", nodesNamed({"a"}));
  kit::putCountryNodes(list, "HK", nodesNamed({"b"}));
  kit::putCountryNodes(list, "JP", nodesNamed({"c"}));
  CountryNodes& stored = kit::putCountryNodes(list, "US", nodesNamed({"d", "e"}));
  EXPECT_EQ(describe(list), (std::vector<std::string>{"US=d,e", "HK=b", "JP=c"}));
  EXPECT_EQ(&stored, kit::findCountryNodes(list, "US"));
}

TEST(WireNodeMap, FindByCountry) {
  auto list = kit::decode<VpnNodesResponse>(wireOf({{"HK", nodesNamed({"a"})}, {"JP", nodesNamed({"b"})}}));
  const VpnNodesResponse& view = list;
  ASSERT_NE(kit::findCountryNodes(view, "JP"), nullptr);
  EXPECT_EQ(kit::findCountryNodes(view, "JP")->nodes(0).name(), "b");
  EXPECT_EQ(kit::findCountryNodes(view, "US"), nullptr);
  EXPECT_EQ(kit::findCountryNodes(view, "hk"), nullptr);  // codes are compared exactly
  EXPECT_EQ(kit::findCountryNodes(view, ""), nullptr);

  // The mutable form edits the node inside the list, as the latency probe does.
  kit::findCountryNodes(list, "HK")->mutable_nodes(0)->set_speedtestresult("42ms");
  EXPECT_EQ(list.nodesbycountry(0).value().nodes(0).speedtestresult(), "42ms");
}

}  // namespace
