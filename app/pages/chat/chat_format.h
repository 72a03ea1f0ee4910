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
#include <QTextLayout>
#include <QTimeZone>
#include <vector>

#include "app/pages/chat/chat_markdown.h"

class QTextDocument;

namespace app::chat {

// ---- Markdown subset, drawn (the scanner is chat_markdown.h)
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
// The same as one plain text ("\n" between lines, as the document's plain
// text reads) and the styled runs over it, for a layout of one's own; the
// plain runs take the base font and the text colour of the layout.
struct StyledText {
  QString text;
  QList<QTextLayout::FormatRange> formats;  // by position, none overlapping
};
StyledText styledMarkdown(const QString& text, const MarkdownStyle& style);

// ---- Time beside a message
// "" for 0; "HH:mm" today; tr("chat_yesterday") " HH:mm" on the calendar day
// before; "M/d HH:mm" this year; "yyyy/M/d HH:mm" otherwise. Local time of
// `zone`; `now` is the current time.
QString formatTime(qint64 createdAtMs, const QDateTime& now, const QTimeZone& zone);
// The same on the clock seam's wall time and the system's zone.
QString formatTime(qint64 createdAtMs);

// ---- File messages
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
