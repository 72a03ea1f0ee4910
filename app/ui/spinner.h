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

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QColor colour_;
  std::unique_ptr<kit::Timer> timer_;
};

}  // namespace app
