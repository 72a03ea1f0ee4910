#include "app/pages/chat/chat_message_row.h"

#include <QPainter>

#include "app/pages/chat/chat_common.h"
#include "app/ui/windows_scaler.h"

// Placeholder drawing until the real rows land: the nickname and the content.
namespace app::chat {

struct MessageRowDelegate::Layout {
  int width = 0;
  int height = 0;
};

MessageRowDelegate::MessageRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}
MessageRowDelegate::~MessageRowDelegate() = default;

void MessageRowDelegate::setContext(MessageRowContext context) {
  context_ = std::move(context);
  invalidateAll();
}

const MessageRowDelegate::Layout& MessageRowDelegate::layoutFor(const ChatMessageItem& message, int width) const {
  auto& kept = layouts_[message.messageid()];
  if (!kept || kept->width != width) {
    kept = std::make_shared<Layout>(Layout{width, WindowsScaler::px(48)});
    ++layoutCount_;
  }
  return *kept;
}

QSize MessageRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ChatMessageItem* message = messageAt(index);
  if (!message) return {};
  return {option.rect.width(), layoutFor(*message, option.rect.width()).height};
}

void MessageRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ChatMessageItem* message = messageAt(index);
  if (!message) return;
  painter->drawText(option.rect, Qt::AlignVCenter | Qt::TextSingleLine,
                    fromWire(message->sendernickname()) + QStringLiteral(": ") + messagePreview(*message));
}

RowHit MessageRowDelegate::hitTest(const ChatMessageItem& message, int, QPoint) const {
  return message.messagetype() == "system" ? RowHit::None : RowHit::Content;
}

bool MessageRowDelegate::avatarActs(const ChatMessageItem& message) const {
  return context_.viewerIsAdmin && !message.senderisadmin();
}

bool MessageRowDelegate::isOwn(const ChatMessageItem& message) const {
  return fromWire(message.senderid()) == context_.ownUserId;
}

void MessageRowDelegate::invalidate(std::int64_t messageId) { layouts_.remove(messageId); }
void MessageRowDelegate::invalidateAll() { layouts_.clear(); }

int MessageRowDelegate::takeLayoutCount() {
  const int n = layoutCount_;
  layoutCount_ = 0;
  return n;
}

const ChatMessageItem* messageAt(const QModelIndex& index) {
  return index.data(kMessageRole).value<const ChatMessageItem*>();
}

}  // namespace app::chat
