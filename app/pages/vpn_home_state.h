#pragma once
// The home screen's behaviour, without widgets: the connect road of the
// button, the reaction to a chosen node, the watcher of the tunnel status,
// the usage events, and the background duties: the lifecycle hooks, the
// update checks, network changes, the runtime-library and environment checks
// and the support chat's unread count.
// VpnHomePage owns one, installs the page hooks, calls open() when it is
// shown, draws from the signals below and the state's getters, and redraws
// on redrawRequested(). Destroying the state (or close()) releases every
// timer, effect and subscription; tasks still running find it gone.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "TolvoAPI.pb.h"
#include "app/pages/error_dialog.h"
#include "app/services/connectivity_events.h"
#include "app/src/app_main.h"
#include "app/src/update_checker.h"
#include "app/src/user.h"
#include "app/src/windows_environment_checker.h"
#include "kit/src/chat_push_stream.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/signal.h"
#include "kit/src/utils/vpn_health_monitor.h"
#include "kit/tolvo_vpn_kit.h"

namespace app {

// How long a connection attempt may stay "connecting" before it counts as failed.
inline constexpr auto kConnectionAttemptLimit = std::chrono::seconds(30);
// The tap road clears isProcessing this long after its request was issued.
inline constexpr auto kProcessingClearDelay = std::chrono::milliseconds(100);
// Manifest attempts per run of the process; failed lookups add theirs up.
inline constexpr int kMaxUpdateAttempts = 5;
inline constexpr auto kStartupUpdateDelay = std::chrono::seconds(2);
inline constexpr auto kResumeUpdateDelay = std::chrono::seconds(1);
// Network events closer together than this give one notification.
inline constexpr auto kNetworkChangeDebounce = std::chrono::seconds(1);
// Unread-count requests start at most this often: a busy room pushes many
// times a second, and one answer after a burst counts every push of it.
inline constexpr auto kChatUnreadSpacing = std::chrono::milliseconds(500);
// How long after its check each machine-check dialog comes up.
inline constexpr auto kVCRuntimeDialogDelay = std::chrono::milliseconds(500);
inline constexpr auto kEnvironmentDialogDelay = std::chrono::milliseconds(800);

class VpnHomeState : public QObject {
  Q_OBJECT
 public:
  // What the page does for the state. Every hook may be left empty.
  struct PageHooks {
    // Push the server list, the settings page, the support chat as full pages.
    std::function<void()> showLocationSelector;
    std::function<void()> showSettingsPopup;
    // `closed` must run when the support page has been closed (it refreshes
    // the unread count); calling it after the state is gone is harmless.
    std::function<void(std::function<void()> closed)> showTelegramSupport;
    // Runs the callback once after the next frame has been drawn. Empty: at
    // the next turn of the event loop.
    std::function<void(std::function<void()>)> afterNextFrame;
    // Starts the server section's frame timer, at its place in the opening order.
    std::function<void()> startSpinnerTimer;
    // Opens the tunnel error dialog over the screen, not waited for.
    std::function<void(const ErrorDialogConfig&)> showErrorDialog;
    // Open over the screen, not waited for: the update offer, the missing
    // runtime library's dialog and the environment warnings.
    std::function<void(const UpdateInfo&)> showUpdateDialog;
    std::function<void()> showVCRuntimeDialog;
    std::function<void(const QList<WindowsEnvironmentWarning>&)> showEnvironmentWarnings;
  };

  explicit VpnHomeState(QObject* parent = nullptr);
  ~VpnHomeState() override;  // closes

  void setHooks(PageHooks hooks);

  // The opening order; the effects are installed after the first frame.
  // Once; a second call does nothing.
  void open();
  // Sets the window title again after the next frame; open() does it once,
  // the page calls it when the interface language changes.
  void settingsChanged();
  // Releases everything the screen holds. Safe more than once.
  void close();
  bool isOpen() const { return open_ && !closed_; }
  // True once the first-frame effects are in place.
  bool effectsInstalled() const { return effectsInstalled_; }

  // ---- What the page draws
  // Also: TolvoVpnKit::vpnStatusSignal(), vpnErrorSignal(), setupPhaseSignal(),
  // User::instance().currentNodeWithReason / fastestModeSignal /
  // favoriteNodesSignal, kit::nodesSignal(), VpnHealthMonitor::anomalySignal().
  bool isProcessing() const { return isProcessing_; }
  const kit::Signal<int>& chatUnreadCount() const { return chatUnreadCount_; }

  // ---- What the page calls
  // The connect button's press.
  void handleVpnToggle();
  void showLocationSelector();
  void showSettingsPopup();
  void showTelegramSupport();  // also the error dialog's "contactSupport"
  // At most one request in flight and one waiting: calls during a request
  // make exactly one more after it, which sees everything they would have.
  void fetchChatUnreadCount();
  // Starts the owed unread-count request when none runs and the spacing allows.
  void pumpChatUnreadCount();

  // ---- The tunnel error dialog
  // Builds the dialog of the kind ("AdminRequired", "NativeLibLoadFailed" or a
  // tunnel error type) and shows it; nothing once the screen has closed.
  void showUnifiedErrorDialog(const QString& kind, const std::optional<QString>& errorDetail = std::nullopt,
                              const kit::NativeLibLoadErrorValue& additionalInfo = nullptr);
  ErrorDialogConfig getErrorDialogConfig(const QString& kind, const std::optional<QString>& errorDetail,
                                         const kit::NativeLibLoadErrorValue& additionalInfo);
  ErrorDialogConfig getConnectionErrorConfig(const QString& errorType, const std::optional<QString>& errorDetail);
  // The translated name of a tunnel error type; unknown types share one.
  static QString getLocalizedErrorType(const QString& errorType);

  // ---- Seen by tests
  const std::optional<NodeWithReason>& lastHandledNode() const { return lastHandledNode_; }
  const std::optional<kit::VpnStatus>& previousStatus() const { return previousStatus_; }
  bool connectionAttemptPending() const { return connectionAttemptTimer_ && connectionAttemptTimer_->isActive(); }
  const kit::VpnHealthMonitor& healthMonitor() const { return healthMonitor_; }
  int updateAttemptsUsed() const { return updateAttemptsUsed_; }
  bool isCheckingUpdate() const { return isCheckingUpdate_; }
  bool updateCheckCompleted() const { return updateCheckCompleted_; }
  bool updateCheckPending() const { return updateCheckTimer_ && updateCheckTimer_->isActive(); }
  bool networkChangePending() const { return networkChangeTimer_ && networkChangeTimer_->isActive(); }
  bool vcRuntimeDialogPending() const { return vcRuntimeDialogTimer_ && vcRuntimeDialogTimer_->isActive(); }
  bool environmentDialogPending() const { return environmentDialogTimer_ && environmentDialogTimer_->isActive(); }

 signals:
  // isProcessing (tap road) or the unread count changed: draw again.
  void redrawRequested();

 private:
  void runAfterNextFrame(std::function<void()> callback);
  void installFirstFrameEffects();
  void setWindowTitle();
  void setProcessing(bool on, bool redraw);

  // ---- Background duties
  void onLifecycle(engine::AppLifecycleState state);
  void onResumed();
  void onPaused();
  void onDetached();
  void onConnectivityChanged(const ConnectivityEvents::Kinds& kinds);
  void scheduleUpdateCheck(std::chrono::milliseconds delay, const QString& reason);
  static QCoro::Task<void> checkForUpdate(QPointer<VpnHomeState> self, QString reason);
  static QCoro::Task<void> checkVCRuntime(QPointer<VpnHomeState> self);
  static QCoro::Task<void> checkEnvironment(QPointer<VpnHomeState> self);
  static QCoro::Task<void> refreshChatUnreadCount(QPointer<VpnHomeState> self);

  void onNodeChanged();
  void onStatusChanged();
  void onAttemptTimedOut();
  kit::Effect setupVpnErrorWatcher();
  kit::Effect setupNativeLibErrorWatcher();
  void onVpnError();
  void onNativeLibError();

  // The tasks hold the state through a QPointer: a closed screen is left alone.
  static QCoro::Task<void> toggle(QPointer<VpnHomeState> self, kit::VpnStatus status, VpnNode node);
  static QCoro::Task<void> connectToSelected(QPointer<VpnHomeState> self, VpnNode node, kit::VpnStatus status);
  static QCoro::Task<void> reconnectVpn(QPointer<VpnHomeState> self, VpnNode node);
  // Stops the tunnel and waits, bounded; true once disconnected.
  static QCoro::Task<bool> waitForDisconnection();

  PageHooks hooks_;
  bool open_ = false;
  bool closed_ = false;
  bool effectsInstalled_ = false;
  bool isProcessing_ = false;
  std::optional<NodeWithReason> lastHandledNode_;
  std::optional<kit::VpnStatus> previousStatus_;
  std::unique_ptr<kit::Timer> connectionAttemptTimer_;
  kit::VpnHealthMonitor healthMonitor_;
  kit::Signal<int> chatUnreadCount_{0};
  bool chatUnreadInFlight_ = false;
  bool chatUnreadWanted_ = false;  // a request is owed
  std::optional<qint64> chatUnreadLastStart_;  // steady ms
  std::unique_ptr<kit::Timer> chatUnreadTimer_;
  bool chatUnreadWaiting_ = false;  // the timer runs
  bool chatUnreadDue_ = false;      // the timer ran: the spacing is over
  kit::EffectScope effects_;
  kit::ChatPushStream::Subscription chatPushSubscription_;

  AppLifecycle::Subscription lifecycleSubscription_;
  ConnectivityEvents::Subscription connectivitySubscription_;
  bool firstConnectivityEventSeen_ = false;
  std::unique_ptr<kit::Timer> networkChangeTimer_;
  std::unique_ptr<kit::Timer> updateCheckTimer_;
  bool isCheckingUpdate_ = false;
  bool updateCheckCompleted_ = false;
  int updateAttemptsUsed_ = 0;
  std::unique_ptr<kit::Timer> vcRuntimeDialogTimer_;
  std::unique_ptr<kit::Timer> environmentDialogTimer_;
};

}  // namespace app
