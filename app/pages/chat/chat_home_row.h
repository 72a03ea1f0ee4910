#pragma once
// One row of the chat home's column, painted: a room card (the avatar or
// icon, the title, the last-message line cut with an ellipsis, and the
// unread badge or the forward arrow) or the private rooms' heading. The
// home's list view uses it as its item delegate over ChatHomeModel; only
// the rows in view are painted, and a row's size depends on its kind alone.
#include <QFont>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QRect>
#include <QStyledItemDelegate>

#include "app/pages/chat/chat_home_model.h"

namespace app::chat {

class ChatHomeRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit ChatHomeRowDelegate(QObject* parent = nullptr);

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // A row's height in pixels, by its kind.
  int rowHeight(HomeRowKind kind) const;
  // Where the card of a row lies in the row's box `box`: what a tap must
  // land on. Empty for the heading, which takes no taps.
  static QRect cardRect(HomeRowKind kind, const QRect& box);

  // The title and line as drawn in a box `width` pixels wide.
  struct Shown {
    QString title, line;
  };
  Shown shown(const HomeRow& row, int width) const;

  // The row drawn pressed (a pointer down on its card); none when invalid.
  void setPressed(const QModelIndex& index) { pressed_ = index; }
  QModelIndex pressed() const { return pressed_; }

  // Rows painted since the last call, for the benchmarks and tests.
  int takePaintCount();

 private:
  struct Boxes {
    QRect card, avatar, title, line, trailing;
  };
  Boxes boxesOf(const HomeRow& row, const QRect& box) const;
  QPixmap icon(const QString& name, const QColor& colour, int sizePx, qreal dpr) const;
  void paintCard(QPainter& p, const HomeRow& row, const QRect& box, bool pressed, qreal dpr) const;

  QFont titleFont_, lineFont_, headingFont_, badgeFont_;
  int headingHeight_ = 0;
  QPersistentModelIndex pressed_;
  mutable int paintCount_ = 0;
  mutable QHash<QString, QPixmap> icons_;
};

}  // namespace app::chat
