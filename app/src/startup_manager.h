#pragma once
// Launch at log-on and the two start-up choices (show the window, connect
// automatically). The log-on task belongs to the host; this keeps the choices
// in the container "StartupSettings", repairs the task when the program has
// moved, and acts on the choices once the start-up sequence has ended. Every
// operation logs with the tag STARTUP and gives its neutral answer on failure;
// none throws.
#include <qcoro/qcorotask.h>

#include <QString>
#include <memory>
#include <optional>

#include "TolvoAPI.pb.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/signal.h"
#include "kit/tolvo_vpn_kit.h"

namespace kit {
class StorageContainer;
}

namespace app {

struct NodeWithReason;

class StartupManager {
 public:
  static const QString kStorageName;  // "StartupSettings"
  static const QString kStorageFolder;  // "startup", in the support directory
  static const QString kAutoConnectKey;
  static const QString kShowWindowKey;
  static const QString kLastAppPathKey;

  static StartupManager& instance();

  QCoro::Task<void> initialize();
  // Caches whether the task exists (after the path repair) for the next
  // handleAutoConnectOnStartup.
  QCoro::Task<void> completeInitialization();
  QCoro::Task<void> handleAutoConnectOnStartup();

  QCoro::Task<bool> isEnabled();
  QCoro::Task<bool> enableLaunchAtStartup();
  QCoro::Task<bool> disableLaunchAtStartup();

  bool getAutoConnectOnStartup() const;
  bool getShowWindowOnStartup() const;
  // True once the value is on disk.
  QCoro::Task<bool> setAutoConnectOnStartup(bool value);
  QCoro::Task<bool> setShowWindowOnStartup(bool value);

  bool isInitialized() const { return isInitialized_; }

  // Tests running many cases in one process: a fresh, uninitialised manager.
  static void resetForTests();

  StartupManager(const StartupManager&) = delete;
  StartupManager& operator=(const StartupManager&) = delete;
  ~StartupManager();

 private:
  StartupManager() = default;

  QCoro::Task<bool> checkAndUpdatePath();
  QCoro::Task<bool> checkTaskSchedulerEnabled();
  QCoro::Task<bool> setTaskSchedulerStartup();
  QCoro::Task<bool> removeTaskSchedulerStartup();
  void setupAutoConnectWatcher();
  static bool canAutoConnect(const kit::ConfigValue& config, const kit::NodesValue& nodes,
                             const std::optional<VpnNode>& node, kit::VpnStatus status);
  static QCoro::Task<void> performAutoConnect(VpnNode node);

  std::optional<QString> storedText(const QString& key) const;
  std::optional<bool> storedBool(const QString& key) const;
  QCoro::Task<bool> storeChoice(QString key, bool value, QString doneText, QString failedText);

  bool isInitialized_ = false;
  std::optional<engine::PackageInfo> packageInfo_;
  std::shared_ptr<kit::StorageContainer> storage_;
  std::optional<bool> cachedTaskEnabled_;
  std::optional<kit::Effect> autoConnectEffect_;
  bool autoConnectTriggered_ = false;
  std::unique_ptr<kit::Timer> hideTimer_;
};

}  // namespace app
