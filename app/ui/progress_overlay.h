#pragma once
// The overlay that screens show during long operations, and its style.
#include <QColor>
#include <QString>

namespace app {

class OverlayHost;

struct ProgressOverlayStyle {
  bool light = true;
  QColor mask = Qt::black;
  bool maskTakesPointer = true;  // the screen beneath takes no input meanwhile
};

void setProgressOverlayStyle(const ProgressOverlayStyle& style);
const ProgressOverlayStyle& progressOverlayStyle();

// Shows the overlay (a spinner, with the text when given) over the whole host,
// drawn in the current style; a second show replaces the text.
void showProgressOverlay(OverlayHost* host, const QString& text = {});
void hideProgressOverlay(OverlayHost* host);
bool isProgressOverlayShown(const OverlayHost* host);

}  // namespace app
