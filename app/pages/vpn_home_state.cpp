#include "app/pages/vpn_home_state.h"

#include <QMetaObject>
#include <QSet>
#include <algorithm>
#include <climits>
#include <utility>

#include "app/config/vpn_config_generator.h"
#include "app/services/window_controller.h"
#include "app/src/app_analytics.h"
#include "app/src/localization.h"
#include "app/src/user_statistics_manager.h"
#include "app/src/vc_runtime_checker.h"
#include "app/src/vpn_shutdown.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"
#include "kit/src/wire.h"

namespace app {
namespace {

using kit::TolvoVpnKit;
using kit::VpnStatus;

const QString kTag = QStringLiteral("UI");
const QString kUpdateTag = QStringLiteral("UPDATE");

QString nameOf(const std::optional<VpnNode>& node, const QString& absent) {
  return node ? QString::fromStdString(node->name()) : absent;
}

std::optional<VpnNode> currentNode() {
  const NodeWithReasonValue value = User::instance().currentNodeWithReason.peek();
  return value ? value->node : std::nullopt;
}

// Usage-event fields of the node; "unknown" without one.
engine::Map nodeParameters(const std::optional<VpnNode>& node) {
  return engine::Map{{"node_code", node ? node->code() : std::string("unknown")},
                     {"node_name", node ? node->name() : std::string("unknown")}};
}

// The first node of the first country that has one, in the list's order. A
// country listed twice counts once, at its first place, with its last nodes.
std::optional<VpnNode> firstListedNode(const kit::NodesValue& nodes) {
  if (!nodes) return std::nullopt;
  VpnNodesResponse list = *nodes;
  kit::collapseDuplicateCountries(list);
  for (const auto& entry : list.nodesbycountry()) {
    if (entry.value().nodes_size() > 0) return entry.value().nodes(0);
  }
  return std::nullopt;
}

void logEvent(const char* name, std::optional<engine::Map> parameters = std::nullopt) {
  AppAnalytics::instance().logEvent(QString::fromLatin1(name), parameters);
}

QString boolText(bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); }

// The badge's count from the service's two counts, kept within an int.
int unreadTotal(const ChatRegisterResponse& reply) {
  const auto clampToInt = [](std::int64_t v) { return std::clamp<std::int64_t>(v, INT_MIN, INT_MAX); };
  return static_cast<int>(clampToInt(clampToInt(reply.privateunreadcount()) + clampToInt(reply.replyunreadcount())));
}

}  // namespace

VpnHomeState::VpnHomeState(QObject* parent) : QObject(parent) {}

VpnHomeState::~VpnHomeState() { close(); }

void VpnHomeState::setHooks(PageHooks hooks) { hooks_ = std::move(hooks); }

void VpnHomeState::open() {
  if (open_ || closed_) return;
  open_ = true;
  QPointer<VpnHomeState> self(this);
  lifecycleSubscription_ = AppLifecycle::listen([self](engine::AppLifecycleState state) {
    if (self) self->onLifecycle(state);
  });
  logEvent("app_started");
  if (hooks_.startSpinnerTimer) hooks_.startSpinnerTimer();
  runAfterNextFrame([this] { installFirstFrameEffects(); });
  scheduleUpdateCheck(kStartupUpdateDelay, QStringLiteral("startup"));
  fetchChatUnreadCount();
  chatPushSubscription_ = kit::TolvoApi::chatPushStream().listen([self](const ChatPushEvent&) {
    if (self) self->fetchChatUnreadCount();
  });
  connectivitySubscription_ = ConnectivityEvents::listen([self](const ConnectivityEvents::Kinds& kinds) {
    if (self) self->onConnectivityChanged(kinds);
  });
  settingsChanged();
}

void VpnHomeState::settingsChanged() {
  if (!isOpen()) return;
  runAfterNextFrame([this] { setWindowTitle(); });
}

void VpnHomeState::close() {
  if (closed_) return;
  closed_ = true;
  lifecycleSubscription_.cancel();
  connectionAttemptTimer_.reset();
  updateCheckTimer_.reset();
  networkChangeTimer_.reset();
  vcRuntimeDialogTimer_.reset();
  environmentDialogTimer_.reset();
  effects_.dispose();
  chatPushSubscription_.cancel();
  connectivitySubscription_.cancel();
  healthMonitor_.stop();
  hooks_ = {};
}

void VpnHomeState::runAfterNextFrame(std::function<void()> callback) {
  QPointer<VpnHomeState> self(this);
  auto guarded = [self, callback = std::move(callback)] {
    if (self && self->isOpen()) callback();
  };
  if (hooks_.afterNextFrame) {
    hooks_.afterNextFrame(std::move(guarded));
  } else {
    QMetaObject::invokeMethod(this, std::move(guarded), Qt::QueuedConnection);
  }
}

void VpnHomeState::installFirstFrameEffects() {
  if (effectsInstalled_) return;
  effectsInstalled_ = true;
  kit::untracked([this] {
    kit::detached(checkVCRuntime(QPointer<VpnHomeState>(this)));
    kit::detached(checkEnvironment(QPointer<VpnHomeState>(this)));
  });
  effects_.add(kit::effect([this] { onNodeChanged(); }));
  effects_.add(kit::effect([this] { onStatusChanged(); }));
  effects_.add(setupVpnErrorWatcher());
  effects_.add(setupNativeLibErrorWatcher());
}

void VpnHomeState::setWindowTitle() { kit::detached(WindowController::setTitle(app::tr("appTitle"))); }

void VpnHomeState::setProcessing(bool on, bool redraw) {
  if (isProcessing_ == on) return;
  isProcessing_ = on;
  if (redraw) emit redrawRequested();
}

// ---- Navigation

void VpnHomeState::showLocationSelector() {
  if (isOpen() && hooks_.showLocationSelector) hooks_.showLocationSelector();
}

void VpnHomeState::showSettingsPopup() {
  if (isOpen() && hooks_.showSettingsPopup) hooks_.showSettingsPopup();
}

void VpnHomeState::showTelegramSupport() {
  if (!isOpen() || !hooks_.showTelegramSupport) return;
  QPointer<VpnHomeState> self(this);
  hooks_.showTelegramSupport([self] {
    if (self && self->isOpen()) self->fetchChatUnreadCount();
  });
}

void VpnHomeState::fetchChatUnreadCount() {
  if (!isOpen()) return;
  chatUnreadWanted_ = true;
  pumpChatUnreadCount();
}

void VpnHomeState::pumpChatUnreadCount() {
  // One request at a time, and one start per kChatUnreadSpacing at most: the
  // answer to the one after a burst of pushes counts every push of it.
  if (!isOpen() || !chatUnreadWanted_ || chatUnreadInFlight_ || chatUnreadWaiting_) return;
  const qint64 now = kit::clock().steadyMs();
  if (chatUnreadLastStart_ && !std::exchange(chatUnreadDue_, false)) {
    const qint64 wait = *chatUnreadLastStart_ + kChatUnreadSpacing.count() - now;
    if (wait > 0) {
      chatUnreadWaiting_ = true;
      chatUnreadTimer_ = kit::clock().singleShot(std::chrono::milliseconds(wait), [this] {
        // Due now, even if the timer ran a little early.
        chatUnreadWaiting_ = false;
        chatUnreadDue_ = true;
        pumpChatUnreadCount();
      });
      return;
    }
  }
  chatUnreadWanted_ = false;
  chatUnreadLastStart_ = now;
  chatUnreadInFlight_ = true;
  kit::untracked([this] { kit::detached(refreshChatUnreadCount(QPointer<VpnHomeState>(this))); });
}

QCoro::Task<void> VpnHomeState::refreshChatUnreadCount(QPointer<VpnHomeState> self) {
  std::optional<ChatRegisterResponse> reply;
  try {
    // Without a user id this only asks whether the device is registered.
    QCoro::Task<ChatRegisterResponse> asking = kit::TolvoApi::instance().chatRegister();
    reply = co_await std::move(asking);
  } catch (...) {
    // The badge keeps its last count.
  }
  if (!self) co_return;
  self->chatUnreadInFlight_ = false;
  if (!self->isOpen()) co_return;
  if (reply && reply->alreadyregistered()) {
    const int count = unreadTotal(*reply);
    if (count != self->chatUnreadCount_.peek()) {
      self->chatUnreadCount_.set(count);
      emit self->redrawRequested();
    }
  }
  self->pumpChatUnreadCount();
}

// ---- Lifecycle and network changes

void VpnHomeState::onLifecycle(engine::AppLifecycleState state) {
  if (!isOpen()) return;
  switch (state) {
    case engine::AppLifecycleState::resumed: onResumed(); break;
    case engine::AppLifecycleState::paused: onPaused(); break;
    case engine::AppLifecycleState::detached: onDetached(); break;
    default: break;
  }
}

void VpnHomeState::onResumed() {
  kit::TolvoApi::instance().onForeground();
  UserStatisticsManager::sendOnce();
  scheduleUpdateCheck(kResumeUpdateDelay, QStringLiteral("resume"));
}

void VpnHomeState::onPaused() { UserStatisticsManager::sendOnce(); }

void VpnHomeState::onDetached() { kit::TolvoApi::instance().dispose(); }

void VpnHomeState::onConnectivityChanged(const ConnectivityEvents::Kinds& kinds) {
  if (!isOpen()) return;
  // The first event is the state at subscription, not a change.
  if (!std::exchange(firstConnectivityEventSeen_, true)) return;
  const bool connected = std::any_of(kinds.begin(), kinds.end(), [](const QString& kind) { return kind != "none"; });
  if (!connected) return;
  networkChangeTimer_ = kit::clock().singleShot(kNetworkChangeDebounce, [this] {
    kit::TolvoApi& api = kit::TolvoApi::instance();
    api.notifyNetworkChange();
    api.onForeground();
  });
}

// ---- Update checks

void VpnHomeState::scheduleUpdateCheck(std::chrono::milliseconds delay, const QString& reason) {
  if (isCheckingUpdate_ || updateCheckCompleted_) return;
  if (updateAttemptsUsed_ >= kMaxUpdateAttempts) {
    kit::Logger::i(QStringLiteral("跳过更新检查：已达到最大尝试次数 %1。触发原因: ").arg(kMaxUpdateAttempts) + reason,
                   kUpdateTag);
    return;
  }
  updateCheckTimer_ = kit::clock().singleShot(delay, [this, reason] {
    if (!isOpen() || isCheckingUpdate_ || updateCheckCompleted_) return;
    kit::untracked([&] { kit::detached(checkForUpdate(QPointer<VpnHomeState>(this), reason)); });
  });
}

QCoro::Task<void> VpnHomeState::checkForUpdate(QPointer<VpnHomeState> self, QString reason) {
  if (!self || self->isCheckingUpdate_ || self->updateCheckCompleted_) co_return;
  const int remaining = kMaxUpdateAttempts - self->updateAttemptsUsed_;
  if (remaining <= 0) {
    kit::Logger::i(QStringLiteral("不再检查更新：本次会话已耗尽最大尝试次数 %1。").arg(kMaxUpdateAttempts), kUpdateTag);
    co_return;
  }
  self->isCheckingUpdate_ = true;
  kit::Logger::i(QStringLiteral("开始通过 HTTPS 检查更新，触发原因: ") + reason + QStringLiteral("，剩余最多尝试 ") +
                     QString::number(remaining) + QStringLiteral(" 次"),
                 kUpdateTag);
  std::exception_ptr failure;
  try {
    auto checking = UpdateChecker::checkUpdate(remaining);
    const UpdateCheckResult result = co_await std::move(checking);
    // A screen gone meanwhile keeps no count: the next one starts afresh.
    if (self) {
      self->updateAttemptsUsed_ += result.attemptsUsed;
      if (result.succeeded) {
        self->updateCheckCompleted_ = true;
        if (!result.updateInfo) {
          // A manifest without a version reads as an empty one.
          const bool known = result.remoteVersion && !result.remoteVersion->isEmpty();
          kit::Logger::i(QStringLiteral("当前已是最新版本，远端版本: ") +
                             (known ? *result.remoteVersion : QStringLiteral("unknown")),
                         kUpdateTag);
        } else {
          kit::Logger::i(QStringLiteral("发现新版本 ") + result.updateInfo->version + QStringLiteral("，强制更新: ") +
                             boolText(result.updateInfo->forceUpdate),
                         kUpdateTag);
        }
      } else if (self->updateAttemptsUsed_ >= kMaxUpdateAttempts) {
        kit::Logger::w(
            QStringLiteral("检查更新已达到最大尝试次数 %1，本次会话不再重试。").arg(kMaxUpdateAttempts), kUpdateTag);
      }
      if (result.updateInfo && self->isOpen() && self->hooks_.showUpdateDialog) {
        // The dialog itself lets a tap outside close it only when not forced.
        self->hooks_.showUpdateDialog(*result.updateInfo);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->isCheckingUpdate_ = false;
  if (failure) std::rethrow_exception(failure);
}

// ---- The machine checks, once per opening

QCoro::Task<void> VpnHomeState::checkVCRuntime(QPointer<VpnHomeState> self) {
  bool installed = true;
  try {
    auto asking = VCRuntimeChecker::isVCRuntimeInstalled();
    installed = co_await std::move(asking);
  } catch (...) {
    kit::Logger::w(QStringLiteral("VC runtime check failed: ") + QString::fromUtf8(engine::describe(std::current_exception())),
                   QStringLiteral("VCRUNTIME"));
    co_return;
  }
  if (installed || !self || !self->isOpen()) co_return;
  VpnHomeState* state = self.data();
  state->vcRuntimeDialogTimer_ = kit::clock().singleShot(kVCRuntimeDialogDelay, [state] {
    if (state->isOpen() && state->hooks_.showVCRuntimeDialog) state->hooks_.showVCRuntimeDialog();
  });
}

QCoro::Task<void> VpnHomeState::checkEnvironment(QPointer<VpnHomeState> self) {
  QList<WindowsEnvironmentWarning> warnings;
  try {
    auto checking = WindowsEnvironmentChecker::check();
    warnings = co_await std::move(checking);
  } catch (...) {
    kit::Logger::w(QStringLiteral("Windows environment check failed: ") +
                       QString::fromUtf8(engine::describe(std::current_exception())),
                   QStringLiteral("ENV"));
    co_return;
  }
  if (warnings.isEmpty() || !self || !self->isOpen()) co_return;
  VpnHomeState* state = self.data();
  state->environmentDialogTimer_ = kit::clock().singleShot(kEnvironmentDialogDelay, [state, warnings] {
    if (state->isOpen() && state->hooks_.showEnvironmentWarnings) state->hooks_.showEnvironmentWarnings(warnings);
  });
}

// ---- The connect road

void VpnHomeState::handleVpnToggle() {
  if (!isOpen()) return;
  const VpnStatus status = TolvoVpnKit::vpnStatusSignal().peek();
  const User& user = User::instance();
  std::optional<VpnNode> node = currentNode();
  if (!node && user.fastestModeSignal.peek()) node = firstListedNode(kit::nodesSignal().peek());
  if (!node) {
    showLocationSelector();
    return;
  }
  if (status != VpnStatus::connected && status != VpnStatus::disconnected) {
    kit::Logger::i(QStringLiteral("VPN 状态 (") + kit::toString(status) + QStringLiteral(") 不稳定，忽略按钮点击"), kTag);
    return;
  }
  if (isProcessing_) {
    kit::Logger::w(QStringLiteral("正在处理连接状态变更，忽略本次按钮点击"), kTag);
    return;
  }
  setProcessing(true, true);
  if (status == VpnStatus::connected) {
    kit::Logger::i(QStringLiteral("按钮点击：断开连接..."), kTag);
  } else {
    kit::Logger::i(QStringLiteral("按钮点击：连接 (fastest=") + boolText(user.fastestModeSignal.peek()) +
                       QStringLiteral(", 初始节点=") + nameOf(node, {}) + QStringLiteral(")"),
                   kTag);
    logEvent("vpn_connect_attempt", nodeParameters(node));
  }
  kit::untracked([&] { kit::detached(toggle(QPointer<VpnHomeState>(this), status, std::move(*node))); });
}

QCoro::Task<void> VpnHomeState::toggle(QPointer<VpnHomeState> self, VpnStatus status, VpnNode node) {
  std::exception_ptr failure;
  try {
    if (status == VpnStatus::connected) {
      TolvoVpnKit::toggleVpn(std::nullopt);
    } else {
      auto generating = generateVpnConfig(std::move(node));
      engine::Map config = co_await std::move(generating);
      // A screen closed meanwhile (the program is exiting) starts nothing.
      if (self && self->isOpen()) TolvoVpnKit::toggleVpn(std::move(config));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) engine::reportUncaughtError(failure);
  co_await kit::clock().sleep(kProcessingClearDelay);
  if (self && self->isOpen()) self->setProcessing(false, true);
}

// ---- The node-change effect

void VpnHomeState::onNodeChanged() {
  const NodeWithReasonValue value = User::instance().currentNodeWithReason.get();
  const NodeWithReason current = value ? *value : NodeWithReason{};
  kit::Logger::i(QStringLiteral("监测到节点变化 (Home): ") + nameOf(current.node, QStringLiteral("无")) +
                     QStringLiteral(", 原因: ") + toString(current.reason),
                 kTag);
  if (lastHandledNode_ && nodeEqualsIgnoringPing(current.node, lastHandledNode_->node)) {
    kit::Logger::i(QStringLiteral("节点未发生实质性变化，忽略此次更新"), kTag);
    return;
  }
  lastHandledNode_ = current;
  if (current.node && current.reason == NodeSelectionReason::userSelection && !isProcessing_) {
    const VpnNode& node = *current.node;
    const QString name = QString::fromStdString(node.name());
    kit::Logger::i(QStringLiteral("用户主动选择了节点，触发连接/重连逻辑..."), kTag);
    setProcessing(true, false);
    logEvent("node_selected", nodeParameters(node));
    const VpnStatus status = TolvoVpnKit::vpnStatusSignal().peek();
    if (status == VpnStatus::connected || status == VpnStatus::disconnecting) {
      kit::Logger::i(QStringLiteral("VPN 已连接/正在断开，执行重连到新节点: ") + name, kTag);
    } else {
      kit::Logger::i(QStringLiteral("VPN 未连接 (") + kit::toString(status) + QStringLiteral(")，直接连接到新节点: ") + name,
                     kTag);
    }
    kit::untracked([&] { kit::detached(connectToSelected(QPointer<VpnHomeState>(this), node, status)); });
  } else if (isProcessing_) {
    kit::Logger::i(QStringLiteral("正在处理连接变更，忽略此次节点变化"), kTag);
  }
}

QCoro::Task<void> VpnHomeState::connectToSelected(QPointer<VpnHomeState> self, VpnNode node, VpnStatus status) {
  std::exception_ptr failure;
  try {
    if (status == VpnStatus::connected || status == VpnStatus::disconnecting) {
      auto reconnecting = reconnectVpn(self, std::move(node));
      co_await std::move(reconnecting);
    } else {
      // While connecting or reasserting the kit takes this start as a no-op.
      auto generating = generateVpnConfig(std::move(node));
      engine::Map config = co_await std::move(generating);
      if (self && self->isOpen()) TolvoVpnKit::toggleVpn(std::move(config));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && self->isOpen()) self->setProcessing(false, false);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> VpnHomeState::reconnectVpn(QPointer<VpnHomeState> self, VpnNode node) {
  const QString name = QString::fromStdString(node.name());
  kit::Logger::i(QStringLiteral("准备重连 VPN 到: ") + name + QStringLiteral(" (Home)"), kTag);
  const VpnStatus status = TolvoVpnKit::vpnStatusSignal().peek();
  if (status != VpnStatus::disconnected) {
    kit::Logger::i(QStringLiteral("当前 VPN 状态为 ") + kit::toString(status) + QStringLiteral("，开始断开 (Home)..."),
                   kTag);
    auto waiting = waitForDisconnection();
    const bool disconnected = co_await std::move(waiting);
    // A stop that never ends leaves the old tunnel as it is.
    if (!disconnected) co_return;
  }
  if (!self || !self->isOpen()) co_return;
  kit::Logger::i(QStringLiteral("开始连接到目标节点: ") + name + QStringLiteral(" (Home)"), kTag);
  auto generating = generateVpnConfig(std::move(node));
  engine::Map config = co_await std::move(generating);
  if (self && self->isOpen()) TolvoVpnKit::toggleVpn(std::move(config));
}

QCoro::Task<bool> VpnHomeState::waitForDisconnection() {
  kit::Logger::i(QStringLiteral("等待断开完成 (Home)..."), kTag);
  auto stopping = stopVpnAndWait();
  const bool disconnected = co_await std::move(stopping);
  if (disconnected) {
    kit::Logger::i(QStringLiteral("VPN 已成功断开连接 (Home)"), kTag);
  } else {
    kit::Logger::w(QStringLiteral("等待断开超时，放弃重连 (Home)"), kTag);
  }
  co_return disconnected;
}

// ---- The status watcher

void VpnHomeState::onStatusChanged() {
  const VpnStatus status = TolvoVpnKit::vpnStatusSignal().get();
  const NodeWithReasonValue value = User::instance().currentNodeWithReason.get();
  const std::optional<VpnNode> node = value ? value->node : std::nullopt;
  const kit::VpnErrorValue error = TolvoVpnKit::vpnErrorSignal().peek();
  const std::optional<QString> errorType = error ? error->type : std::nullopt;
  const std::optional<QString> errorDetail = error ? error->detail : std::nullopt;

  kit::Logger::i(QStringLiteral("VPN Status Watcher: Prev: ") +
                     (previousStatus_ ? kit::toString(*previousStatus_) : QStringLiteral("null")) +
                     QStringLiteral(", Curr: ") + kit::toString(status) + QStringLiteral(", Node: ") +
                     nameOf(node, QStringLiteral("null")) + QStringLiteral(", ErrorType: ") +
                     errorType.value_or(QStringLiteral("null")),
                 kTag);

  kit::TolvoApi& api = kit::TolvoApi::instance();
  if (status == VpnStatus::connected && node) {
    api.updateVpnStatus(true, QString::fromStdString(node->ip()), QString::fromStdString(node->countrycode()),
                        QString::fromStdString(node->name()));
    healthMonitor_.start();
  } else if (status == VpnStatus::disconnected) {
    api.updateVpnStatus(false);
    healthMonitor_.stop();
  }

  if (previousStatus_ && *previousStatus_ != status &&
      (status == VpnStatus::connected || status == VpnStatus::disconnected)) {
    api.notifyNetworkChange();
  }

  if (previousStatus_ == VpnStatus::connecting) {
    if (status == VpnStatus::connected) {
      connectionAttemptTimer_.reset();
      setProcessing(false, true);
      logEvent("vpn_connection_success", nodeParameters(node));
    } else if (status == VpnStatus::disconnected && connectionAttemptPending()) {
      connectionAttemptTimer_.reset();
      setProcessing(false, true);
      engine::Map parameters{
          {"error_type", errorType.value_or(QStringLiteral("unknown_during_quick_disconnect")).toStdString()},
          {"error_detail", errorDetail.value_or(QStringLiteral("no_detail_during_quick_disconnect")).toStdString()}};
      for (const auto& [key, entry] : nodeParameters(node)) parameters.insertOrAssign(key, entry);
      logEvent("vpn_connection_failed", std::move(parameters));
    }
  }

  if (previousStatus_ == VpnStatus::disconnected && status == VpnStatus::connecting) {
    connectionAttemptTimer_ = kit::clock().singleShot(kConnectionAttemptLimit, [this] { onAttemptTimedOut(); });
    kit::Logger::i(QStringLiteral("Connection attempt timer started for ") + nameOf(node, QStringLiteral("null")),
                   kTag);
  }

  if (previousStatus_ == VpnStatus::connecting && status != VpnStatus::connecting && connectionAttemptPending()) {
    kit::Logger::i(QStringLiteral("Cancelling connection timer due to status change from connecting to ") +
                       kit::toString(status),
                   kTag);
    connectionAttemptTimer_.reset();
  }

  previousStatus_ = status;
}

void VpnHomeState::onAttemptTimedOut() {
  // The handle is dropped below; the clock keeps the running callback alive.
  const VpnStatus status = TolvoVpnKit::vpnStatusSignal().peek();
  if (status == VpnStatus::connecting || status == VpnStatus::disconnected) {
    const kit::VpnErrorValue error = TolvoVpnKit::vpnErrorSignal().peek();
    const std::optional<QString> type = error ? error->type : std::nullopt;
    const std::optional<QString> detail = error ? error->detail : std::nullopt;
    engine::Map parameters{{"error_type", type.value_or(QStringLiteral("timeout_unknown_type")).toStdString()},
                           {"error_detail", detail.value_or(QStringLiteral("timeout_no_detail")).toStdString()},
                           {"final_status", kit::toString(status).toStdString()}};
    for (const auto& [key, entry] : nodeParameters(currentNode())) parameters.insertOrAssign(key, entry);
    logEvent("vpn_connection_failed", std::move(parameters));
  }
  connectionAttemptTimer_.reset();
}

// ---- The tunnel error dialog

QString VpnHomeState::getLocalizedErrorType(const QString& errorType) {
  static const QSet<QString> named{QStringLiteral("TunEstablishFailed"),   QStringLiteral("VpnConfigMissing"),
                                   QStringLiteral("VpnConfigParseFailed"), QStringLiteral("DnsSetupFailed"),
                                   QStringLiteral("InvalidFileDescriptor"), QStringLiteral("GenericCreateTunError")};
  return app::Localization::tr(QStringLiteral("errorType_") +
                               (named.contains(errorType) ? errorType : QStringLiteral("Unknown")));
}

ErrorDialogConfig VpnHomeState::getConnectionErrorConfig(const QString& errorType,
                                                         const std::optional<QString>& errorDetail) {
  if (errorType == QLatin1String(kit::vpn_error_type::kServiceStopRequest)) {
    kit::Logger::i(QStringLiteral("VPN service stopped by request, no error dialog shown."), kTag);
    return {};
  }
  ErrorDialogConfig config;
  config.title = app::tr("connectionFailedAlertTitle");
  const QString localized = getLocalizedErrorType(errorType);
  if (errorDetail && !errorDetail->isEmpty()) {
    config.content = app::Localization::tr(QStringLiteral("connectionFailedAlertContent"),
                                           QVariantMap{{QStringLiteral("errorType"), localized},
                                                       {QStringLiteral("errorDetail"), *errorDetail}});
  } else {
    config.content = app::Localization::tr(QStringLiteral("connectionFailedAlertContentNoErrorDetail"),
                                           QVariantMap{{QStringLiteral("errorType"), localized}});
  }
  config.showAntivirusNotice = true;
  QPointer<VpnHomeState> self(this);
  config.actions.push_back(ErrorDialogAction{app::tr("cancel"), {}, false});
  config.actions.push_back(ErrorDialogAction{app::tr("contactSupport"),
                                             [self] {
                                               if (self) self->showTelegramSupport();
                                             },
                                             true});
  return config;
}

ErrorDialogConfig VpnHomeState::getErrorDialogConfig(const QString& kind, const std::optional<QString>& errorDetail,
                                                     const kit::NativeLibLoadErrorValue& additionalInfo) {
  QPointer<VpnHomeState> self(this);
  ErrorDialogAction support{app::tr("contactSupport"),
                            [self] {
                              if (self) self->showTelegramSupport();
                            },
                            true};
  if (kind == QLatin1String(error_dialog::kAdminRequired)) {
    ErrorDialogConfig config;
    config.title = app::tr("adminRequiredTitle");
    config.content = app::tr("adminRequiredContent");
    config.instructions = app::tr("adminRequiredInstructions");
    config.showAntivirusNotice = true;
    // The dialog has closed by the time this runs.
    config.actions.push_back(ErrorDialogAction{app::tr("adminRequiredCloseApp"), [] { engine::exitProcess(0); }, false});
    config.actions.push_back(std::move(support));
    return config;
  }
  if (kind == QLatin1String(error_dialog::kNativeLibLoadFailed)) {
    ErrorDialogConfig config;
    config.title = app::tr("nativeLibLoadFailedTitle");
    config.content = app::Localization::tr(
        QStringLiteral("nativeLibLoadFailedContent"),
        QVariantMap{{QStringLiteral("type"), additionalInfo ? additionalInfo->type : QStringLiteral("Unknown")},
                    {QStringLiteral("message"), additionalInfo ? additionalInfo->message : QString()}});
    config.showAntivirusNotice = true;
    config.actions.push_back(std::move(support));
    return config;
  }
  return getConnectionErrorConfig(kind, errorDetail);
}

void VpnHomeState::showUnifiedErrorDialog(const QString& kind, const std::optional<QString>& errorDetail,
                                          const kit::NativeLibLoadErrorValue& additionalInfo) {
  if (!isOpen()) return;
  ErrorDialogConfig config = getErrorDialogConfig(kind, errorDetail, additionalInfo);
  if (config.isEmpty() || !hooks_.showErrorDialog) return;
  // Drawing reads nothing the calling watcher should follow.
  kit::untracked([&] { hooks_.showErrorDialog(config); });
}

kit::Effect VpnHomeState::setupVpnErrorWatcher() {
  return kit::effect([this] { onVpnError(); });
}

kit::Effect VpnHomeState::setupNativeLibErrorWatcher() {
  return kit::effect([this] { onNativeLibError(); });
}

void VpnHomeState::onVpnError() {
  const kit::VpnErrorValue error = TolvoVpnKit::vpnErrorSignal().get();
  const VpnStatus status = TolvoVpnKit::vpnStatusSignal().peek();
  if (!error || !error->type || *error->type == QLatin1String(kit::vpn_error_type::kNone)) return;
  if (status != VpnStatus::disconnected) return;
  const QString& type = *error->type;
  const QString detail = error->detail.value_or(QStringLiteral("null"));
  namespace t = kit::vpn_error_type;
  if (type == QLatin1String(t::kNeedsAuthorization) || type == QLatin1String(t::kProfileInvalid)) {
    kit::Logger::i(QStringLiteral("VPN 状态提示型错误: Type=") + type + QStringLiteral(", Detail=") + detail +
                       QStringLiteral("，不弹窗。"),
                   kTag);
    return;
  }
  if (type == QLatin1String(t::kAdminRequired)) {
    kit::Logger::w(QStringLiteral("Admin Required Error Detected. Showing admin dialog."), kTag);
    showUnifiedErrorDialog(QString::fromLatin1(error_dialog::kAdminRequired));
    return;
  }
  if (type == QLatin1String(t::kServiceStopRequest)) {
    kit::Logger::i(QStringLiteral("VPN service stopped by request, no failure dialog shown."), kTag);
    return;
  }
  if (kit::configSignal().peek()) {
    kit::Logger::w(QStringLiteral("VPN Error Detected: Type=") + type + QStringLiteral(", Detail=") + detail +
                       QStringLiteral(". Showing dialog."),
                   kTag);
    showUnifiedErrorDialog(type, error->detail);
  } else {
    kit::Logger::i(QStringLiteral("VPN Error Detected but conditions not met for dialog: Type=") + type +
                       QStringLiteral(", Detail=") + detail,
                   kTag);
  }
}

void VpnHomeState::onNativeLibError() {
  const kit::NativeLibLoadErrorValue report = TolvoVpnKit::nativeLibLoadErrorSignal().get();
  if (!report || !isOpen()) return;
  if (report->type == QLatin1String(error_dialog::kAdminRequired)) {
    showUnifiedErrorDialog(QString::fromLatin1(error_dialog::kAdminRequired));
  } else {
    showUnifiedErrorDialog(QString::fromLatin1(error_dialog::kNativeLibLoadFailed), std::nullopt, report);
  }
}

}  // namespace app
