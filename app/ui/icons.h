#pragma once
// Icons (bootstrap-icons) and 4:3 country flags (iso-flags-svg), taken into
// the resources by the build and drawn with QtSvg.
#include <QColor>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace app {

// A single-colour icon by its bootstrap-icons name ("power", "gear"), drawn in
// `colour` into a square of `sizePx`; an empty pixmap for an unknown name.
QPixmap iconPixmap(const QString& name, const QColor& colour, int sizePx, qreal devicePixelRatio = 1.0);
bool hasIcon(const QString& name);

// Whether a code picks a flag: exactly two ASCII letters.
bool isFlagCode(const QString& code);
// The flag of a country code in a box of `sizePx`; an empty light-grey box of
// the same size for anything that is not a known two-letter code. Each code
// and size is drawn once and kept.
QPixmap flagPixmap(const QString& code, QSize sizePx, qreal devicePixelRatio = 1.0);
// How many flags have been drawn from SVG so far (for the cache's tests).
int flagRenderCount();

}  // namespace app
