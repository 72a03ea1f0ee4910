/*
 * Holds one chat room's page state (the message list, the reply draft, the progress overlay and
 * the highlighted row) and drives the page only through the PageHooks it is given. open() loads
 * the newest page and subscribes to pushes. close() cancels the subscription and timers, drops the
 * hooks and marks the newest listed message read. messages_ runs newest first: putNewest adds at
 * the front and older pages append at the back, while loadGeneration_ and listVersion_ let stale
 * answers be dropped. Network work runs in detached coroutines holding a QPointer, which check it
 * and isOpen() after each await.
 */
#include "app/pages/chat/chat_room_state.h"

#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_format.h"
#include "app/pages/chat/chat_media.h"
#include "app/services/native_platform_bridge.h"
#include "app/src/localization.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"

namespace app::chat {
namespace {

// Tag for this file's log lines.
const QString kTag = QStringLiteral("Chat");

kit::TolvoApi& api() { return kit::TolvoApi::instance(); }

QString textOf(const std::exception& error) { return QString::fromUtf8(error.what()); }

// Saving is offered and run only for image, video and file messages that carry a media path.
bool hasMedia(const ChatMessageItem& message) {
  const std::string& type = message.messagetype();
  return (type == "image" || type == "video" || type == "file") && !message.mediapath().empty();
}

constexpr auto kPickerDelay = std::chrono::milliseconds(300);
constexpr int kImageQuality = 85;
constexpr int kImageThumbnailQuality = 75;
constexpr int kImageThumbnailBox = 600;
constexpr qint64 kReadChunk = 1024 * 1024;

// A picked file over its kind's limit, found while reading it (it grew after
// its size was checked).
struct FileTooLarge {
  std::int64_t limit;
};

// Bytes shown as whole megabytes, rounded down: 20971520 becomes 20.
QString tooLargeText(std::int64_t limit) {
  return Localization::tr(QStringLiteral("chat_fileTooLarge"),
                          QVariantMap{{QStringLiteral("max"), QString::number(limit / (1024 * 1024))}});
}

QString sendFailedText(const QString& error) {
  return Localization::tr(QStringLiteral("chat_sendFailed"), QVariantMap{{QStringLiteral("error"), error}});
}

// Only a regular file (or a link to one) is read: a folder cannot be, and a
// pipe or device could block the reader or never end.
void requireRegularFile(const QString& path) {
  // The error_code overload turns a missing or unreadable path into false, and so into the
  // runtime_error below.
  std::error_code error;
  if (!std::filesystem::is_regular_file(QFileInfo(path).filesystemAbsoluteFilePath(), error)) {
    throw std::runtime_error("not a regular file: " + QFileInfo(path).fileName().toStdString());
  }
}

// The picked file's bytes. Reading stops one byte past the limit, so a file
// that grew past it is refused without being read whole.
QByteArray readPicked(const QString& path, std::int64_t limit) {
  requireRegularFile(path);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
  QByteArray bytes;
  bytes.reserve(static_cast<qsizetype>(std::clamp<qint64>(file.size(), 0, limit)));
  // Reads in chunks until one byte past the limit at most, so a file that grew is detected without
  // reading it all.
  while (bytes.size() <= limit) {
    const qint64 want = std::min<qint64>(kReadChunk, limit + 1 - bytes.size());
    const qsizetype at = bytes.size();
    bytes.resize(at + static_cast<qsizetype>(want));
    const qint64 got = file.read(bytes.data() + at, want);
    if (got < 0) throw std::runtime_error(file.errorString().toStdString());
    bytes.resize(at + static_cast<qsizetype>(got));
    if (got == 0) break;
  }
  // Exactly limit bytes passes; limit + 1 is refused.
  if (bytes.size() > limit) throw FileTooLarge{limit};
  return bytes;
}

// The picked file opened for a streamed upload: the upload's size is the
// file's size now, refused past the limit like a read.
std::unique_ptr<QFile> openPicked(const QString& path, std::int64_t limit) {
  requireRegularFile(path);
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly)) throw std::runtime_error(file->errorString().toStdString());
  if (file->size() > limit) throw FileTooLarge{limit};
  return file;
}

QString thumbnailUploadName() { return QStringLiteral("thumb_") + QString::number(kit::clock().nowMs()) + QStringLiteral(".jpg"); }

// Uploads a thumbnail; "" when there are no bytes or the upload fails, as a
// message goes out without its thumbnail then.
QCoro::Task<QString> uploadThumbnail(std::optional<QByteArray> bytes) {
  // No bytes or an empty array gives "" with no network call.
  if (!bytes || bytes->isEmpty()) co_return QString();
  try {
    // Every argument is made before the co_await: GCC 12 may destroy a
    // temporary of a co_await expression twice.
    const QString name = thumbnailUploadName();
    const QString type = QStringLiteral("image/jpeg");
    QCoro::Task<ChatMediaUploadResponse> upload = api().chatUploadMedia(std::move(*bytes), name, type);
    const ChatMediaUploadResponse answer = co_await std::move(upload);
    co_return fromWire(answer.mediapath());
  } catch (...) {
  }
  co_return QString();
}

}  // namespace

// Always starts with reply, then save for media. Admins also get pin or unpin (by ispinned) and
// delete, which is the only entry whose bool is true. An admin on a pinned image gets reply, save,
// unpin and delete; a non-admin on text gets reply only.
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

// True only for a fresh press of Return with Meta held and no keypad flag; a held-down key's
// repeats never send.
bool isSendKey(int type, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat) {
  return type == QEvent::KeyPress && key == Qt::Key_Return && modifiers.testFlag(Qt::MetaModifier) &&
         !modifiers.testFlag(Qt::KeypadModifier) && !autoRepeat;
}

// Nothing loads here: open() starts loading and listening.
ChatRoomState::ChatRoomState(std::int64_t roomId, QString title, QString roomType, ChatRegisterResponse registration,
                             QObject* parent)
    : QObject(parent),
      roomId_(roomId),
      title_(std::move(title)),
      roomType_(std::move(roomType)),
      registration_(std::move(registration)),
      media_(std::make_unique<RoomMedia>()) {}

// close() returns at once if already closed, so destroying a closed room does nothing more.
ChatRoomState::~ChatRoomState() { close(); }

void ChatRoomState::setHooks(PageHooks hooks) { hooks_ = std::move(hooks); }

void ChatRoomState::open() {
  // A room opens only once. Since closed_ is never cleared, a closed room cannot reopen.
  if (open_ || closed_) return;
  // Set before loadMessages, which does nothing unless the room is open.
  open_ = true;
  loadMessages();
  QPointer<ChatRoomState> self(this);
  // The listener holds a QPointer, not this, so an event after destruction is dropped. onPush also
  // ignores other rooms.
  pushSubscription_ = kit::TolvoApi::chatPushStream().listen([self](const ChatPushEvent& event) {
    if (self && self->isOpen()) self->onPush(event);
  });
  // The stream carries events only, so there is no stream error to log here.
}

void ChatRoomState::close() {
  if (closed_) return;
  // Captured so a room closed without ever being opened sends no read mark.
  const bool wasOpen = open_;
  closed_ = true;
  pushSubscription_.cancel();
  highlightTimer_.reset();
  focusTimer_.reset();
  dismissHUD();
  // With the hooks emptied, late callbacks that test a hook before calling it reach no page.
  hooks_ = {};
  media_->setActive(false);
  // front() is the newest message, marked read once on leaving.
  if (wasOpen && !messages_.empty()) api().chatMarkRead(roomId_, messages_.front().messageid());
}

bool ChatRoomState::isOwn(const ChatMessageItem& message) const { return message.senderid() == registration_.userid(); }

// The pointers refer into messages_ and hold only until the list next changes.
std::vector<const ChatMessageItem*> ChatRoomState::pinnedMessages() const {
  std::vector<const ChatMessageItem*> pinned;
  for (const ChatMessageItem& message : messages_) {
    if (message.ispinned()) pinned.push_back(&message);
  }
  return pinned;
}

// A linear search returning the first match, or -1. putNewest never looks up id 0.
int ChatRoomState::indexOf(std::int64_t messageId) const {
  const auto at = std::find_if(messages_.begin(), messages_.end(),
                               [messageId](const ChatMessageItem& m) { return m.messageid() == messageId; });
  return at == messages_.end() ? -1 : static_cast<int>(at - messages_.begin());
}

// Uses the page's frame hook when there is one, and otherwise a queued call on the event loop.
// Either way the callback runs only while this object exists and is open.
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

// ---- The list

void ChatRoomState::replaceMessages(const ChatMessagesResponse& page) {
  // A full reset. Bumping listVersion_ makes any older-page fetch already in flight drop its
  // answer.
  emit aboutToReset();
  messages_.assign(page.messages().begin(), page.messages().end());
  hasMore_ = page.hasmore();
  ++listVersion_;
  emit reset();
}

void ChatRoomState::appendOlder(const ChatMessagesResponse& page) {
  // Updated even for an empty page, so an empty final page stops further loadMore calls.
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
  // Each reload takes a new generation: if reloads 1 and 2 are both in flight, answer 1 is dropped
  // whenever it arrives.
  kit::detached(fetchNewest(QPointer<ChatRoomState>(this), roomId_, ++loadGeneration_));
}

QCoro::Task<void> ChatRoomState::fetchNewest(QPointer<ChatRoomState> self, std::int64_t roomId,
                                             std::uint64_t generation) {
  ChatMessagesResponse page;
  try {
    // On failure the list is left as it was.
    page = co_await api().chatGetMessages(roomId);
  } catch (const std::exception& error) {
    kit::Logger::w(QStringLiteral("加载消息失败: ") + textOf(error), kTag);
    co_return;
  }
  if (!self || !self->isOpen()) co_return;
  // A later reload is on its way: this answer is older than what it will show.
  if (generation != self->loadGeneration_) co_return;
  self->replaceMessages(page);
  // messages(0) is the page's newest message, marked read right after the reset.
  if (page.messages_size() > 0) api().chatMarkRead(roomId, page.messages(0).messageid());
}

void ChatRoomState::loadMore() {
  // One older fetch at a time. None once the service reports no more, or when there is no last
  // entry to page back from.
  if (!isOpen() || isLoadingMore_ || !hasMore_ || messages_.empty()) return;
  isLoadingMore_ = true;
  // back() is the oldest listed message; its id is the cursor for the page before it.
  kit::detached(fetchOlder(QPointer<ChatRoomState>(this), roomId_, messages_.back().messageid(), listVersion_));
}

QCoro::Task<void> ChatRoomState::fetchOlder(QPointer<ChatRoomState> self, std::int64_t roomId, std::int64_t beforeMsgId,
                                            std::uint64_t listVersion) {
  std::optional<ChatMessagesResponse> page;
  try {
    // On failure page stays empty and nothing is appended.
    page = co_await api().chatGetMessages(roomId, beforeMsgId);
  } catch (const std::exception& error) {
    kit::Logger::w(QStringLiteral("加载更多消息失败: ") + textOf(error), kTag);
  }
  if (!self || !self->isOpen()) co_return;
  // A list replaced meanwhile no longer ends where this page begins.
  if (page && listVersion == self->listVersion_) self->appendOlder(*page);
  // Cleared after the append, so the page is in place before the next loadMore can start.
  self->isLoadingMore_ = false;
}

void ChatRoomState::onScroll(double offset, double maxExtent) {
  // Offset 0 is the newest end, so nearing maxExtent means nearing the oldest loaded message.
  // Anything within kLoadMoreDistance of the end triggers a load.
  if (offset >= maxExtent - kLoadMoreDistance) loadMore();
}

// ---- Pushes

void ChatRoomState::onPush(const ChatPushEvent& event) {
  if (event.roomid() != roomId_) return;
  const std::string& type = event.eventtype();
  if (type == "new_message") {
    if (!event.has_message()) return;
    const ChatMessageItem& message = event.message();
    // An echo of a listed id is replaced in place; otherwise the message goes on top. Either way
    // it is marked read.
    putNewest(message);
    api().chatMarkRead(roomId_, message.messageid());
    const std::string& kind = message.messagetype();
    if (kind == "image" || kind == "video" || kind == "file") media_->precacheMedia(message);
    // Deferred a frame so the new row is laid out before scrolling to offset 0, the newest end.
    runAfterNextFrame([this] {
      if (hooks_.scrollTo) hooks_.scrollTo(0, kScrollToNewestSpan, {});
    });
  } else if (type == "message_deleted" || type == "message_pinned" || type == "message_unpinned") {
    // Deletes and pin changes reload the newest page rather than patching the list.
    loadMessages();
  }
}

// ---- Sending media

void ChatRoomState::showMediaPicker() {
  if (!isOpen()) return;
  kit::detached(pickAndSendMedia(QPointer<ChatRoomState>(this)));
}

// Clears focus, waits kPickerDelay, picks a file, checks its kind and size, then runs the kind's
// pipeline under the overlay. Every failure becomes one notice shown after the overlay closes.
QCoro::Task<void> ChatRoomState::pickAndSendMedia(QPointer<ChatRoomState> self) {
  if (self->hooks_.clearInputFocus) self->hooks_.clearInputFocus();
  {
    QCoro::Task<void> delay = kit::clock().sleep(kPickerDelay);
    co_await std::move(delay);
  }
  // The room may have closed or been destroyed during the delay.
  if (!self || !self->isOpen()) co_return;
  const std::int64_t roomId = self->roomId_;
  bool overlayOpened = false;
  std::optional<QString> notice;
  try {
    if (!self->hooks_.pickFile) co_return;
    QCoro::Task<QString> pick = self->hooks_.pickFile();
    const QString path = co_await std::move(pick);
    // An empty path means the picker returned nothing.
    if (path.isEmpty() || !self || !self->isOpen()) co_return;

    requireRegularFile(path);
    const QFileInfo info(path);
    const QString name = info.fileName();
    const QString extension = extensionOf(name);
    enum class Kind { video, image, file };
    // Video is tested first, so an extension both checks accept counts as video.
    const Kind kind = isVideoExtension(extension)   ? Kind::video
                      : isImageExtension(extension) ? Kind::image
                                                    : Kind::file;
    const std::int64_t limit = kind == Kind::image ? kMaxImageBytes : kMaxFileBytes;
    // A size check at pick time; readPicked and openPicked check again when the file is used.
    if (info.size() > limit) {
      if (self->hooks_.showMessage) self->hooks_.showMessage(tooLargeText(limit));
      co_return;
    }

    switch (kind) {
      case Kind::video:
        self->showProgressHUD(Localization::tr(QStringLiteral("chat_uploadingVideo")));
        // Set right after opening, so the cleanup below closes the overlay on success, failure or
        // refusal.
        overlayOpened = true;
        {
          QCoro::Task<void> sending = uploadAndSendVideo(self, roomId, path, name);
          co_await std::move(sending);
        }
        break;
      case Kind::image:
        self->showProgressHUD(Localization::tr(QStringLiteral("chat_compressingImage")));
        overlayOpened = true;
        {
          QCoro::Task<void> sending = compressAndSendImage(self, roomId, path, name);
          co_await std::move(sending);
        }
        break;
      case Kind::file:
        self->showProgressHUD(Localization::tr(QStringLiteral("chat_uploadingFile")));
        overlayOpened = true;
        {
          QCoro::Task<void> sending = sendFile(self, roomId, path, name);
          co_await std::move(sending);
        }
        break;
    }
  } catch (const FileTooLarge& tooLarge) {
    notice = tooLargeText(tooLarge.limit);
  } catch (const std::exception& error) {
    notice = sendFailedText(textOf(error));
  } catch (...) {
    // An exception outside std::exception still gives a notice, with empty error text.
    notice = sendFailedText(QString());
  }
  if (!self) co_return;
  if (overlayOpened) self->dismissHUD();
  if (notice && self->isOpen() && self->hooks_.showMessage) self->hooks_.showMessage(*notice);
}

QCoro::Task<void> ChatRoomState::compressAndSendImage(QPointer<ChatRoomState> self, std::int64_t roomId, QString path,
                                                      QString name) {
  QString extension = extensionOf(name);
  QByteArray bytes;
  QString mimeType;
  // These are uploaded byte for byte; only heic and heif keep their own type.
  if (extension == u"jpg" || extension == u"jpeg" || extension == u"heic" || extension == u"heif") {
    if (self) self->setHUDStatus(Localization::tr(QStringLiteral("chat_preparingImage")));
    bytes = readPicked(path, kMaxImageBytes);
    mimeType = extension == u"heic" || extension == u"heif" ? QStringLiteral("image/") + extension : QStringLiteral("image/jpeg");
  } else {
    if (self) self->setHUDStatus(Localization::tr(QStringLiteral("chat_compressingImage")));
    QCoro::Task<std::optional<QByteArray>> compress = NativePlatformBridge::compressImage(path, kImageQuality);
    std::optional<QByteArray> compressed = co_await std::move(compress);
    if (compressed && !compressed->isEmpty()) {
      bytes = std::move(*compressed);
      mimeType = QStringLiteral("image/jpeg");
      extension = QStringLiteral("jpg");
    } else {
      // Compression gave nothing: the original goes out as image/<extension>.
      bytes = readPicked(path, kMaxImageBytes);
      mimeType = QStringLiteral("image/") + extension;
    }
  }
  // Text before the first dot plus the final extension: "a.b.png", compressed, becomes "a.jpg".
  const QString uploadName = name.section(u'.', 0, 0) + u'.' + extension;

  if (self) {
    self->setHUDStatus(Localization::tr(QStringLiteral("chat_uploadingImage")));
    self->setHUDProgress(0);
  }
  QString thumbnailPath;
  try {
    // A 600 by 600 thumbnail from the original file. Any failure just leaves thumbnailPath empty.
    QCoro::Task<std::optional<QByteArray>> compress =
        NativePlatformBridge::compressImage(path, kImageThumbnailQuality, kImageThumbnailBox, kImageThumbnailBox);
    std::optional<QByteArray> thumbnail = co_await std::move(compress);
    QCoro::Task<QString> upload = uploadThumbnail(std::move(thumbnail));
    thumbnailPath = co_await std::move(upload);
  } catch (...) {
    thumbnailPath.clear();
  }

  // Fractions become percentages: 0.5 shows as 50.
  const std::function<void(double)> onProgress = [self](double fraction) {
    if (self) self->setHUDProgress(fraction * 100);
  };
  QCoro::Task<ChatMediaUploadResponse> uploading = api().chatUploadMedia(std::move(bytes), uploadName, mimeType, onProgress);
  const ChatMediaUploadResponse upload = co_await std::move(uploading);
  if (self) self->setHUDStatus(Localization::tr(QStringLiteral("chat_sending")));
  kit::ChatSendOptions options;
  options.mediaPath = fromWire(upload.mediapath());
  options.mediaThumbnailPath = thumbnailPath;
  QCoro::Task<ChatSendMessageResponse> sending = api().chatSendMessage(roomId, QStringLiteral("image"), options);
  const ChatSendMessageResponse sent = co_await std::move(sending);
  if (self && sent.has_message()) self->insertSentMedia(sent.message());
}

QCoro::Task<void> ChatRoomState::uploadAndSendVideo(QPointer<ChatRoomState> self, std::int64_t roomId, QString path,
                                                    QString name) {
  if (self) self->setHUDStatus(Localization::tr(QStringLiteral("chat_extractingThumbnail")));
  QString thumbnailPath;
  try {
    QCoro::Task<std::optional<QByteArray>> grab = NativePlatformBridge::videoThumbnail(path);
    std::optional<QByteArray> thumbnail = co_await std::move(grab);
    QCoro::Task<QString> upload = uploadThumbnail(std::move(thumbnail));
    thumbnailPath = co_await std::move(upload);
  } catch (...) {
    thumbnailPath.clear();
  }

  if (self) {
    self->setHUDStatus(Localization::tr(QStringLiteral("chat_uploadingVideo")));
    self->setHUDProgress(0);
  }
  // Opened after the thumbnail step, so the limit applies to the file as it is now.
  std::unique_ptr<QFile> file = openPicked(path, kMaxFileBytes);
  const std::int64_t size = file->size();
  const QString mimeType = QStringLiteral("video/") + extensionOf(name);
  const std::function<void(double)> onProgress = [self](double fraction) {
    if (self) self->setHUDProgress(fraction * 100);
  };
  QCoro::Task<ChatMediaUploadResponse> uploading = api().chatUploadMediaFile(std::move(file), name, mimeType, onProgress);
  const ChatMediaUploadResponse upload = co_await std::move(uploading);
  if (self) self->setHUDStatus(Localization::tr(QStringLiteral("chat_sending")));
  kit::ChatSendOptions options;
  options.content = formatFileSize(size);
  options.mediaPath = fromWire(upload.mediapath());
  // The uploaded thumbnail wins, with the one the upload response returns as the fallback.
  options.mediaThumbnailPath = thumbnailPath.isEmpty() ? fromWire(upload.thumbnailpath()) : thumbnailPath;
  QCoro::Task<ChatSendMessageResponse> sending = api().chatSendMessage(roomId, QStringLiteral("video"), options);
  const ChatSendMessageResponse sent = co_await std::move(sending);
  if (self && sent.has_message()) self->insertSentMedia(sent.message());
}

QCoro::Task<void> ChatRoomState::sendFile(QPointer<ChatRoomState> self, std::int64_t roomId, QString path,
                                          QString name) {
  std::unique_ptr<QFile> file = openPicked(path, kMaxFileBytes);
  const std::int64_t size = file->size();
  const QString mimeType = mimeTypeForExtension(extensionOf(name));
  if (self) {
    self->setHUDStatus(Localization::tr(QStringLiteral("chat_uploadingFile")));
    self->setHUDProgress(0);
  }
  const std::function<void(double)> onProgress = [self](double fraction) {
    if (self) self->setHUDProgress(fraction * 100);
  };
  QCoro::Task<ChatMediaUploadResponse> uploading = api().chatUploadMediaFile(std::move(file), name, mimeType, onProgress);
  const ChatMediaUploadResponse upload = co_await std::move(uploading);
  if (self) self->setHUDStatus(Localization::tr(QStringLiteral("chat_sending")));
  kit::ChatSendOptions options;
  // "name|size": onContentTapped recovers the name from it with parseFileContent.
  options.content = name + u'|' + formatFileSize(size);
  options.mediaPath = fromWire(upload.mediapath());
  QCoro::Task<ChatSendMessageResponse> sending = api().chatSendMessage(roomId, QStringLiteral("file"), options);
  const ChatSendMessageResponse sent = co_await std::move(sending);
  if (self && sent.has_message()) self->insertSentMedia(sent.message());
}

void ChatRoomState::insertSentMedia(const ChatMessageItem& message) {
  // The prepared reply stays, and the list stays where the user left it.
  if (isOpen()) putNewest(message);
}

// ---- The progress overlay

void ChatRoomState::showProgressHUD(const QString& status) {
  hudStatus_ = status;
  hudProgress_ = -1;
  emit hudStatusChanged(status);
  if (hud_.isShown()) {
    hud_.setText(status);
    hud_.setProgress(-1);
    return;
  }
  if (!isOpen() || !hooks_.openProgressOverlay) return;
  hud_ = hooks_.openProgressOverlay(status, -1);
}

void ChatRoomState::setHUDStatus(const QString& status) {
  hudStatus_ = status;
  hud_.setText(status);
  emit hudStatusChanged(status);
}

void ChatRoomState::setHUDProgress(double progress) {
  hudProgress_ = progress;
  hud_.setProgress(progress);
}

void ChatRoomState::dismissHUD() {
  // Only the room's own overlay: whatever else is on top, a page or another
  // overlay, stays.
  hud_.close();
}

// ---- Sending and replying

void ChatRoomState::setSending(bool on) {
  // Emits only on an actual change.
  if (isSending_ == on) return;
  isSending_ = on;
  emit sendingChanged();
}

void ChatRoomState::sendTextMessage() {
  if (!isOpen()) return;
  // The untrimmed text is kept so a failed send can put it back exactly as typed.
  const QString typed = inputText_;
  const QString text = typed.trimmed();
  // Whitespace-only input, or a send still in flight, does nothing.
  if (text.isEmpty() || isSending_) return;
  setSending(true);
  // Cleared before the request, so the box is empty while sending.
  inputText_.clear();
  emit inputTextChanged(inputText_);
  kit::detached(
      send(QPointer<ChatRoomState>(this), roomId_, text, typed, replyToMessageId_.value_or(0), extractMentions(text)));
}

QCoro::Task<void> ChatRoomState::send(QPointer<ChatRoomState> self, std::int64_t roomId, QString text, QString typed,
                                      std::int64_t replyToMsgId, QStringList mentions) {
  ChatSendMessageResponse answer;
  std::optional<QString> failure;
  try {
    answer = co_await api().chatSendTextMessage(roomId, text, replyToMsgId, mentions);
  } catch (const std::exception& error) {
    failure = textOf(error);
  }
  // If the room closed or was destroyed, nothing is restored and isSending_ is left as it is.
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
    api().chatMarkRead(roomId, answer.message().messageid());
  }
  self->setSending(false);
}

void ChatRoomState::setReplyTo(const ChatMessageItem& message) {
  if (!isOpen()) return;
  // Both the id and a copy of the message are kept for the reply bar.
  replyToMessageId_ = message.messageid();
  replyToMessage_ = message;
  emit replyChanged();
  QPointer<ChatRoomState> self(this);
  // The handle is kept in focusTimer_, which close() resets.
  focusTimer_ = kit::clock().singleShot(kReplyFocusDelay, [self] {
    if (self && self->isOpen() && self->hooks_.focusInput) self->hooks_.focusInput();
  });
}

void ChatRoomState::cancelReply() {
  // Nothing to clear, so no signal.
  if (!replyToMessageId_ && !replyToMessage_) return;
  replyToMessageId_.reset();
  replyToMessage_.reset();
  emit replyChanged();
}

// ---- Actions on a message

void ChatRoomState::showMessageActions(const ChatMessageItem& message) {
  if (!isOpen() || !hooks_.showActions) return;
  // The action list is built for the viewer's current admin state.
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
      // Media and admin rights are checked again, not just trusted from the shown action list.
      if (hasMedia(message)) media_->saveMedia(message);
      break;
    case Kind::pin:
    case Kind::unpin:
      // The new state is the opposite of ispinned, so pin and unpin share one request.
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
  // A successful change reloads the newest page to show the new state.
  co_await api().chatPinMessage(messageId, pinned);
  if (self && self->isOpen()) self->loadMessages();
}

QCoro::Task<void> ChatRoomState::remove(QPointer<ChatRoomState> self, std::int64_t messageId) {
  co_await api().chatDeleteMessage(messageId);
  if (self && self->isOpen()) self->loadMessages();
}

void ChatRoomState::onAvatarTapped(const ChatMessageItem& message) {
  // Only an admin's tap on a non-admin sender's avatar opens the user actions.
  if (!isOpen() || !viewerIsAdmin() || message.senderisadmin()) return;
  showUserActions(fromWire(message.senderid()));
}

void ChatRoomState::onContentTapped(const ChatMessageItem& message) {
  const std::string& type = message.messagetype();
  const QString mediaPath = extractMediaPath(QString::fromStdString(message.mediapath()));
  const QString thumbnailPath = extractMediaPath(QString::fromStdString(message.mediathumbnailpath()));
  if (type == "image") {
    // The full file, or the one shown when there is none; the thumbnail as the fallback.
    const QString shown = thumbnailPath.isEmpty() ? mediaPath : thumbnailPath;
    if (hooks_.showFullScreenImage) hooks_.showFullScreenImage(mediaPath.isEmpty() ? shown : mediaPath, thumbnailPath);
  } else if (type == "video") {
    if (hooks_.playVideo) hooks_.playVideo(mediaPath);
  } else if (type == "file") {
    // The raw mediapath goes to the download, with the file name taken from the "name|size"
    // content.
    media_->downloadAndOpenFile(QString::fromStdString(message.mediapath()),
                                parseFileContent(QString::fromStdString(message.content())).name);
  }
}

void ChatRoomState::onContentDoubleTapped(const ChatMessageItem& message) {
  const std::string& type = message.messagetype();
  // Media and system messages have no full-screen text view.
  if (type == "image" || type == "video" || type == "file" || type == "system") return;
  if (hooks_.showFullScreenText) hooks_.showFullScreenText(message);
}

// ---- Scrolling to a message

std::uint64_t ChatRoomState::keyForMessage(std::int64_t messageId) {
  // Keys are handed out as 1, 2, 3… in order of first request. A repeated id returns its existing
  // key; an id first asked for after two others gets 3.
  return messageKeys_.try_emplace(messageId, messageKeys_.size() + 1).first->second;
}

void ChatRoomState::scrollToMessage(std::int64_t messageId) {
  if (!isOpen()) return;
  QPointer<ChatRoomState> self(this);
  const auto highlight = [self, messageId] {
    if (self && self->isOpen()) self->flashHighlight(messageId);
  };
  // A row that exists already is centred directly and then flashed.
  if (hasKey(messageId) && hooks_.isBuilt && hooks_.isBuilt(messageId)) {
    if (hooks_.centre) {
      hooks_.centre(messageId, kCentreSpan, highlight);
    } else {
      highlight();
    }
    return;
  }
  const int index = indexOf(messageId);
  // A message not in the loaded list is ignored.
  if (index < 0) return;
  const double maxExtent = hooks_.maxScrollExtent ? hooks_.maxScrollExtent() : 0;
  const auto secondStage = [self, messageId] {
    if (self && self->isOpen()) self->runAfterNextFrame([self, messageId] { self->scrollToLoadedMessage(messageId); });
  };
  if (maxExtent > 0 && hooks_.scrollTo) {
    // The jump is proportional to the message's position: index 30 of 120 is 0.25, so with
    // maxExtent 8000 the list scrolls to 2000. Once there, the second stage centres the row if it
    // has been built.
    const double share = static_cast<double>(index) / static_cast<double>(messages_.size());
    hooks_.scrollTo(std::clamp(share * maxExtent, 0.0, maxExtent), kProportionalSpan, secondStage);
  } else {
    // With no extent or no scroll hook, the second stage still waits a frame before trying.
    secondStage();
  }
}

void ChatRoomState::scrollToLoadedMessage(std::int64_t messageId) {
  // If the row still is not built after the jump, it stops without a highlight.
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
  if (!isOpen()) return;
  const std::optional<std::int64_t> previous = highlightedMessageId_;
  highlightedMessageId_ = messageId;
  // The previous id goes with the signal so the page can unmark the old row.
  emit highlightChanged(previous);
  QPointer<ChatRoomState> self(this);
  // One timer: a newer highlight gets its own full span.
  highlightTimer_ = kit::clock().singleShot(kHighlightSpan, [self] {
    if (!self || !self->isOpen()) return;
    // The id cleared goes with the signal, so the page knows which row to unmark.
    const std::optional<std::int64_t> shown = std::exchange(self->highlightedMessageId_, std::nullopt);
    emit self->highlightChanged(shown);
  });
}

}  // namespace app::chat
