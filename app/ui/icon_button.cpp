/*
 * Draws a button that is a single icon: an optional framed rounded box, an optional backdrop disc,
 * then the icon centred and dimmed while disabled, then a focus ring. The icon is kept as a cached
 * pixmap that is dropped when the icon or colour changes and redrawn when the device pixel ratio
 * differs. Focus events and key presses feed focusMark_, which decides whether the ring is shown,
 * and Enter is turned into a click.
 */
#include "app/ui/icon_button.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>

#include "app/ui/focus_mark.h"
#include "app/ui/icons.h"
#include "app/ui/key_press.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

using S = WindowsScaler;

IconButton::IconButton(const QString& icon, const QColor& colour, double sizeUnits, const QString& toolTip,
                       QWidget* parent)
    : QToolButton(parent), icon_(icon), colour_(colour), sizeUnits_(sizeUnits), boxUnits_(sizeUnits + 12) {
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  setToolTip(toolTip);
  // This must come after the initialisers because sizeHint reads boxUnits_.
  setFixedSize(sizeHint());
}

void IconButton::setIconName(const QString& icon, const QColor& colour) {
  // An unchanged pair keeps the cached pixmap and skips the repaint.
  if (icon == icon_ && colour == colour_) return;
  icon_ = icon;
  colour_ = colour;
  // An empty pixmap makes the next paintEvent render the new icon.
  pixmap_ = {};
  update();
}

void IconButton::setBoxUnits(double units) {
  boxUnits_ = units;
  // The size is fixed again so that layouts take the new box.
  setFixedSize(sizeHint());
  update();
}

void IconButton::setFramed(bool framed) {
  framed_ = framed;
  update();
}

void IconButton::setBackdrop(const QColor& colour) {
  backdrop_ = colour;
  update();
}

QSize IconButton::sizeHint() const { return S::px(QSizeF(boxUnits_, boxUnits_)); }

double IconButton::cornerRadius() const { return framed_ ? S::pxF(12) : S::pxF(8); }

void IconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (framed_) {
    p.setPen(QPen(theme::kBorderGrey, 1));
    p.setBrush(isDown() ? theme::kBorderGrey : theme::kControlBackground);
    // The half-pixel inset keeps the 1-pixel pen inside the widget's rect.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius(), cornerRadius());
  }
  if (backdrop_.isValid()) {
    p.setPen(Qt::NoPen);
    p.setBrush(backdrop_);
    p.drawEllipse(QRectF(rect()));
  }
  const qreal dpr = devicePixelRatioF();
  const int side = S::px(sizeUnits_);
  // The pixmap is re-rendered when it was dropped or when the widget now has another pixel ratio,
  // such as on a screen with another scale.
  if (pixmap_.isNull() || pixmap_.devicePixelRatio() != dpr) pixmap_ = iconPixmap(icon_, colour_, side, dpr);
  if (!isEnabled()) p.setOpacity(theme::kDisabledOpacity);
  // Integer centring: in a 32-pixel box, a 20-pixel icon is drawn at offset 6.
  p.drawPixmap(QPoint((width() - side) / 2, (height() - side) / 2), pixmap_);
  if (focusMark_.shown(hasFocus())) drawFocusMark(p, QRectF(rect()), cornerRadius());
}

void IconButton::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void IconButton::focusInEvent(QFocusEvent* event) {
  // The reason is recorded before the base handler runs, because that handler repaints the button.
  focusMark_.focusIn(event->reason());
  QToolButton::focusInEvent(event);
}

void IconButton::focusOutEvent(QFocusEvent* event) {
  focusMark_.focusOut(event->reason());
  QToolButton::focusOutEvent(event);
}

void IconButton::keyPressEvent(QKeyEvent* event) {
  // Any key press while the ring is hidden turns it on, so a button that was focused by mouse
  // shows its ring once the keyboard is used.
  if (!focusMark_.shown(hasFocus())) {
    focusMark_.keyPressed();
    update();
  }
  // Enter presses it as Space does; Qt's tool buttons take only Space.
  if (pressKeyOf(event) == PressKey::enter) {
    event->accept();
    // The event is accepted either way, so the base class never sees Enter, and a held Enter
    // clicks only once.
    if (!event->isAutoRepeat()) click();
    return;
  }
  QToolButton::keyPressEvent(event);
}

}  // namespace app
