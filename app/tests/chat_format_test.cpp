// The text rules of chat messages: markdown pieces and their document, the
// time beside a message, file content and tiles, mentions.
#include "app/pages/chat/chat_format.h"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <limits>
#include <ostream>

#include "app/src/localization.h"
#include "app/ui/icons.h"
#include "app/ui/theme.h"
#include "testing/fake_clock.h"

namespace app::chat {
// Readable failures for piece lists.
void PrintTo(const MarkdownPiece& piece, std::ostream* out) {
  // gtest finds this PrintTo by argument-dependent lookup because it sits in MarkdownPiece's
  // namespace, so failed vector comparisons print each piece. kNames is indexed by the style's
  // integer value, so its order must follow PieceStyle's enumerators.
  static const char* const kNames[] = {"Plain", "Bold", "Italic", "Code", "Strike", "Bullet", "LineBreak"};
  QString shown = piece.text;
  // Carriage returns and U+2028 are shown escaped, so that invisible differences between expected
  // and actual pieces can be seen.
  shown.replace(u'\r', QStringLiteral("\\r")).replace(QChar(0x2028), QStringLiteral("\\u2028"));
  *out << kNames[int(piece.style)] << "(\"" << shown.toStdString() << "\")";
}
}  // namespace app::chat

namespace {

using namespace app::chat;
using Pieces = std::vector<MarkdownPiece>;

// Builders for expected pieces. Each pairs a text with one style, matching the brace order of
// MarkdownPiece.
MarkdownPiece plain(const QString& text) { return {text, PieceStyle::Plain}; }
MarkdownPiece bold(const QString& text) { return {text, PieceStyle::Bold}; }
MarkdownPiece italic(const QString& text) { return {text, PieceStyle::Italic}; }
MarkdownPiece code(const QString& text) { return {text, PieceStyle::Code}; }
MarkdownPiece strike(const QString& text) { return {text, PieceStyle::Strike}; }
// The bullet piece replaces a leading hyphen or asterisk plus blank with two spaces, a bullet sign
// and a space, and the break piece holds one line feed.
const MarkdownPiece kBullet{QStringLiteral("  \u2022 "), PieceStyle::Bullet};
const MarkdownPiece kBreak{QStringLiteral("\n"), PieceStyle::LineBreak};

// Each line is split into pieces, and lines are joined by break pieces, so an empty line or empty
// text still gives one empty plain piece. Markers pair from the first one, with no nesting.
// Content may not hold a carriage return, U+2028 or U+2029, though it may hold an ideographic
// space. For example, **a* matches the single-asterisk form from the first asterisk, giving italic
// *a.
TEST(ChatFormatMarkdown, PiecesOfTexts) {
  const struct {
    const char* what;
    QString text;
    Pieces pieces;
  } cases[] = {
      {"each style with plain text between",
       "**bold** and *it* `code` ~~gone~~",
       {bold("bold"), plain(" and "), italic("it"), plain(" "), code("code"), plain(" "), strike("gone")}},
      {"plain text around a match", "say **hi** now", {plain("say "), bold("hi"), plain(" now")}},
      {"double asterisks then one: the single alternative from the first", "**a*", {italic("*a")}},
      {"double asterisks win when they close", "**x*y**", {bold("x*y")}},
      {"the first closing marker ends the match", "**a** **b**", {bold("a"), plain(" "), bold("b")}},
      {"a lone asterisk stays", "*", {plain("*")}},
      {"unpaired markers stay", "a *b `c ~~d", {plain("a *b `c ~~d")}},
      {"nothing between two asterisks", "**", {plain("**")}},
      {"nothing between four tildes", "~~~~", {plain("~~~~")}},
      {"no nesting", "`*x*` *`y`*", {code("*x*"), plain(" "), italic("`y`")}},
      {"a surrogate pair inside", "**\U0001F600**", {bold("\U0001F600")}},
      {"hyphen bullet", "- word", {kBullet, plain("word")}},
      {"asterisk bullet", "* word", {kBullet, plain("word")}},
      {"bullet with a style after it", "* **b**", {kBullet, bold("b")}},
      {"hyphen without a blank stays as typed", "-word", {plain("-word")}},
      {"bullet with nothing after it", "- ", {kBullet, plain("")}},
      {"bullet not first: a break before it", "a\n- b", {plain("a"), kBreak, kBullet, plain("b")}},
      {"an empty line keeps its break", "a\n\nb", {plain("a"), kBreak, plain(""), kBreak, plain("b")}},
      {"empty text", "", {plain("")}},
      {"a trailing line feed", "a\n", {plain("a"), kBreak, plain("")}},
      {"carriage return stays in the text", "a\r\n- b", {plain("a\r"), kBreak, kBullet, plain("b")}},
      {"dot refuses a carriage return", "**a\rb**", {plain("**a\rb**")}},
      {"single asterisks refuse it too", "*c\rd*", {plain("*c\rd*")}},
      {"dot refuses U+2028 and U+2029", "`a\u2028b` ~~c\u2029d~~", {plain("`a\u2028b` ~~c\u2029d~~")}},
      {"a terminator after the match is fine", "*a*\r", {italic("a"), plain("\r")}},
      {"dot takes the ideographic space", "*a\u3000b*", {italic("a\u3000b")}},
      {"markup is text, not HTML", "<b>x</b> &amp;", {plain("<b>x</b> &amp;")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parseMarkdown(c.text), c.pieces);
  }
}

// parseInlineMarkdown leaves a leading hyphen as text and, like parseMarkdown, returns one empty
// plain piece for empty text.
TEST(ChatFormatMarkdown, InlinePiecesKnowNoBulletsOrLines) {
  EXPECT_EQ(parseInlineMarkdown("- a *b*"), (Pieces{plain("- a "), italic("b")}));
  EXPECT_EQ(parseInlineMarkdown(""), Pieces{plain("")});
}

// One run of equally formatted text inside a block, as the block iterator yields it.
struct Fragment {
  QString text;
  QTextCharFormat format;
};
// Flattens the document into blocks of fragments so tests can index by position. A new fragment
// starts wherever the format changes, so b, i, c and s with the three spaces between them make
// seven.
std::vector<std::vector<Fragment>> blocksOf(const QTextDocument& document) {
  std::vector<std::vector<Fragment>> blocks;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    auto& fragments = blocks.emplace_back();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      fragments.push_back({it.fragment().text(), it.fragment().charFormat()});
    }
  }
  return blocks;
}

// Base and code sizes differ, 15 and 14 points, so a code fragment can be told apart by size. At
// lineHeight 1.0, blocks are left at single height.
MarkdownStyle bubbleStyle(qreal lineHeight = 1.0) {
  MarkdownStyle style;
  style.base.setPointSizeF(15);
  style.code.setPointSizeF(14);
  style.text = app::theme::kText;
  style.accent = app::theme::kAccent;
  style.lineHeight = lineHeight;
  return style;
}

// writeMarkdown replaces the earlier content, drops the markers and keeps markup as literal text.
TEST(ChatFormatMarkdown, DocumentCarriesTheStyles) {
  QTextDocument document;
  document.setPlainText("old text that must go");
  writeMarkdown(document, "**b** *i* `c` ~~s~~\n- x\n<b>raw</b>", bubbleStyle());
  EXPECT_EQ(document.toPlainText(), QStringLiteral("b i c s\n  \u2022 x\n<b>raw</b>"));

  const auto blocks = blocksOf(document);
  ASSERT_EQ(blocks.size(), 3u);
  ASSERT_EQ(blocks[0].size(), 7u);
  const auto& first = blocks[0];
  EXPECT_EQ(first[0].text, "b");
  // A weight of 700 is bold.
  EXPECT_EQ(first[0].format.fontWeight(), 700);
  EXPECT_EQ(first[2].text, "i");
  EXPECT_TRUE(first[2].format.fontItalic());
  EXPECT_EQ(first[4].text, "c");
  EXPECT_EQ(first[4].format.font().families(), QStringList{"monospace"});
  EXPECT_EQ(first[4].format.fontPointSize(), 14);
  // Code fragments carry the monospace family, the code size and a translucent background, while
  // the plain fragment checked below has no brush.
  EXPECT_EQ(first[4].format.background().color(), QColor(0, 0, 0, 13));
  EXPECT_EQ(first[6].text, "s");
  EXPECT_TRUE(first[6].format.fontStrikeOut());
  // Every fragment of the first line uses the text colour. Only the bullet fragment below uses the
  // accent colour.
  for (const Fragment& f : first) EXPECT_EQ(f.format.foreground().color(), app::theme::kText) << f.text.toStdString();
  // Plain pieces: the base size, no styles.
  EXPECT_EQ(first[1].format.fontPointSize(), 15);
  EXPECT_NE(first[1].format.fontWeight(), 700);
  EXPECT_FALSE(first[1].format.fontItalic() || first[1].format.fontStrikeOut());
  EXPECT_EQ(first[1].format.background().style(), Qt::NoBrush);

  // The bullet line is two fragments: the bullet, bold and in the accent colour, then the item
  // text in the text colour.
  ASSERT_EQ(blocks[1].size(), 2u);
  EXPECT_EQ(blocks[1][0].format.foreground().color(), app::theme::kAccent);
  EXPECT_EQ(blocks[1][0].format.fontWeight(), 700);
  EXPECT_EQ(blocks[1][1].format.foreground().color(), app::theme::kText);

  // Markup is a single plain fragment with its angle brackets kept.
  ASSERT_EQ(blocks[2].size(), 1u);
  EXPECT_EQ(blocks[2][0].text, "<b>raw</b>");
}

// A lineHeight of 1.6 becomes a proportional height of 160 percent on all three blocks, including
// the empty middle one. Writing again with 1.0 resets every block to single height.
TEST(ChatFormatMarkdown, LineHeightOnEveryBlockOnlyWhenAsked) {
  QTextDocument document;
  writeMarkdown(document, "a\n\nb", bubbleStyle(1.6));
  EXPECT_EQ(document.blockCount(), 3);
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    EXPECT_EQ(block.blockFormat().lineHeightType(), int(QTextBlockFormat::ProportionalHeight));
    EXPECT_DOUBLE_EQ(block.blockFormat().lineHeight(), 160.0);
  }
  writeMarkdown(document, "a\nb", bubbleStyle());
  EXPECT_EQ(document.blockCount(), 2);
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    EXPECT_EQ(block.blockFormat().lineHeightType(), int(QTextBlockFormat::SingleHeight));
  }
}

// Only "\n" starts a line: a carriage return or paragraph separator inside a
// line must not become a block of its own, and one just before "\n" is dropped.
TEST(ChatFormatMarkdown, OneBlockPerNewlineLine) {
  const QString ls(QChar::LineSeparator);
  struct Row {
    QString text;
    int blocks;
    QStringList raw;  // each block's own text
  };
  // A carriage return or U+2029 inside a line becomes a line separator, and one just before a line
  // feed, or at the very end, is dropped. Traced: a, CR, CR, LF keeps the first CR as a separator
  // and drops the second, giving a followed by a separator as the first block.
  const Row rows[] = {
      {"a\r\nb", 2, {"a", "b"}},
      {"a\rb", 1, {"a" + ls + "b"}},
      {QStringLiteral("a\u2029b"), 1, {"a" + ls + "b"}},
      {"a\r", 1, {"a"}},
      {"a\r\r\n`c`\r\nd", 3, {"a" + ls, "c", "d"}},
      {"- x\r\n**y**\rz", 2, {QStringLiteral("  \u2022 x"), "y" + ls + "z"}},
  };
  for (const Row& row : rows) {
    QString shown = row.text;
    shown.replace(u'\r', QStringLiteral("\\r")).replace(QChar(0x2029), QStringLiteral("\\u2029"));
    SCOPED_TRACE(shown.toStdString());
    QTextDocument document;
    writeMarkdown(document, row.text, bubbleStyle());
    EXPECT_EQ(document.blockCount(), row.blocks);
    QStringList raw;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) raw.push_back(block.text());
    EXPECT_EQ(raw, row.raw);
    // toRawText keeps line separators unchanged, so this checks that no carriage return survives
    // in any block.
    EXPECT_FALSE(document.toRawText().contains(u'\r'));
  }
  QTextDocument document;
  writeMarkdown(document, "a\r\nb", bubbleStyle());
  EXPECT_EQ(document.toPlainText(), "a\nb");
  writeMarkdown(document, "a\rb", bubbleStyle());
  EXPECT_EQ(document.toPlainText(), "a\nb");  // the line separator reads as a line break
  writeMarkdown(document, QStringLiteral("a\u2029b"), bubbleStyle());
  EXPECT_EQ(document.toPlainText(), "a\nb");
}

// ---- Time

class ChatFormatTime : public ::testing::Test {
 protected:
  // English is set so the yesterday word is the English one; the interface-language test switches
  // to Chinese itself.
  void SetUp() override { app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US")); }

  // Berlin is used so the cases cross its daylight-saving changes.
  const QTimeZone berlin{"Europe/Berlin"};
  // Milliseconds since the epoch for a Berlin wall time. nowAt turns the same instant into a UTC
  // QDateTime, so formatTime has to move now into the zone it is given.
  qint64 at(int y, int mo, int d, int h, int mi) const {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), berlin).toMSecsSinceEpoch();
  }
  QDateTime nowAt(int y, int mo, int d, int h, int mi) const {
    return QDateTime::fromMSecsSinceEpoch(at(y, mo, d, h, mi), QTimeZone::utc());
  }
};

// Today shows HH:mm, and the previous calendar day adds the yesterday word. Other days of this
// year, tomorrow included, show month/day without padding, other years show year/month/day, and 0
// shows nothing. Days count by calendar, not 24-hour spans: on 31 March at 10:00, 30 March at
// 10:00 is only 23 hours back and is still yesterday.
TEST_F(ChatFormatTime, FormsByCalendarDay) {
  // The cases need the zone database; without Berlin they would mean nothing, so the test stops
  // here.
  ASSERT_TRUE(berlin.isValid());
  // The clocks went forward on 30 March 2025 and back on 26 October 2025:
  // both days are still "yesterday" on the day after.
  const QDateTime afterSpring = nowAt(2025, 3, 31, 10, 0);
  const QDateTime afterAutumn = nowAt(2025, 10, 27, 10, 0);
  const struct {
    const char* what;
    QDateTime now;
    qint64 createdAt;
    const char* shown;
  } cases[] = {
      {"today", afterSpring, at(2025, 3, 31, 9, 5), "09:05"},
      {"today at midnight", afterSpring, at(2025, 3, 31, 0, 0), "00:00"},
      {"later today (a fast sender clock)", afterSpring, at(2025, 3, 31, 23, 59), "23:59"},
      {"yesterday 23:59", afterSpring, at(2025, 3, 30, 23, 59), "Yesterday 23:59"},
      {"yesterday, a 23-hour day", afterSpring, at(2025, 3, 30, 10, 0), "Yesterday 10:00"},
      {"yesterday's first minute", afterSpring, at(2025, 3, 30, 0, 0), "Yesterday 00:00"},
      {"yesterday, a 25-hour day", afterAutumn, at(2025, 10, 26, 10, 0), "Yesterday 10:00"},
      {"the day before yesterday", afterSpring, at(2025, 3, 29, 23, 59), "3/29 23:59"},
      {"this year, 1 January", afterSpring, at(2025, 1, 1, 8, 7), "1/1 08:07"},
      {"tomorrow", afterSpring, at(2025, 4, 1, 8, 0), "4/1 08:00"},
      {"another year", afterSpring, at(2023, 12, 31, 23, 59), "2023/12/31 23:59"},
      {"last year's last day", afterSpring, at(2024, 12, 31, 23, 59), "2024/12/31 23:59"},
      {"yesterday across new year", nowAt(2025, 1, 1, 8, 0), at(2024, 12, 31, 22, 0), "Yesterday 22:00"},
      {"no time", afterSpring, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(formatTime(c.createdAt, c.now, berlin), QString::fromUtf8(c.shown));
  }
}

TEST_F(ChatFormatTime, DayIsTheZonesDay) {
  // 23:30 UTC on 30 March is already 31 March in Berlin.
  const QDateTime now = nowAt(2025, 3, 31, 10, 0);
  const qint64 lateUtc = QDateTime(QDate(2025, 3, 30), QTime(23, 30), QTimeZone::utc()).toMSecsSinceEpoch();
  // Berlin is two hours ahead of UTC after the spring change, so the same instant reads 01:30
  // today there and 23:30 yesterday in UTC.
  EXPECT_EQ(formatTime(lateUtc, now, berlin), "01:30");
  EXPECT_EQ(formatTime(lateUtc, now, QTimeZone::utc()), "Yesterday 23:30");
}

TEST_F(ChatFormatTime, YesterdayInTheInterfaceLanguage) {
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("zh_CN"));
  EXPECT_EQ(formatTime(at(2025, 3, 30, 23, 59), nowAt(2025, 3, 31, 10, 0), berlin), QStringLiteral("昨天 23:59"));
}

TEST_F(ChatFormatTime, OutOfRangeValuesShowWhatTheyCan) {
  const QDateTime now = nowAt(2025, 3, 31, 10, 0);
  // Before 1970 is still a date.
  EXPECT_EQ(formatTime(-1, now, QTimeZone::utc()), "1969/12/31 23:59");
  // One millisecond before the epoch is still 23:59 in UTC. Berlin is one hour ahead in winter, so
  // it reads 00:59 on 1 January 1970.
  EXPECT_EQ(formatTime(-1, now, berlin), "1970/1/1 00:59");
  // Far ahead: a five-digit year, nothing padded away.
  const qint64 year10000 = QDateTime(QDate(10000, 1, 1), QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch();
  EXPECT_EQ(formatTime(year10000, now, QTimeZone::utc()), "10000/1/1 00:00");
  // The extremes either show a date or nothing; they never crash.
  for (qint64 extreme : {std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()}) {
    SCOPED_TRACE(extreme);
    const QString shown = formatTime(extreme, now, berlin);
    // Either an empty string or a date with a slash passes; a crash or any other form fails.
    EXPECT_TRUE(shown.isEmpty() || shown.contains(u'/')) << shown.toStdString();
  }
}

TEST_F(ChatFormatTime, OneArgumentFormUsesTheClockSeam) {
  testing_support::FakeClock clock;  // mid-June 2025, far from midnight in every zone
  const qint64 minuteAgo = clock.nowMs() - 60'000;
  const QString shown = formatTime(minuteAgo);
  // The one-argument form must equal the explicit form given the fake clock's now and the system
  // zone.
  EXPECT_EQ(shown, formatTime(minuteAgo, QDateTime::fromMSecsSinceEpoch(clock.nowMs()), QTimeZone::systemTimeZone()));
  EXPECT_EQ(shown.size(), 5) << shown.toStdString();  // "HH:mm": today on the fake clock, not on the real one
  EXPECT_EQ(formatTime(0), "");
}

// ---- File messages

TEST(ChatFormatFile, ContentSplitsAtBars) {
  // Content takes its first two bar-separated fields as name and size, and anything after a second
  // bar is dropped. The extension is the lower-cased part after the name's last dot, or the whole
  // name lower-cased when there is no dot. A name ending in a dot gives an empty extension, and
  // .env gives env.
  const struct {
    QString content;
    FileContent file;
  } cases[] = {
      {"report.PDF|1.2 MB", {"report.PDF", "1.2 MB", "pdf"}},
      {"Notes", {"Notes", "", "notes"}},
      {"README|", {"README", "", "readme"}},
      {"|", {"", "", ""}},
      {"", {"", "", ""}},
      {"a|b|c", {"a", "b", "a"}},
      {"backup.tar.GZ|3 KB", {"backup.tar.GZ", "3 KB", "gz"}},
      {"name.|1 B", {"name.", "1 B", ""}},
      {".env|1 B", {".env", "1 B", "env"}},
      {QStringLiteral("报告.Docx|2 MB"), {QStringLiteral("报告.Docx"), "2 MB", "docx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.toStdString());
    const FileContent file = parseFileContent(c.content);
    EXPECT_EQ(file.name, c.file.name);
    EXPECT_EQ(file.size, c.file.size);
    EXPECT_EQ(file.extension, c.file.extension);
  }
}

// Each known extension group maps to one icon name and one theme colour; every other extension
// gets the generic icon. hasIcon confirms the icon set holds each returned name.
TEST(ChatFormatFile, TileByExtension) {
  namespace theme = app::theme;
  const struct {
    const char* extension;
    const char* icon;
    QColor color;
  } cases[] = {
      {"pdf", "file-earmark-pdf", theme::kFileTilePdf},
      {"txt", "file-earmark-text", theme::kFileTileText},
      {"log", "file-earmark-text", theme::kFileTileText},
      {"md", "file-earmark-text", theme::kFileTileText},
      {"doc", "file-earmark-word", theme::kFileTileWord},
      {"docx", "file-earmark-word", theme::kFileTileWord},
      {"xls", "file-earmark-spreadsheet", theme::kFileTileSheet},
      {"xlsx", "file-earmark-spreadsheet", theme::kFileTileSheet},
      {"csv", "file-earmark-spreadsheet", theme::kFileTileSheet},
      {"ppt", "file-earmark-slides", theme::kFileTileSlides},
      {"pptx", "file-earmark-slides", theme::kFileTileSlides},
      {"zip", "file-earmark-zip", theme::kFileTileArchive},
      {"rar", "file-earmark-zip", theme::kFileTileArchive},
      {"7z", "file-earmark-zip", theme::kFileTileArchive},
      {"tar", "file-earmark-zip", theme::kFileTileArchive},
      {"gz", "file-earmark-zip", theme::kFileTileArchive},
      {"mp3", "file-earmark-music", theme::kFileTileAudio},
      {"wav", "file-earmark-music", theme::kFileTileAudio},
      {"aac", "file-earmark-music", theme::kFileTileAudio},
      {"flac", "file-earmark-music", theme::kFileTileAudio},
      // Compared exactly: the caller lower-cases.
      {"PDF", "file-earmark", theme::kFileTileOther},
      {"pdf ", "file-earmark", theme::kFileTileOther},
      {"exe", "file-earmark", theme::kFileTileOther},
      {"", "file-earmark", theme::kFileTileOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    const FileTile tile = fileTileFor(QString::fromLatin1(c.extension));
    EXPECT_EQ(tile.icon, QString::fromLatin1(c.icon));
    EXPECT_EQ(tile.color, c.color);
    EXPECT_TRUE(app::hasIcon(tile.icon));
  }
  // The groups are told apart by colour as well as by symbol.
  EXPECT_NE(theme::kFileTileText, theme::kFileTileOther);
  // parseFileContent lower-cases, so an upper-case PDF name still reaches the pdf tile when the
  // two calls are chained.
  EXPECT_EQ(fileTileFor(parseFileContent("report.PDF|1.2 MB").extension).icon, "file-earmark-pdf");
}

// ---- Mentions

TEST(ChatFormatMentions, EveryAtNameLeftToRight) {
  // Each at sign starts a name that runs up to the next blank, tab, CR, line feed, ideographic
  // space, line separator, no-break space or BOM. A name needs at least one character. Later at
  // signs belong to the current name, so @a@b gives a@b, and an at sign inside a word still starts
  // a name.
  const struct {
    const char* what;
    QString text;
    QStringList mentions;
  } cases[] = {
      {"two names in order", "hi @alice and @bob", {"alice", "bob"}},
      {"no at sign", "hello there", {}},
      {"empty text", "", {}},
      {"an at sign before a blank", "@ a", {}},
      {"an at sign at the end", "see @", {}},
      {"inside a word", "mail@host.org now", {"host.org"}},
      {"repeats kept", "@alice @alice", {"alice", "alice"}},
      {"an at sign inside a name", "@a@b", {"a@b"}},
      {"two at signs", "@@a", {"@a"}},
      {"ends at a tab, a CR or a line feed", "@a\tb @c\rd @e\nf", {"a", "c", "e"}},
      {"ideographic space ends a name", "@alice\u3000bob", {"alice"}},
      {"line separator ends a name", "@alice\u2028bob", {"alice"}},
      {"no-break space and BOM end a name", "@a\u00A0b @c\uFEFFd", {"a", "c"}},
      {"an at sign before an ideographic space", "@\u3000a", {}},
      {"non-Latin names", QStringLiteral("@名字 hi"), {QStringLiteral("名字")}},
      {"a surrogate pair", "@\U0001F600!", {"\U0001F600!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extractMentions(c.text), c.mentions);
  }
}

}  // namespace
