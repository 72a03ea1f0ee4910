/*
 * Turns presses on a widget into pressed and tapped signals for the left button only, while
 * swallowing every button.
 */
#include "app/ui/tap_area.h"

#include <QMouseEvent>
#include <utility>

namespace app {

TapArea::TapArea(QWidget* parent) : QWidget(parent) {}

void TapArea::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  emit pressed();
}

void TapArea::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  // A release outside still ends the press, so a later release cannot tap.
  if (std::exchange(pressed_, false) && rect().contains(event->position().toPoint())) emit tapped();
}

}  // namespace app
