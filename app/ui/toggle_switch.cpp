/*
 * Draws an on/off switch as a rounded track with a round thumb that sits at the right when checked
 * and at the left when not. thumbRect() fixes the thumb's place and size, and paintEvent() derives
 * the track from it. The focus handlers and keyPressEvent() feed focusMark_, which decides when
 * the focus ring is drawn, so the ring appears for keyboard use. Colours come from the accent and
 * the theme, and the switch is drawn at reduced opacity while disabled.
 */
#include "app/ui/toggle_switch.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>

#include "app/ui/focus_mark.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

using S = WindowsScaler;

ToggleSwitch::ToggleSwitch(QWidget* parent) : ToggleSwitch(theme::kAccent, parent) {}

ToggleSwitch::ToggleSwitch(QColor accent, QWidget* parent) : QAbstractButton(parent), accent_(accent) {
  setCheckable(true);
  // Focus from Tab, not from a click, as a tool button takes it.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  // Fixed to its hint: 48 × 28 units become 36 × 21 px.
  setFixedSize(sizeHint());
}

void ToggleSwitch::setAccent(QColor accent) {
  accent_ = accent;
  update();
}

QSize ToggleSwitch::sizeHint() const { return S::px(QSizeF(kWidthUnits, kHeightUnits)); }

QRectF ToggleSwitch::thumbRect() const {
  // The thumb keeps clear of the focus ring.
  const double inset = focusMarkWidth() + 1;
  // The thumb's diameter is the height less the inset on both sides, so it touches neither the
  // top, the bottom nor the ring.
  const double d = height() - 2 * inset;
  const double x = isChecked() ? width() - inset - d : inset;
  return {x, inset, d, d};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) p.setOpacity(theme::kDisabledOpacity);
  const QRectF thumb = thumbRect();
  // The track is 3 units (2.25 px) thinner than the thumb above and below, so the thumb stands out
  // over it.
  const double trackInset = thumb.top() + S::pxF(3);
  const QRectF track(thumb.top(), trackInset, width() - 2 * thumb.top(), height() - 2 * trackInset);
  QColor trackColour = isChecked() ? accent_ : theme::kSwitchTrackOff;
  // The checked track is a translucent accent, so the solid accent thumb reads against it.
  if (isChecked()) trackColour.setAlpha(110);
  p.setPen(Qt::NoPen);
  p.setBrush(trackColour);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  p.setBrush(isChecked() ? accent_ : theme::kSwitchThumbOff);
  p.drawEllipse(thumb);
  // Corner radius of half the height matches the pill shape of the track.
  if (focusMark_.shown(hasFocus())) drawFocusMark(p, QRectF(rect()), height() / 2.0);
}

void ToggleSwitch::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  // A disabled switch drops the pointing-hand cursor.
  if (event->type() == QEvent::EnabledChange) setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void ToggleSwitch::focusInEvent(QFocusEvent* event) {
  focusMark_.focusIn(event->reason());
  QAbstractButton::focusInEvent(event);
}

void ToggleSwitch::focusOutEvent(QFocusEvent* event) {
  focusMark_.focusOut(event->reason());
  QAbstractButton::focusOutEvent(event);
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
  // The first key press while focused turns the focus ring on; update() repaints so it appears
  // right away.
  if (!focusMark_.shown(hasFocus())) {
    focusMark_.keyPressed();
    update();
  }
  QAbstractButton::keyPressEvent(event);
}

}  // namespace app
