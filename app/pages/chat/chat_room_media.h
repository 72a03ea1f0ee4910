#pragma once
// A room's received media: the page's shared fetches of cached files, the
// images its bubbles draw (decoded at the size shown), the prefetch of pushed
// media, and opening and saving a received medium. The room's state owns one
// for the life of the page; reopening the room starts afresh, so a fetch that
// found no file is tried again only then.
#include <qcoro/qcorotask.h>

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <functional>
#include <list>
#include <optional>

#include "TolvoAPI.pb.h"
#include "app/pages/chat/chat_media_cache.h"

namespace app::chat {

// The server path of a media path or URL: "" stays "", a text starting with
// "/" is kept, a URI gives its path (no scheme, host, query or fragment), and
// a text that is no URI is kept as it is.
QString extractMediaPath(const QString& pathOrUrl);

// The image of `file` decoded to cover `box` (device pixels; never larger than
// the file's own size), reading only what that size needs. Null when the file
// is no image Qt can decode within its allocation limit.
QImage decodeImageToCover(const QString& file, QSize box);

// The picture's own size in `file`, upright as it is drawn, from its header;
// empty when the file is no image Qt can read.
QSize pictureSizeOf(const QString& file);

// What a bubble draws for a media path.
struct CachedImage {
  enum class State { loading, image, broken };
  State state = State::broken;
  QImage image;  // for `image`: covers the box it was asked for
};

class RoomMedia : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    // The room's progress overlay: opened with a status text, closed once.
    std::function<void(const QString& text)> showProgress;
    std::function<void()> dismissProgress;
    // A message bar; only while the room is shown.
    std::function<void(const QString& text)> showMessage;
    // Hands a file to the system's share sheet; throws on failure.
    std::function<QCoro::Task<void>(QString file)> share;
    // Asks whether to open the received program `name` (its cleaned name);
    // `answered` runs with true only for "Open". Without it nothing of the
    // kind opens.
    std::function<void(const QString& name, std::function<void(bool open)> answered)> confirmOpenProgram;
  };

  explicit RoomMedia(QObject* parent = nullptr);
  ~RoomMedia() override;

  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // Whether notices may be shown (the room is open).
  void setActive(bool active) { active_ = active; }

  // The page's one fetch of the (extracted) media path, made on first ask and
  // kept for the page's life, also when it found no file.
  MediaFetchPtr getMediaFuture(const QString& mediaPath);
  // The same as a task for the viewers: the file's path, or "".
  std::function<QCoro::Task<QString>(const QString& mediaPath)> fileFetch();

  // Starts the fetches of a pushed message's media: the media path (or the
  // thumbnail when it is empty) first, then the thumbnail when it differs.
  void precacheMedia(const ChatMessageItem& message);

  // What to draw for `path` in a box of `box` device pixels: loading while its
  // fetch runs, its size is read or its image decodes; the image once
  // decoded; broken for an empty path or no file. A file that does not decode
  // shows `fallbackPath` through its own fetch, unless that is empty or the
  // same path. Starts what is missing; changed() tells when to ask again.
  CachedImage buildCachedImage(const QString& path, QSize box, const QString& fallbackPath = {});
  // The picture's own size for a bubble's paths once it has been read (the
  // fallback's when `path` is no picture); nullopt until then or for no
  // picture. Starts nothing: buildCachedImage reads it first.
  std::optional<QSize> pictureSize(const QString& path, const QString& fallbackPath = {}) const;
  // Whether some fetch or decoding of this page is still running.
  bool isBusy() const { return running_ > 0; }

  // A file message's tap: downloads (overlay "chat_downloadingFile"), saves a
  // copy under the message's (cleaned) file name and opens it. A name of a
  // type that runs code is asked about first, and nothing is downloaded
  // unless the user chooses to open it.
  void downloadAndOpenFile(const QString& mediaPath, const QString& fileName);
  // The save action: downloads (overlay "chat_downloading") and hands a copy
  // to the share sheet.
  void saveMedia(const ChatMessageItem& message);

  // Decoded images kept at most (bytes); the oldest go first.
  static constexpr qint64 kDecodedBudget = qint64(24) * 1024 * 1024;

 signals:
  // A fetch ended, an image finished decoding, or the first of a run of
  // fetches began (it may come while a row is painted: connect it queued).
  void changed();
  // The size of the picture of `path` (extracted) became known.
  void pictureSized(const QString& path);

 private:
  struct Decoded {
    bool done = false;
    QImage image;  // null once done: no image
  };
  struct Measured {
    bool done = false;
    QSize size;  // empty once done: no picture
  };
  CachedImage imageOf(const QString& path, QSize box, bool isFallback, const QString& fallbackPath);
  const Decoded* decoded(const QString& file, QSize box);
  const Measured* measured(const QString& path, const QString& file);
  void keepDecoded(const QString& key, QImage image);
  void started();
  void ended();

  static QCoro::Task<void> measure(QPointer<RoomMedia> self, QString path, QString file);
  static QCoro::Task<void> decode(QPointer<RoomMedia> self, QString key, QString file, QSize box);
  static QCoro::Task<void> openFile(QPointer<RoomMedia> self, QString mediaPath, QString fileName);
  static QCoro::Task<void> save(QPointer<RoomMedia> self, QString mediaPath);

  Hooks hooks_;
  bool active_ = true;
  QHash<QString, MediaFetchPtr> mediaFutures_;
  QHash<QString, Decoded> decoded_;
  QHash<QString, Measured> sizes_;  // by media path, for the page's life
  QSet<QString> wantedPictures_;     // paths a bubble has drawn
  std::list<QString> decodedOrder_;  // oldest first: images only
  qint64 decodedBytes_ = 0;
  int running_ = 0;
};

}  // namespace app::chat
