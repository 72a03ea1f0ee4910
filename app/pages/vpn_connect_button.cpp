/*
 * A round press button that reads the VPN status through a kit effect and draws itself from a Look
 * chosen by that status and the page's processing flag. Pointer presses and keys all feed the
 * single pressed_ flag. A press shrinks the circle toward kPressedScale and a release grows it
 * back to 1.0, both through animateTo, which shortens the run by the distance already covered.
 * paintEvent reads currentScale on each frame, draws a shadow of stacked fading ellipses and the
 * card circle, and then draws an icon or leaves the centre to the DotSpinner child. onPressed_
 * fires only while reactsTo holds, checked again at each release.
 */
#include "app/pages/vpn_connect_button.h"

#include <QEasingCurve>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/ui/focus_mark.h"
#include "app/ui/icons.h"
#include "app/ui/key_press.h"
#include "app/ui/spinner.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

using S = WindowsScaler;
using kit::VpnStatus;

namespace {

// The ease-in-out cubic Bezier with control points (0.42, 0) and (0.58, 1), built once on first
// use and shared by every button.
const QEasingCurve& easeInOut() {
  static const QEasingCurve curve = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return c;
  }();
  return curve;
}

constexpr double kSpinnerUnits = 50;
constexpr double kIconUnits = 60;
constexpr double kShadowOffsetUnits = 2;
// The focus ring stands this far outside the circle where the square leaves room.
constexpr double kFocusGapUnits = 4;

}  // namespace

// Only the two settled statuses take presses, and neither of them while the page reports a request
// in flight.
bool VpnConnectButton::reactsTo(VpnStatus status, bool isProcessing) {
  return (status == VpnStatus::connected || status == VpnStatus::disconnected) && !isProcessing;
}

// Connected shows the check with a stronger, wider shadow (alpha 100, blur 20, spread 2).
// Disconnected shows the power icon, or the spinner while processing.
VpnConnectButton::Look VpnConnectButton::lookFor(VpnStatus status, bool isProcessing) {
  switch (status) {
    case VpnStatus::connected:
      return {Centre::check, 100, 20, 2};
    case VpnStatus::disconnected:
      return {isProcessing ? Centre::spinner : Centre::power, 80, 8, 0};
    case VpnStatus::connecting:
    case VpnStatus::reasserting:
    case VpnStatus::disconnecting:
      // The transitional statuses break out to the spinner look returned below.
      break;
  }
  return {Centre::spinner, 80, 8, 0};
}

VpnConnectButton::VpnConnectButton(double size, QColor colour, std::function<void()> onPressed, QWidget* parent)
    : QWidget(parent), size_(size), colour_(colour), onPressed_(std::move(onPressed)) {
  setObjectName(QStringLiteral("vpnConnectButton"));
  setFocusPolicy(Qt::TabFocus);
  // setSquare runs before spinner_ exists, and its null check skips refresh here. The spinner is
  // then placed by the effect's first refresh.
  setSquare(size);
  spinner_ = new DotSpinner(S::px(kSpinnerUnits), colour_, this);
  spinner_->setObjectName(QStringLiteral("vpnConnectButtonSpinner"));
  // The effect runs again whenever the VPN status signal changes. refresh runs under
  // kit::untracked, so the values it reads are kept out of this effect's dependencies.
  effects_.add(kit::effect([this] {
    status_ = kit::TolvoVpnKit::vpnStatusSignal().get();
    kit::untracked([this] { refresh(); });
  }));
}

// The effect is disposed before the widget is torn down, so a status change cannot run refresh on
// a half-destroyed button.
VpnConnectButton::~VpnConnectButton() { effects_.dispose(); }

void VpnConnectButton::setIsProcessing(bool processing) {
  if (processing == isProcessing_) return;
  isProcessing_ = processing;
  refresh();
}

void VpnConnectButton::setSquare(double units) {
  setFixedSize(S::px(units), S::px(units));
  if (spinner_) refresh();
}

bool VpnConnectButton::reacts() const { return reactsTo(status_, isProcessing_); }
VpnConnectButton::Look VpnConnectButton::look() const { return lookFor(status_, isProcessing_); }

QRectF VpnConnectButton::circleRect() const {
  // The circle is the smaller of the nominal size and the widget's shorter side, centred. For
  // example, S::px(size_) of 200 in a 180 by 240 widget gives a 180 circle at (0, 30).
  const double diameter = std::min<double>(S::px(size_), std::min(width(), height()));
  return QRectF((width() - diameter) / 2.0, (height() - diameter) / 2.0, diameter, diameter);
}

double VpnConnectButton::currentScale() const {
  // A zero-length animation means the scale is already at its target.
  if (animLength_.count() <= 0) return animTo_;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(kit::clock().steadyNow() - animStart_);
  const double t = std::clamp(static_cast<double>(elapsed.count()) / animLength_.count(), 0.0, 1.0);
  // t is the clamped fraction of elapsed time, eased and then interpolated. For example, from 1.0
  // to 0.92, halfway with an eased value of 0.5, the scale is 0.96.
  return animFrom_ + (animTo_ - animFrom_) * easeInOut().valueForProgress(t);
}

void VpnConnectButton::animateTo(double target) {
  const double from = currentScale();
  animFrom_ = from;
  animTo_ = target;
  animStart_ = kit::clock().steadyNow();
  // Running back from part of the way takes that part of the time.
  const double fraction = std::abs(target - from) / (1.0 - kPressedScale);
  animLength_ = std::chrono::milliseconds(static_cast<long long>(std::lround(kPressDuration.count() * fraction)));
  // No distance to cover: any frame timer is stopped and the button is repainted once at the
  // target.
  if (animLength_.count() <= 0) {
    frameTimer_.reset();
    update();
    return;
  }
  // Repaints about every 16 ms. The timer resets itself on the first tick at or past the length,
  // after a last repaint at the final scale.
  frameTimer_ = kit::clock().periodic(std::chrono::milliseconds(16), [this] {
    update();
    if (kit::clock().steadyNow() - animStart_ >= animLength_) frameTimer_.reset();
  });
  update();
}

void VpnConnectButton::cancelPress() {
  if (!pressed_) return;
  pressed_ = false;
  animateTo(1.0);
}

void VpnConnectButton::refresh() {
  // A press under way is released visually when the button stops taking presses, for example when
  // the status turns to connecting.
  if (!reacts()) cancelPress();
  const Look l = look();
  spinner_->setVisible(l.centre == Centre::spinner);
  const QRectF c = circleRect();
  // The spinner is centred on the circle, not on the widget, because the two differ when the
  // square is not tight.
  spinner_->move(static_cast<int>(std::lround(c.center().x() - spinner_->width() / 2.0)),
                 static_cast<int>(std::lround(c.center().y() - spinner_->height() / 2.0)));
  setCursor(reacts() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void VpnConnectButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double scale = currentScale();
  const QRectF rest = circleRect();
  const QPointF centre = rest.center();
  // Everything below is scaled about the circle's centre, so the press shrinks the shadow, circle
  // and icon together.
  p.translate(centre);
  p.scale(scale, scale);
  p.translate(-centre);

  // A soft shadow: rings fading out over the blur, offset downwards.
  const Look l = look();
  const double blur = S::pxF(l.shadowBlur);
  const double spread = S::pxF(l.shadowSpread);
  const QPointF shadowCentre = centre + QPointF(0, S::pxF(kShadowOffsetUnits));
  const double radius = rest.width() / 2.0 + spread;
  // There are at least four rings, and one per blur pixel above that; a 20 px blur gives 20 rings.
  // They are drawn from the outermost inward, so the denser inner rings paint over the faint outer
  // ones.
  const int steps = std::max(4, static_cast<int>(std::ceil(blur)));
  p.setPen(Qt::NoPen);
  for (int i = steps; i >= 1; --i) {
    const double extra = blur * i / steps;
    QColor c = colour_;
    // Gaussian-like fall-off; the alphas sum to about the named alpha.
    const double weight = std::exp(-3.0 * i / steps);
    // For example, with alpha 100 and 20 steps, the innermost ring gets about 0.051 opacity and
    // the outermost about 0.003.
    c.setAlphaF(std::clamp(l.shadowAlpha / 255.0 * weight * 3.0 / steps, 0.0, 1.0));
    p.setBrush(c);
    p.drawEllipse(shadowCentre, radius + extra - blur / 2, radius + extra - blur / 2);
  }

  p.setBrush(theme::kCardBackground);
  p.drawEllipse(rest);

  if (l.centre != Centre::spinner) {
    const int icon = S::px(kIconUnits);
    QColor colour = colour_;
    // The power icon is dimmed to alpha 100 of 255; the check keeps the full colour.
    if (l.centre == Centre::power) colour.setAlpha(100);
    const QPixmap pixmap = iconPixmap(l.centre == Centre::power ? QStringLiteral("power") : QStringLiteral("check-lg"),
                                      colour, icon, devicePixelRatioF());
    p.drawPixmap(QPointF(centre.x() - icon / 2.0, centre.y() - icon / 2.0), pixmap);
  }

  if (focusMark_.shown(hasFocus())) {
    // Round the circle at rest, clear of the press; on the circle's edge when the square is tight.
    p.resetTransform();
    // For example, a 200 px square around a 180 px circle leaves 10 px of room, so the gap is
    // clamped to 4 units. A tight square leaves 0, and the ring sits on the circle.
    const double room = (std::min(width(), height()) - rest.width()) / 2.0;
    const double gap = std::clamp(room, 0.0, S::pxF(kFocusGapUnits));
    const QRectF ring = rest.adjusted(-gap, -gap, gap, gap);
    drawFocusMark(p, ring, ring.width() / 2.0);
  }
}

void VpnConnectButton::mousePressEvent(QMouseEvent* event) {
  // Other buttons, and presses while not reacting, are ignored so they go on to the parent.
  if (event->button() != Qt::LeftButton || !reacts()) {
    event->ignore();
    return;
  }
  QPainterPath circle;
  circle.addEllipse(circleRect());
  // Clicks in the square's corners, outside the round shape, are not presses.
  if (!circle.contains(event->position())) {
    event->ignore();
    return;
  }
  event->accept();
  pressed_ = true;
  animateTo(kPressedScale);
}

void VpnConnectButton::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_) {
    event->ignore();
    return;
  }
  // Dragged off: the press is cancelled, as a tap that left the button.
  if (!rect().contains(event->position().toPoint())) cancelPress();
}

void VpnConnectButton::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressed_) {
    event->ignore();
    return;
  }
  pressed_ = false;
  animateTo(1.0);
  // The release animation runs in every case. The action fires only if the button still takes
  // presses and the pointer is released inside the square.
  if (reacts() && rect().contains(event->position().toPoint()) && onPressed_) onPressed_();
}

void VpnConnectButton::mouseDoubleClickEvent(QMouseEvent* event) {
  // A second quick click is a press of its own.
  mousePressEvent(event);
}

void VpnConnectButton::keyPressEvent(QKeyEvent* event) {
  // The first key press shows the focus mark when it is not already shown, for example after focus
  // arrived by a click.
  if (!focusMark_.shown(hasFocus())) {
    focusMark_.keyPressed();
    update();
  }
  const PressKey key = pressKeyOf(event);
  if (key == PressKey::none) {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
  // Auto-repeat is swallowed so a held key does not press again, and keys that would press do
  // nothing while the button is not reacting.
  if (event->isAutoRepeat() || !reacts()) return;
  if (key == PressKey::space) {
    // Down while held, as under the pointer; the press is its release.
    pressed_ = true;
    animateTo(kPressedScale);
    return;
  }
  // Press keys other than Space act at once on key down.
  if (onPressed_) onPressed_();
}

void VpnConnectButton::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Space) {
    QWidget::keyReleaseEvent(event);
    return;
  }
  event->accept();
  // A release with no press under way does nothing, for example after focus loss cancelled the
  // press.
  if (event->isAutoRepeat() || !pressed_) return;
  pressed_ = false;
  animateTo(1.0);
  if (reacts() && onPressed_) onPressed_();
}

void VpnConnectButton::focusInEvent(QFocusEvent* event) {
  focusMark_.focusIn(event->reason());
  QWidget::focusInEvent(event);
  update();
}

void VpnConnectButton::focusOutEvent(QFocusEvent* event) {
  focusMark_.focusOut(event->reason());
  // A Space held while the focus left is no press.
  cancelPress();
  QWidget::focusOutEvent(event);
  update();
}

}  // namespace app
