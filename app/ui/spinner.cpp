/*
 * Draws a ring of fading dots whose leading dot is derived from the clock seam, not from a
 * counter. The widget repaints once per dot step only while shown, and the static paint gives
 * painted views the same picture at the same moment.
 */
#include "app/ui/spinner.h"

#include <QPainter>
#include <cmath>
#include <numbers>

#include "kit/src/utils/clock.h"

namespace app {

DotSpinner::DotSpinner(int sizePx, QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) {
  setObjectName(QStringLiteral("dotSpinner"));
  setFixedSize(sizePx, sizePx);
  // A press on the spinner reaches whatever lies beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

DotSpinner::~DotSpinner() = default;

int DotSpinner::leadingDot() const { return leadingDotNow(); }

int DotSpinner::leadingDotNow() {
  const qint64 phase = kit::clock().steadyMs() % kCycle.count();
  // At 650 ms into the 1200 ms cycle the lead is 650 * 12 / 1200 = 6.
  return static_cast<int>(phase * kDots / kCycle.count());
}

void DotSpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // One repaint per dot step, 100 ms; the timer exists only while shown.
  timer_ = kit::clock().periodic(kCycle / kDots, [this] { update(); });
}

void DotSpinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_.reset();
}

void DotSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint(p, QRectF(rect()), colour_);
}

void DotSpinner::paint(QPainter& p, const QRectF& box, const QColor& colour) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double side = std::min(box.width(), box.height());
  const double dot = side / 7.0;
  // Dots are a seventh of the side across; the radius keeps each whole dot inside the box with
  // half a pixel to spare.
  const double radius = side / 2.0 - dot / 2.0 - 0.5;
  const QPointF centre = box.center();
  const int lead = leadingDotNow();
  for (int i = 0; i < kDots; ++i) {
    const int behind = (lead - i + kDots) % kDots;  // 0: the leading dot
    QColor c = colour;
    // Each dot further behind fades by a twelfth, floored at 0.15: the dot 11 behind would reach
    // 0.083 and shows at 0.15.
    c.setAlphaF(std::max(0.15, 1.0 - behind / static_cast<double>(kDots)));
    // Dot 0 sits at twelve o'clock and, with y pointing down, later dots run clockwise.
    const double angle = 2 * std::numbers::pi * i / kDots - std::numbers::pi / 2;
    const QPointF at = centre + QPointF(std::cos(angle), std::sin(angle)) * radius;
    const double r = dot / 2.0 * (behind == 0 ? 1.0 : 0.85);
    p.setBrush(c);
    p.drawEllipse(at, r, r);
  }
  p.restore();
}

}  // namespace app
