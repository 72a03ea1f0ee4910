/*
 * Draws a node's speed as five rising bars and turns a speed-test result into the label a server
 * row shows. barRect gives each bar's place in a 28 × 16 unit box. paint scales that box to any
 * rectangle, and because it is static it also serves painters outside this widget. The score
 * functions decide how many bars are lit and their colour, and speedLabelFor combines them from a
 * parsed result.
 */
#include "app/pages/signal_bars.h"

#include <QPainter>
#include <algorithm>

#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"
#include "kit/src/speed_test_result.h"

namespace app {

using S = WindowsScaler;

SignalBars::SignalBars(int level, QColor colour, QWidget* parent)
    : QWidget(parent), level_(std::clamp(level, 0, kBars)), colour_(colour) {
  setObjectName(QStringLiteral("signalBars"));
  setFixedSize(sizeHint());
}

void SignalBars::set(int level, QColor colour) {
  level_ = std::clamp(level, 0, kBars);
  colour_ = colour;
  update();
}

QRectF SignalBars::barRect(int index) {
  // Worked example: index 0 is at x 0, 4 high, top 12. Index 4 is at x 22, 16 high, top 0, and its
  // right edge is 25.5.
  const double height = 4 + 3 * index;
  return {index * (kBarWidth + kGap), kHeight - height, kBarWidth, height};
}

void SignalBars::paint(QPainter& painter, const QRectF& box, int level, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // x and y scale separately, so a box of another shape stretches the bars, and the 0.5-unit
  // corner radius follows each axis.
  const double sx = box.width() / kWidth, sy = box.height() / kHeight;
  for (int i = 0; i < kBars; ++i) {
    const QRectF r = barRect(i);
    // The first `level` bars are lit and the rest use kInactive.
    painter.setBrush(i < level ? colour : kInactive);
    painter.drawRoundedRect(QRectF(box.left() + r.left() * sx, box.top() + r.top() * sy, r.width() * sx, r.height() * sy),
                            0.5 * sx, 0.5 * sy);
  }
  painter.restore();
}

QSize SignalBars::sizeHint() const { return S::px(QSizeF(kWidth, kHeight)); }

void SignalBars::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint(p, QRectF(rect()), level_, colour_);
}

int signalLevelForScore(int score) {
  // Any score below 3, including zero or a negative score, still lights one bar; only a failed
  // test shows zero.
  if (score >= 9) return 5;
  if (score >= 7) return 4;
  if (score >= 5) return 3;
  if (score >= 3) return 2;
  return 1;
}

QColor signalColourForScore(int score) {
  // The thresholds differ from the level's: a score of 4 gives the medium colour with 2 bars.
  if (score >= 7) return theme::kAccent;
  if (score >= 4) return theme::kSignalMedium;
  return theme::kSignalWeak;
}

SpeedLabel speedLabelFor(const std::string& speedTestResult, bool adminDevice) {
  const kit::SpeedTestResult result = kit::SpeedTestResult::parse(speedTestResult);
  SpeedLabel label;
  switch (result.type) {
    case kit::SpeedTestResultType::unknown:
      // An unknown result keeps the default dash.
      return label;
    case kit::SpeedTestResultType::failed:
      label.kind = SpeedLabel::Kind::bars;
      label.level = 0;
      label.colour = SignalBars::kInactive;
      return label;
    case kit::SpeedTestResultType::success:
      label.kind = SpeedLabel::Kind::bars;
      label.level = signalLevelForScore(result.score);
      label.colour = signalColourForScore(result.score);
      // Example: a latency of 40 gives "40ms", but only on admin devices and only when a latency
      // is present.
      if (adminDevice && result.latencyMs) label.latencyText = QString::number(*result.latencyMs) + QStringLiteral("ms");
      return label;
  }
  return label;
}

}  // namespace app
