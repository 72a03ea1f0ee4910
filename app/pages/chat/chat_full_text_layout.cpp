#include "app/pages/chat/chat_full_text_layout.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLine>
#include <QTextOption>
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>

namespace app::chat {

FullTextLayout::FullTextLayout(const QString& content, const MarkdownStyle& style, qreal margin)
    : font_(style.base), lineSpacing_(style.lineHeight), margin_(margin) {
  StyledText styled = styledMarkdown(content, style);
  text_ = std::move(styled.text);
  formats_ = std::move(styled.formats);
  // Paragraphs end at "\n" only, and the styled runs never cross one.
  int start = 0;
  int format = 0;
  for (;;) {
    qsizetype end = text_.indexOf(u'\n', start);
    if (end < 0) end = text_.size();
    Paragraph paragraph{start, static_cast<int>(end - start), format, 0};
    while (format < formats_.size() && formats_[format].start < end) {
      ++format;
      ++paragraph.formatCount;
    }
    paragraphs_.push_back(paragraph);
    if (end == text_.size()) break;
    start = static_cast<int>(end) + 1;
  }
  const QFontMetricsF metrics(font_);
  lineHeight_ = std::ceil(metrics.ascent() + metrics.descent() + std::max<qreal>(0, metrics.leading())) * lineSpacing_;
  reset();
}

FullTextLayout::~FullTextLayout() = default;

void FullTextLayout::setWidth(qreal width) {
  if (width == width_) return;
  width_ = width;
  reset();
}

void FullTextLayout::reset() {
  pieces_.clear();
  keptLayouts_.clear();
  nextParagraph_ = 0;
  nextStart_ = 0;
  bottom_ = margin_;
  const qreal lineWidth = std::max<qreal>(1, width_ - 2 * margin_);
  // The width of a character as the text's own start has them; a wrapped
  // line holds somewhat fewer than fit, as it ends at a word.
  QString sample = text_.left(512);
  sample.replace(u'\n', u' ').replace(QChar::LineSeparator, u' ');
  const qreal perCharacter = sample.isEmpty() ? QFontMetricsF(font_).averageCharWidth()
                                              : QFontMetricsF(font_).horizontalAdvance(sample) / sample.size();
  charactersPerLine_ = std::max<qreal>(1, std::floor(0.92 * lineWidth / std::max<qreal>(0.5, perCharacter)));
  restEstimate_ = 0;
  for (std::size_t p = 1; p < paragraphs_.size(); ++p) restEstimate_ += estimateOf(static_cast<int>(p), paragraphs_[p].start);
}

qreal FullTextLayout::estimateOf(int paragraph, int fromPosition) const {
  const Paragraph& p = paragraphs_[static_cast<std::size_t>(paragraph)];
  const int left = p.start + p.length - fromPosition;
  return std::max<qreal>(1, std::ceil(left / charactersPerLine_)) * lineHeight_;
}

bool FullTextLayout::isComplete() const { return nextParagraph_ >= static_cast<int>(paragraphs_.size()); }

int FullTextLayout::laidOutLength() const {
  if (isComplete()) return length();
  return nextStart_;
}

qreal FullTextLayout::laidOutHeight() const { return bottom_; }

qreal FullTextLayout::height() const {
  if (isComplete()) return bottom_ + margin_;
  return bottom_ + estimateOf(nextParagraph_, nextStart_) + restEstimate_ + margin_;
}

QString FullTextLayout::text(int from, int to) const {
  from = std::clamp(from, 0, length());
  to = std::clamp(to, from, length());
  QString part = text_.sliced(from, to - from);
  // A line break inside a line (a lone "\r" of the message) is a line break when pasted.
  part.replace(QChar::LineSeparator, u'\n');
  return part;
}

std::unique_ptr<QTextLayout> FullTextLayout::makeLayout(int paragraph, int start, int length) const {
  const Paragraph& p = paragraphs_[static_cast<std::size_t>(paragraph)];
  auto layout = std::make_unique<QTextLayout>(text_.sliced(start, length), font_);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout->setTextOption(option);
  layout->setCacheEnabled(true);
  QList<QTextLayout::FormatRange> formats;
  const int end = start + length;
  for (int i = p.firstFormat; i < p.firstFormat + p.formatCount; ++i) {
    const QTextLayout::FormatRange& f = formats_[i];
    const int from = std::max(f.start, start);
    const int to = std::min(f.start + f.length, end);
    if (from < to) formats.append({from - start, to - from, f.format});
  }
  layout->setFormats(formats);
  return layout;
}

int FullTextLayout::placeLines(QTextLayout& layout, int maxLines, qreal* height) const {
  const qreal lineWidth = std::max<qreal>(1, width_ - 2 * margin_);
  qreal y = 0;
  int count = 0;
  layout.beginLayout();
  while (count < maxLines) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(lineWidth);
    line.setPosition(QPointF(0, y));
    // Proportional spacing as a document block has it: the text at the top of its taller line.
    y += std::ceil(line.ascent() + line.descent() + std::max<qreal>(0, line.leading())) * lineSpacing_;
    ++count;
  }
  layout.endLayout();
  if (height) *height = y;
  return count;
}

bool FullTextLayout::layOutNext() {
  if (isComplete()) return false;
  const Paragraph& p = paragraphs_[static_cast<std::size_t>(nextParagraph_)];
  const int paragraphEnd = p.start + p.length;
  int layoutLength = std::min(kPieceLength, paragraphEnd - nextStart_);
  // Never between the halves of a surrogate pair.
  if (nextStart_ + layoutLength < paragraphEnd && text_.at(nextStart_ + layoutLength - 1).isHighSurrogate()) {
    ++layoutLength;
  }
  const bool paragraphEnds = nextStart_ + layoutLength == paragraphEnd;
  std::unique_ptr<QTextLayout> layout = makeLayout(nextParagraph_, nextStart_, layoutLength);
  qreal height = 0;
  int lines = placeLines(*layout, INT_MAX, &height);
  int ownLength = layoutLength;
  if (!paragraphEnds && lines > 1) {
    // The last line may go on in the next piece: that one starts with it.
    const QTextLine last = layout->lineAt(lines - 1);
    ownLength = last.textStart();
    --lines;
    height = last.position().y();
  }
  Piece piece;
  piece.paragraph = nextParagraph_;
  piece.start = nextStart_;
  piece.length = ownLength;
  piece.layoutLength = layoutLength;
  piece.lines = lines;
  piece.top = bottom_;
  piece.height = height;
  piece.layout = std::move(layout);
  pieces_.push_back(std::move(piece));
  keptLayouts_.push_back(static_cast<int>(pieces_.size()) - 1);
  while (keptLayouts_.size() > kKeptLayouts) {
    pieces_[static_cast<std::size_t>(keptLayouts_.front())].layout.reset();
    keptLayouts_.pop_front();
  }
  bottom_ += height;
  if (nextStart_ + ownLength >= paragraphEnd) {
    ++nextParagraph_;
    if (!isComplete()) {
      nextStart_ = paragraphs_[static_cast<std::size_t>(nextParagraph_)].start;
      restEstimate_ = std::max<qreal>(0, restEstimate_ - estimateOf(nextParagraph_, nextStart_));
    } else {
      nextStart_ = length();
      restEstimate_ = 0;
    }
  } else {
    nextStart_ += ownLength;
  }
  return true;
}

bool FullTextLayout::layOutToY(qreal y, int budget) {
  return layOutWhile([&] { return bottom_ < y; }, budget);
}

bool FullTextLayout::layOutToPosition(int position, int budget) {
  // The line holding the position laid out: the piece after it has begun.
  return layOutWhile([&] { return laidOutLength() <= position; }, budget);
}

bool FullTextLayout::layOutWhile(const std::function<bool()>& short_, int budget) {
  qint64 spent = 0;
  while (!isComplete() && short_()) {
    if (spent >= budget) return false;
    const int before = laidOutLength();
    layOutNext();
    // A piece costs a layout of its own however short: thousands of empty
    // lines must not pass as a few thousand characters.
    spent += std::max(laidOutLength() - before, kMinPieceCost);
  }
  return true;
}

const QTextLayout& FullTextLayout::layoutOf(const Piece& piece) const {
  if (!piece.layout) {
    // Laid out again the same way, so its lines are the ones it had.
    piece.layout = makeLayout(piece.paragraph, piece.start, piece.layoutLength);
    placeLines(*piece.layout, piece.lines, nullptr);
    keptLayouts_.push_back(static_cast<int>(&piece - pieces_.data()));
    while (keptLayouts_.size() > kKeptLayouts) {
      // The oldest kept one: never this piece, which was kept last.
      pieces_[static_cast<std::size_t>(keptLayouts_.front())].layout.reset();
      keptLayouts_.pop_front();
    }
  }
  return *piece.layout;
}

int FullTextLayout::pieceAt(qreal y) const {
  // The last piece whose top is at or above y.
  const auto after = std::upper_bound(pieces_.begin(), pieces_.end(), y,
                                      [](qreal value, const Piece& piece) { return value < piece.top; });
  return std::max(0, static_cast<int>(after - pieces_.begin()) - 1);
}

int FullTextLayout::pieceOf(int position) const {
  const auto after = std::upper_bound(pieces_.begin(), pieces_.end(), position,
                                      [](int value, const Piece& piece) { return value < piece.start; });
  return std::max(0, static_cast<int>(after - pieces_.begin()) - 1);
}

QList<int> FullTextLayout::lineStarts() const {
  QList<int> starts;
  for (const Piece& piece : pieces_) {
    const QTextLayout& layout = layoutOf(piece);
    for (int i = 0; i < piece.lines; ++i) starts.append(piece.start + layout.lineAt(i).textStart());
  }
  return starts;
}

qreal FullTextLayout::lineTop(int position) const {
  if (pieces_.empty() || position >= laidOutLength()) return bottom_;
  const Piece& piece = pieces_[static_cast<std::size_t>(pieceOf(position))];
  const QTextLayout& layout = layoutOf(piece);
  const QTextLine line = layout.lineForTextPosition(std::clamp(position - piece.start, 0, piece.length));
  return piece.top + (line.isValid() ? line.position().y() : 0);
}

int FullTextLayout::positionAt(QPointF at) const {
  if (pieces_.empty() || at.y() < margin_) return 0;
  if (at.y() >= bottom_) return laidOutLength();
  const Piece& piece = pieces_[static_cast<std::size_t>(pieceAt(at.y()))];
  const QTextLayout& layout = layoutOf(piece);
  const qreal y = at.y() - piece.top;
  int line = piece.lines - 1;
  for (int i = 1; i < piece.lines; ++i) {
    if (layout.lineAt(i).position().y() > y) {
      line = i - 1;
      break;
    }
  }
  const QTextLine textLine = layout.lineAt(line);
  int position = textLine.xToCursor(at.x() - margin_, QTextLine::CursorBetweenCharacters);
  // The piece's own characters: its last line's end is the next piece's start.
  position = std::clamp(position, 0, piece.length);
  return piece.start + position;
}

void FullTextLayout::draw(QPainter& painter, const QRectF& clip, std::pair<int, int> selection,
                          const QColor& selectionBackground, const QColor& selectionText) const {
  if (pieces_.empty()) return;
  for (int i = pieceAt(clip.top()); i < static_cast<int>(pieces_.size()); ++i) {
    const Piece& piece = pieces_[static_cast<std::size_t>(i)];
    if (piece.top > clip.bottom()) break;
    if (piece.top + piece.height < clip.top()) continue;
    const QTextLayout& layout = layoutOf(piece);
    QList<QTextLayout::FormatRange> selections;
    const int from = std::max(selection.first, piece.start);
    const int to = std::min(selection.second, piece.start + piece.length);
    if (from < to) {
      QTextCharFormat format;
      format.setBackground(selectionBackground);
      format.setForeground(selectionText);
      selections.append({from - piece.start, to - from, format});
    }
    // Only the piece's own lines: a layout that holds the next piece's first
    // line leaves it to that piece (a line counts when its top is inside the clip).
    const qreal top = std::max(clip.top(), piece.top);
    const qreal bottom = std::min(clip.bottom(), piece.top + piece.height - 0.5);
    if (bottom <= top) continue;
    layout.draw(&painter, QPointF(margin_, piece.top), selections, QRectF(clip.left(), top, clip.width(), bottom - top));
  }
}

}  // namespace app::chat
