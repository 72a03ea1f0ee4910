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
#include <QWidget>  // the overlay handle keeps a QPointer<QWidget>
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
#include "app/ui/progress_overlay.h"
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
// A read receipt waits for this much quiet, so a burst of pushes ends in one
// receipt for the newest message instead of one per message.
inline constexpr auto kReadReceiptQuiet = std::chrono::milliseconds(300);
// ...but never longer than this after the first unreported message.
inline constexpr auto kReadReceiptLongestWait = std::chrono::milliseconds(2000);

// One row of a message's action sheet.
struct MessageAction {
  enum class Kind { reply, save, pin, unpin, deleteMessage };
  Kind kind = Kind::reply;
  QString textKey;  // chat_reply, chat_save, ...
  QString icon;     // a bootstrap-icons name
  bool destructive = false;
  QString objectName;
};

// One row of the sheet of actions on a user.
struct UserAction {
  enum class Kind { viewProfile, transferToPrivate };
  Kind kind = Kind::viewProfile;
  QString textKey;
  QString icon;
  bool accent = false;  // the icon in the accent colour
  QString objectName;
};

// The sheet for a user: the profile; in the group room also the move to a
// private room.
std::vector<UserAction> userActionsFor(const QString& roomType);

// A question with a no and a yes button; closing it answers no.
struct ConfirmRequest {
  QString objectName;
  QString title;
  QString body;
  QString noText;
  QString yesText;  // in the accent colour
  QString noObjectName;
  QString yesObjectName;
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
    // The offset (units) from the newest end that centres the message's row,
    // from the list's own geometry; nullopt when it has no row. Empty: the
    // first step of a scroll to a far message goes by the share of its index.
    std::function<std::optional<double>(std::int64_t messageId)> centringOffset;
    // Runs the callback once after the next frame has been drawn. Empty: at
    // the next turn of the event loop.
    std::function<void(std::function<void()>)> afterNextFrame;
    // Opens the action sheet with these rows; choosing one calls runAction.
    std::function<void(const ChatMessageItem& message, std::vector<MessageAction> actions)> showActions;
    std::function<void()> focusInput;
    // Takes the focus away from the input.
    std::function<void()> clearInputFocus;
    // The path of one file the user picked to send; "" when cancelled.
    std::function<QCoro::Task<QString>()> pickFile;
    // A message bar (a failed send).
    std::function<void(const QString& text)> showMessage;
    // A message bar that reports a success.
    std::function<void(const QString& text)> showNotice;
    // The viewers a bubble's tap opens. The image page gets the extracted
    // media path and thumbnail path, the video page the extracted media path.
    std::function<void(const QString& mediaPath, const QString& thumbnailPath)> showFullScreenImage;
    std::function<void(const QString& mediaPath)> playVideo;
    std::function<void(const ChatMessageItem& message)> showFullScreenText;
    // Shows a progress overlay over the page's window; an empty handle when
    // there is nowhere to show it.
    std::function<ProgressOverlayHandle(const QString& text, double progress)> openProgressOverlay;
    // Opens the sheet of actions on a user; choosing one calls runUserAction.
    std::function<void(const QString& userId, std::vector<UserAction> actions)> showUserActions;
    // Asks; `answered` runs once with the answer (closing counts as no).
    std::function<void(const ConfirmRequest& request, std::function<void(bool yes)> answered)> confirm;
    // Pushes the user detail page for the reply.
    std::function<void(const ChatUserInfoResponse& info)> openUserDetail;
    // Pushes another room's page on top of this one.
    std::function<void(std::int64_t roomId, const QString& title, const QString& roomType,
                       const ChatRegisterResponse& registration)>
        openRoom;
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
  // Whether the room offers the diagnostic log: only in a private room and
  // only to its user, not to an administrator visiting someone else's room.
  bool canSendLog() const { return isPrivateRoom() && !viewerIsAdmin(); }
  // The private room's app-bar action: asks, then sends the diagnostic log.
  // Nothing where canSendLog() is false.
  void sendLog();
  // Asks whether to send the diagnostic log; only a yes sends it.
  void confirmAndSendDiagnosticLog();
  // Packs the diagnostic report and the application log into an archive,
  // uploads it and posts it as a file message, under the progress overlay.
  // One at a time: nothing while a log is being sent. A failure ends in a
  // message bar and is not retried.
  void sendDiagnosticLog();

  // ---- An administrator's actions on a user (from a tap on the avatar)
  void showUserActions(const QString& userId);
  void runUserAction(UserAction::Kind kind, const QString& userId);
  // Fetches the user's profile and opens the detail page.
  void showUserInfo(const QString& userId);
  // Asks, moves the user's messages of this room into the user's private
  // room, and opens that room on top. This room is not reloaded.
  void confirmTransferToPrivate(const QString& userId);
  // ---- Sending media
  // The attach button: after 300 ms, while the room is still open, picks one
  // file and sends it as a video, image or file message by its extension,
  // under the progress overlay. A cancelled pick does nothing; a file over
  // its kind's limit and every failure end in a message bar.
  void showMediaPicker();

  // ---- The progress overlay of a long operation (uploads, downloads)
  // Opens the room's own overlay with the status text and an endless spinner,
  // while the room is open; the user cannot close it. When it is shown
  // already, it takes the new text and goes back to the spinner.
  void showProgressHUD(const QString& status);
  // The shown overlay follows both live.
  void setHUDStatus(const QString& status);
  // Below 0 the spinner, otherwise a percentage from 0 to 100.
  void setHUDProgress(double progress);
  // Closes the room's overlay when it is shown; nothing else, however often called.
  void dismissHUD();
  bool isHUDShown() const { return hud_.isShown(); }
  const QString& hudStatus() const { return hudStatus_; }
  double hudProgress() const { return hudProgress_; }

  // ---- Received media: the page's fetches, images, opening and saving
  RoomMedia& media() { return *media_; }

  // ---- Scrolling to a message
  void scrollToMessage(std::int64_t messageId);
  void flashHighlight(std::int64_t messageId);
  // One key per message id, made on first use and kept for the room's life;
  // none (0) for a loaded system message.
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
  // A reloaded page applied as a difference: `count` entries go in before
  // index `index` (0 newest) or leave from it.
  void aboutToInsert(int index, int count);
  void inserted(int index, int count);
  void aboutToRemove(int index, int count);
  void removed(int index, int count);
  // The reply target, the sending flag, the highlight changed.
  void replyChanged();
  void sendingChanged();
  void highlightChanged(std::optional<std::int64_t> previous);
  // The state changed the input's text (cleared it, or put a failed text back).
  void inputTextChanged(const QString& text);
  // The progress overlay's status text was set (also when the overlay cannot show).
  void hudStatusChanged(const QString& status);

 private:
  // Clears a busy flag however a task ends, a throwing hook included; the
  // page hears of it (sendingChanged) only while the room is open.
  struct BusyReset {
    QPointer<ChatRoomState> self;
    bool ChatRoomState::*flag;
    bool notify;
    ~BusyReset();
  };

  void runAfterNextFrame(std::function<void()> callback);
  void onPush(const ChatPushEvent& event);
  // A sent or pushed message: replaces the entry of the same id, else goes in
  // at the newest end.
  void putNewest(const ChatMessageItem& message);
  // The newest page replaces the list, as a difference: entries of the same
  // id and bytes keep their place (and their drawn layout), changed ones are
  // replaced in place, gone ones removed, new ones inserted. Only a page that
  // shares no entry with the list resets it.
  void replaceMessages(const ChatMessagesResponse& page);
  void insertAt(int index, const ChatMessageItem& message);
  void removeAt(int index, int count);
  // Marks the room read up to `messageId` once the room has been quiet for
  // kReadReceiptQuiet; a later mark before then takes its place.
  void markRead(std::int64_t messageId);
  void sendPendingReceipt();
  void appendOlder(const ChatMessagesResponse& page);
  void setSending(bool on);
  void scrollToLoadedMessage(std::int64_t messageId);

  static QCoro::Task<void> fetchNewest(QPointer<ChatRoomState> self, std::int64_t roomId, std::uint64_t generation);
  static QCoro::Task<void> fetchOlder(QPointer<ChatRoomState> self, std::int64_t roomId, std::int64_t beforeMsgId,
                                      std::uint64_t listVersion);
  static QCoro::Task<void> send(QPointer<ChatRoomState> self, std::int64_t roomId, QString text, QString typed,
                                std::int64_t replyToMsgId, QStringList mentions);
  static QCoro::Task<void> fetchUserInfo(QPointer<ChatRoomState> self, QString userId);
  static QCoro::Task<void> transferToPrivate(QPointer<ChatRoomState> self, std::int64_t roomId, QString userId);
  static QCoro::Task<void> pickAndSendMedia(QPointer<ChatRoomState> self);
  static QCoro::Task<void> sendDiagnosticLog(QPointer<ChatRoomState> self, std::int64_t roomId);
  // Each throws on failure; the room may close meanwhile (then the message
  // still goes out but is not put in the list).
  static QCoro::Task<void> compressAndSendImage(QPointer<ChatRoomState> self, std::int64_t roomId, QString path,
                                                QString name);
  static QCoro::Task<void> uploadAndSendVideo(QPointer<ChatRoomState> self, std::int64_t roomId, QString path,
                                              QString name);
  static QCoro::Task<void> sendFile(QPointer<ChatRoomState> self, std::int64_t roomId, QString path, QString name);
  // A sent media message goes in at the newest end, with no read mark and no scroll.
  void insertSentMedia(const ChatMessageItem& message);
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
  ProgressOverlayHandle hud_;
  QString hudStatus_;
  double hudProgress_ = -1;

  // Overtaken replies: a newest page applies only when no later reload was
  // started; an older page only when the list was not replaced meanwhile.
  std::uint64_t loadGeneration_ = 0;
  std::uint64_t listVersion_ = 0;

  std::unique_ptr<RoomMedia> media_;
  std::unique_ptr<kit::Timer> highlightTimer_;
  std::unique_ptr<kit::Timer> focusTimer_;
  std::optional<std::int64_t> pendingReadId_;
  qint64 receiptWaitStart_ = 0;  // steady ms of the first unreported mark
  std::unique_ptr<kit::Timer> receiptTimer_;
  kit::ChatPushStream::Subscription pushSubscription_;
};

}  // namespace app::chat
