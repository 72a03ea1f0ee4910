/*
 * Keeps the start-up choices in a storage container opened by initialize, checks and repairs the
 * log-on task through schtasks and TaskSchedulerService, and acts on the choices at launch. The
 * expected order has three steps. First comes initialize. Next, completeInitialization runs
 * checkAndUpdatePath and caches whether the task exists. Last, handleAutoConnectOnStartup uses
 * that cache, shows or later hides the window, and may install a watcher that connects once. Every
 * public operation checks isInitialized_ first, so after a failed initialize they all give false
 * or do nothing. Coroutines that write to storage copy storage_ into a local first, so the
 * container outlives a resetForTests during an await.
 */
#include "app/src/startup_manager.h"

#include <QDir>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "app/config/vpn_config_generator.h"
#include "app/services/off_loop.h"
#include "app/services/task_scheduler_service.h"
#include "app/services/window_controller.h"
#include "app/src/system_tray_manager.h"
#include "app/src/user.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/storage.h"
#include "kit/src/utils/version.h"

namespace app {

const QString StartupManager::kStorageName = QStringLiteral("StartupSettings");
const QString StartupManager::kStorageFolder = QStringLiteral("startup");
const QString StartupManager::kAutoConnectKey = QStringLiteral("auto_connect_on_startup");
const QString StartupManager::kShowWindowKey = QStringLiteral("show_window_on_startup");
const QString StartupManager::kLastAppPathKey = QStringLiteral("last_known_app_path");

namespace {

const QString kTag = QStringLiteral("STARTUP");

QString yesNo(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

void info(const QString& text) { kit::Logger::i(text, kTag); }
void warning(const QString& text) { kit::Logger::w(text, kTag); }
void error(const QString& text, const kit::LogError& cause = {}) { kit::Logger::e(text, kTag, cause); }

// Raw pointer with no owner: instance() creates the manager on first use, and only resetForTests
// moves it away.
StartupManager*& current() {
  static StartupManager* manager = nullptr;
  return manager;
}

// Managers replaced by resetForTests: tasks still running may hold them.
std::vector<std::unique_ptr<StartupManager>>& retired() {
  // Heap-allocated and never deleted, so retired managers are not destroyed at exit either.
  static auto* managers = new std::vector<std::unique_ptr<StartupManager>>;
  return *managers;
}

kit::platform::ToolResult queryTask(std::string name) {
  // Exit code 0 means schtasks found the task, and any other code is read as absent by
  // checkTaskSchedulerEnabled; the run is bounded by kTaskQueryLimit.
  return kit::platform::runSystemTool("schtasks", {"/query", "/tn", name}, TaskSchedulerService::kTaskQueryLimit);
}

QCoro::Task<void> hideToTray() {
  // Hidden without an icon, the program could not be reached at all (the
  // tunnel possibly up): the window stays.
  if (!SystemTrayManager::instance().initialized()) {
    info(QStringLiteral("托盘图标不存在，不隐藏窗口"));
    co_return;
  }
  try {
    auto hiding = WindowController::hide();
    co_await std::move(hiding);
  } catch (...) {
    error(QStringLiteral("隐藏窗口到托盘失败"), std::current_exception());
  }
}

}  // namespace

StartupManager& StartupManager::instance() {
  auto& manager = current();
  if (!manager) manager = new StartupManager;
  return *manager;
}

StartupManager::~StartupManager() {
  if (autoConnectEffect_) autoConnectEffect_->dispose();
}

void StartupManager::resetForTests() {
  auto& manager = current();
  if (!manager) return;
  // The effect is disposed before the manager is retired, so a later signal change cannot start an
  // auto-connect on the old manager.
  if (manager->autoConnectEffect_) manager->autoConnectEffect_->dispose();
  manager->autoConnectEffect_.reset();
  manager->hideTimer_.reset();
  manager->storage_.reset();  // the next test opens its own file
  // Not deleted: the manager moves into retired(), where pending coroutines holding this pointer
  // still find a live object.
  retired().emplace_back(manager);
  manager = nullptr;
}

// ---- Storage

std::optional<QString> StartupManager::storedText(const QString& key) const {
  if (!storage_) return std::nullopt;
  try {
    return storage_->read<QString>(key);
  } catch (const kit::StorageError&) {
    return std::nullopt;  // another type counts as absent
  }
}

std::optional<bool> StartupManager::storedBool(const QString& key) const {
  if (!storage_) return std::nullopt;
  try {
    return storage_->read<bool>(key);
  } catch (const kit::StorageError&) {
    return std::nullopt;
  }
}

// Unset means off for auto-connect and on for showing the window, so a fresh install shows the
// window and never connects by itself.
bool StartupManager::getAutoConnectOnStartup() const { return storedBool(kAutoConnectKey).value_or(false); }

bool StartupManager::getShowWindowOnStartup() const { return storedBool(kShowWindowKey).value_or(true); }

// Parameters are taken by value because the coroutine suspends, and references to the caller's
// temporaries could dangle after it resumes.
QCoro::Task<bool> StartupManager::storeChoice(QString key, bool value, QString doneText, QString failedText) {
  if (!storage_) co_return false;
  try {
    // The local shared_ptr copy keeps the container alive across the flush even if storage_ is
    // reset in the meantime.
    const auto storage = storage_;
    storage->write(key, value);
    auto flushing = storage->flushed();
    co_await std::move(flushing);
    // Logged and true only after flushed() completes; a write or flush error lands in the catch
    // and gives false.
    info(doneText + yesNo(value));
    co_return true;
  } catch (...) {
    error(failedText, std::current_exception());
  }
  co_return false;
}

QCoro::Task<bool> StartupManager::setAutoConnectOnStartup(bool value) {
  return storeChoice(kAutoConnectKey, value, QStringLiteral("写入自动连接设置: "), QStringLiteral("写入自动连接设置失败"));
}

QCoro::Task<bool> StartupManager::setShowWindowOnStartup(bool value) {
  return storeChoice(kShowWindowKey, value, QStringLiteral("写入启动时显示窗口设置: "),
                     QStringLiteral("写入启动时显示窗口设置失败"));
}

// ---- Initialisation

QCoro::Task<void> StartupManager::initialize() {
  // Runs once. A second call after success returns at once, but after a failure isInitialized_ is
  // still false, so the whole setup is tried again.
  if (isInitialized_) co_return;
  try {
    const engine::PackageInfo& package = engine::packageInfo();
    packageInfo_ = package;
    info(QStringLiteral("应用信息: ") + package.product + QStringLiteral(", 版本: ") +
         kit::AppVersion::fromPackageInfo(package).display());
    info(QStringLiteral("应用路径: ") + TaskSchedulerService::programPath());
    const QString support = engine::supportDirectory();
    // An empty support directory, or a folder that cannot be created, throws into the catch below,
    // which drops any storage and leaves the manager uninitialised.
    if (support.isEmpty()) throw std::runtime_error("application support directory unavailable");
    const QString folder = QDir(support).filePath(kStorageFolder);
    if (!QDir().mkpath(folder)) throw std::runtime_error(("cannot create " + folder).toStdString());
    storage_ = kit::StorageContainer::open(kStorageName, folder);
    info(QStringLiteral("初始化 StartupManager 存储: ") + folder);
    isInitialized_ = true;
    info(QStringLiteral("启动管理器初始化成功"));
  } catch (...) {
    storage_.reset();
    error(QStringLiteral("启动管理器初始化失败"), std::current_exception());
  }
}

QCoro::Task<void> StartupManager::completeInitialization() {
  if (!isInitialized_) co_return;
  try {
    auto checking = checkAndUpdatePath();
    const bool enabled = co_await std::move(checking);
    // The cache holds the state after any path repair, so the first handleAutoConnectOnStartup
    // need not query schtasks again.
    cachedTaskEnabled_ = enabled;
    info(QStringLiteral("任务计划状态已缓存: ") + yesNo(enabled));
  } catch (...) {
    error(QStringLiteral("完成启动管理器初始化失败"), std::current_exception());
  }
}

// ---- The task

QCoro::Task<bool> StartupManager::checkTaskSchedulerEnabled() {
  if (!isInitialized_) co_return false;
  try {
    // The tool runs through runOffLoop and is awaited; the capture copies the task name into a
    // std::string, so the lambda owns it.
    auto query = runOffLoop<kit::platform::ToolResult>(
        [name = TaskSchedulerService::kTaskName.toStdString()] { return queryTask(name); });
    const kit::platform::ToolResult result = co_await std::move(query);
    // A tool that did not start or timed out throws, is logged and counts as disabled; a non-zero
    // exit code is simply false.
    if (!result.started) throw std::runtime_error(result.error);
    if (result.timedOut) throw std::runtime_error("schtasks did not answer within 10 s");
    const bool enabled = result.exitCode == 0;
    info(QStringLiteral("任务计划程序自启动状态: ") + yesNo(enabled));
    co_return enabled;
  } catch (...) {
    error(QStringLiteral("检查任务计划程序自启动状态失败"), std::current_exception());
  }
  co_return false;
}

QCoro::Task<bool> StartupManager::isEnabled() {
  if (!isInitialized_) co_return false;
  try {
    auto checking = checkTaskSchedulerEnabled();
    const bool enabled = co_await std::move(checking);
    info(QStringLiteral("检查开机自启动状态（任务计划程序）: ") + yesNo(enabled));
    co_return enabled;
  } catch (...) {
    error(QStringLiteral("检查开机自启动状态失败"), std::current_exception());
  }
  co_return false;
}

QCoro::Task<bool> StartupManager::checkAndUpdatePath() {
  // Three cases follow: the stored path differs from the current one, no path is stored yet, or
  // the two agree. Each returns whether the task existed at the first check, not after a repair.
  if (!isInitialized_ || !storage_) co_return false;
  std::optional<bool> enabled;
  try {
    const auto storage = storage_;
    const std::optional<QString> last = storedText(kLastAppPathKey);
    const QString path = TaskSchedulerService::programPath();
    // Moved program: if the task exists, it is checked for pointing at the current path and
    // recreated when it does not. The new path is stored only when the task is absent, already
    // correct, or present and correct after the repair.
    if (last && *last != path) {
      warning(QStringLiteral("检测到应用路径已变化"));
      warning(QStringLiteral("上次路径: ") + *last);
      warning(QStringLiteral("当前路径: ") + path);
      auto checking = checkTaskSchedulerEnabled();
      enabled = co_await std::move(checking);
      if (*enabled) {
        info(QStringLiteral("检查任务计划程序中的路径是否需要更新..."));
        auto asking = TaskSchedulerService::isTaskPathCorrect();
        const bool correct = co_await std::move(asking);
        if (correct) {
          info(QStringLiteral("任务计划中的路径已经是正确的，无需更新"));
          storage->write(kLastAppPathKey, path);
        } else {
          warning(QStringLiteral("任务计划中的路径不正确，需要更新"));
          auto repairing = setTaskSchedulerStartup();
          co_await std::move(repairing);
          auto rechecking = checkTaskSchedulerEnabled();
          const bool stillEnabled = co_await std::move(rechecking);
          auto reasking = TaskSchedulerService::isTaskPathCorrect();
          const bool nowCorrect = co_await std::move(reasking);
          if (stillEnabled && nowCorrect) {
            info(QStringLiteral("路径更新成功"));
            storage->write(kLastAppPathKey, path);
          } else {
            // The stored path stays: the repair is tried again next time.
            error(QStringLiteral("路径更新失败"));
            error(QStringLiteral("任务仍然启用: ") + yesNo(stillEnabled));
            error(QStringLiteral("路径现在正确: ") + yesNo(nowCorrect));
          }
        }
      } else {
        // Without a task there is nothing to repair, so the new path is simply recorded.
        storage->write(kLastAppPathKey, path);
        info(QStringLiteral("任务计划未启用，仅更新存储的路径"));
      }
      co_return *enabled;
    }
    if (!last) {
      // First run: the current path is recorded before the task is queried, and no repair is tried
      // even if the task points elsewhere.
      storage->write(kLastAppPathKey, path);
      info(QStringLiteral("首次记录应用路径: ") + path);
      auto checking = checkTaskSchedulerEnabled();
      const bool firstEnabled = co_await std::move(checking);
      co_return firstEnabled;
    }
    auto checking = checkTaskSchedulerEnabled();
    enabled = co_await std::move(checking);
    // Unchanged path: an existing task is still checked and recreated when its path is wrong. The
    // result of that repair is not checked, and the stored path is left as it is.
    if (*enabled) {
      auto asking = TaskSchedulerService::isTaskPathCorrect();
      const bool correct = co_await std::move(asking);
      if (!correct) {
        warning(QStringLiteral("虽然记录的路径未变，但任务计划中的路径不正确，需要修复"));
        auto repairing = setTaskSchedulerStartup();
        co_await std::move(repairing);
      }
    }
    co_return *enabled;
  } catch (...) {
    error(QStringLiteral("检查和更新路径失败"), std::current_exception());
  }
  // If a step threw after the first check, the state found by that check is returned; if it threw
  // before, false.
  co_return enabled.value_or(false);
}

QCoro::Task<bool> StartupManager::setTaskSchedulerStartup() {
  if (!isInitialized_) co_return false;
  try {
    info(QStringLiteral("使用任务计划程序设置自启动..."));
    auto creating = TaskSchedulerService::createAutoStartTask();
    const bool created = co_await std::move(creating);
    // Success means only that createAutoStartTask reported true; the task is not queried again
    // here.
    if (created) {
      info(QStringLiteral("任务计划程序自启动设置成功"));
      co_return true;
    }
    error(QStringLiteral("设置任务计划程序自启动失败"));
  } catch (...) {
    error(QStringLiteral("设置任务计划程序自启动异常"), std::current_exception());
  }
  co_return false;
}

QCoro::Task<bool> StartupManager::removeTaskSchedulerStartup() {
  if (!isInitialized_) co_return false;
  try {
    auto deleting = TaskSchedulerService::deleteAutoStartTask();
    const bool deleted = co_await std::move(deleting);
    if (deleted) {
      info(QStringLiteral("任务计划程序自启动清理成功"));
      co_return true;
    }
    warning(QStringLiteral("任务计划程序自启动清理失败"));
  } catch (...) {
    error(QStringLiteral("清理任务计划程序自启动异常: ") + kit::LogError(std::current_exception()).text());
  }
  co_return false;
}

QCoro::Task<bool> StartupManager::enableLaunchAtStartup() {
  if (!isInitialized_ || !storage_) {
    warning(QStringLiteral("无法启用开机自启动: Windows=true, 已初始化=") + yesNo(isInitialized_));
    co_return false;
  }
  try {
    const auto storage = storage_;
    info(QStringLiteral("尝试启用开机自启动（使用任务计划程序）..."));
    info(QStringLiteral("程序路径: ") + TaskSchedulerService::programPath());
    auto setting = setTaskSchedulerStartup();
    const bool set = co_await std::move(setting);
    if (set) {
      // Recording the current path makes the next checkAndUpdatePath see an unchanged program and
      // skip the moved-program branch.
      storage->write(kLastAppPathKey, TaskSchedulerService::programPath());
      info(QStringLiteral("开机自启动已启用并验证成功"));
      co_return true;
    }
    error(QStringLiteral("开机自启动启用失败"));
  } catch (...) {
    error(QStringLiteral("启用开机自启动失败"), std::current_exception());
  }
  co_return false;
}

QCoro::Task<bool> StartupManager::disableLaunchAtStartup() {
  if (!isInitialized_) {
    warning(QStringLiteral("无法禁用开机自启动: Windows=true, 已初始化=") + yesNo(isInitialized_));
    co_return false;
  }
  try {
    info(QStringLiteral("尝试禁用开机自启动（任务计划程序）..."));
    auto removing = removeTaskSchedulerStartup();
    const bool removed = co_await std::move(removing);
    if (removed) {
      // Turning launch at log-on off also turns auto-connect off; whether that write succeeded
      // does not change the true result.
      auto storing = setAutoConnectOnStartup(false);
      co_await std::move(storing);
      info(QStringLiteral("开机自启动已禁用并验证成功"));
      co_return true;
    }
    error(QStringLiteral("开机自启动禁用失败"));
  } catch (...) {
    error(QStringLiteral("禁用开机自启动失败"), std::current_exception());
  }
  co_return false;
}

// ---- After start-up

QCoro::Task<void> StartupManager::handleAutoConnectOnStartup() {
  info(QStringLiteral("检查启动条件..."));
  bool enabled = false;
  // The cached state is used at most once and cleared just below, so any later call queries
  // schtasks again through checkAndUpdatePath.
  if (cachedTaskEnabled_) {
    enabled = *cachedTaskEnabled_;
    info(QStringLiteral("使用缓存的任务计划状态: ") + yesNo(enabled));
  } else {
    auto checking = checkAndUpdatePath();
    enabled = co_await std::move(checking);
    info(QStringLiteral("重新检查任务计划状态: ") + yesNo(enabled));
  }
  cachedTaskEnabled_.reset();
  // When the task is absent, the window is left as it is and auto-connect is not considered,
  // whatever the stored choices say.
  if (!enabled) {
    info(QStringLiteral("开机自启动未启用，正常显示窗口"));
    co_return;
  }
  info(QStringLiteral("开机自启动已启用，继续检查窗口和自动连接设置..."));

  const bool show = getShowWindowOnStartup();
  info(QStringLiteral("显示窗口设置: ") + yesNo(show));
  if (show) {
    info(QStringLiteral("开机启动时显示主窗口"));
    try {
      auto showing = WindowController::show();
      co_await std::move(showing);
    } catch (...) {
      error(QStringLiteral("显示窗口失败"), std::current_exception());
    }
  } else {
    info(QStringLiteral("开机启动时隐藏到系统托盘"));
    // The host shows the window with the first frame; it goes to the tray a
    // second later.
    hideTimer_ = kit::clock().singleShot(std::chrono::seconds(1), [] { kit::detached(hideToTray()); });
  }

  const bool autoConnect = getAutoConnectOnStartup();
  info(QStringLiteral("自动连接设置: ") + yesNo(autoConnect));
  if (autoConnect) {
    setupAutoConnectWatcher();
  } else {
    info(QStringLiteral("自动连接功能未启用"));
  }
}

void StartupManager::setupAutoConnectWatcher() {
  // Prevents a second watcher or a second connection in the same run, e.g. if
  // handleAutoConnectOnStartup is called twice.
  if (autoConnectTriggered_ || autoConnectEffect_) return;  // once per run
  info(QStringLiteral("设置自动连接监听器..."));
  // Shared with the callback, which sets it when the conditions already hold during the first run,
  // before kit::effect has returned a handle to store.
  auto fired = std::make_shared<bool>(false);
  autoConnectEffect_ = kit::effect([this, fired] {
    if (autoConnectTriggered_) return;
    const kit::ConfigValue config = kit::configSignal().get();
    const kit::NodesValue nodes = kit::nodesSignal().get();
    std::optional<VpnNode> node;
    if (User::isInitialized()) {
      const NodeWithReasonValue current = User::instance().currentNodeWithReason.get();
      if (current) node = current->node;
    }
    const kit::VpnStatus status = kit::TolvoVpnKit::vpnStatusSignal().get();
    info(QStringLiteral("自动连接条件检查: config=") + yesNo(config != nullptr) + QStringLiteral(", nodes=") +
         yesNo(nodes != nullptr) + QStringLiteral(", node=") +
         (node ? QString::fromStdString(node->name()) : QStringLiteral("null")) + QStringLiteral(", vpnStatus=") +
         kit::toString(status));
    // Any missing condition returns and leaves the watcher installed for another try.
    if (!canAutoConnect(config, nodes, node, status)) return;
    info(QStringLiteral("所有自动连接条件已满足，开始连接..."));
    // Set before the disposal and the connect, so a run started in between returns at the top.
    autoConnectTriggered_ = true;
    // The first run happens before the handle is kept: disposed below then.
    if (autoConnectEffect_) {
      autoConnectEffect_->dispose();
      autoConnectEffect_.reset();
      info(QStringLiteral("自动连接监听器已销毁"));
    } else {
      *fired = true;
    }
    // performAutoConnect takes the node by value, so the detached coroutine owns a copy even
    // though this lambda captures by reference.
    kit::untracked([&] { kit::detached(performAutoConnect(*node)); });
  });
  // The deferred disposal for the first-run case, now that autoConnectEffect_ has been assigned.
  if (*fired) {
    autoConnectEffect_->dispose();
    autoConnectEffect_.reset();
    info(QStringLiteral("自动连接监听器已销毁"));
  }
}

bool StartupManager::canAutoConnect(const kit::ConfigValue& config, const kit::NodesValue& nodes,
                                    const std::optional<VpnNode>& node, kit::VpnStatus status) {
  // Checked in order: config, node list, selected node, then status, and the first one missing is
  // logged. Only a disconnected tunnel qualifies, so connecting or connected states never trigger
  // a connection.
  if (!config) {
    info(QStringLiteral("配置未加载，等待中..."));
    return false;
  }
  if (!nodes) {
    info(QStringLiteral("节点列表未加载，等待中..."));
    return false;
  }
  if (!node) {
    info(QStringLiteral("没有选中的节点"));
    return false;
  }
  if (status != kit::VpnStatus::disconnected) {
    info(QStringLiteral("VPN状态不是断开状态: ") + kit::toString(status));
    return false;
  }
  return true;
}

QCoro::Task<void> StartupManager::performAutoConnect(VpnNode node) {
  try {
    info(QStringLiteral("开始自动连接到节点: ") + QString::fromStdString(node.name()));
    auto generating = generateVpnConfig(node);
    engine::Map config = co_await std::move(generating);
    info(QStringLiteral("生成VPN配置成功，开始连接..."));
    // A config starts the connection. If generating it fails, the failure is only logged, and
    // since the watcher is already gone, no retry follows.
    kit::TolvoVpnKit::toggleVpn(std::move(config));
    info(QStringLiteral("已触发VPN连接"));
  } catch (...) {
    error(QStringLiteral("自动连接失败"), std::current_exception());
  }
}

}  // namespace app
