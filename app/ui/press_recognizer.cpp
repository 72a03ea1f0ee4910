/*
 * Filters the mouse events of the watched widget, its parent, into presses, taps, long presses,
 * drags, double taps and right clicks reported through PressHandlers. A left press records a Press
 * and, on a target that holds, starts a hold timer. Moving past the drag distance turns the press
 * into a drag and stops the timer. A release ends it either as a finished drag or as a tap when
 * the same key and part are under the pointer. The filter never consumes an event.
 */
#include "app/ui/press_recognizer.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWidget>
#include <chrono>
#include <utility>

#include "kit/src/utils/clock.h"

namespace app {

PressRecognizer::PressRecognizer(QWidget* watched, PressHandlers handlers)
    : QObject(watched), handlers_(std::move(handlers)) {
  // As the watched widget's child, the recognizer and its filter go when the widget does.
  watched->installEventFilter(this);
}

PressRecognizer::~PressRecognizer() = default;

void PressRecognizer::cancel() {
  // The timer is reset first so that a pending long press cannot fire for the dropped press.
  holdTimer_.reset();
  press_.reset();
}

std::optional<PressTarget> PressRecognizer::hitAt(QPoint pos) const {
  // Without a hit handler nothing is hit; the press is still tracked without a target, so drags
  // are still reported.
  return handlers_.hit ? handlers_.hit(pos) : std::nullopt;
}

bool PressRecognizer::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() == Qt::LeftButton) onPress(e->position().toPoint());
      if (e->button() == Qt::RightButton) onRightPress(e->position().toPoint());
      break;
    }
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->buttons() & Qt::LeftButton) onMove(e->position().toPoint());
      break;
    }
    case QEvent::MouseButtonRelease: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() == Qt::LeftButton) onRelease(e->position().toPoint());
      break;
    }
    case QEvent::MouseButtonDblClick: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() == Qt::LeftButton) onDoubleClick(e->position().toPoint());
      break;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void PressRecognizer::onPress(QPoint pos) {
  // A new press discards any press or timer left over.
  cancel();
  const std::optional<PressTarget> target = hitAt(pos);
  press_ = Press{target, pos, false};
  if (handlers_.pressed) handlers_.pressed(target, pos);
  // press_ is checked again because the pressed handler may have ended the press, and only a
  // target that holds starts the timer.
  if (!press_ || !target || !target->holds) return;
  const auto hold = std::chrono::milliseconds(QGuiApplication::styleHints()->mousePressAndHoldInterval());
  holdTimer_ = kit::clock().singleShot(hold, [this] {
    // The press ends here: its release is no tap.
    const Press held = *std::exchange(press_, std::nullopt);
    if (handlers_.longPressed) handlers_.longPressed(*held.target, held.pos);
  });
}

void PressRecognizer::onMove(QPoint pos) {
  if (!press_) return;
  if (!press_->dragging) {
    // The distance is Manhattan: if the threshold is 10, a move of (6, 5) sums to 11 and starts a
    // drag.
    if ((pos - press_->pos).manhattanLength() < QGuiApplication::styleHints()->startDragDistance()) return;
    press_->dragging = true;
    holdTimer_.reset();
  }
  // Each move while dragging reports the start point and the current point, with the drag not yet
  // finished.
  if (handlers_.dragged) handlers_.dragged(press_->target, press_->pos, pos, false);
}

void PressRecognizer::onRelease(QPoint pos) {
  holdTimer_.reset();
  if (!press_) return;
  // The press is taken out before any callback, so a handler that starts a new press is not
  // disturbed.
  const Press pressed = *std::exchange(press_, std::nullopt);
  if (pressed.dragging) {
    if (handlers_.dragged) handlers_.dragged(pressed.target, pressed.pos, pos, true);
    return;
  }
  if (!pressed.target) return;
  const std::optional<PressTarget> released = hitAt(pos);
  // It is a tap only if the release lands on the same key and part; sliding off the target cancels
  // it.
  if (!released || released->key != pressed.target->key || released->part != pressed.target->part) return;
  if (handlers_.tapped) handlers_.tapped(*released, pos);
}

void PressRecognizer::onDoubleClick(QPoint pos) {
  // The first click has been a tap already; the second press is this.
  cancel();
  // cancel() has already cleared any press, so the release after the double click gives no second
  // tap.
  const std::optional<PressTarget> target = hitAt(pos);
  if (target && handlers_.doubleTapped) handlers_.doubleTapped(*target, pos);
}

void PressRecognizer::onRightPress(QPoint pos) {
  cancel();
  // A rightClicked handler that returns true takes the click; otherwise a target that holds is
  // treated as a long press.
  if (handlers_.rightClicked && handlers_.rightClicked(pos)) return;
  const std::optional<PressTarget> target = hitAt(pos);
  if (target && target->holds && handlers_.longPressed) handlers_.longPressed(*target, pos);
}

}  // namespace app
