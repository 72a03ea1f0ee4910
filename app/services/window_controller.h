#pragma once
// The application's side of the host's main window, on the window-control
// channel.
#include <qcoro/qcorotask.h>

#include <QString>

namespace app {

inline constexpr char kWindowControlChannel[] = "com.tolvovpn.app/window_control";

class WindowController {
 public:
  WindowController() = delete;

  // Sets the main window's caption and waits for the host. Never fails: an
  // error answer or a host without the handler is dropped without a trace.
  static QCoro::Task<void> setTitle(QString title);
};

}  // namespace app
