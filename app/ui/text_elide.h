#pragma once
// Plain text on a few lines: wrapped to a width, the last line cut with an
// ellipsis when more text follows. The quotes, file names and bars of the
// chat draw their short texts with it.
#include <QFont>
#include <QString>
#include <QStringList>

namespace app {

// `text` wrapped to `width` pixels at word boundaries (anywhere inside a word
// too long for the width), a line feed, "\r" or U+2029 ending a line; at most
// `maxLines` lines (at least one), the last one elided when more text
// follows. Only the first stretch of the text that a few lines can show is
// laid out, so a huge text costs no more than a long one. An empty text gives
// no line; trailing empty lines are dropped.
QStringList elideToLines(const QString& text, const QFont& font, int width, int maxLines);

}  // namespace app
