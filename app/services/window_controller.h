#pragma once
// The application's side of the host's main window and tray icon, on the
// window-control channel.
#include <qcoro/qcorotask.h>

#include <QString>
#include <cstdint>

namespace app {

inline constexpr char kWindowControlChannel[] = "com.tolvovpn.app/window_control";

// Every call waits for the host and never fails: an error answer or a host
// without the handler is dropped without a trace.
class WindowController {
 public:
  WindowController() = delete;

  static QCoro::Task<void> show();
  static QCoro::Task<void> hide();
  // Sets the main window's caption.
  static QCoro::Task<void> setTitle(QString title);
  static QCoro::Task<void> updateTrayTooltip(QString tooltip);
  // The tunnel status as its number (0 disconnected … 4 disconnecting).
  static QCoro::Task<void> updateVpnStatus(int32_t status);
  // Up to ten attempts 500 ms apart on the clock seam; true once the host
  // answers 0. Any other answer, none, or an error leads to the next attempt.
  static QCoro::Task<bool> createTrayIcon();
};

}  // namespace app
