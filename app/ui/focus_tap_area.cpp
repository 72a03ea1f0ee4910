/*
 * Adds keyboard taps and a focus ring to TapArea. Focus events feed FocusMarkState and repaint,
 * and paintEvent draws only the ring. Enter emits pressed and then tapped at once; Space emits
 * pressed on press and tapped on release, and spaceDown_ pairs the two.
 */
#include "app/ui/focus_tap_area.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <utility>

#include "app/ui/key_press.h"

namespace app {

FocusTapArea::FocusTapArea(double ringRadius, QWidget* parent) : TapArea(parent), ringRadius_(ringRadius) {
  // TabFocus: tabbing gives it the focus, a click does not.
  setFocusPolicy(Qt::TabFocus);
}

void FocusTapArea::paintEvent(QPaintEvent*) {
  // Paints nothing at all unless the ring is shown.
  if (!focusMark_.shown(hasFocus())) return;
  QPainter p(this);
  drawFocusMark(p, QRectF(rect()), ringRadius_);
}

void FocusTapArea::focusInEvent(QFocusEvent* event) {
  focusMark_.focusIn(event->reason());
  TapArea::focusInEvent(event);
  update();
}

void FocusTapArea::focusOutEvent(QFocusEvent* event) {
  focusMark_.focusOut(event->reason());
  // A Space held while the focus left is no tap.
  spaceDown_ = false;
  TapArea::focusOutEvent(event);
  update();
}

void FocusTapArea::keyPressEvent(QKeyEvent* event) {
  // Any key, even one passed on below, turns the ring on.
  if (!focusMark_.shown(hasFocus())) {
    focusMark_.keyPressed();
    update();
  }
  const PressKey key = pressKeyOf(event);
  // Keys that are not tap keys go on to TapArea.
  if (key == PressKey::none) {
    TapArea::keyPressEvent(event);
    return;
  }
  event->accept();
  // A held key emits nothing more but is still accepted.
  if (event->isAutoRepeat()) return;
  if (key == PressKey::space) {
    spaceDown_ = true;
    emit pressed();
    return;
  }
  // A pressed handler may delete this area; the guard keeps tapped from being emitted on a deleted
  // object.
  QPointer<FocusTapArea> self(this);
  emit pressed();
  if (self) emit tapped();
}

void FocusTapArea::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Space) {
    TapArea::keyReleaseEvent(event);
    return;
  }
  event->accept();
  if (event->isAutoRepeat()) return;
  // Taps only if the press was seen here and the focus did not leave in between; the exchange also
  // clears the flag.
  if (std::exchange(spaceDown_, false)) emit tapped();
}

}  // namespace app
