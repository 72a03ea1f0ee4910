#include "app/pages/chat/chat_room_state.h"

#include <QEvent>
#include <QMetaObject>
#include <algorithm>
#include <exception>
#include <utility>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_format.h"
#include "app/pages/chat/chat_media.h"
#include "app/src/localization.h"
#include "engine/errors.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"

namespace app::chat {
namespace {

kit::TolvoApi& api() { return kit::TolvoApi::instance(); }

bool hasMedia(const ChatMessageItem& message) {
  return isMediaType(message.messagetype()) && !message.mediapath().empty();
}

}  // namespace

std::vector<MessageAction> messageActionsFor(const ChatMessageItem& message, bool viewerIsAdmin) {
  using Kind = MessageAction::Kind;
  std::vector<MessageAction> actions;
  actions.push_back(
      {Kind::reply, QStringLiteral("chat_reply"), QStringLiteral("reply"), false, QStringLiteral("chatActionReply")});
  if (hasMedia(message)) {
    actions.push_back(
        {Kind::save, QStringLiteral("chat_save"), QStringLiteral("download"), false, QStringLiteral("chatActionSave")});
  }
  if (viewerIsAdmin) {
    if (message.ispinned()) {
      actions.push_back({Kind::unpin, QStringLiteral("chat_unpin"), QStringLiteral("pin-angle"), false,
                         QStringLiteral("chatActionUnpin")});
    } else {
      actions.push_back({Kind::pin, QStringLiteral("chat_pin"), QStringLiteral("pin-angle-fill"), false,
                         QStringLiteral("chatActionPin")});
    }
    actions.push_back({Kind::deleteMessage, QStringLiteral("chat_deleteMessage"), QStringLiteral("trash"), true,
                       QStringLiteral("chatActionDelete")});
  }
  return actions;
}

bool isSendKey(int type, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat) {
  return type == QEvent::KeyPress && key == Qt::Key_Return && modifiers.testFlag(Qt::MetaModifier) &&
         !modifiers.testFlag(Qt::KeypadModifier) && !autoRepeat;
}

ChatRoomState::ChatRoomState(std::int64_t roomId, QString title, QString roomType, ChatRegisterResponse registration,
                             QObject* parent)
    : QObject(parent),
      roomId_(roomId),
      title_(std::move(title)),
      roomType_(std::move(roomType)),
      registration_(std::move(registration)),
      media_(std::make_unique<RoomMedia>()) {}

ChatRoomState::~ChatRoomState() { close(); }

ChatRoomState::BusyReset::~BusyReset() {
  if (!self || !(self.data()->*flag)) return;
  self.data()->*flag = false;
  if (notify && self->isOpen()) emit self->sendingChanged();
}

void ChatRoomState::setHooks(PageHooks hooks) { hooks_ = std::move(hooks); }

void ChatRoomState::open() {
  if (open_ || closed_) return;
  open_ = true;
  loadMessages();
  QPointer<ChatRoomState> self(this);
  pushSubscription_ = kit::TolvoApi::chatPushStream().listen([self](const ChatPushEvent& event) {
    if (self && self->isOpen()) self->onPush(event);
  });
  // The stream carries events only, so there is no stream error to log here.
}

void ChatRoomState::close() {
  if (closed_) return;
  const bool wasOpen = open_;
  closed_ = true;
  pushSubscription_.cancel();
  highlightTimer_.reset();
  focusTimer_.reset();
  receiptTimer_.reset();
  dismissHUD();
  hooks_ = {};
  media_->setActive(false);
  // At once, not after the quiet time: the home screen counts unread
  // messages as soon as the room has closed.
  if (wasOpen && !messages_.empty()) {
    pendingReadId_.reset();
    api().chatMarkRead(roomId_, messages_.front().messageid());
  } else {
    sendPendingReceipt();
  }
}

bool ChatRoomState::isOwn(const ChatMessageItem& message) const { return message.senderid() == registration_.userid(); }

std::vector<const ChatMessageItem*> ChatRoomState::pinnedMessages() const {
  std::vector<const ChatMessageItem*> pinned;
  for (const ChatMessageItem& message : messages_) {
    if (message.ispinned()) pinned.push_back(&message);
  }
  return pinned;
}

int ChatRoomState::indexOf(std::int64_t messageId) const {
  const auto at = std::find_if(messages_.begin(), messages_.end(),
                               [messageId](const ChatMessageItem& m) { return m.messageid() == messageId; });
  return at == messages_.end() ? -1 : static_cast<int>(at - messages_.begin());
}

void ChatRoomState::runAfterNextFrame(std::function<void()> callback) {
  QPointer<ChatRoomState> self(this);
  auto guarded = [self, callback = std::move(callback)] {
    if (self && self->isOpen()) callback();
  };
  if (hooks_.afterNextFrame) {
    hooks_.afterNextFrame(std::move(guarded));
  } else {
    QMetaObject::invokeMethod(this, std::move(guarded), Qt::QueuedConnection);
  }
}

// ---- Sending and replying

void ChatRoomState::setSending(bool on) {
  if (isSending_ == on) return;
  isSending_ = on;
  emit sendingChanged();
}

void ChatRoomState::sendTextMessage() {
  if (!isOpen()) return;
  const QString typed = inputText_;
  const QString text = typed.trimmed();
  if (text.isEmpty() || isSending_) return;
  setSending(true);
  inputText_.clear();
  emit inputTextChanged(inputText_);
  kit::detached(
      send(QPointer<ChatRoomState>(this), roomId_, text, typed, replyToMessageId_.value_or(0), extractMentions(text)));
}

QCoro::Task<void> ChatRoomState::send(QPointer<ChatRoomState> self, std::int64_t roomId, QString text, QString typed,
                                      std::int64_t replyToMsgId, QStringList mentions) {
  const BusyReset clearSending{self, &ChatRoomState::isSending_, true};
  ChatSendMessageResponse answer;
  std::optional<QString> failure;
  try {
    QCoro::Task<ChatSendMessageResponse> sending = api().chatSendTextMessage(roomId, text, replyToMsgId, mentions);
    answer = co_await std::move(sending);
  } catch (...) {
    failure = QString::fromUtf8(engine::describe(std::current_exception()));
  }
  if (!self || !self->isOpen()) co_return;
  if (failure) {
    if (self->hooks_.showMessage) {
      self->hooks_.showMessage(
          Localization::tr(QStringLiteral("chat_sendFailed"), QVariantMap{{QStringLiteral("error"), *failure}}));
    }
    // What the user typed is not lost, unless they have started a new text.
    if (self->inputText_.isEmpty()) {
      self->inputText_ = typed;
      emit self->inputTextChanged(typed);
    }
  } else if (answer.has_message()) {
    self->putNewest(answer.message());
    self->replyToMessageId_.reset();
    self->replyToMessage_.reset();
    emit self->replyChanged();
    self->markRead(answer.message().messageid());
  }
}

void ChatRoomState::setReplyTo(const ChatMessageItem& message) {
  if (!isOpen()) return;
  replyToMessageId_ = message.messageid();
  replyToMessage_ = message;
  emit replyChanged();
  QPointer<ChatRoomState> self(this);
  focusTimer_ = kit::clock().singleShot(kReplyFocusDelay, [self] {
    if (self && self->isOpen() && self->hooks_.focusInput) self->hooks_.focusInput();
  });
}

void ChatRoomState::cancelReply() {
  if (!replyToMessageId_ && !replyToMessage_) return;
  replyToMessageId_.reset();
  replyToMessage_.reset();
  emit replyChanged();
}

// ---- Actions on a message

void ChatRoomState::showMessageActions(const ChatMessageItem& message) {
  if (!isOpen() || !hooks_.showActions) return;
  hooks_.showActions(message, messageActionsFor(message, viewerIsAdmin()));
}

void ChatRoomState::runAction(MessageAction::Kind kind, const ChatMessageItem& message) {
  if (!isOpen()) return;
  using Kind = MessageAction::Kind;
  switch (kind) {
    case Kind::reply:
      setReplyTo(message);
      break;
    case Kind::save:
      if (hasMedia(message)) media_->saveMedia(message);
      break;
    case Kind::pin:
    case Kind::unpin:
      if (viewerIsAdmin()) kit::detached(pin(QPointer<ChatRoomState>(this), message.messageid(), !message.ispinned()));
      break;
    case Kind::deleteMessage:
      if (viewerIsAdmin()) kit::detached(remove(QPointer<ChatRoomState>(this), message.messageid()));
      break;
  }
}

// A failure is not shown in the room: it leaves the task and reaches the
// uncaught-error handler, and the list is not reloaded.
QCoro::Task<void> ChatRoomState::pin(QPointer<ChatRoomState> self, std::int64_t messageId, bool pinned) {
  co_await api().chatPinMessage(messageId, pinned);
  if (self && self->isOpen()) self->loadMessages();
}

QCoro::Task<void> ChatRoomState::remove(QPointer<ChatRoomState> self, std::int64_t messageId) {
  co_await api().chatDeleteMessage(messageId);
  if (self && self->isOpen()) self->loadMessages();
}

void ChatRoomState::onAvatarTapped(const ChatMessageItem& message) {
  if (!isOpen() || !viewerIsAdmin() || message.senderisadmin()) return;
  showUserActions(fromWire(message.senderid()));
}

void ChatRoomState::onContentTapped(const ChatMessageItem& message) {
  const QString mediaPath = extractMediaPath(QString::fromStdString(message.mediapath()));
  const QString thumbnailPath = extractMediaPath(QString::fromStdString(message.mediathumbnailpath()));
  switch (mediaKindOfType(message.messagetype())) {
    case MediaKind::image: {
      // The full file, or the one shown when there is none; the thumbnail as the fallback.
      const QString shown = thumbnailPath.isEmpty() ? mediaPath : thumbnailPath;
      if (hooks_.showFullScreenImage) hooks_.showFullScreenImage(mediaPath.isEmpty() ? shown : mediaPath, thumbnailPath);
      break;
    }
    case MediaKind::video:
      if (hooks_.playVideo) hooks_.playVideo(mediaPath);
      break;
    case MediaKind::file:
      media_->downloadAndOpenFile(QString::fromStdString(message.mediapath()),
                                  parseFileContent(QString::fromStdString(message.content())).name);
      break;
    case MediaKind::none:
      break;
  }
}

void ChatRoomState::onContentDoubleTapped(const ChatMessageItem& message) {
  const std::string& type = message.messagetype();
  if (isMediaType(type) || type == "system") return;
  if (hooks_.showFullScreenText) hooks_.showFullScreenText(message);
}

// ---- Scrolling to a message

namespace {

// A notice of the service is no place to go to: it gets no key and no highlight.
bool isSystemMessage(const std::deque<ChatMessageItem>& messages, int index) {
  return index >= 0 && messages[static_cast<std::size_t>(index)].messagetype() == "system";
}

}  // namespace

std::uint64_t ChatRoomState::keyForMessage(std::int64_t messageId) {
  if (isSystemMessage(messages_, indexOf(messageId))) return 0;
  return messageKeys_.try_emplace(messageId, messageKeys_.size() + 1).first->second;
}

void ChatRoomState::scrollToMessage(std::int64_t messageId) {
  if (!isOpen()) return;
  const int index = indexOf(messageId);
  if (isSystemMessage(messages_, index)) return;
  QPointer<ChatRoomState> self(this);
  const auto highlight = [self, messageId] {
    if (self && self->isOpen()) self->flashHighlight(messageId);
  };
  if (hasKey(messageId) && hooks_.isBuilt && hooks_.isBuilt(messageId)) {
    if (hooks_.centre) {
      hooks_.centre(messageId, kCentreSpan, highlight);
    } else {
      highlight();
    }
    return;
  }
  if (index < 0) return;
  const double maxExtent = hooks_.maxScrollExtent ? hooks_.maxScrollExtent() : 0;
  const auto secondStage = [self, messageId] {
    if (self && self->isOpen()) self->runAfterNextFrame([self, messageId] { self->scrollToLoadedMessage(messageId); });
  };
  if (maxExtent > 0 && hooks_.scrollTo) {
    // The share of the index lands on the row only when the rows between are
    // of one height; a list that can place the row says where it is.
    const std::optional<double> placed = hooks_.centringOffset ? hooks_.centringOffset(messageId) : std::nullopt;
    const double share = static_cast<double>(index) / static_cast<double>(messages_.size());
    hooks_.scrollTo(std::clamp(placed.value_or(share * maxExtent), 0.0, maxExtent), kProportionalSpan, secondStage);
  } else {
    secondStage();
  }
}

void ChatRoomState::scrollToLoadedMessage(std::int64_t messageId) {
  if (!hasKey(messageId) || !hooks_.isBuilt || !hooks_.isBuilt(messageId)) return;
  QPointer<ChatRoomState> self(this);
  const auto highlight = [self, messageId] {
    if (self && self->isOpen()) self->flashHighlight(messageId);
  };
  if (hooks_.centre) {
    hooks_.centre(messageId, kSecondCentreSpan, highlight);
  } else {
    highlight();
  }
}

void ChatRoomState::flashHighlight(std::int64_t messageId) {
  if (!isOpen() || isSystemMessage(messages_, indexOf(messageId))) return;
  const std::optional<std::int64_t> previous = highlightedMessageId_;
  highlightedMessageId_ = messageId;
  emit highlightChanged(previous);
  QPointer<ChatRoomState> self(this);
  // One timer: a newer highlight gets its own full span.
  highlightTimer_ = kit::clock().singleShot(kHighlightSpan, [self] {
    if (!self || !self->isOpen()) return;
    const std::optional<std::int64_t> shown = std::exchange(self->highlightedMessageId_, std::nullopt);
    emit self->highlightChanged(shown);
  });
}

}  // namespace app::chat
