#pragma once
// A selection in the painted text of one message row: anchored where a drag
// began, its free end where the pointer is, both as character positions of
// the row's own laid-out document (its hit test), so that what is drawn
// selected and what is copied are the same characters.
#include <QPointF>
#include <QString>
#include <cstdint>
#include <memory>
#include <utility>

class QTextDocument;

namespace app::chat {

class TextSelection {
 public:
  // Starts at the character nearest `at` (document coordinates) of the text
  // of `messageId`'s row; nothing is selected yet.
  void begin(std::int64_t messageId, std::shared_ptr<const QTextDocument> document, QPointF at);
  // Moves the free end to the character nearest `at`; above the text means
  // its start, below it its end.
  void extend(QPointF at);
  void clear();

  // Begun and not cleared (possibly with nothing selected yet).
  bool isActive() const { return document_ != nullptr; }
  bool isEmpty() const { return anchor_ == position_; }
  std::int64_t messageId() const { return messageId_; }
  // The selected characters, start before end.
  std::pair<int, int> range() const;
  // The selected characters as plain text, lines joined with "\n".
  QString text() const;
  // Whether the character nearest `at` (document coordinates) is selected.
  bool covers(QPointF at) const;

 private:
  int positionAt(QPointF at) const;

  std::int64_t messageId_ = 0;
  std::shared_ptr<const QTextDocument> document_;
  int anchor_ = 0;
  int position_ = 0;
};

}  // namespace app::chat
