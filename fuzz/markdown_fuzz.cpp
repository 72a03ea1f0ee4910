// The markdown scanner on arbitrary UTF-8: a whole text yields one line break
// per line feed and no other piece holds one, and each line's inline pieces
// put back together with their markers give the line again.
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/pages/chat/chat_markdown.h"

namespace {

using app::chat::MarkdownPiece;
using app::chat::PieceStyle;

QString marker(PieceStyle style) {
  switch (style) {
    case PieceStyle::Bold:
      return QStringLiteral("**");
    case PieceStyle::Italic:
      return QStringLiteral("*");
    case PieceStyle::Code:
      return QStringLiteral("`");
    case PieceStyle::Strike:
      return QStringLiteral("~~");
    default:
      return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

  qsizetype breaks = 0;
  for (const MarkdownPiece& piece : app::chat::parseMarkdown(text)) {
    if (piece.style == PieceStyle::LineBreak) {
      if (piece.text != QStringLiteral("\n")) std::abort();
      ++breaks;
    } else if (piece.text.contains(u'\n')) {
      std::abort();
    }
  }
  if (breaks != text.count(u'\n')) std::abort();

  for (const QString& line : text.split(u'\n')) {
    QString again;
    const auto pieces = app::chat::parseInlineMarkdown(line);
    if (pieces.empty()) std::abort();
    for (const MarkdownPiece& piece : pieces) {
      if (piece.style == PieceStyle::Bullet || piece.style == PieceStyle::LineBreak) std::abort();
      // Every styled piece holds at least one character.
      if (piece.style != PieceStyle::Plain && piece.text.isEmpty()) std::abort();
      again += marker(piece.style) + piece.text + marker(piece.style);
    }
    if (again != line) std::abort();
  }
  return 0;
}
