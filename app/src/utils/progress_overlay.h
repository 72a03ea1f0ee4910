#pragma once
// The style of the overlay that screens show during long operations.
#include <QColor>

namespace app {

struct ProgressOverlayStyle {
  bool light = true;
  QColor mask = Qt::black;
  bool maskTakesPointer = true;  // the screen beneath takes no input meanwhile
};

void setProgressOverlayStyle(const ProgressOverlayStyle& style);
const ProgressOverlayStyle& progressOverlayStyle();

}  // namespace app
