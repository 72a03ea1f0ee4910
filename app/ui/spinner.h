#pragma once
// A ring of dots that turns once per cycle; its phase comes from the clock
// seam, so pictures taken with a fake clock are steady.
#include <QColor>
#include <QWidget>
#include <chrono>
#include <memory>

namespace kit {
class Timer;
}

class QPainter;
class QRectF;

namespace app {

class DotSpinner : public QWidget {
  Q_OBJECT
 public:
  static constexpr auto kCycle = std::chrono::milliseconds(1200);
  static constexpr int kDots = 12;

  DotSpinner(int sizePx, QColor colour, QWidget* parent = nullptr);
  ~DotSpinner() override;

  // The dot drawn brightest now, 0 to kDots - 1.
  int leadingDot() const;
  static int leadingDotNow();
  // Draws the spinner as it looks now into `box`, for painted views that
  // cannot hold a widget (they repaint while it should turn).
  static void paint(QPainter& painter, const QRectF& box, const QColor& colour);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QColor colour_;
  std::unique_ptr<kit::Timer> timer_;
};

}  // namespace app
