#pragma once
// The speed of a node as five bars, and the label a server row shows for a
// node's speed-test result.
#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <string>

#include "app/ui/theme.h"

class QPainter;

namespace app {

class SignalBars : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kWidth = 28;  // units
  static constexpr double kHeight = 16;
  static constexpr double kBarWidth = 3.5;
  static constexpr double kGap = 2;
  static constexpr int kBars = 5;
  static inline const QColor kInactive = theme::kSignalInactive;

  SignalBars(int level, QColor colour, QWidget* parent = nullptr);

  int level() const { return level_; }
  const QColor& colour() const { return colour_; }
  void set(int level, QColor colour);

  // Bar i (0 to 4) in units from the box's top-left corner: 4 + 3 i high, on the bottom line.
  static QRectF barRect(int index);
  // Draws the bars into `box` (a 28 x 16 unit box, at the scaler's size).
  static void paint(QPainter& painter, const QRectF& box, int level, const QColor& colour);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int level_;
  QColor colour_;
};

// What stands for a node's speed at the end of its row.
struct SpeedLabel {
  enum class Kind { dash, bars };
  Kind kind = Kind::dash;
  int level = 0;
  QColor colour;
  QString latencyText;  // "40ms" on administrator devices, else empty

  bool operator==(const SpeedLabel&) const = default;
};

// Bars lit for a score: 9 or more 5, 7-8 4, 5-6 3, 3-4 2, else 1.
int signalLevelForScore(int score);
// Accent for 7 or more, orange for 4 to 6, red below.
QColor signalColourForScore(int score);
SpeedLabel speedLabelFor(const std::string& speedTestResult, bool adminDevice);

}  // namespace app
