#pragma once
// The text of the full-screen text page, laid out only as far as it is
// looked at. A message may hold hundreds of thousands of characters, often
// in one line: Qt lays a paragraph out whole, and one of that size takes
// seconds. Here a paragraph is laid out in pieces of a bounded length from
// the top down, each piece starting where the last whole line of the one
// before ended, so the lines break exactly where one layout of the whole
// paragraph would break them. What lies below the laid-out part counts by an
// estimate until it is laid out. Positions are characters of the shown text
// (the styled pieces of the markdown subset, lines joined by "\n").
#include <QColor>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/pages/chat/chat_format.h"

class QPainter;

namespace app::chat {

class FullTextLayout {
 public:
  // The longest piece of a paragraph given to one layout.
  static constexpr int kPieceLength = 1000;
  // What one piece counts against a budget at the least.
  static constexpr int kMinPieceCost = 64;

  // `margin` pixels around the text on every side.
  FullTextLayout(const QString& content, const MarkdownStyle& style, qreal margin);
  ~FullTextLayout();

  // The width of the whole text box, margins included; a new width lays out again.
  void setWidth(qreal width);
  qreal width() const { return width_; }

  // Lays out from where the laid-out part ends until it reaches `y`
  // (pixels from the top) or `position`, but no more than `budget`
  // characters this time, each piece counting as at least kMinPieceCost.
  // True when the goal is reached (or all is laid out).
  bool layOutToY(qreal y, int budget);
  bool layOutToPosition(int position, int budget);
  bool isComplete() const;
  // The characters laid out so far, from the top.
  int laidOutLength() const;
  // The bottom of the laid-out part (the top margin included).
  qreal laidOutHeight() const;
  // The whole height: the laid-out part, an estimate of the rest, the bottom margin.
  qreal height() const;
  // The height of one line of plain text, a scroll step.
  qreal lineHeight() const { return lineHeight_; }

  // Characters of the shown text, and its plain text between two positions
  // (lines joined with "\n").
  int length() const { return static_cast<int>(text_.size()); }
  QString text(int from, int to) const;
  // The start of every laid-out line.
  QList<int> lineStarts() const;
  // The top of the laid-out line holding `position`; the laid-out height
  // when it is not laid out yet.
  qreal lineTop(int position) const;

  // The character nearest a point of the laid-out part; above the text its
  // start, below the laid-out part its end.
  int positionAt(QPointF at) const;
  // Draws the laid-out lines that cross `clip` (text coordinates), with the
  // characters from `selection.first` to `selection.second` highlighted.
  void draw(QPainter& painter, const QRectF& clip, std::pair<int, int> selection, const QColor& selectionBackground,
            const QColor& selectionText) const;

 private:
  struct Paragraph {
    int start = 0;  // position of its first character
    int length = 0;
    int firstFormat = 0;  // its styled runs in formats_
    int formatCount = 0;
  };
  // A laid-out piece of a paragraph: its lines from `start` to `start + length`;
  // its layout holds `layoutLength` characters (the line after them too, which
  // the next piece lays out again).
  struct Piece {
    int paragraph = 0;
    int start = 0;
    int length = 0;
    int layoutLength = 0;
    int lines = 0;
    qreal top = 0;
    qreal height = 0;
    mutable std::unique_ptr<QTextLayout> layout;
  };

  void reset();
  // Lays out the next piece; false when all is laid out.
  bool layOutNext();
  // Lays out pieces while `short_` says the goal is not reached, within `budget`.
  bool layOutWhile(const std::function<bool()>& short_, int budget);
  std::unique_ptr<QTextLayout> makeLayout(int paragraph, int start, int length) const;
  // Places the lines of `layout` from its top; the number placed and their height.
  int placeLines(QTextLayout& layout, int maxLines, qreal* height) const;
  const QTextLayout& layoutOf(const Piece& piece) const;
  qreal estimateOf(int paragraph, int fromPosition) const;
  int pieceAt(qreal y) const;
  int pieceOf(int position) const;

  QString text_;  // the shown text, "\n" between paragraphs
  std::vector<Paragraph> paragraphs_;
  QList<QTextLayout::FormatRange> formats_;  // styled runs, by position
  QFont font_;
  qreal lineSpacing_ = 1.0;
  qreal margin_ = 0;
  qreal width_ = 0;
  qreal lineHeight_ = 0;
  qreal charactersPerLine_ = 1;

  std::vector<Piece> pieces_;
  // Where laying out goes on: the paragraph and its next character.
  int nextParagraph_ = 0;
  int nextStart_ = 0;
  qreal bottom_ = 0;  // of the laid-out part
  qreal restEstimate_ = 0;  // of the paragraphs after nextParagraph_
  // Pieces whose layout is kept (drawn or made last); the others keep their
  // place and are laid out again when drawn.
  static constexpr std::size_t kKeptLayouts = 64;
  mutable std::deque<int> keptLayouts_;
};

}  // namespace app::chat
