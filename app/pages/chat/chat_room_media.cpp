/*
 * Keeps one shared fetch for each extracted media path and builds what a bubble draws from it in
 * stages. The fetch gives a cached file, measure reads the picture's size from its header off the
 * event loop, and decode scales the file to cover the asked box. Fetches are kept in mediaFutures_
 * by path, sizes in sizes_ by path, and images in decoded_ by file and box. Each background step
 * calls started() first and ended() last, so running_ counts open work and changed() tells the
 * view to ask again. Once decoded images pass the byte budget, the oldest are dropped first, while
 * fetches and sizes stay for the object's life.
 */
#include "app/pages/chat/chat_room_media.h"

#include <QFileInfo>
#include <QImageReader>
#include <QUrl>
#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/pages/chat/chat_media_files.h"
#include "app/services/native_platform_bridge.h"
#include "app/src/localization.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/off_loop.h"

namespace app::chat {
namespace {

QString fromWire(const std::string& text) { return QString::fromStdString(text); }

// Keys a decoded image by file and box: "/c/a.jpg" shown in 300x200 gives "/c/a.jpg@300x200", so
// the same file shown at another size decodes separately.
QString decodedKey(const QString& file, QSize box) {
  return file + QLatin1Char('@') + QString::number(box.width()) + QLatin1Char('x') + QString::number(box.height());
}

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// Turns a fetch that found no file into an empty string, which is the form the viewers take.
QCoro::Task<QString> fileOf(MediaFetchPtr fetch) {
  const std::optional<QString> file = co_await *fetch;
  co_return file.value_or(QString());
}

// The name a shared copy gets: the media path's last segment, as the sender named it.
QString sharedNameOf(const QString& mediaPath) {
  // Section -1 is the text after the last slash: "/m/1/My%20Photo.png" gives "My Photo.png" after
  // percent-decoding, and a path ending in a slash gives an empty name.
  const QString segment = mediaPath.section(QLatin1Char('/'), -1);
  return QUrl::fromPercentEncoding(segment.toUtf8());
}

}  // namespace

QString extractMediaPath(const QString& pathOrUrl) {
  // Empty and absolute paths come back as they are, without parsing.
  if (pathOrUrl.isEmpty() || pathOrUrl.startsWith(QLatin1Char('/'))) return pathOrUrl;
  const QUrl url(pathOrUrl, QUrl::StrictMode);
  // In strict mode a malformed text makes the URL invalid, and the input is then kept unchanged.
  if (!url.isValid()) return pathOrUrl;
  // FullyEncoded keeps the path's percent escapes, which sharedNameOf decodes later.
  return url.path(QUrl::FullyEncoded);
}

QSize pictureSizeOf(const QString& file) {
  QImageReader reader(file);
  // Auto transform makes read() apply the stored orientation, while size() still reports the
  // stored size; the transpose below accounts for this.
  reader.setAutoTransform(true);
  QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return {};
  // A quarter turn swaps the sides: a picture stored as 4000x3000 and turned is drawn as
  // 3000x4000.
  if (reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)) size.transpose();
  return size;
}

QImage decodeImageToCover(const QString& file, QSize box) {
  // An empty box has nothing to cover, so the file is not opened.
  if (box.isEmpty()) return {};
  QImageReader reader(file);
  reader.setAutoTransform(true);
  // The allocation limit stays Qt's: a header that claims a huge picture is
  // refused unless the reader can decode it at the smaller size.
  QSize size = reader.size();
  if (reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)) size.transpose();
  if (size.isValid() && !size.isEmpty()) {
    // The larger ratio makes the image cover the box in both directions, and the cap at 1 stops
    // enlarging. For a 3000x4000 picture in a 300x200 box the ratios are 0.1 and 0.05, so the
    // scale is 0.1, giving 300x400.
    const double scale = std::min(1.0, std::max(double(box.width()) / size.width(), double(box.height()) / size.height()));
    // Each side is rounded and kept at least 1 pixel, so a thin picture never scales to zero.
    QSize scaled(std::max(1, int(std::lround(size.width() * scale))), std::max(1, int(std::lround(size.height() * scale))));
    // The scaled size applies to the stored orientation, so an upright target of 300x400 is set as
    // 400x300.
    if (reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)) scaled.transpose();
    reader.setScaledSize(scaled);
  }
  QImage image = reader.read();
  // A null image marks the file as no image; keepDecoded remembers that.
  if (image.isNull()) return {};
  // Readers without their own scaling gave the whole picture: make it small.
  if (image.width() > 2 * box.width() && image.height() > 2 * box.height()) {
    // Runs only when both sides exceed twice the box; expanding keeps the box covered, so one side
    // may stay larger than the box.
    image = image.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  }
  return image;
}

RoomMedia::RoomMedia(QObject* parent) : QObject(parent) {}
RoomMedia::~RoomMedia() = default;

void RoomMedia::started() {
  // Only the rise from nothing running to one emits; further starts during a run stay quiet.
  if (++running_ == 1) emit changed();  // a spinner is to turn
}
void RoomMedia::ended() {
  // Every end emits, so the view repaints after each finished fetch, measure or decode.
  --running_;
  emit changed();
}

MediaFetchPtr RoomMedia::getMediaFuture(const QString& mediaPath) {
  // One fetch per path: later asks, even after a fetch that found nothing, get the same object.
  if (auto it = mediaFutures_.find(mediaPath); it != mediaFutures_.end()) return *it;
  MediaFetchPtr fetch = MediaCache::fetch(mediaPath);
  mediaFutures_.insert(mediaPath, fetch);
  // A fetch that has already finished needs no counting and no callback.
  if (!fetch->finished()) {
    started();
    QPointer<RoomMedia> self(this);
    fetch->whenDone([self, mediaPath](const std::optional<QString>& file) {
      // The callback can run after this object is gone, and the guarded pointer makes it do
      // nothing then.
      if (!self) return;
      // A picture a bubble asked for takes its shape even when that row has
      // been scrolled away meanwhile: the view keeps its place around it.
      if (file && self->wantedPictures_.contains(mediaPath)) self->measured(mediaPath, *file);
      // Pairs with the started() above, whether or not a file was found.
      self->ended();
    });
  }
  return fetch;
}

std::function<QCoro::Task<QString>(const QString&)> RoomMedia::fileFetch() {
  QPointer<RoomMedia> self(this);
  return [self](const QString& mediaPath) -> QCoro::Task<QString> {
    // Once the media object is gone, a viewer still gets a fetch, though not a shared one.
    MediaFetchPtr fetch = self ? self->getMediaFuture(mediaPath) : MediaCache::fetch(mediaPath);
    return fileOf(std::move(fetch));
  };
}

void RoomMedia::precacheMedia(const ChatMessageItem& message) {
  // The thumbnail stands in when there is no media path; the check below then skips it, so it is
  // fetched once.
  QString first = extractMediaPath(fromWire(message.mediapath()));
  if (first.isEmpty()) first = extractMediaPath(fromWire(message.mediathumbnailpath()));
  if (!first.isEmpty()) getMediaFuture(first);
  if (!message.mediathumbnailpath().empty()) {
    const QString thumbnail = extractMediaPath(fromWire(message.mediathumbnailpath()));
    if (!thumbnail.isEmpty() && thumbnail != first) getMediaFuture(thumbnail);
  }
}

CachedImage RoomMedia::buildCachedImage(const QString& path, QSize box, const QString& fallbackPath) {
  return imageOf(extractMediaPath(path), box, false, fallbackPath);
}

CachedImage RoomMedia::imageOf(const QString& path, QSize box, bool isFallback, const QString& fallbackPath) {
  // An empty path never starts a fetch.
  if (path.isEmpty()) return {CachedImage::State::broken, {}};
  // Marks the path as drawn, so a fetch that ends later measures it at once.
  wantedPictures_.insert(path);
  MediaFetchPtr fetch = getMediaFuture(path);
  if (!fetch->finished()) return {CachedImage::State::loading, {}};
  // No file: the fallback is not tried.
  if (!fetch->file()) return {CachedImage::State::broken, {}};
  // The bubble takes the picture's shape first, then it is decoded for that box.
  const Measured* size = measured(path, *fetch->file());
  if (size == nullptr || !size->done) return {CachedImage::State::loading, {}};
  // Decoding goes by file and box, so a file drawn at two sizes is decoded twice.
  const Decoded* image = decoded(*fetch->file(), box);
  if (image == nullptr || !image->done) return {CachedImage::State::loading, {}};
  if (!image->image.isNull()) return {CachedImage::State::image, image->image};
  // A fallback that fails too ends as broken, so the recursion goes at most one step deep.
  if (isFallback) return {CachedImage::State::broken, {}};
  const QString fallback = extractMediaPath(fallbackPath);
  // Also refuses a fallback that names the same path, which would repeat the same failure.
  if (fallback.isEmpty() || fallback == path) return {CachedImage::State::broken, {}};
  return imageOf(fallback, box, true, {});
}

// Reads only sizes_, so it never starts work and can stay const.
std::optional<QSize> RoomMedia::pictureSize(const QString& path, const QString& fallbackPath) const {
  const QString first = extractMediaPath(path);
  const auto sizeOf = [this](const QString& of) -> std::optional<QSize> {
    const auto it = sizes_.find(of);
    if (it == sizes_.end() || !it->done || it->size.isEmpty()) return std::nullopt;
    return it->size;
  };
  if (const std::optional<QSize> size = sizeOf(first)) return size;
  // A finished measure with an empty size means the main path is no picture; only then is the
  // fallback's size looked up.
  const auto it = sizes_.find(first);
  if (it == sizes_.end() || !it->done) return std::nullopt;
  // No picture there: the fallback's, which is what shows.
  const QString fallback = extractMediaPath(fallbackPath);
  if (fallback.isEmpty() || fallback == first) return std::nullopt;
  return sizeOf(fallback);
}

const RoomMedia::Measured* RoomMedia::measured(const QString& path, const QString& file) {
  // An entry, done or not, means the measure has already started.
  if (auto it = sizes_.find(path); it != sizes_.end()) return &*it;
  // The placeholder goes in before the task starts, so a second ask while it runs starts nothing
  // more.
  sizes_.insert(path, Measured{});
  started();
  kit::detached(measure(QPointer<RoomMedia>(this), path, file));
  return nullptr;
}

QCoro::Task<void> RoomMedia::measure(QPointer<RoomMedia> self, QString path, QString file) {
  QSize size;
  try {
    // An exception thrown by the header read becomes an empty size in the catch below.
    auto work = kit::runOffLoop<QSize>([file] { return pictureSizeOf(file); });
    size = co_await std::move(work);
  } catch (...) {
    size = QSize();
  }
  // If the object was destroyed during the await, its maps and counter are gone, so nothing more
  // is touched.
  if (!self) co_return;
  self->sizes_[path] = Measured{true, size};
  // Only a real size emits pictureSized; an empty one is kept as no picture.
  if (!size.isEmpty()) emit self->pictureSized(path);
  self->ended();
}

const RoomMedia::Decoded* RoomMedia::decoded(const QString& file, QSize box) {
  const QString key = decodedKey(file, box);
  // An entry, pending or done, means this file and box need no second decode.
  if (auto it = decoded_.find(key); it != decoded_.end()) return &*it;
  decoded_.insert(key, Decoded{});
  started();
  kit::detached(decode(QPointer<RoomMedia>(this), key, file, box));
  return nullptr;
}

void RoomMedia::keepDecoded(const QString& key, QImage image) {
  Decoded& entry = decoded_[key];
  entry.done = true;
  entry.image = std::move(image);
  if (entry.image.isNull()) return;  // a failure is remembered for the page's life
  // Only real images count toward the budget and enter the eviction order.
  decodedBytes_ += entry.image.sizeInBytes();
  decodedOrder_.push_back(key);
  // Drawing asks again for what was let go, so the budget only bounds memory.
  while (decodedBytes_ > kDecodedBudget && decodedOrder_.size() > 1) {
    const QString oldest = decodedOrder_.front();
    decodedOrder_.pop_front();
    if (auto it = decoded_.find(oldest); it != decoded_.end()) {
      decodedBytes_ -= it->image.sizeInBytes();
      decoded_.erase(it);
    }
  }
}

QCoro::Task<void> RoomMedia::decode(QPointer<RoomMedia> self, QString key, QString file, QSize box) {
  QImage image;
  try {
    // The task is made outside the co_await: GCC 12 destroys temporaries of
    // an awaited expression twice.
    auto work = kit::runOffLoop<QImage>([file, box] { return decodeImageToCover(file, box); });
    image = co_await std::move(work);
  } catch (...) {
    image = QImage();
  }
  // If the object went during the decode, the image is dropped and the counter is not touched.
  if (!self) co_return;
  self->keepDecoded(key, std::move(image));
  self->ended();
}

// ---- Opening and saving

void RoomMedia::downloadAndOpenFile(const QString& mediaPath, const QString& fileName) {
  const QString path = extractMediaPath(mediaPath);
  // An empty path opens nothing.
  if (path.isEmpty()) return;
  // Anyone in a room can post a program, and it would run with this
  // program's administrator rights: the name it is saved and opened under
  // decides, and the user does.
  const QString name = cleanFileName(fileName);
  if (!isProgramFileName(name)) {
    kit::detached(openFile(QPointer<RoomMedia>(this), path, fileName));
    return;
  }
  if (!hooks_.confirmOpenProgram) return;
  QPointer<RoomMedia> self(this);
  // The answer may come after the page is gone, and then nothing opens.
  hooks_.confirmOpenProgram(name, [self, path, fileName](bool open) {
    if (open && self) kit::detached(openFile(self, path, fileName));
  });
}

void RoomMedia::saveMedia(const ChatMessageItem& message) {
  kit::detached(save(QPointer<RoomMedia>(this), extractMediaPath(fromWire(message.mediapath()))));
}

namespace {

// Opens the overlay and closes it at most once, however the action ends.
class OverlayOnce {
 public:
  // The owner is guarded, so the overlay is not dismissed through an object that no longer exists.
  OverlayOnce(QPointer<RoomMedia> owner, std::function<void()> dismiss) : owner_(owner), dismiss_(std::move(dismiss)) {}
  ~OverlayOnce() { close(); }
  void close() {
    // The first close flips closed_, so the close after the download, the final close and the
    // destructor dismiss only once between them.
    if (std::exchange(closed_, true)) return;
    if (owner_ && dismiss_) dismiss_();
  }

 private:
  QPointer<RoomMedia> owner_;
  std::function<void()> dismiss_;
  bool closed_ = false;
};

}  // namespace

QCoro::Task<void> RoomMedia::openFile(QPointer<RoomMedia> self, QString mediaPath, QString fileName) {
  // The object may already be gone before the task first runs.
  if (!self) co_return;
  if (self->hooks_.showProgress) self->hooks_.showProgress(app::tr("chat_downloadingFile"));
  // Made after showProgress, so any co_return or exception from here on closes the overlay through
  // the destructor.
  OverlayOnce overlay(self, self->hooks_.dismissProgress);
  // Notices are dropped once the object is gone or the room is not active.
  auto notify = [self](const QString& text) {
    if (self && self->active_ && self->hooks_.showMessage) self->hooks_.showMessage(text);
  };
  std::optional<QString> failure;
  try {
    auto download = MediaCache::getFile(mediaPath);
    const std::optional<QString> file = co_await std::move(download);
    // The overlay goes as soon as the download ends, before the file is copied and opened.
    overlay.close();
    if (!file) {
      notify(app::tr("chat_fileDownloadFailed"));
      co_return;
    }
    const QString copy = saveCopyOf(*file, fileName);
    auto open = NativePlatformBridge::openFile(copy);
    const OpenFileResult result = co_await std::move(open);
    // Anything other than done is a failure; an empty message falls back to the text of the result
    // type.
    if (result.type != OpenResultType::done) failure = result.message.isEmpty() ? toString(result.type) : result.message;
  } catch (const std::exception& error) {
    failure = errorText(error);
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  // Closes the overlay for paths that threw before the first close; a second call does nothing.
  overlay.close();
  if (failure) notify(Localization::tr(QStringLiteral("chat_downloadFailed"), QVariantMap{{"error", *failure}}));
}

QCoro::Task<void> RoomMedia::save(QPointer<RoomMedia> self, QString mediaPath) {
  if (!self) co_return;
  if (self->hooks_.showProgress) self->hooks_.showProgress(app::tr("chat_downloading"));
  OverlayOnce overlay(self, self->hooks_.dismissProgress);
  auto notify = [self](const QString& text) {
    if (self && self->active_ && self->hooks_.showMessage) self->hooks_.showMessage(text);
  };
  std::optional<QString> failure;
  try {
    auto download = MediaCache::getFile(mediaPath);
    const std::optional<QString> file = co_await std::move(download);
    overlay.close();
    if (!file) {
      // A missing file reports the save-failed message's download text with an empty error.
      notify(Localization::tr(QStringLiteral("chat_downloadFailed"), QVariantMap{{"error", QString()}}));
      co_return;
    }
    // Throwing here joins the common failure path, so the user sees chat_saveFailed.
    if (!self || !self->hooks_.share) throw std::runtime_error("no share sheet");
    // The shared copy takes its name from the path's last segment, not from the message's file
    // name.
    const QString copy = saveCopyOf(*file, sharedNameOf(mediaPath));
    auto share = self->hooks_.share(copy);
    co_await std::move(share);
  } catch (const std::exception& error) {
    failure = errorText(error);
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  overlay.close();
  if (failure) notify(Localization::tr(QStringLiteral("chat_saveFailed"), QVariantMap{{"error", *failure}}));
}

}  // namespace app::chat
