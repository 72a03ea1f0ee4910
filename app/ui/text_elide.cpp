#include "app/ui/text_elide.h"

#include <QFontMetrics>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>

namespace app {

namespace {

// No line at any width a window gives holds this many UTF-16 units, so the
// rest of a longer text cannot reach the lines shown.
constexpr qsizetype kUnitsPerLine = 1000;

}  // namespace

QStringList elideToLines(const QString& source, const QFont& font, int width, int maxLines) {
  maxLines = std::max(1, maxLines);
  width = std::max(1, width);
  QString text = source;
  const qsizetype limit = kUnitsPerLine * maxLines;
  if (text.size() > limit) {
    qsizetype n = limit;
    if (text.at(n - 1).isHighSurrogate()) --n;
    // The ellipsis still shows that more followed.
    text.truncate(n);
    text += QChar(0x2026);
  }
  for (QChar& c : text) {
    if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator) c = QChar::LineSeparator;
  }
  QStringList lines;
  if (text.isEmpty()) return lines;
  const QFontMetrics metrics(font);
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    const qsizetype start = line.textStart();
    const qsizetype end = start + line.textLength();
    if (lines.size() + 1 == maxLines && end < text.size()) {
      QString rest = text.mid(start);
      rest.replace(QChar::LineSeparator, u' ');
      lines << metrics.elidedText(rest, Qt::ElideRight, width);
      break;
    }
    QString piece = text.mid(start, end - start);
    while (piece.endsWith(QChar::LineSeparator)) piece.chop(1);
    lines << piece;
  }
  layout.endLayout();
  while (lines.size() > 1 && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

}  // namespace app
