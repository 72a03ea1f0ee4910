/*
 * Keeps a text selection inside one message's laid-out document, in that document's coordinates.
 * begin stores the message id and a shared document and puts both anchor and position at the
 * point's character; extend moves only the position; clear drops the document and zeroes
 * everything. range, text and covers all read the anchor and position through range(), so they
 * work whichever way the selection ran.
 */
#include "app/pages/chat/chat_message_row_selection.h"

#include <QAbstractTextDocumentLayout>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <algorithm>

namespace app::chat {

void TextSelection::begin(std::int64_t messageId, std::shared_ptr<const QTextDocument> document, QPointF at) {
  messageId_ = messageId;
  document_ = std::move(document);
  // With no document, anchor and position are both 0.
  anchor_ = position_ = document_ ? positionAt(at) : 0;
}

void TextSelection::extend(QPointF at) {
  if (document_) position_ = positionAt(at);
}

void TextSelection::clear() {
  messageId_ = 0;
  document_.reset();
  anchor_ = position_ = 0;
}

// The pair is ordered, so a selection made backwards gives the same range as a forward one.
std::pair<int, int> TextSelection::range() const { return std::minmax(anchor_, position_); }

QString TextSelection::text() const {
  if (!document_ || isEmpty()) return {};
  QTextCursor cursor(const_cast<QTextDocument*>(document_.get()));
  const auto [start, end] = range();
  cursor.setPosition(start);
  cursor.setPosition(end, QTextCursor::KeepAnchor);
  // The fragment's plain text turns the block and line separators into line feeds.
  QString text = cursor.selection().toPlainText();
  text.replace(QChar::LineSeparator, u'\n');
  text.replace(QChar::ParagraphSeparator, u'\n');
  return text;
}

bool TextSelection::covers(QPointF at) const {
  if (!document_ || isEmpty()) return false;
  // Points above or below the text never count as inside, though positionAt would clamp them to
  // its ends.
  if (at.y() < 0 || at.y() >= document_->size().height()) return false;
  const int position = document_->documentLayout()->hitTest(at, Qt::FuzzyHit);
  const auto [start, end] = range();
  // The end is inclusive, so a hit on the position just past the last selected character still
  // counts.
  return position >= start && position <= end;
}

int TextSelection::positionAt(QPointF at) const {
  // An empty document still gives last = 0.
  const int last = std::max(0, document_->characterCount() - 1);
  // A point above the text maps to its start and one below to its end, so moving past the text
  // selects to its edge.
  if (at.y() < 0) return 0;
  if (at.y() >= document_->size().height()) return last;
  const int position = document_->documentLayout()->hitTest(at, Qt::FuzzyHit);
  // A hit test that finds nothing (negative) counts as the end.
  return position < 0 ? last : std::clamp(position, 0, last);
}

}  // namespace app::chat
