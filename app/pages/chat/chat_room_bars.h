#pragma once
// The room's bars around its message list: the pinned messages above it and
// the reply target below it. Both show only a bounded piece of a message's
// text, whatever its length: a bar is two lines at most.
#include <QFrame>
#include <QScrollArea>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "TolvoAPI.pb.h"

class QLabel;

namespace app {
class ElidedLabel;
}

namespace app::chat::internal {

// At most this many characters of a message's text go into a bar's line.
inline constexpr qsizetype kBarTextLimit = 1000;
// The first kBarTextLimit characters of a text (a surrogate pair kept whole), "…" after a cut.
QString barText(const QString& text);

// One row per loaded pinned message, newest first: a pin, the sender and the
// preview on at most two lines (one on a short page). As tall as its rows up
// to a quarter of the page (at least one whole row, at most 150 units); more
// rows scroll inside it. No rows: it takes no space.
class PinnedBar : public QScrollArea {
  Q_OBJECT
 public:
  explicit PinnedBar(QWidget* parent = nullptr);

  // A tap on a row gives that row's message id.
  void setOnTapped(std::function<void(std::int64_t messageId)> tapped) { tapped_ = std::move(tapped); }
  // Shows these messages; the same ones as shown already change nothing.
  void setMessages(const std::vector<const ChatMessageItem*>& pinned);
  // Fits the bar to a page of this size (device pixels).
  void fit(QSize page);
  int rowCount() const;

 private:
  QWidget* rows_ = nullptr;
  QString signature_;
  QSize page_;
  std::function<void(std::int64_t)> tapped_;
};

// While a reply target is set: an accent stripe, "reply to" the sender, the
// target's content (or "[" type "]") on one line, and a close button.
class ReplyBar : public QFrame {
  Q_OBJECT
 public:
  ReplyBar(std::function<void()> close, QWidget* parent = nullptr);

  void setTarget(const std::optional<ChatMessageItem>& target);

 private:
  QLabel* title_ = nullptr;
  ElidedLabel* preview_ = nullptr;
};

}  // namespace app::chat::internal
