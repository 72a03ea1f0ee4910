#pragma once
// The chat's scanners of service text, on Qt Core alone: the markdown subset
// of text messages into styled pieces, and a file message's content into its
// name and size. The rows, the full-screen text page and the fuzz targets use
// them.
#include <QString>
#include <vector>

namespace app::chat {

// ---- Markdown subset
enum class PieceStyle {
  Plain,
  Bold,       // **text**
  Italic,     // *text*
  Code,       // `text`
  Strike,     // ~~text~~
  Bullet,     // the "  • " put in front of a "- " or "* " line
  LineBreak,  // "\n" between two lines
};
struct MarkdownPiece {
  QString text;
  PieceStyle style = PieceStyle::Plain;
  bool operator==(const MarkdownPiece&) const = default;
};
// One line (no "\n" inside) into its inline pieces. A line that yields no
// piece yields one plain piece with its own text.
std::vector<MarkdownPiece> parseInlineMarkdown(const QString& line);
// A whole text: lines split at "\n" only, bullets, line breaks between lines.
std::vector<MarkdownPiece> parseMarkdown(const QString& text);

// ---- File messages
struct FileContent {
  QString name;       // the piece before the first "|"
  QString size;       // the second piece, else empty
  QString extension;  // after the name's last ".", lower-cased; the whole name without a dot
};
FileContent parseFileContent(const QString& content);

}  // namespace app::chat
