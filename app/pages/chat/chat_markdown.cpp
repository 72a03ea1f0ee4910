#include "app/pages/chat/chat_markdown.h"

#include <QStringList>
#include <array>
#include <optional>

namespace app::chat {

namespace {

// The scanners below are written by hand rather than with QRegularExpression:
// PCRE2 lets "." match "\r", U+2028 and U+2029 and its "\S" knows only ASCII
// white space, while message texts follow the ECMAScript meanings.

// What "." refuses: the ECMAScript line terminators ("\n" never reaches here).
bool isLineTerminator(QChar c) {
  const char16_t u = c.unicode();
  return u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029;
}

struct InlineMarker {
  QStringView marker;
  PieceStyle style;
};
// In the order they are tried at each position: "**" before "*".
constexpr std::array<InlineMarker, 4> kInlineMarkers = {{
    {u"**", PieceStyle::Bold},
    {u"*", PieceStyle::Italic},
    {u"`", PieceStyle::Code},
    {u"~~", PieceStyle::Strike},
}};

// The end of the closing marker when `marker`, at least one character that is
// no line terminator (as few as possible), and `marker` again start at `at`.
std::optional<qsizetype> matchAt(QStringView line, qsizetype at, QStringView marker) {
  const qsizetype m = marker.size();
  if (line.sliced(at).left(m) != marker) return std::nullopt;
  for (qsizetype close = at + m + 1; close + m <= line.size(); ++close) {
    if (isLineTerminator(line[close - 1])) return std::nullopt;
    if (line.sliced(close, m) == marker) return close + m;
  }
  return std::nullopt;
}

const QString kBullet = QStringLiteral("  \u2022 ");

}  // namespace

std::vector<MarkdownPiece> parseInlineMarkdown(const QString& line) {
  std::vector<MarkdownPiece> pieces;
  const QStringView view(line);
  qsizetype plainFrom = 0;
  qsizetype at = 0;
  while (at < view.size()) {
    bool matched = false;
    for (const InlineMarker& candidate : kInlineMarkers) {
      const auto end = matchAt(view, at, candidate.marker);
      if (!end) continue;
      if (at > plainFrom) pieces.push_back({line.sliced(plainFrom, at - plainFrom), PieceStyle::Plain});
      const qsizetype m = candidate.marker.size();
      pieces.push_back({line.sliced(at + m, *end - at - 2 * m), candidate.style});
      at = plainFrom = *end;
      matched = true;
      break;
    }
    if (!matched) ++at;
  }
  if (plainFrom < view.size()) pieces.push_back({line.sliced(plainFrom), PieceStyle::Plain});
  if (pieces.empty()) pieces.push_back({line, PieceStyle::Plain});
  return pieces;
}

std::vector<MarkdownPiece> parseMarkdown(const QString& text) {
  std::vector<MarkdownPiece> pieces;
  const QStringList lines = text.split(u'\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    QString line = lines[i];
    if (i > 0) pieces.push_back({QStringLiteral("\n"), PieceStyle::LineBreak});
    if (line.startsWith(u"- ") || line.startsWith(u"* ")) {
      pieces.push_back({kBullet, PieceStyle::Bullet});
      line = line.sliced(2);
    }
    for (MarkdownPiece& piece : parseInlineMarkdown(line)) pieces.push_back(std::move(piece));
  }
  return pieces;
}

FileContent parseFileContent(const QString& content) {
  // Only the first two pieces are used: a content of many bars is not split
  // into all of them.
  FileContent file;
  const qsizetype bar = content.indexOf(u'|');
  file.name = bar < 0 ? content : content.first(bar);
  if (bar >= 0) {
    const qsizetype next = content.indexOf(u'|', bar + 1);
    file.size = content.sliced(bar + 1, (next < 0 ? content.size() : next) - bar - 1);
  }
  const qsizetype dot = file.name.lastIndexOf(u'.');
  file.extension = (dot < 0 ? file.name : file.name.sliced(dot + 1)).toLower();
  return file;
}

}  // namespace app::chat
