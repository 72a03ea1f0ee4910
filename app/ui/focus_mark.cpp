/*
 * Tracks whether the current focus came from the keyboard, judged by the focus reason and by key
 * presses, and draws the focus ring at a scaled 2-unit width inside a given rectangle.
 */
#include "app/ui/focus_mark.h"

#include <QPainter>

#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

void FocusMarkState::focusIn(Qt::FocusReason reason) {
  switch (reason) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
      // Tab, Backtab and shortcuts count as keyboard focus.
      keyboard_ = true;
      break;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
      break;  // the focus comes back as it was
    default:
      // A mouse or any other reason clears the flag, so after a click the ring stays hidden until
      // a key is pressed.
      keyboard_ = false;
  }
}

void FocusMarkState::focusOut(Qt::FocusReason reason) {
  // Losing the focus to another window or a popup keeps the flag, so the ring returns with the
  // focus.
  if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) keyboard_ = false;
}

int focusMarkWidth() { return WindowsScaler::px(2); }

void drawFocusMark(QPainter& painter, const QRectF& bounds, double radius) {
  const double w = focusMarkWidth();
  painter.save();
  // Full opacity whatever the painter had, so a faded control still gets a full ring.
  painter.setOpacity(1.0);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(theme::kFocusMark, w));
  painter.setBrush(Qt::NoBrush);
  const QRectF ring = bounds.adjusted(w / 2, w / 2, -w / 2, -w / 2);
  // The radius shrinks by half the pen so the ring's outer edge follows the control's corner, and
  // it never goes below 0.
  const double r = std::max(0.0, radius - w / 2);
  painter.drawRoundedRect(ring, r, r);
  painter.restore();
}

}  // namespace app
