#pragma once
// The text rules of chat messages: the markdown subset of text messages, the
// time shown beside a message, the name and size of a file message with its
// type tile, and the mentions of a text to send. Pure functions; the room's
// rows and the full-screen text page draw from them.
#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <vector>

class QTextDocument;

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

struct MarkdownStyle {
  QFont base;     // the text's font at its size (15 units in a bubble, 18 full screen)
  QFont code;     // the inline code's size (14, 16); the family is set to "monospace"
  QColor text;    // dark text
  QColor accent;  // the bullet
  qreal lineHeight = 1.0;  // 1.6 full screen
};
// Replaces the document's text with the styled pieces of `text`; plain
// character formats only, never HTML.
void writeMarkdown(QTextDocument& document, const QString& text, const MarkdownStyle& style);

// ---- Time beside a message
// "" for 0; "HH:mm" today; tr("chat_yesterday") " HH:mm" on the calendar day
// before; "M/d HH:mm" this year; "yyyy/M/d HH:mm" otherwise. Local time of
// `zone`; `now` is the current time.
QString formatTime(qint64 createdAtMs, const QDateTime& now, const QTimeZone& zone);
// The same on the clock seam's wall time and the system's zone.
QString formatTime(qint64 createdAtMs);

// ---- File messages
struct FileContent {
  QString name;       // the piece before the first "|"
  QString size;       // the second piece, else empty
  QString extension;  // after the name's last ".", lower-cased; the whole name without a dot
};
FileContent parseFileContent(const QString& content);
struct FileTile {
  QString icon;  // bootstrap-icons name
  QColor color;
};
// By the lower-case extension, compared exactly; a generic grey tile otherwise.
FileTile fileTileFor(const QString& extension);

// ---- Sending
// Every "@(\S+)" from left to right, repeats kept.
QStringList extractMentions(const QString& text);

}  // namespace app::chat
