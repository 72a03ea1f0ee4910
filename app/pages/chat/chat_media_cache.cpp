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

#include "engine/platform.h"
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

std::optional<QString>& keptDirectory() {
  static std::optional<QString> directory;
  return directory;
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
  std::optional<QString>& kept = keptDirectory();
  if (kept) return *kept;
  const QString path = QDir(engine::temporaryDirectory()).filePath(QStringLiteral("chat_media_cache"));
  const QFileInfo info(path);
  // A link in the folder's place would have downloads written wherever it points.
  if (info.isSymLink()) throw std::runtime_error("the media cache folder is a link");
  if (!info.isDir() && !QDir().mkpath(path)) throw std::runtime_error("cannot create the media cache folder");
  kept = path;
  return path;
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
    const QFileInfo cached(target);
    if (cached.isFile() && !cached.isSymLink() && cached.size() > 0) {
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

void MediaCache::resetForTests() {
  pendingDownloads().clear();
  keptDirectory().reset();
}

}  // namespace app::chat
