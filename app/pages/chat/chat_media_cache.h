#pragma once
// Received chat media, downloaded once into the temporary folder and served
// from there for the life of the process. Every screen asks through getFile:
// one media path is downloaded at most once at a time, and a cached file that
// holds data is served without asking the service.
//
// A media path names a cached file only through a hash of the whole path plus
// its cleaned extension, so that the service's paths (from other users) can
// neither collide nor reach outside the folder; a download is written to a
// temporary file that is renamed into place, so a file cut short is never
// served.
#include <qcoro/qcorotask.h>

#include <QString>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kit/src/platform/signature_check.h"

namespace app::chat {

// One fetch of a cached file, shared by everyone who waits for it: ends once,
// with the file's path or with none.
class MediaFetch : public std::enable_shared_from_this<MediaFetch> {
 public:
  using Callback = std::function<void(const std::optional<QString>& file)>;

  bool finished() const { return finished_; }
  // The file once finished; none while running or when there is no file.
  const std::optional<QString>& file() const { return file_; }
  // Runs the callback once the fetch has ended; at once when it has.
  void whenDone(Callback callback);
  // Ends the fetch; later calls do nothing.
  void finish(std::optional<QString> file);

  // co_await *fetch gives the file or none.
  struct Awaiter {
    MediaFetch* fetch;  // plain pointer: the awaiting frame keeps the fetch
    bool await_ready() const noexcept { return fetch->finished(); }
    void await_suspend(std::coroutine_handle<> handle);
    std::optional<QString> await_resume() const { return fetch->file(); }
  };
  Awaiter operator co_await() { return Awaiter{this}; }

 private:
  bool finished_ = false;
  std::optional<QString> file_;
  std::vector<Callback> callbacks_;
};
using MediaFetchPtr = std::shared_ptr<MediaFetch>;

class MediaCache {
 public:
  MediaCache() = delete;

  // The cached file of the media path, downloaded when missing or empty; none
  // for an empty path, an empty download or any failure (logged).
  static QCoro::Task<std::optional<QString>> getFile(QString mediaPath);
  // The same as a shared fetch: a download already running for the path is
  // joined. A finished fetch is forgotten at once.
  static MediaFetchPtr fetch(const QString& mediaPath);
  static bool isDownloading(const QString& mediaPath);

  // "chat_media_cache" in the temporary folder, made private on first use
  // (owned by this user, no access for others, not a link, junction or mount
  // point) and then kept. When what stands at that name fails the check it is
  // left alone and "chat_media_cache" in the per-user cache folder, made and
  // checked the same way, is used instead; throws, with the reason, when that
  // cannot be made either.
  static QString cacheDirectory();
  // A private folder `name` in `parent`, made and checked as above, and held
  // open for as long as the answer lives; throws with the reason.
  struct PrivateFolder {
    QString path;
    kit::platform::HeldFolder held;
  };
  static PrivateFolder makePrivateMediaFolder(const QString& parent, const QString& name);
  // Whether `path` is a cached file that counts: a non-empty regular file,
  // not a link, junction or folder.
  static bool isCachedFile(const QString& path);
  // The name of the path's cached file in that folder: a hash of the whole
  // path, then "." and its extension when it has a clean one.
  static QString cachedFileName(const QString& mediaPath);
  // The cleaned extension of the path's last segment (ASCII letters and
  // digits, lower-cased, at most 16); empty when it has none.
  static QString cleanExtension(const QString& name);

  // Tests: forgets the folder and the downloads in progress.
  static void resetForTests();

 private:
  static QCoro::Task<void> download(QString mediaPath, MediaFetchPtr fetch);
};

}  // namespace app::chat
