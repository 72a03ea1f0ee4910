#pragma once
// The large round button of the home page. It follows the tunnel status on
// its own and takes presses only while connected or disconnected and no
// request is being issued; what a press does is the page's business. Tab
// reaches it; Space and Enter press it as a click does.
#include <QColor>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/ui/focus_mark.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/signal.h"
#include "kit/tolvo_vpn_kit.h"

namespace app {

class DotSpinner;

class VpnConnectButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr auto kPressDuration = std::chrono::milliseconds(100);
  static constexpr double kPressedScale = 0.92;

  enum class Centre { spinner, power, check };
  struct Look {
    Centre centre;
    int shadowAlpha;
    double shadowBlur;    // units
    double shadowSpread;  // units
  };
  // What the button shows for a status and the page's flag.
  static Look lookFor(kit::VpnStatus status, bool isProcessing);
  static bool reactsTo(kit::VpnStatus status, bool isProcessing);

  // `size` in units; the widget is the square the page gives it.
  VpnConnectButton(double size, QColor colour, std::function<void()> onPressed, QWidget* parent = nullptr);
  ~VpnConnectButton() override;

  // Given by the page at each redraw.
  void setIsProcessing(bool processing);
  bool isProcessing() const { return isProcessing_; }
  void setOnPressed(std::function<void()> onPressed) { onPressed_ = std::move(onPressed); }

  // The square that holds the circle, in units.
  void setSquare(double units);

  bool reacts() const;
  Look look() const;
  double currentScale() const;
  // The circle as drawn at rest, in widget pixels.
  QRectF circleRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void refresh();
  void animateTo(double target);
  void cancelPress();

  double size_;
  QColor colour_;
  std::function<void()> onPressed_;
  bool isProcessing_ = false;
  kit::VpnStatus status_ = kit::VpnStatus::disconnected;
  kit::EffectScope effects_;
  DotSpinner* spinner_ = nullptr;

  bool pressed_ = false;  // by the pointer or by Space
  FocusMarkState focusMark_;
  // The press animation: from one scale to another, started at a time on the clock.
  double animFrom_ = 1.0;
  double animTo_ = 1.0;
  kit::Clock::SteadyTimePoint animStart_{};
  std::chrono::milliseconds animLength_{0};
  std::unique_ptr<kit::Timer> frameTimer_;
};

}  // namespace app
