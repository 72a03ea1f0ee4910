#pragma once
// The user's state: the device identity, the persisted settings, the
// favourites and the chosen node with the reason it was chosen. Every value
// that screens watch is a signal; a setter changes the signal first, then the
// storage. One instance per process, published by initialize().
#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "TolvoAPI.pb.h"
#include "kit/src/utils/signal.h"

namespace kit {
class StorageContainer;
}

namespace app {

enum class NodeSelectionReason { automatic, userSelection };

// "NodeSelectionReason." followed by the value's name.
QString toString(NodeSelectionReason reason);

struct NodeWithReason {
  std::optional<VpnNode> node;
  NodeSelectionReason reason = NodeSelectionReason::automatic;

  // Nodes equal as messages (every field, the speed result included).
  bool operator==(const NodeWithReason& other) const;
};

std::size_t hashValue(const NodeWithReason& value);

// Equal in every field but the speed-test result. Both absent: equal.
bool nodeEqualsIgnoringPing(const std::optional<VpnNode>& a, const std::optional<VpnNode>& b);

// Signals of these hold a new object for every change.
using NodeWithReasonValue = std::shared_ptr<const NodeWithReason>;
using NodeCodes = std::shared_ptr<const QStringList>;

class User {
 public:
  // Storage keys.
  static const QString kSmartCnVpnModeKey;
  static const QString kSmartRoutingChangedKey;
  static const QString kGroupByRegionsKey;
  static const QString kFastestModeKey;
  static const QString kClusterEnabledKey;
  static const QString kCompatibilityModeKey;
  static const QString kFavoriteNodesKey;
  static const QString kAdminDeviceKey;
  static const QString kFirstInstallDateKey;
  static const QString kSatisfactionKey;
  static const QString kCurrentNodeFileName;  // "currentNodeWithReason.bin"

  // Builds the state (settings from storage, the two effects on the client
  // configuration and the node list, the saved node loaded in the next
  // event-loop step), asks the host for the device identity and publishes the
  // instance. Fails with the translated "deviceIdFailedContent" when the host
  // gives no identity; nothing is published then.
  static QCoro::Task<void> initialize();
  static bool isInitialized();
  // Throws std::logic_error before initialize() succeeded.
  static User& instance();

  // The state without an identity; initialize() is the way in. Throws when
  // storage has not been set up.
  User();
  ~User();
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  const QString& secureId() const { return secureId_; }

  kit::Signal<bool> smartCnVpnModeSignal{true};
  kit::Signal<bool> groupByRegionsSignal{false};
  kit::Signal<bool> fastestModeSignal{true};
  kit::Signal<bool> clusterEnabledSignal{true};
  kit::Signal<bool> compatibilityModeSignal{false};
  kit::Signal<NodeWithReasonValue> currentNodeWithReason;
  kit::Signal<NodeCodes> favoriteNodesSignal;

  bool smartCnVpnMode() const { return smartCnVpnModeSignal.get(); }
  bool groupByRegions() const { return groupByRegionsSignal.get(); }
  bool fastestMode() const { return fastestModeSignal.get(); }
  bool clusterEnabled() const { return clusterEnabledSignal.get(); }
  bool compatibilityMode() const { return compatibilityModeSignal.get(); }

  void setSmartCnVpnMode(bool on);
  void setHasManuallyChangedSmartRouting();
  bool hasManuallyChangedSmartRouting() const;
  void setGroupByRegions(bool on);
  void setFastestMode(bool on);
  void setClusterEnabled(bool on);
  void setCompatibilityMode(bool on);

  // The user's choice: fastest mode off, the node current with the reason
  // userSelection, then saved. Fails when the file cannot be written (the
  // signal has changed by then).
  QCoro::Task<void> selectVpnNode(VpnNode node);

  bool isNodeFavorite(const QString& code) const;
  // From storage, not the signal; none when the stored value is not a list.
  std::optional<QStringList> favoriteNodeCodes() const;
  void toggleFavoriteNode(const QString& code);
  void cleanupFavoriteNodes(const QSet<QString>& validCodes);

  bool isAdminDevice() const;
  void setIsAdminDevice(bool on);
  SatisfactionStatus satisfactionStatus() const;

  // The host's first-install time, else the stored date, else now (stored).
  QCoro::Task<QDateTime> getFirstInstallDate();

  // Where the chosen node is kept.
  static QString currentNodeFilePath();

 private:
  void setupObservers();
  void onConfig();
  void onNodes();
  void setNode(VpnNode node, NodeSelectionReason reason);
  static QCoro::Task<void> restoreSavedNode(User* user, std::weak_ptr<bool> alive);

  QString secureId_;
  std::shared_ptr<kit::StorageContainer> storage_;
  // What the signal held before the saved node was read: only this value
  // may be replaced by the saved node.
  NodeWithReasonValue initialNode_;
  kit::EffectScope observers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
 public:
  // Tests running many cases in one process: no published user.
  static void resetForTests();
};

}  // namespace app

template <>
struct std::hash<app::NodeWithReason> {
  std::size_t operator()(const app::NodeWithReason& value) const { return app::hashValue(value); }
};
