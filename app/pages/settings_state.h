#pragma once
// The settings page's behaviour, without widgets: the mode changes with their
// reconnect, launch at log-on and its two start-up choices, the device
// identifier, the hidden gesture that switches log collection on, and the
// restart that follows it. SettingsPopupView owns one, installs the page
// hooks, calls open() after its first frame, draws from the user state's
// signals and the getters below, and redraws on redrawRequested(). Destroying
// the state (or close()) leaves the awaited calls still running with nothing
// to touch.
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/src/tolvo_api.h"
#include "kit/src/utils/clock.h"
#include "kit/tolvo_vpn_kit.h"

namespace app {

// n ≤ 8: n asterisks; longer: the first and last 4 characters around
// min(n − 8, 20) asterisks.
QString maskSecureId(const QString& secureId);

// The restart waits for the tunnel to stop in this many steps of this length.
inline constexpr auto kRestartStep = std::chrono::milliseconds(100);
inline constexpr int kRestartSteps = 50;
// Taps of the hidden gesture: this many, no two neighbours more than
// kVersionTapGap apart in whole seconds.
inline constexpr int kVersionTaps = 5;
inline constexpr auto kVersionTapGap = std::chrono::seconds(3);

class SettingsState : public QObject {
  Q_OBJECT
 public:
  // What the page does for the state. Every hook may be left empty.
  struct PageHooks {
    // The red message bar: launch at log-on could not be turned on.
    std::function<void()> showEnableStartupFailed;
    // Log collection is on: the dialog whose button calls restartApplication().
    std::function<void()> showRestartDialog;
  };

  explicit SettingsState(QObject* parent = nullptr);
  ~SettingsState() override;  // closes

  void setHooks(PageHooks hooks);

  // Reads the start-up choices from the start-up manager; the page calls it
  // once its first frame is drawn. Once; a second call does nothing.
  void open();
  // Tasks still running afterwards change nothing. Safe more than once.
  void close();
  bool isOpen() const { return !closed_; }

  // ---- What the page draws
  // Also: the user state's clusterEnabledSignal, compatibilityModeSignal and
  // smartCnVpnModeSignal.
  bool launchAtStartup() const { return launchAtStartup_; }
  bool autoConnectOnStartup() const { return autoConnectOnStartup_; }
  bool showWindowOnStartup() const { return showWindowOnStartup_; }
  // The start-up choices have been read.
  bool isStartupStateLoaded() const { return loaded_; }
  int versionTapCount() const { return versionTapCount_; }
  // The stored flag; read each time, it outlives the page.
  static bool logCollectionEnabled();
  // The modes and the routing segments act only while this is true. Reads
  // the tunnel-status signal: inside an effect it redraws on a change.
  static bool modesEnabled();
  // The routing block is shown for the configuration's country code "CN" only.
  static bool showsRouting(const kit::ConfigValue& config);
  static QString maskedSecureId();

  // ---- What the page calls
  // Each mode change reconnects a running tunnel; nothing while the tunnel
  // is between states.
  void setClusterEnabled(bool on);
  void setCompatibilityMode(bool on);
  // The segment already selected does nothing.
  void chooseRouting(bool smart);
  // Turning on that fails calls showEnableStartupFailed and changes nothing.
  void setLaunchAtStartup(bool on);
  // Only while launch at log-on is on.
  void setShowWindowOnStartup(bool on);
  void setAutoConnectOnStartup(bool on);
  // Puts the whole identifier on the clipboard with a light haptic pulse and
  // answers it.
  QString copyDeviceId();
  // A pointer-down on the version line.
  void versionTapped();
  // Stops a tunnel that is not disconnected, waits for it, bounded, then ends
  // the process with 0 whatever the tunnel does. Needs no page.
  static void restartApplication();

 signals:
  // A launch-at-log-on answer or the log-collection flag changed: draw again.
  void redrawRequested();

 private:
  // The tasks hold the state through a QPointer: a closed page is left alone.
  static QCoro::Task<void> loadStartupState(QPointer<SettingsState> self);
  static QCoro::Task<void> switchLaunch(QPointer<SettingsState> self, bool on);
  static QCoro::Task<void> chooseShowWindow(QPointer<SettingsState> self, bool on);
  static QCoro::Task<void> chooseAutoConnect(QPointer<SettingsState> self, bool on);
  static QCoro::Task<void> activateLogCollection(QPointer<SettingsState> self);
  static QCoro::Task<void> stopAndExit();
  static bool alive(const QPointer<SettingsState>& self) { return self && self->isOpen(); }

  PageHooks hooks_;
  bool opened_ = false;
  bool closed_ = false;
  bool loaded_ = false;
  bool launchAtStartup_ = false;
  bool autoConnectOnStartup_ = false;
  bool showWindowOnStartup_ = true;
  int versionTapCount_ = 0;
  std::optional<kit::Clock::TimePoint> lastVersionTap_;
};

}  // namespace app
