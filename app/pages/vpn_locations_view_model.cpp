/*
 * Builds the page's sections from the node list signal: a favourites section when any favourite
 * code matches a node, then either one group per localized country name or one flat list, with
 * nodes ordered by speed-test latency. The constructor builds once and installs three effects that
 * rebuild when the node list, the grouping flag or the favourites change. filteredSections
 * recomputes through filter whenever sections or searchQuery changes. Selecting a node and
 * toggling a favourite are handed to the User singleton, and dispose stops the effects.
 */
#include "app/pages/vpn_locations_view_model.h"

#include <QHash>
#include <QVariantMap>
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "app/src/localization.h"
#include "app/src/user.h"
#include "kit/src/speed_test_result.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"

namespace app {
namespace {

// The "count" argument that the section title translations take, passed as text.
QVariantMap countArgument(std::size_t count) { return {{QStringLiteral("count"), QString::number(count)}}; }

// Flattens every country's nodes into one vector, country by country in the map's iteration order;
// the first pass only sizes the reservation.
std::vector<VpnNode> allNodes(const VpnNodesResponse& list) {
  std::vector<VpnNode> nodes;
  int count = 0;
  for (const auto& entry : list.nodesbycountry()) count += entry.value().nodes_size();
  nodes.reserve(static_cast<std::size_t>(count));
  for (const auto& entry : list.nodesbycountry()) {
    for (const VpnNode& node : entry.value().nodes()) nodes.push_back(node);
  }
  return nodes;
}

// Country names looked up once per code within one build or one search.
class CountryNames {
 public:
  // localizedCountryName runs once per distinct country code, so 200 nodes in 30 countries cost 30
  // lookups. The returned reference stays valid while this object lives, because unordered_map
  // keeps element references across rehashes.
  const QString& of(const VpnNode& node) {
    auto it = names_.find(node.countrycode());
    if (it == names_.end()) it = names_.emplace(node.countrycode(), VpnLocationsViewModel::localizedCountryName(node)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, QString> names_;
};

}  // namespace

VpnLocationsViewModel::VpnLocationsViewModel()
    : sections(std::make_shared<const std::vector<VpnSection>>()),
      filteredSections([this] { return filter(sections.get(), searchQuery.get()); }) {
  buildSections();
  User& user = User::instance();
  // Each effect watches only its own value: the build itself reads untracked,
  // so one change rebuilds once. The first run only starts the watching, the
  // sections having just been built.
  const auto install = [this](auto read) {
    // The read runs on every pass, so the effect stays subscribed; `first` only skips the rebuild
    // on the first pass.
    effects_.push_back(kit::effect([this, read, first = true]() mutable {
      read();
      if (std::exchange(first, false)) return;
      kit::untracked([this] { buildSections(); });
    }));
  };
  install([] { kit::nodesSignal().get(); });
  install([&user] { user.groupByRegionsSignal.get(); });
  install([&user] { user.favoriteNodesSignal.get(); });
}

// dispose empties effects_ by exchange, so calling it before destruction leaves nothing for the
// destructor to stop again.
VpnLocationsViewModel::~VpnLocationsViewModel() { dispose(); }

void VpnLocationsViewModel::dispose() {
  // In the order installed; EffectScope would go newest first.
  auto effects = std::exchange(effects_, {});
  for (std::size_t i = 0; i < effects.size(); ++i) {
    effects[i].dispose();
    if (disposeObserver_) disposeObserver_(static_cast<int>(i));
  }
}

// Reads the stored codes on every call rather than the signal; with no stored list, no node counts
// as a favourite.
bool VpnLocationsViewModel::isNodeFavorite(const VpnNode& node) const {
  const std::optional<QStringList> codes = User::instance().favoriteNodeCodes();
  return codes && codes->contains(QString::fromStdString(node.code()));
}

void VpnLocationsViewModel::toggleFavorite(const VpnNode& node) {
  User::instance().toggleFavoriteNode(QString::fromStdString(node.code()));
}

void VpnLocationsViewModel::handleNodeSelection(const VpnNode& node) {
  User& user = User::instance();
  const NodeWithReasonValue current = user.currentNodeWithReason.peek();
  // A node is current only if there is a current node and its code matches. Otherwise the
  // selection starts detached and is not awaited.
  const bool isCurrent = current && current->node && current->node->code() == node.code();
  if (!isCurrent) kit::detached(user.selectVpnNode(node));
  // Set even when the node was already current, so tapping the current row only closes the page.
  shouldClose.set(true);
}

// A success maps to its latency in ms, or 0 when the latency is missing. Failed and unknown map to
// the two top keys, so they sort after every real latency, failed before unknown: 40 ms, failed,
// unknown.
int VpnLocationsViewModel::speedKey(const std::string& speedTestResult) {
  const kit::SpeedTestResult result = kit::SpeedTestResult::parse(speedTestResult);
  switch (result.type) {
    case kit::SpeedTestResultType::success:
      return result.latencyMs.value_or(0);
    case kit::SpeedTestResultType::failed:
      return kFailedKey;
    case kit::SpeedTestResultType::unknown:
      break;
  }
  return kUnknownKey;
}

std::vector<VpnNode> VpnLocationsViewModel::sortedBySpeed(std::vector<VpnNode> nodes) {
  // Each text parsed once, not in every comparison.
  std::vector<std::pair<int, std::size_t>> keys;
  keys.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) keys.emplace_back(speedKey(nodes[i].speedtestresult()), i);
  // Sorts the key/index pairs, then moves each node out by its index; the stable sort keeps nodes
  // with equal keys in input order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<VpnNode> sorted;
  sorted.reserve(nodes.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(nodes[index]));
  return sorted;
}

QString VpnLocationsViewModel::localizedCountryName(const VpnNode& node) {
  const QString code = QString::fromStdString(node.countrycode());
  const QString name = Localization::tr(code);
  // Falls back to the upper-case code when the translation returns the code itself or nothing, so
  // "de" without an entry shows "DE".
  if (name == code || name.isEmpty()) return code.toUpper();
  return name;
}

void VpnLocationsViewModel::buildSections() {
  // peek reads without subscribing. With no node list yet, the sections stay as they were and the
  // build is not counted.
  const kit::NodesValue list = kit::nodesSignal().peek();
  if (!list) return;
  User& user = User::instance();
  ++buildCount_;
  std::vector<VpnNode> nodes = allNodes(*list);
  auto built = std::make_shared<std::vector<VpnSection>>();

  // The signal, not storage: the change that caused this build is in it already.
  const NodeCodes favouriteCodes = user.favoriteNodesSignal.peek();
  // Favourites keep the nodes' order before the speed sort. Favourite codes that match no node are
  // dropped, and if none match, no favourites section appears.
  if (favouriteCodes && !favouriteCodes->isEmpty()) {
    std::unordered_set<std::string> wanted;
    for (const QString& code : *favouriteCodes) wanted.insert(code.toStdString());
    std::vector<VpnNode> favourites;
    for (const VpnNode& node : nodes) {
      if (wanted.count(node.code())) favourites.push_back(node);
    }
    if (!favourites.empty()) {
      const std::size_t count = favourites.size();
      built->push_back(VpnSection::withNodes(SectionType::favorite,
                                             Localization::tr(QStringLiteral("vpn_favorites"), countArgument(count)),
                                             Localization::tr(QStringLiteral("vpn_favoriteServers")),
                                             sortedBySpeed(std::move(favourites))));
    }
  }

  if (user.groupByRegionsSignal.peek()) {
    CountryNames names;
    QHash<QString, std::size_t> groupOf;
    std::vector<std::pair<QString, std::vector<VpnNode>>> groups;
    // Nodes are moved into the groups, so `nodes` is not read again in this branch. Groups are
    // keyed by the localized name, so two codes with the same name share a group.
    for (VpnNode& node : nodes) {
      const QString& name = names.of(node);
      auto it = groupOf.constFind(name);
      if (it == groupOf.constEnd()) {
        it = groupOf.insert(name, groups.size());
        groups.emplace_back(name, std::vector<VpnNode>{});
      }
      groups[*it].second.push_back(std::move(node));
    }
    std::vector<VpnSubSection> subSections;
    subSections.reserve(groups.size());
    for (auto& [name, members] : groups) {
      // Produces titles such as "Germany (3)", with the count taken at build time.
      const QString title = name + QStringLiteral(" (") + QString::number(members.size()) + QStringLiteral(")");
      subSections.emplace_back(title, sortedBySpeed(std::move(members)));
    }
    // Larger groups come first; groups of equal size are ordered by title in QString code-unit
    // order.
    std::stable_sort(subSections.begin(), subSections.end(), [](const VpnSubSection& a, const VpnSubSection& b) {
      if (a.nodes().size() != b.nodes().size()) return a.nodes().size() > b.nodes().size();
      return a.title() < b.title();  // code units
    });
    const std::size_t count = subSections.size();
    built->push_back(VpnSection::withSubSections(SectionType::country,
                                                 Localization::tr(QStringLiteral("vpn_regions"), countArgument(count)),
                                                 Localization::tr(QStringLiteral("vpn_groupedByRegion")),
                                                 std::move(subSections)));
  } else {
    const std::size_t count = nodes.size();
    built->push_back(VpnSection::withNodes(SectionType::country,
                                           Localization::tr(QStringLiteral("vpn_allRegions"), countArgument(count)),
                                           Localization::tr(QStringLiteral("vpn_sortedByPing")),
                                           sortedBySpeed(std::move(nodes))));
  }
  // A new shared pointer on every build, so watchers of sections and filteredSections see a change
  // even when the content is equal.
  sections.set(std::move(built));
}

VpnSections VpnLocationsViewModel::filter(const VpnSections& all, const QString& query) {
  // The query is lower-cased once. An empty query or null sections returns the same pointer
  // unchanged.
  const QString q = query.toLower();
  if (q.isEmpty() || !all) return all;
  CountryNames names;
  // A node matches if the query is a substring of its name, its country code or its localized
  // country name, all lower-cased; "ger" matches a node whose country shows as "Germany".
  const auto matches = [&](const VpnNode& node) {
    return QString::fromStdString(node.name()).toLower().contains(q) ||
           QString::fromStdString(node.countrycode()).toLower().contains(q) || names.of(node).toLower().contains(q);
  };
  const auto keep = [&](const std::vector<VpnNode>& nodes) {
    std::vector<VpnNode> kept;
    for (const VpnNode& node : nodes) {
      if (matches(node)) kept.push_back(node);
    }
    return kept;
  };
  auto result = std::make_shared<std::vector<VpnSection>>();
  for (const VpnSection& section : *all) {
    if (section.subSections()) {
      std::vector<VpnSubSection> subSections;
      for (const VpnSubSection& sub : *section.subSections()) {
        std::vector<VpnNode> kept = keep(sub.nodes());
        // Sub-sections and sections that the filter leaves empty are dropped. Kept titles keep
        // their build-time count, so "Germany (3)" stays even when only one of its nodes matches.
        if (!kept.empty()) subSections.emplace_back(sub.title(), std::move(kept));
      }
      if (!subSections.empty()) {
        result->push_back(
            VpnSection::withSubSections(section.type(), section.title(), section.subtitle(), std::move(subSections)));
      }
    } else if (section.nodes()) {
      std::vector<VpnNode> kept = keep(*section.nodes());
      if (!kept.empty()) {
        result->push_back(VpnSection::withNodes(section.type(), section.title(), section.subtitle(), std::move(kept)));
      }
    }
  }
  return result;
}

}  // namespace app
