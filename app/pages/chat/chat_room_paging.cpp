// ChatRoomState: the room's list of messages. The newest page and its
// reloads (applied as a difference, so unchanged rows keep their layout),
// older pages as the list scrolls, the service's pushes, and the read
// receipts, which wait for a quiet moment.
#include <QMetaObject>
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/pages/chat/chat_media.h"
#include "app/pages/chat/chat_room_state.h"
#include "engine/errors.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"

namespace app::chat {
namespace {

const QString kTag = QStringLiteral("Chat");

kit::TolvoApi& api() { return kit::TolvoApi::instance(); }

QString failureText(const std::exception_ptr& failure) { return QString::fromUtf8(engine::describe(failure)); }

// An id of 0 names no message: it never matches another entry.
bool sameEntry(const ChatMessageItem& a, const ChatMessageItem& b) {
  return a.messageid() != 0 && a.messageid() == b.messageid();
}

bool sameBytes(const ChatMessageItem& a, const ChatMessageItem& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}

}  // namespace

// ---- The list

void ChatRoomState::replaceMessages(const ChatMessagesResponse& page) {
  const auto& incoming = page.messages();
  hasMore_ = page.hasmore();
  ++listVersion_;
  // How often each id still comes in the rest of the page: a listed entry
  // whose id does not is gone.
  std::unordered_map<std::int64_t, int> ahead;
  for (const ChatMessageItem& message : incoming) {
    if (message.messageid() != 0) ++ahead[message.messageid()];
  }
  const bool sharesAny = std::any_of(messages_.begin(), messages_.end(), [&](const ChatMessageItem& m) {
    return m.messageid() != 0 && ahead.count(m.messageid()) != 0;
  });
  if (!sharesAny) {
    emit aboutToReset();
    messages_.assign(incoming.begin(), incoming.end());
    emit reset();
    return;
  }
  // The list's first `at` entries equal the page's first `next`, always.
  int at = 0;
  int next = 0;
  while (next < incoming.size()) {
    const ChatMessageItem& wanted = incoming[next];
    if (at < static_cast<int>(messages_.size())) {
      ChatMessageItem& listed = messages_[static_cast<std::size_t>(at)];
      if (sameEntry(listed, wanted)) {
        --ahead[wanted.messageid()];
        if (!sameBytes(listed, wanted)) {
          listed = wanted;
          emit messageReplaced(at);
        }
        ++at;
        ++next;
        continue;
      }
      const auto later = listed.messageid() != 0 ? ahead.find(listed.messageid()) : ahead.end();
      if (later == ahead.end() || later->second <= 0) {
        removeAt(at, 1);
        continue;
      }
    }
    if (wanted.messageid() != 0) --ahead[wanted.messageid()];
    insertAt(at, wanted);
    ++at;
    ++next;
  }
  // The page ends here: older pages loaded before are dropped in one block.
  if (at < static_cast<int>(messages_.size())) removeAt(at, static_cast<int>(messages_.size()) - at);
}

void ChatRoomState::insertAt(int index, const ChatMessageItem& message) {
  emit aboutToInsert(index, 1);
  messages_.insert(messages_.begin() + index, message);
  emit inserted(index, 1);
}

void ChatRoomState::removeAt(int index, int count) {
  emit aboutToRemove(index, count);
  messages_.erase(messages_.begin() + index, messages_.begin() + index + count);
  emit removed(index, count);
}

void ChatRoomState::appendOlder(const ChatMessagesResponse& page) {
  hasMore_ = page.hasmore();
  if (page.messages().empty()) return;
  emit aboutToAppendOlder(page.messages_size());
  messages_.insert(messages_.end(), page.messages().begin(), page.messages().end());
  emit olderAppended();
}

void ChatRoomState::putNewest(const ChatMessageItem& message) {
  // The service may echo a sender's own message as a push too: one entry per
  // id. An id of 0 names no message, so it never matches.
  const int at = message.messageid() != 0 ? indexOf(message.messageid()) : -1;
  if (at >= 0) {
    messages_[static_cast<std::size_t>(at)] = message;
    emit messageReplaced(at);
    return;
  }
  emit aboutToInsertNewest();
  messages_.push_front(message);
  emit newestInserted();
}

// ---- Loading

void ChatRoomState::loadMessages() {
  if (!isOpen()) return;
  kit::detached(fetchNewest(QPointer<ChatRoomState>(this), roomId_, ++loadGeneration_));
}

QCoro::Task<void> ChatRoomState::fetchNewest(QPointer<ChatRoomState> self, std::int64_t roomId,
                                             std::uint64_t generation) {
  ChatMessagesResponse page;
  try {
    QCoro::Task<ChatMessagesResponse> fetching = api().chatGetMessages(roomId);
    page = co_await std::move(fetching);
  } catch (...) {
    kit::Logger::w(QStringLiteral("加载消息失败: ") + failureText(std::current_exception()), kTag);
    co_return;
  }
  if (!self || !self->isOpen()) co_return;
  // A later reload is on its way: this answer is older than what it will show.
  if (generation != self->loadGeneration_) co_return;
  self->replaceMessages(page);
  if (page.messages_size() > 0) self->markRead(page.messages(0).messageid());
}

void ChatRoomState::loadMore() {
  if (!isOpen() || isLoadingMore_ || !hasMore_ || messages_.empty()) return;
  isLoadingMore_ = true;
  kit::detached(fetchOlder(QPointer<ChatRoomState>(this), roomId_, messages_.back().messageid(), listVersion_));
}

QCoro::Task<void> ChatRoomState::fetchOlder(QPointer<ChatRoomState> self, std::int64_t roomId, std::int64_t beforeMsgId,
                                            std::uint64_t listVersion) {
  std::optional<ChatMessagesResponse> page;
  try {
    QCoro::Task<ChatMessagesResponse> fetching = api().chatGetMessages(roomId, beforeMsgId);
    page = co_await std::move(fetching);
  } catch (...) {
    kit::Logger::w(QStringLiteral("加载更多消息失败: ") + failureText(std::current_exception()), kTag);
  }
  if (!self) co_return;
  self->isLoadingMore_ = false;
  if (!self->isOpen()) co_return;
  // A list replaced meanwhile no longer ends where this page begins.
  if (page && listVersion == self->listVersion_) self->appendOlder(*page);
}

void ChatRoomState::onScroll(double offset, double maxExtent) {
  if (offset >= maxExtent - kLoadMoreDistance) loadMore();
}

// ---- Pushes

void ChatRoomState::onPush(const ChatPushEvent& event) {
  if (event.roomid() != roomId_) return;
  const std::string& type = event.eventtype();
  if (type == "new_message") {
    if (!event.has_message()) return;
    const ChatMessageItem& message = event.message();
    putNewest(message);
    markRead(message.messageid());
    if (isMediaType(message.messagetype())) media_->precacheMedia(message);
    runAfterNextFrame([this] {
      if (hooks_.scrollTo) hooks_.scrollTo(0, kScrollToNewestSpan, {});
    });
  } else if (type == "message_deleted" || type == "message_pinned" || type == "message_unpinned") {
    loadMessages();
  }
}

// ---- Read receipts

void ChatRoomState::markRead(std::int64_t messageId) {
  if (!isOpen()) return;
  // A stream that never pauses still reports now and then.
  if (!pendingReadId_) receiptWaitStart_ = kit::clock().steadyMs();
  pendingReadId_ = messageId;
  if (kit::clock().steadyMs() - receiptWaitStart_ >= kReadReceiptLongestWait.count()) {
    receiptTimer_.reset();
    sendPendingReceipt();
    return;
  }
  QPointer<ChatRoomState> self(this);
  receiptTimer_ = kit::clock().singleShot(kReadReceiptQuiet, [self] {
    if (self && self->isOpen()) self->sendPendingReceipt();
  });
}

void ChatRoomState::sendPendingReceipt() {
  if (const std::optional<std::int64_t> id = std::exchange(pendingReadId_, std::nullopt)) {
    api().chatMarkRead(roomId_, *id);
  }
}

}  // namespace app::chat
