// The text of the full-screen text page laid out in pieces: lines break
// where one layout of the whole paragraph breaks them, only as much is laid
// out as is asked for, and positions, hit tests and the copied text agree
// with the shown text.
#include "app/pages/chat/chat_full_text_layout.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QTextLayout>
#include <QTextOption>
#include <climits>

#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

using app::chat::FullTextLayout;
using app::chat::MarkdownStyle;

namespace {

constexpr qreal kMargin = 18;
constexpr qreal kWidth = 400;

MarkdownStyle style() {
  return {app::WindowsScaler::font(18), app::WindowsScaler::font(16), app::theme::kText, app::theme::kAccent, 1.6};
}

// Words of many lengths, so that lines end at all sorts of places.
QString words(int characters) {
  static const char* const kWords[] = {"a", "tunnel", "keep-alive", "answered", "in", "42", "ms;", "the",
                                       "supercalifragilisticexpialidocious", "node", "Tokyo-3", "restarts"};
  QString text;
  for (int i = 0; text.size() < characters; ++i) {
    text += QString::fromLatin1(kWords[(i * 7 + i / 3) % 12]);
    text += u' ';
  }
  text.truncate(characters);
  return text;
}

// Where one layout of the whole paragraph starts its lines.
QList<int> wholeLineStarts(const QString& paragraph, int offset) {
  QTextLayout layout(paragraph, style().base);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QList<int> starts;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(kWidth - 2 * kMargin);
    starts.append(offset + line.textStart());
  }
  layout.endLayout();
  return starts;
}

TEST(FullTextLayout, PiecesBreakLinesWhereOneLayoutOfTheWholeParagraphWould) {
  // Paragraphs longer than a piece, several times over, one just over, and short ones.
  for (const int length : {FullTextLayout::kPieceLength * 5 + 123, FullTextLayout::kPieceLength + 1, 40}) {
    const QString first = words(length);
    const QString second = QStringLiteral("the second paragraph");
    FullTextLayout layout(first + u'\n' + second, style(), kMargin);
    layout.setWidth(kWidth);
    ASSERT_TRUE(layout.layOutToY(1e12, INT_MAX));
    ASSERT_TRUE(layout.isComplete());
    QList<int> expected = wholeLineStarts(first, 0);
    expected += wholeLineStarts(second, static_cast<int>(first.size()) + 1);
    EXPECT_EQ(layout.lineStarts(), expected) << length;
    // Every line at 1.6 times its height, the margins above and below.
    const QFontMetricsF metrics(style().base);
    const qreal line = std::ceil(metrics.ascent() + metrics.descent() + std::max<qreal>(0, metrics.leading())) * 1.6;
    EXPECT_NEAR(layout.height(), 2 * kMargin + expected.size() * line, 0.5);
  }
}

TEST(FullTextLayout, LaysOutOnlyAsFarAsAskedAndEstimatesTheRest) {
  const QString huge = words(240'000);
  FullTextLayout layout(huge, style(), kMargin);
  layout.setWidth(kWidth);
  // Two screens of a 780-pixel page.
  ASSERT_TRUE(layout.layOutToY(2 * 780, INT_MAX));
  EXPECT_FALSE(layout.isComplete());
  EXPECT_GT(layout.laidOutLength(), 0);
  EXPECT_LE(layout.laidOutLength(), 8 * FullTextLayout::kPieceLength);
  EXPECT_GE(layout.laidOutHeight(), 2 * 780);
  // The bar's height counts the rest, by an estimate near the truth.
  const qreal estimate = layout.height();
  EXPECT_GT(estimate, 50 * layout.laidOutHeight());
  // A budget stops a long way: each call lays out about that much more.
  const int before = layout.laidOutLength();
  EXPECT_FALSE(layout.layOutToY(1e12, 5000));
  EXPECT_LE(layout.laidOutLength() - before, 5000 + 2 * FullTextLayout::kPieceLength);
  while (!layout.layOutToY(1e12, 5000)) {
  }
  EXPECT_TRUE(layout.isComplete());
  EXPECT_EQ(layout.laidOutLength(), huge.size());
  EXPECT_NEAR(layout.height() / estimate, 1.0, 0.35);
  // A new width lays out again from the top.
  layout.setWidth(kWidth / 2);
  EXPECT_FALSE(layout.isComplete());
  EXPECT_EQ(layout.laidOutLength(), 0);
}

// Every line a piece of its own: a budget counts pieces too, so 100,000 empty
// lines are laid out a few dozen per step, not a budget's worth of layouts.
TEST(FullTextLayout, ABudgetCountsEachPieceAtLeastItsMinimum) {
  const QString empties(100'000, u'\n');
  FullTextLayout layout(empties, style(), kMargin);
  layout.setWidth(kWidth);
  const int budget = 50 * FullTextLayout::kMinPieceCost;
  EXPECT_FALSE(layout.layOutToPosition(empties.size(), budget));
  EXPECT_LE(layout.laidOutLength(), 51);
  EXPECT_FALSE(layout.layOutToY(1e12, budget));
  EXPECT_LE(layout.laidOutLength(), 102);
}

TEST(FullTextLayout, PositionsHitTestsAndCopiedTextFollowTheShownText) {
  // A bullet line shows its bullet; "\r" inside a line breaks it and is copied as a line feed.
  const QString content = QStringLiteral("**Steps**\n- check `node-1`\nline\rbroken\n") + words(3000);
  FullTextLayout layout(content, style(), kMargin);
  layout.setWidth(kWidth);
  ASSERT_TRUE(layout.layOutToY(1e12, INT_MAX));
  const QString shown = layout.text(0, layout.length());
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Steps\n  \u2022 check node-1\nline\nbroken\n"))) << shown.left(60).toStdString();
  EXPECT_EQ(shown.size(), layout.length());

  const QList<int> starts = layout.lineStarts();
  ASSERT_GT(starts.size(), 10);
  for (int i = 0; i < starts.size(); ++i) {
    const qreal top = layout.lineTop(starts[i]);
    if (i > 0) {
      EXPECT_GT(top, layout.lineTop(starts[i - 1])) << i;
    }
    // The start of a line is where a point at its left edge lands.
    EXPECT_EQ(layout.positionAt(QPointF(0, top + 2)), starts[i]) << i;
  }
  EXPECT_EQ(layout.positionAt(QPointF(kWidth / 2, 0)), 0);
  EXPECT_EQ(layout.positionAt(QPointF(kWidth / 2, layout.height() + 100)), layout.length());
}

}  // namespace
