#pragma once
// The main window: hosts the engine's view with the application module, shows
// itself with the application's first frame, hides instead of closing, turns
// the host's private actions into window and tray actions, and ends the
// program itself when the application does not exit in time.
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/view_controller.h"
#include "host/common/window_geometry.h"
#include "host/host_channels.h"
#include "host/host_services.h"

namespace host {

inline constexpr int kExitTimerMs = 3000;
// After SIGTERM or SIGINT the host outwaits the application's own 15-s bound
// on stopping the tunnel: nobody watches a menu at a log-out, and a tunnel
// left up is what the orderly exit is there to prevent. The session's own
// kill deadline is longer still.
inline constexpr int kSignalExitTimerMs = 20000;

class HostWindow final : public QWidget, public WindowControl, public TrayWindow {
  Q_OBJECT
 public:
  HostWindow(engine::Project project, HostServices services);
  ~HostWindow() override;

  // Places the window (positions and sizes at 96 DPI, which are Qt's logical
  // pixels: Qt itself scales them by the monitor's DPI; the rectangle is the
  // outer frame, the client area what is left inside), starts the engine in
  // it, registers the plugins and opens the host channels. False when a
  // plugin is missing or the application module cannot be run.
  bool createAt(const std::string& title, const WindowRect& rect);

  // When set, the window's destruction ends the program's event loop.
  void setQuitWhenDestroyed(bool quit) { quitWhenDestroyed_ = quit; }

  // TrayWindow: the tray menu's private actions, queued to the window.
  void postTrayToggle() override;
  void postTrayExit() override;
  int32_t trayStatus() const override { return trayStatus_; }

  // SIGTERM or SIGINT: the tray's Exit, with the longer fallback. Ignored
  // while an exit is under way, whichever way it was asked for.
  void exitOnSignal(const std::string& signalName);

  // WindowControl
  void postShow() override;
  void postHide() override;
  void setTitle(const std::string& title) override;
  void setTrayStatus(int32_t status) override { trayStatus_ = status; }
  void requestExit() override;

  bool isExiting() const { return exiting_; }
  bool exitTimerActive() const { return exitTimer_.isActive(); }
  // How long the running exit waits for the application before it ends the program.
  int exitFallbackMs() const { return exitTimer_.interval(); }
  bool isDestroyed() const { return destroyed_; }
  engine::ViewController* viewController() const { return controller_.get(); }

 signals:
  // The window is gone (view shut down, tray removed); with quit-when-destroyed
  // set, the program's loop should end now.
  void destroyedWindow(bool quitLoop);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void showAction();
  void trayAction(const char* method);
  // Sends the exit action and ends the program itself after `fallbackMs`
  // unless the application does first; once only.
  void startExit(int fallbackMs);
  void exitTimerFired();
  void applyTheme();
  void fitClientToFrame();
  void destroyWindow();

  engine::Project project_;
  HostServices services_;
  std::unique_ptr<engine::ViewController> controller_;
  std::unique_ptr<HostChannels> channels_;
  QTimer exitTimer_;
  WindowRect frameRect_;
  int32_t trayStatus_ = 0;
  bool exiting_ = false;
  bool quitWhenDestroyed_ = false;
  bool destroyed_ = false;
};

}  // namespace host
