#pragma once
// A region that answers a tap as a whole: a left-button press inside and
// its release inside is a tap; a release outside is none. It takes every
// mouse button, so nothing beneath sees the presses.
#include <QWidget>

namespace app {

class TapArea : public QWidget {
  Q_OBJECT
 public:
  explicit TapArea(QWidget* parent = nullptr);

  bool isPressed() const { return pressed_; }

 signals:
  // At each left-button press (a pointer down), before any tap.
  void pressed();
  // A left-button press and release inside.
  void tapped();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool pressed_ = false;
};

}  // namespace app
