#pragma once
// Message bars: short texts at the bottom of the window, shown from anywhere
// through the application's one message key. One bar is shown at a time;
// later ones wait their turn. Durations run on the clock seam.
#include <QColor>
#include <QPointer>
#include <QString>
#include <chrono>
#include <deque>
#include <memory>

#include "app/ui/theme.h"
#include "kit/src/utils/clock.h"

class QLabel;

namespace app {

class OverlayHost;

struct MessageBar {
  QString text;
  QColor background = theme::kMessageBarBackground;
  std::chrono::milliseconds duration = std::chrono::seconds(4);
};

class ToastUtil {
 public:
  // The host that message bars go to; the root installs it.
  struct MessengerKey {
    QPointer<OverlayHost> host;
  };
  static MessengerKey messengerKey;

  // Shows the bar on the key's host, or on `host` when given; nothing without a host.
  static void show(MessageBar bar, OverlayHost* host = nullptr);
  static void show(const QString& text, QColor background, std::chrono::milliseconds duration,
                   OverlayHost* host = nullptr);
  // Removes the bar on show and every waiting one.
  static void clear();

  // The text of the bar on show, empty when none.
  static QString currentText();
  static QWidget* currentBar();
};

}  // namespace app
