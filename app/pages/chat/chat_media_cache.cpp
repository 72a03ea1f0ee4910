#include "app/pages/chat/chat_media_cache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#include "engine/platform.h"
#include "kit/src/platform/signature_check.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"

namespace app::chat {
namespace {

const QString kTag = QStringLiteral("Chat");
constexpr qsizetype kMaxExtension = 16;

struct PathHash {
  std::size_t operator()(const QString& text) const { return qHash(text); }
};

// Media path -> the download in progress for it.
std::unordered_map<QString, MediaFetchPtr, PathHash>& pendingDownloads() {
  static auto* pending = new std::unordered_map<QString, MediaFetchPtr, PathHash>;
  return *pending;
}

// The cache folder once made and checked, held for the life of the process
// so that the folder checked stays the folder written to.
struct KeptFolder {
  std::optional<QString> path;
  kit::platform::HeldFolder held;
};
KeptFolder& keptDirectory() {
  static auto* kept = new KeptFolder;
  return *kept;
}

void logFailure(const QString& mediaPath, const QString& error) {
  kit::Logger::w(QStringLiteral("媒体下载失败: ") + mediaPath + QStringLiteral(" -> ") + error, kTag);
}

}  // namespace

// ---- MediaFetch

void MediaFetch::whenDone(Callback callback) {
  if (finished_) {
    callback(file_);
    return;
  }
  callbacks_.push_back(std::move(callback));
}

void MediaFetch::finish(std::optional<QString> file) {
  if (finished_) return;
  auto keep = shared_from_this();
  finished_ = true;
  file_ = std::move(file);
  std::vector<Callback> callbacks = std::exchange(callbacks_, {});
  for (auto& callback : callbacks) callback(file_);
}

void MediaFetch::Awaiter::await_suspend(std::coroutine_handle<> handle) {
  fetch->whenDone([handle](const std::optional<QString>&) { handle.resume(); });
}

// ---- MediaCache

QString MediaCache::cleanExtension(const QString& name) {
  const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  const QString segment = name.mid(slash + 1);
  const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return {};
  QString extension;
  for (QChar c : segment.mid(dot + 1)) {
    if (c.unicode() < 128 && c.isLetterOrNumber()) extension.append(c.toLower());
    if (extension.size() == kMaxExtension) break;
  }
  return extension;
}

QString MediaCache::cachedFileName(const QString& mediaPath) {
  const QByteArray digest = QCryptographicHash::hash(mediaPath.toUtf8(), QCryptographicHash::Sha256).toHex();
  QString name = QString::fromLatin1(digest);
  const QString extension = cleanExtension(mediaPath);
  if (!extension.isEmpty()) name += QLatin1Char('.') + extension;
  return name;
}

QString MediaCache::cacheDirectory() {
  KeptFolder& kept = keptDirectory();
  if (kept.path) return *kept.path;
  const QString temp = engine::temporaryDirectory();
  PrivateFolder folder;
  try {
    folder = makePrivateMediaFolder(temp, QStringLiteral("chat_media_cache"));
  } catch (const std::exception& refused) {
    // Anyone can make that name first where the temporary folder is shared:
    // theirs (or what others can write to, or what is no folder) is left as
    // it is. The user's own cache folder is out of their reach and stays
    // from run to run, so pictures still show and stay cached.
    const QString own = engine::cacheDirectory();
    kit::Logger::i(QStringLiteral("media cache folder refused (") + QString::fromUtf8(refused.what()) +
                       QStringLiteral("), using ") + QDir(own).filePath(QStringLiteral("chat_media_cache")),
                   kTag);
    folder = makePrivateMediaFolder(own, QStringLiteral("chat_media_cache"));
  }
  kept.path = folder.path;
  kept.held = std::move(folder.held);
  return *kept.path;
}

MediaCache::PrivateFolder MediaCache::makePrivateMediaFolder(const QString& parent, const QString& name) {
  // Other users can reach the temporary folder (on Linux it is shared): a
  // folder someone else made or can write to, or a link or junction in its
  // place, would let them plant media or read ours. Such a folder is refused
  // and left alone.
  kit::platform::PrivateFolderResult made =
      kit::platform::makePrivateFolder(QDir::toNativeSeparators(parent).toStdString(), name.toStdString());
  if (!made.ok) throw std::runtime_error(made.error);
#ifndef Q_OS_WIN
  // Ours and closed to others' writes, but a folder an earlier version made
  // may still be readable by them: received media are nobody else's to read.
  if (::fchmod(int(made.folder.handle()), 0700) != 0) {
    throw std::runtime_error("cannot protect the folder " + made.path);
  }
#endif
  return {QDir::fromNativeSeparators(QString::fromStdString(made.path)), std::move(made.folder)};
}

MediaFetchPtr MediaCache::fetch(const QString& mediaPath) {
  auto fetch = std::make_shared<MediaFetch>();
  if (mediaPath.isEmpty()) {
    fetch->finish(std::nullopt);
    return fetch;
  }
  auto& pending = pendingDownloads();
  if (auto it = pending.find(mediaPath); it != pending.end()) return it->second;
  pending.emplace(mediaPath, fetch);
  // The record goes as soon as the fetch ends, with or without a file.
  fetch->whenDone([mediaPath, raw = fetch.get()](const std::optional<QString>&) {
    auto& map = pendingDownloads();
    if (auto it = map.find(mediaPath); it != map.end() && it->second.get() == raw) map.erase(it);
  });
  kit::detached(download(mediaPath, fetch));
  return fetch;
}

bool MediaCache::isDownloading(const QString& mediaPath) { return pendingDownloads().count(mediaPath) != 0; }

QCoro::Task<std::optional<QString>> MediaCache::getFile(QString mediaPath) {
  MediaFetchPtr shared = fetch(mediaPath);
  co_return co_await *shared;
}

QCoro::Task<void> MediaCache::download(QString mediaPath, MediaFetchPtr fetch) {
  std::optional<QString> file;
  try {
    const QString target = QDir(cacheDirectory()).filePath(cachedFileName(mediaPath));
    if (isCachedFile(target)) {
      fetch->finish(target);
      co_return;
    }
    auto request = kit::TolvoApi::instance().chatDownloadMedia(mediaPath);
    ChatMediaDownloadResponse response = co_await std::move(request);
    const std::string& bytes = response.filedata();
    if (!bytes.empty()) {
      // Whatever stands at the name (an empty file, a link) is replaced, not followed.
      if (QFileInfo(target).isSymLink() && !QFile::remove(target)) {
        throw std::runtime_error("cannot replace a link in the media cache");
      }
      QSaveFile out(target);
      out.setDirectWriteFallback(false);
      if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error(out.errorString().toStdString());
      if (out.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
        const std::string error = out.errorString().toStdString();
        out.cancelWriting();
        throw std::runtime_error(error);
      }
      if (!out.commit()) throw std::runtime_error(out.errorString().toStdString());
      file = target;
    }
  } catch (const std::exception& error) {
    logFailure(mediaPath, QString::fromUtf8(error.what()));
    file.reset();
  } catch (...) {
    logFailure(mediaPath, QStringLiteral("unknown error"));
    file.reset();
  }
  fetch->finish(std::move(file));
}

bool MediaCache::isCachedFile(const QString& path) {
  // Only a regular file counts: a folder, a link or a junction at the name is
  // never served (the download then replaces a link, and fails on a folder).
  const QFileInfo info(path);
  return !info.isSymLink() && !info.isJunction() && info.isFile() && info.size() > 0;
}

void MediaCache::resetForTests() {
  pendingDownloads().clear();
  keptDirectory().path.reset();
  keptDirectory().held.release();
}

}  // namespace app::chat
