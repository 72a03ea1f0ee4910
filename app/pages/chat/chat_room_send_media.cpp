// ChatRoomState: sending media from the room. A picked file goes out as a
// video, an image (re-compressed unless it is sent as read) or a file, with
// its thumbnail where it has one, under the room's progress overlay; the
// sent message goes in at the newest end.
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_media.h"
#include "app/pages/chat/chat_room_state.h"
#include "app/services/native_platform_bridge.h"
#include "app/src/localization.h"
#include "engine/errors.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/clock.h"

namespace app::chat {
namespace {

kit::TolvoApi& api() { return kit::TolvoApi::instance(); }

// The wait between clearing the input's focus and opening the file picker in pickAndSendMedia: 300
// ms.
constexpr auto kPickerDelay = std::chrono::milliseconds(300);
// JPEG quality passed to compressImage for the image itself, which is compressed with no size box.
constexpr int kImageQuality = 85;
constexpr int kImageThumbnailQuality = 75;
// Width and height of the box the image thumbnail is compressed into, with quality 75 from the
// line above.
constexpr int kImageThumbnailBox = 600;
// readPicked reads at most 1 MiB (1048576 bytes) per call, growing its buffer one step at a time.
constexpr qint64 kReadChunk = 1024 * 1024;

// A picked file over its kind's limit, found while reading it (it grew after
// its size was checked).
struct FileTooLarge {
  // The byte limit that was passed, which tooLargeText shows in whole megabytes.
  std::int64_t limit;
};

// Integer division rounds down: a limit of 20971520 bytes shows as 20, and one of 15000000 shows
// as 14.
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
  // With the error_code overload, a missing or unreadable path makes is_regular_file return false
  // instead of throwing, so it ends up in the runtime_error below.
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
  // A reported size below 0 reserves nothing, and one above the limit reserves only the limit. The
  // loop still works when the reported size is wrong.
  bytes.reserve(static_cast<qsizetype>(std::clamp<qint64>(file.size(), 0, limit)));
  // Each pass asks for min(1 MiB, limit + 1 - size), so the buffer never holds more than limit + 1
  // bytes. For a 10 MiB limit and a file 5 bytes over it, ten 1 MiB reads fill the buffer to the
  // limit, then one 1-byte read reaches limit + 1 and the loop stops.
  while (bytes.size() <= limit) {
    const qint64 want = std::min<qint64>(kReadChunk, limit + 1 - bytes.size());
    const qsizetype at = bytes.size();
    // The buffer is grown first so the read lands straight in its new tail. It is then cut back to
    // the count actually read.
    bytes.resize(at + static_cast<qsizetype>(want));
    const qint64 got = file.read(bytes.data() + at, want);
    if (got < 0) throw std::runtime_error(file.errorString().toStdString());
    bytes.resize(at + static_cast<qsizetype>(got));
    // A read of 0 bytes is end of file.
    if (got == 0) break;
  }
  // Exactly the limit is accepted; limit + 1 bytes means the file is over it.
  if (bytes.size() > limit) throw FileTooLarge{limit};
  return bytes;
}

// The picked file opened for a streamed upload: the upload's size is the
// file's size now, refused past the limit like a read.
std::unique_ptr<QFile> openPicked(const QString& path, std::int64_t limit) {
  requireRegularFile(path);
  // A unique_ptr, so the open file's ownership can move into the streaming upload call.
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly)) throw std::runtime_error(file->errorString().toStdString());
  // Checked once, at open. The caller reads the size for the message from this same open file.
  if (file->size() > limit) throw FileTooLarge{limit};
  return file;
}

QString thumbnailUploadName() { return QStringLiteral("thumb_") + QString::number(kit::clock().nowMs()) + QStringLiteral(".jpg"); }

// Uploads a thumbnail; "" when there are no bytes or the upload fails, as a
// message goes out without its thumbnail then.
QCoro::Task<QString> uploadThumbnail(std::optional<QByteArray> bytes) {
  // Both nullopt and an empty array give "" without any network call.
  if (!bytes || bytes->isEmpty()) co_return QString();
  try {
    // Every argument is made before the co_await: GCC 12 may destroy a
    // temporary of a co_await expression twice.
    const QString name = thumbnailUploadName();
    const QString type = QStringLiteral("image/jpeg");
    QCoro::Task<ChatMediaUploadResponse> upload = api().chatUploadMedia(std::move(*bytes), name, type);
    const ChatMediaUploadResponse answer = co_await std::move(upload);
    // The service's mediapath for the thumbnail, passed through fromWire.
    co_return fromWire(answer.mediapath());
  } catch (...) {
  }
  // Reached after any failure, since the catch above swallows everything. A caller cannot tell a
  // failed upload from having no thumbnail.
  co_return QString();
}

}  // namespace

// ---- Sending media

void ChatRoomState::showMediaPicker() {
  if (!isOpen()) return;
  // The coroutine holds a QPointer, so after each suspension it can see whether this object was
  // destroyed.
  kit::detached(pickAndSendMedia(QPointer<ChatRoomState>(this)));
}

// Clears input focus, waits kPickerDelay, asks the page hook for a path, checks the file's kind
// and size, then opens the overlay and awaits the kind's pipeline. Refusals and failures from any
// step, including the network, become one notice shown after the overlay closes.
QCoro::Task<void> ChatRoomState::pickAndSendMedia(QPointer<ChatRoomState> self) {
  if (self->hooks_.clearInputFocus) self->hooks_.clearInputFocus();
  {
    QCoro::Task<void> delay = kit::clock().sleep(kPickerDelay);
    co_await std::move(delay);
  }
  // The room may have been closed or destroyed during the delay.
  if (!self || !self->isOpen()) co_return;
  const std::int64_t roomId = self->roomId_;
  bool overlayOpened = false;
  std::optional<QString> notice;
  try {
    // A co_return here ends the coroutine before the trailing cleanup, which is fine because no
    // overlay has been opened yet.
    if (!self->hooks_.pickFile) co_return;
    QCoro::Task<QString> pick = self->hooks_.pickFile();
    const QString path = co_await std::move(pick);
    // An empty path means nothing was picked.
    if (path.isEmpty() || !self || !self->isOpen()) co_return;

    // Checked before the size, so a folder or pipe becomes a send-failed notice through the catch
    // below.
    requireRegularFile(path);
    const QFileInfo info(path);
    const QString name = info.fileName();
    const QString extension = extensionOf(name);
    const MediaKind kind = mediaKindOfExtension(extension);
    // Images are held to kMaxImageBytes; videos and other files to kMaxFileBytes.
    const std::int64_t limit = kind == MediaKind::image ? kMaxImageBytes : kMaxFileBytes;
    // This size comes from when the file was picked. readPicked and openPicked check again when
    // the pipeline actually reads or opens it.
    if (info.size() > limit) {
      if (self->hooks_.showMessage) self->hooks_.showMessage(tooLargeText(limit));
      co_return;
    }

    // The overlay's first text and the pipeline, by kind; a picked file is
    // always one of the three.
    const char* status = "chat_uploadingFile";
    QCoro::Task<void> (*send)(QPointer<ChatRoomState>, std::int64_t, QString, QString) = &sendFile;
    if (kind == MediaKind::video) {
      status = "chat_uploadingVideo";
      send = &uploadAndSendVideo;
    } else if (kind == MediaKind::image) {
      status = "chat_compressingImage";
      send = &compressAndSendImage;
    }
    // status is a localization key, turned into a QString before translation.
    self->showProgressHUD(Localization::tr(QString::fromLatin1(status)));
    // Set once the overlay is requested, so the code after the try closes it whether sending
    // succeeds, fails or is refused.
    overlayOpened = true;
    QCoro::Task<void> sending = send(self, roomId, path, name);
    co_await std::move(sending);
  } catch (const FileTooLarge& tooLarge) {
    notice = tooLargeText(tooLarge.limit);
  } catch (...) {
    // Any other failure, such as an upload or send error, is described by engine::describe.
    notice = sendFailedText(QString::fromUtf8(engine::describe(std::current_exception())));
  }
  if (!self) co_return;
  if (overlayOpened) self->dismissHUD();
  // The notice is left empty on success. It is shown only while the room is open and the hook is
  // set.
  if (notice && self->isOpen() && self->hooks_.showMessage) self->hooks_.showMessage(*notice);
}

QCoro::Task<void> ChatRoomState::compressAndSendImage(QPointer<ChatRoomState> self, std::int64_t roomId, QString path,
                                                      QString name) {
  QString extension = extensionOf(name);
  QByteArray bytes;
  QString mimeType;
  // These images are sent byte for byte: heic and heif keep their own type (image/heic,
  // image/heif), and any other such extension is labelled image/jpeg.
  if (isSentAsRead(extension)) {
    if (self) self->setHUDStatus(Localization::tr(QStringLiteral("chat_preparingImage")));
    bytes = readPicked(path, kMaxImageBytes);
    mimeType = extension == u"heic" || extension == u"heif" ? QStringLiteral("image/") + extension : QStringLiteral("image/jpeg");
  } else {
    if (self) self->setHUDStatus(Localization::tr(QStringLiteral("chat_compressingImage")));
    QCoro::Task<std::optional<QByteArray>> compress = NativePlatformBridge::compressImage(path, kImageQuality);
    std::optional<QByteArray> compressed = co_await std::move(compress);
    // When compression gives nothing, the original bytes are sent as image/<extension>, for
    // example image/png for a png.
    if (compressed && !compressed->isEmpty()) {
      bytes = std::move(*compressed);
      mimeType = QStringLiteral("image/jpeg");
      // The name's extension follows the bytes, so compressed output is always uploaded as .jpg.
      extension = QStringLiteral("jpg");
    } else {
      bytes = readPicked(path, kMaxImageBytes);
      mimeType = QStringLiteral("image/") + extension;
    }
  }
  // Keeps the text before the first dot: "trip.photo.png", compressed, is uploaded as "trip.jpg".
  const QString uploadName = name.section(u'.', 0, 0) + u'.' + extension;

  if (self) {
    self->setHUDStatus(Localization::tr(QStringLiteral("chat_uploadingImage")));
    // Progress starts at 0 in place of the -1 that showProgressHUD set.
    self->setHUDProgress(0);
  }
  QString thumbnailPath;
  // The thumbnail is cut from the original file, not the compressed bytes. Any failure leaves
  // thumbnailPath empty, and the image goes out without one.
  try {
    QCoro::Task<std::optional<QByteArray>> compress =
        NativePlatformBridge::compressImage(path, kImageThumbnailQuality, kImageThumbnailBox, kImageThumbnailBox);
    std::optional<QByteArray> thumbnail = co_await std::move(compress);
    QCoro::Task<QString> upload = uploadThumbnail(std::move(thumbnail));
    thumbnailPath = co_await std::move(upload);
  } catch (...) {
    thumbnailPath.clear();
  }

  // Upload fractions become percentages: 0.42 is shown as 42.
  const std::function<void(double)> onProgress = [self](double fraction) {
    if (self) self->setHUDProgress(fraction * 100);
  };
  // Not caught here: a failed upload or send propagates to pickAndSendMedia, which shows the
  // notice.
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

// The thumbnail is taken and uploaded first; then the file is streamed from disk rather than read
// into memory.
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
  // Opened only after the thumbnail step, so the limit applies to the file as it is at this point.
  std::unique_ptr<QFile> file = openPicked(path, kMaxFileBytes);
  // Read here, before the file is moved into the upload.
  const std::int64_t size = file->size();
  // The type comes from the extension, for example mp4 gives video/mp4.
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
  // The thumbnail uploaded here is preferred, with the upload response's thumbnailpath as the
  // fallback.
  options.mediaThumbnailPath = thumbnailPath.isEmpty() ? fromWire(upload.thumbnailpath()) : thumbnailPath;
  QCoro::Task<ChatSendMessageResponse> sending = api().chatSendMessage(roomId, QStringLiteral("video"), options);
  const ChatSendMessageResponse sent = co_await std::move(sending);
  if (self && sent.has_message()) self->insertSentMedia(sent.message());
}

QCoro::Task<void> ChatRoomState::sendFile(QPointer<ChatRoomState> self, std::int64_t roomId, QString path,
                                          QString name) {
  std::unique_ptr<QFile> file = openPicked(path, kMaxFileBytes);
  const std::int64_t size = file->size();
  // Only the video pipeline labels by "video/"; ordinary files get mimeTypeForExtension's answer.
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
  // The content is "name|size", for example "report.pdf|" followed by formatFileSize's text.
  // onContentTapped reads the name back with parseFileContent.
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
  // An overlay that is already shown is reused, with its text and progress reset, instead of
  // opening a second one.
  if (hud_.isShown()) {
    hud_.setText(status);
    hud_.setProgress(-1);
    return;
  }
  // With the room closed or no hook set, no overlay opens, but the status fields and the signal
  // above are still updated.
  if (!isOpen() || !hooks_.openProgressOverlay) return;
  hud_ = hooks_.openProgressOverlay(status, -1);
}

void ChatRoomState::setHUDStatus(const QString& status) {
  hudStatus_ = status;
  hud_.setText(status);
  emit hudStatusChanged(status);
}

void ChatRoomState::setHUDProgress(double progress) {
  // The value is stored for the page and forwarded to the overlay handle.
  hudProgress_ = progress;
  hud_.setProgress(progress);
}

void ChatRoomState::dismissHUD() {
  // Only the room's own overlay: whatever else is on top, a page or another
  // overlay, stays.
  hud_.close();
}

}  // namespace app::chat
