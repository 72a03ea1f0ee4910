#pragma once
// One chat room's behaviour, without widgets: the loaded messages (newest
// first), paging, the service's pushes, sending text with its mentions and
// reply target, the actions on a message, scrolling to a message with its
// highlight, and what closing the room sends. ChatRoomPage owns one, installs
// the hooks, calls open() once it is shown and draws from the getters on the
// signals below. Tasks hold the state through a QPointer: a closed room is
// left alone.
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "TolvoAPI.pb.h"
#include "app/pages/chat/chat_room_media.h"
#include "kit/src/chat_push_stream.h"
#include "kit/src/utils/clock.h"

namespace app::chat {

// Older pages are fetched once the list is this close (units) to its oldest end.
inline constexpr double kLoadMoreDistance = 100;
inline constexpr auto kHighlightSpan = std::chrono::milliseconds(1500);
inline constexpr auto kReplyFocusDelay = std::chrono::milliseconds(300);
// Scroll animations, all ease-out.
inline constexpr auto kScrollToNewestSpan = std::chrono::milliseconds(200);
inline constexpr auto kCentreSpan = std::chrono::milliseconds(300);
inline constexpr auto kProportionalSpan = std::chrono::milliseconds(300);
inline constexpr auto kSecondCentreSpan = std::chrono::milliseconds(200);

// One row of a message's action sheet.
struct MessageAction {
  enum class Kind { reply, save, pin, unpin, deleteMessage };
  Kind kind = Kind::reply;
  QString textKey;  // chat_reply, chat_save, ...
  QString icon;     // a bootstrap-icons name
  bool destructive = false;
  QString objectName;
};

// The sheet for a message: reply; save for media with a path; pin or unpin
// and delete for administrators.
std::vector<MessageAction> messageActionsFor(const ChatMessageItem& message, bool viewerIsAdmin);

// Whether a key event is the send key: key-down of the main Enter key with
// Meta (the Windows key) held, not the keypad's Enter, not a repeat.
bool isSendKey(int type, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat);

class ChatRoomState : public QObject {
  Q_OBJECT
 public:
  // What the drawn list does for the state. Every hook may be left empty.
  struct PageHooks {
    // Whether the list has built the message's row: on screen or just beside it.
    std::function<bool(std::int64_t messageId)> isBuilt;
    // How far (units) the list can scroll away from its newest end; 0 when it cannot.
    std::function<double()> maxScrollExtent;
    // Scrolls so that the row's centre is at the middle of the list, over `span`; `done` runs at the end.
    std::function<void(std::int64_t messageId, std::chrono::milliseconds span, std::function<void()> done)> centre;
    // Scrolls to an offset (units) from the newest end over `span`; `done` runs at the end.
    std::function<void(double offset, std::chrono::milliseconds span, std::function<void()> done)> scrollTo;
    // Runs the callback once after the next frame has been drawn. Empty: at
    // the next turn of the event loop.
    std::function<void(std::function<void()>)> afterNextFrame;
    // Opens the action sheet with these rows; choosing one calls runAction.
    std::function<void(const ChatMessageItem& message, std::vector<MessageAction> actions)> showActions;
    std::function<void()> focusInput;
    // A message bar (a failed send).
    std::function<void(const QString& text)> showMessage;
    // The viewers a bubble's tap opens. The image page gets the extracted
    // media path and thumbnail path, the video page the extracted media path.
    std::function<void(const QString& mediaPath, const QString& thumbnailPath)> showFullScreenImage;
    std::function<void(const QString& mediaPath)> playVideo;
    std::function<void(const ChatMessageItem& message)> showFullScreenText;
  };

  ChatRoomState(std::int64_t roomId, QString title, QString roomType, ChatRegisterResponse registration,
                QObject* parent = nullptr);
  ~ChatRoomState() override;  // closes

  void setHooks(PageHooks hooks);

  // Starts the first load and listens to the pushes. Once; a second call does nothing.
  void open();
  // Stops listening and marks the room read up to the newest loaded message
  // (nothing for an empty room). Safe more than once.
  void close();
  bool isOpen() const { return open_ && !closed_; }

  // ---- The page's arguments
  std::int64_t roomId() const { return roomId_; }
  const QString& title() const { return title_; }
  const QString& roomType() const { return roomType_; }
  bool isPrivateRoom() const { return roomType_ == u"private"; }
  const ChatRegisterResponse& registration() const { return registration_; }
  bool viewerIsAdmin() const { return registration_.isadmin(); }
  bool isOwn(const ChatMessageItem& message) const;

  // ---- What the page draws
  // Newest first; references stay valid until the list is replaced.
  const std::deque<ChatMessageItem>& messages() const { return messages_; }
  // The loaded pinned messages, newest first.
  std::vector<const ChatMessageItem*> pinnedMessages() const;
  bool hasMore() const { return hasMore_; }
  bool isLoadingMore() const { return isLoadingMore_; }
  bool isSending() const { return isSending_; }
  bool isSendingLog() const { return isSendingLog_; }
  const std::optional<std::int64_t>& replyToMessageId() const { return replyToMessageId_; }
  const std::optional<ChatMessageItem>& replyToMessage() const { return replyToMessage_; }
  const std::optional<std::int64_t>& highlightedMessageId() const { return highlightedMessageId_; }
  int indexOf(std::int64_t messageId) const;  // -1 when not loaded

  // The input's text as the user typed it; the page keeps it current.
  const QString& inputText() const { return inputText_; }
  void setInputText(const QString& text) { inputText_ = text; }

  // ---- Loading
  // Reloads the newest page; a reply overtaken by a later reload is dropped.
  void loadMessages();
  // Fetches the page before the oldest loaded message: one at a time, never
  // for an empty room or once the service said there is no more.
  void loadMore();
  // The list moved: `offset` from the newest end, `maxExtent` its largest, in units.
  void onScroll(double offset, double maxExtent);

  // ---- Sending and replying
  void sendTextMessage();
  void setReplyTo(const ChatMessageItem& message);
  void cancelReply();

  // ---- Actions on a message
  void showMessageActions(const ChatMessageItem& message);
  void runAction(MessageAction::Kind kind, const ChatMessageItem& message);
  // The row's gestures.
  void onAvatarTapped(const ChatMessageItem& message);
  void onContentTapped(const ChatMessageItem& message);
  void onContentDoubleTapped(const ChatMessageItem& message);
  // The private room's app-bar action.
  void sendLog();

  // ---- Received media: the page's fetches, images, opening and saving
  RoomMedia& media() { return *media_; }

  // ---- Scrolling to a message
  void scrollToMessage(std::int64_t messageId);
  void flashHighlight(std::int64_t messageId);
  // One key per message id, made on first use and kept for the room's life.
  std::uint64_t keyForMessage(std::int64_t messageId);
  bool hasKey(std::int64_t messageId) const { return messageKeys_.count(messageId) != 0; }

 signals:
  // Around changes of the list, so that a model can follow it.
  void aboutToReset();
  void reset();
  void aboutToInsertNewest();
  void newestInserted();
  void aboutToAppendOlder(int count);
  void olderAppended();
  void messageReplaced(int index);
  // The reply target, the sending flag, the highlight changed.
  void replyChanged();
  void sendingChanged();
  void highlightChanged(std::optional<std::int64_t> previous);
  // The state changed the input's text (cleared it, or put a failed text back).
  void inputTextChanged(const QString& text);

 private:
  void runAfterNextFrame(std::function<void()> callback);
  void onPush(const ChatPushEvent& event);
  // A sent or pushed message: replaces the entry of the same id, else goes in
  // at the newest end.
  void putNewest(const ChatMessageItem& message);
  void replaceMessages(const ChatMessagesResponse& page);
  void appendOlder(const ChatMessagesResponse& page);
  void setSending(bool on);
  void scrollToLoadedMessage(std::int64_t messageId);

  static QCoro::Task<void> fetchNewest(QPointer<ChatRoomState> self, std::int64_t roomId, std::uint64_t generation);
  static QCoro::Task<void> fetchOlder(QPointer<ChatRoomState> self, std::int64_t roomId, std::int64_t beforeMsgId,
                                      std::uint64_t listVersion);
  static QCoro::Task<void> send(QPointer<ChatRoomState> self, std::int64_t roomId, QString text, QString typed,
                                std::int64_t replyToMsgId, QStringList mentions);
  static QCoro::Task<void> pin(QPointer<ChatRoomState> self, std::int64_t messageId, bool pinned);
  static QCoro::Task<void> remove(QPointer<ChatRoomState> self, std::int64_t messageId);

  const std::int64_t roomId_;
  const QString title_;
  const QString roomType_;
  const ChatRegisterResponse registration_;
  PageHooks hooks_;
  bool open_ = false;
  bool closed_ = false;

  std::deque<ChatMessageItem> messages_;
  bool hasMore_ = true;
  bool isLoadingMore_ = false;
  bool isSending_ = false;
  bool isSendingLog_ = false;
  std::optional<std::int64_t> replyToMessageId_;
  std::optional<ChatMessageItem> replyToMessage_;
  std::optional<std::int64_t> highlightedMessageId_;
  std::unordered_map<std::int64_t, std::uint64_t> messageKeys_;
  QString inputText_;

  // Overtaken replies: a newest page applies only when no later reload was
  // started; an older page only when the list was not replaced meanwhile.
  std::uint64_t loadGeneration_ = 0;
  std::uint64_t listVersion_ = 0;

  std::unique_ptr<RoomMedia> media_;
  std::unique_ptr<kit::Timer> highlightTimer_;
  std::unique_ptr<kit::Timer> focusTimer_;
  kit::ChatPushStream::Subscription pushSubscription_;
};

}  // namespace app::chat
