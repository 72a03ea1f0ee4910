/*
 * Maps a key event to a press key, ignoring only the keypad modifier so that the keypad's Enter
 * counts as Enter.
 */
#include "app/ui/key_press.h"

#include <QKeyEvent>

namespace app {

PressKey pressKeyOf(const QKeyEvent* event) {
  if ((event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return PressKey::none;
  switch (event->key()) {
    case Qt::Key_Space:
      return PressKey::space;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return PressKey::enter;
    default:
      return PressKey::none;
  }
}

}  // namespace app
