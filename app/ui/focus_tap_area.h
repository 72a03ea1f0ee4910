#pragma once
// A tap area the keyboard reaches too: Tab stops on it, a focus ring shows
// while the keyboard holds it, and Space or Enter tap it as a click does
// (Space at its release). For a card that opens something; a hidden
// gesture's area stays a plain TapArea, out of the keyboard's way.
#include "app/ui/focus_mark.h"
#include "app/ui/tap_area.h"

namespace app {

class FocusTapArea : public TapArea {
  Q_OBJECT
 public:
  // The ring's corners have `ringRadius` pixels.
  explicit FocusTapArea(double ringRadius, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  double ringRadius_;
  bool spaceDown_ = false;
  FocusMarkState focusMark_;
};

}  // namespace app
