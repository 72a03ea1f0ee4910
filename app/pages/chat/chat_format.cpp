#include "app/pages/chat/chat_format.h"

#include <QDate>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

#include "app/src/localization.h"
#include "app/ui/theme.h"
#include "kit/src/utils/clock.h"

namespace app::chat {

namespace {

// The mention scanner is written by hand rather than with QRegularExpression:
// PCRE2's "\S" knows only ASCII white space, while message texts follow the
// ECMAScript meaning.

// ECMAScript white space and line terminators: what "\S" refuses.
bool isWhiteSpace(QChar c) {
  const char16_t u = c.unicode();
  if (u == u'\t' || u == u'\n' || u == 0x0B || u == 0x0C || u == u'\r' || u == u' ') return true;
  if (u < 0x00A0) return false;
  return u == 0x00A0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 ||
         u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

// A line's text as the document may take it: QTextCursor::insertText starts a
// block at "\r" and U+2029, while a message's lines end only at "\n". A "\r"
// that ends the line (of "\r\n") goes; any other one, and U+2029, breaks the
// line inside its block.
QString insertable(QString text, bool endsLine) {
  if (endsLine && text.endsWith(u'\r')) text.chop(1);
  for (QChar& c : text) {
    if (c == u'\r' || c == QChar::ParagraphSeparator) c = QChar::LineSeparator;
  }
  return text;
}

}  // namespace

namespace {

// The character format of a styled piece over the plain one.
QTextCharFormat formatOf(PieceStyle pieceStyle, const QTextCharFormat& plain, const MarkdownStyle& style) {
  QTextCharFormat format = plain;
  switch (pieceStyle) {
    case PieceStyle::Plain:
    case PieceStyle::LineBreak:
      break;
    case PieceStyle::Bold:
      format.setFontWeight(700);
      break;
    case PieceStyle::Italic:
      format.setFontItalic(true);
      break;
    case PieceStyle::Code: {
      QFont code = style.code;
      code.setFamilies({QStringLiteral("monospace")});
      format.setFont(code);
      format.setBackground(theme::kChatCodeBackground);
      break;
    }
    case PieceStyle::Strike:
      format.setFontStrikeOut(true);
      break;
    case PieceStyle::Bullet:
      format.setForeground(style.accent);
      format.setFontWeight(700);
      break;
  }
  return format;
}

bool endsLine(const std::vector<MarkdownPiece>& pieces, std::size_t i) {
  return i + 1 == pieces.size() || pieces[i + 1].style == PieceStyle::LineBreak;
}

}  // namespace

void writeMarkdown(QTextDocument& document, const QString& text, const MarkdownStyle& style) {
  document.clear();
  QTextBlockFormat block;
  if (style.lineHeight != 1.0) block.setLineHeight(style.lineHeight * 100.0, QTextBlockFormat::ProportionalHeight);

  QTextCharFormat plain;
  plain.setFont(style.base);
  plain.setForeground(style.text);

  QTextCursor cursor(&document);
  cursor.setBlockFormat(block);
  cursor.setBlockCharFormat(plain);
  const std::vector<MarkdownPiece> pieces = parseMarkdown(text);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const MarkdownPiece& piece = pieces[i];
    if (piece.style == PieceStyle::LineBreak) {
      cursor.insertBlock(block, plain);
      continue;
    }
    const QString insert = insertable(piece.text, endsLine(pieces, i));
    if (!insert.isEmpty()) cursor.insertText(insert, formatOf(piece.style, plain, style));
  }
}

StyledText styledMarkdown(const QString& text, const MarkdownStyle& style) {
  StyledText styled;
  styled.text.reserve(text.size());
  const QTextCharFormat plain;
  const std::vector<MarkdownPiece> pieces = parseMarkdown(text);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const MarkdownPiece& piece = pieces[i];
    if (piece.style == PieceStyle::LineBreak) {
      styled.text += u'\n';
      continue;
    }
    const QString insert = insertable(piece.text, endsLine(pieces, i));
    if (insert.isEmpty()) continue;
    if (piece.style != PieceStyle::Plain) {
      styled.formats.append({static_cast<int>(styled.text.size()), static_cast<int>(insert.size()),
                             formatOf(piece.style, plain, style)});
    }
    styled.text += insert;
  }
  return styled;
}

QString formatTime(qint64 createdAtMs, const QDateTime& now, const QTimeZone& zone) {
  if (createdAtMs == 0) return {};
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(createdAtMs, zone);
  // Beyond what a date can hold there is nothing sensible to show.
  if (!at.isValid()) return {};
  const QDate day = at.date();
  const QDate today = now.toTimeZone(zone).date();
  const QString clock = at.toString(QStringLiteral("HH:mm"));
  if (day == today) return clock;
  // Calendar days, not midnight minus 86,400 s: the day before a clock change
  // lasts 23 or 25 hours and is still yesterday.
  if (day == today.addDays(-1)) return tr("chat_yesterday") + u' ' + clock;
  const QString monthDay = QString::number(day.month()) + u'/' + QString::number(day.day());
  if (day.year() == today.year()) return monthDay + u' ' + clock;
  return QString::number(day.year()) + u'/' + monthDay + u' ' + clock;
}

QString formatTime(qint64 createdAtMs) {
  return formatTime(createdAtMs, QDateTime::fromMSecsSinceEpoch(kit::Clock::instance().nowMs(), QTimeZone::utc()),
                    QTimeZone::systemTimeZone());
}

FileTile fileTileFor(const QString& extension) {
  const auto in = [&](std::initializer_list<QStringView> group) {
    return std::find(group.begin(), group.end(), QStringView(extension)) != group.end();
  };
  if (in({u"pdf"})) return {QStringLiteral("file-earmark-pdf"), theme::kFileTilePdf};
  if (in({u"txt", u"log", u"md"})) return {QStringLiteral("file-earmark-text"), theme::kFileTileText};
  if (in({u"doc", u"docx"})) return {QStringLiteral("file-earmark-word"), theme::kFileTileWord};
  if (in({u"xls", u"xlsx", u"csv"})) return {QStringLiteral("file-earmark-spreadsheet"), theme::kFileTileSheet};
  if (in({u"ppt", u"pptx"})) return {QStringLiteral("file-earmark-slides"), theme::kFileTileSlides};
  if (in({u"zip", u"rar", u"7z", u"tar", u"gz"})) return {QStringLiteral("file-earmark-zip"), theme::kFileTileArchive};
  if (in({u"mp3", u"wav", u"aac", u"flac"})) return {QStringLiteral("file-earmark-music"), theme::kFileTileAudio};
  return {QStringLiteral("file-earmark"), theme::kFileTileOther};
}

QStringList extractMentions(const QString& text) {
  QStringList mentions;
  qsizetype at = 0;
  while (at < text.size()) {
    if (text[at] != u'@') {
      ++at;
      continue;
    }
    qsizetype end = at + 1;
    while (end < text.size() && !isWhiteSpace(text[end])) ++end;
    if (end > at + 1) {
      mentions.push_back(text.sliced(at + 1, end - at - 1));
      at = end;
    } else {
      ++at;
    }
  }
  return mentions;
}

}  // namespace app::chat
