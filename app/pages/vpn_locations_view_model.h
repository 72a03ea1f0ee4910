#pragma once
// The state of the server-locations page, without widgets: the sections built
// from the node list, the favourites and the grouping choice, the search over
// them, and the user's actions on a node. The page creates one when it opens
// and disposes it when it closes.
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "TolvoAPI.pb.h"
#include "kit/src/utils/signal.h"

namespace app {

enum class SectionType { favorite, country };

// One country group of the grouped list.
class VpnSubSection {
 public:
  VpnSubSection(QString title, std::vector<VpnNode> nodes) : title_(std::move(title)), nodes_(std::move(nodes)) {}

  // The country name, " (", the group's node count when built, ")".
  const QString& title() const { return title_; }
  const std::vector<VpnNode>& nodes() const { return nodes_; }

 private:
  QString title_;
  std::vector<VpnNode> nodes_;
};

// A section holds either nodes or sub-sections, never both.
class VpnSection {
 public:
  static VpnSection withNodes(SectionType type, QString title, QString subtitle, std::vector<VpnNode> nodes) {
    return VpnSection(type, std::move(title), std::move(subtitle), std::move(nodes), std::nullopt);
  }
  static VpnSection withSubSections(SectionType type, QString title, QString subtitle,
                                    std::vector<VpnSubSection> subSections) {
    return VpnSection(type, std::move(title), std::move(subtitle), std::nullopt, std::move(subSections));
  }

  SectionType type() const { return type_; }
  const QString& title() const { return title_; }
  const QString& subtitle() const { return subtitle_; }
  const std::optional<std::vector<VpnNode>>& nodes() const { return nodes_; }
  const std::optional<std::vector<VpnSubSection>>& subSections() const { return subSections_; }

 private:
  VpnSection(SectionType type, QString title, QString subtitle, std::optional<std::vector<VpnNode>> nodes,
             std::optional<std::vector<VpnSubSection>> subSections)
      : type_(type),
        title_(std::move(title)),
        subtitle_(std::move(subtitle)),
        nodes_(std::move(nodes)),
        subSections_(std::move(subSections)) {}

  SectionType type_;
  QString title_;
  QString subtitle_;
  std::optional<std::vector<VpnNode>> nodes_;
  std::optional<std::vector<VpnSubSection>> subSections_;
};

// A new list object for every build, so watchers always see a change.
using VpnSections = std::shared_ptr<const std::vector<VpnSection>>;

class VpnLocationsViewModel {
 public:
  // Sort keys of nodes without a latency.
  static constexpr int kFailedKey = 2147483646;
  static constexpr int kUnknownKey = 2147483647;

  // Builds the sections once, then follows the node list, the grouping flag
  // and the favourites.
  VpnLocationsViewModel();
  ~VpnLocationsViewModel();
  VpnLocationsViewModel(const VpnLocationsViewModel&) = delete;
  VpnLocationsViewModel& operator=(const VpnLocationsViewModel&) = delete;

  kit::Signal<VpnSections> sections;
  kit::Signal<bool> shouldClose{false};
  kit::Signal<QString> searchQuery;
  // `sections` as they are for an empty query, else only the matching nodes.
  kit::Computed<VpnSections> filteredSections;

  bool isNodeFavorite(const VpnNode& node) const;
  void toggleFavorite(const VpnNode& node);
  // Starts choosing the node unless it is the current one; asks to close in every case.
  void handleNodeSelection(const VpnNode& node);
  // Stops the three effects, in the order they were installed.
  void dispose();

  // The speed-order key of a node's result text.
  static int speedKey(const std::string& speedTestResult);
  // Stable: nodes with equal keys keep their order.
  static std::vector<VpnNode> sortedBySpeed(std::vector<VpnNode> nodes);
  // The translated name of the node's country, else its code in upper case.
  static QString localizedCountryName(const VpnNode& node);
  static VpnSections filter(const VpnSections& sections, const QString& query);

  // How many times the sections were built (for tests).
  int buildCount() const { return buildCount_; }
  // Builds the sections again now (benchmarks).
  void rebuildForBench() { buildSections(); }

 private:
  void buildSections();

  std::vector<kit::Effect> effects_;
  int buildCount_ = 0;

 public:
  // Tests: the disposer run for each effect, so their order can be observed.
  void setDisposeObserverForTests(std::function<void(int index)> observer) { disposeObserver_ = std::move(observer); }

 private:
  std::function<void(int)> disposeObserver_;
};

}  // namespace app
