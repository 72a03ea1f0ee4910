#pragma once
// The keyboard focus ring of the controls the kit draws itself: a ring in
// the focus colour just inside the control's edge, shown while the focus
// came from the keyboard. The focus a window hands its first control when it
// is activated shows none until a key is used, so pages do not open with a
// ring on their first button.
#include <QRectF>
#include <Qt>

class QPainter;

namespace app {

class FocusMarkState {
 public:
  void focusIn(Qt::FocusReason reason);
  void focusOut(Qt::FocusReason reason);
  void keyPressed() { keyboard_ = true; }
  bool shown(bool hasFocus) const { return hasFocus && keyboard_; }

 private:
  bool keyboard_ = false;
};

// The ring's width in logical pixels.
int focusMarkWidth();
// Draws the ring inside `bounds` with corners of `radius`.
void drawFocusMark(QPainter& painter, const QRectF& bounds, double radius);

}  // namespace app
