#include "kit/src/utils/storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <map>
#include <type_traits>

#include "engine/platform.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/storage_format.h"

namespace kit {
namespace {

StorageError storageError(const QString& text) { return StorageError(text.toStdString()); }

std::map<QString, std::weak_ptr<StorageContainer>>& registry() {
  static auto* containers = new std::map<QString, std::weak_ptr<StorageContainer>>;
  return *containers;
}

// The content of a file that exists; throws when it cannot be read.
QByteArray readExisting(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw storageError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
  }
  QByteArray content = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    throw storageError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
  }
  return content;
}

std::optional<QJsonObject> readBackup(const QString& path) {
  if (!QFile::exists(path)) return std::nullopt;
  try {
    return internal::parseStorageContent(readExisting(path));
  } catch (const StorageError&) {
    return std::nullopt;
  }
}

// Temporary file in the same folder, renamed over the old one: a process killed
// while writing leaves the old content or the new, never a torn file.
void writeAtomically(const QString& path, const QByteArray& content) {
  QSaveFile file(path);
  const auto fail = [&] {
    const QString reason = file.errorString();
    file.cancelWriting();
    return storageError(QStringLiteral("cannot write %1: %2").arg(path, reason));
  };
  if (!file.open(QIODevice::WriteOnly)) throw fail();
  // User-only before anything is written: the caches hold every node's tunnel
  // credential.
  if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) throw fail();
  if (file.write(content) != content.size()) throw fail();
  if (!file.commit()) throw storageError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

StorageError typeError(const QString& key, const char* expected) {
  return storageError(QStringLiteral("value of key '%1' is not %2").arg(key, QLatin1String(expected)));
}

template <typename T>
const char* expectedType() {
  if constexpr (std::is_same_v<T, bool>) return "a bool";
  else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, qint64>) return "an integer";
  else if constexpr (std::is_same_v<T, double>) return "a number";
  else if constexpr (std::is_same_v<T, QString>) return "a text";
  else if constexpr (std::is_same_v<T, QJsonArray>) return "a list";
  else if constexpr (std::is_same_v<T, QStringList>) return "a list of texts";
  else return "a list of integers";
}

template <typename T>
T convert(const QJsonValue& value, const QString& key) {
  std::optional<T> converted = internal::storedValueAs<T>(value);
  if (!converted) throw typeError(key, expectedType<T>());
  return std::move(*converted);
}

std::shared_ptr<StorageContainer>& mainContainer() {
  static auto* container = new std::shared_ptr<StorageContainer>;
  return *container;
}

}  // namespace

StorageContainer::StorageContainer(QString name, QString path, QJsonObject data)
    : name_(std::move(name)), path_(std::move(path)), data_(std::move(data)) {}

StorageContainer::~StorageContainer() {
  if (exitHook_ != 0) engine::removeExitHook(exitHook_);
}

std::shared_ptr<StorageContainer> StorageContainer::open(const QString& name, const QString& folder) {
  const QString dir = QDir::cleanPath(QDir(folder).absolutePath());
  if (!QDir().mkpath(dir)) throw storageError(QStringLiteral("cannot create the storage folder %1").arg(dir));
  const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".gs");

  auto& containers = registry();
  if (auto it = containers.find(path); it != containers.end()) {
    if (auto existing = it->second.lock()) return existing;
  }

  std::optional<QJsonObject> data;
  QByteArray unparsable;
  if (QFile::exists(path)) {
    QByteArray content = readExisting(path);
    data = internal::parseStorageContent(content);
    if (!data) unparsable = std::move(content);
  }
  // Missing, empty or broken: the last written content from the backup, else an
  // empty container; either way it goes back to the file at once.
  const bool recover = !data;
  if (recover) {
    const std::optional<QJsonObject> backup = readBackup(path + QStringLiteral(".bak"));
    if (!unparsable.isEmpty()) {
      // Kept before it is replaced, so what it held can still be looked at; a
      // copy that cannot be made leaves the file alone and fails the open.
      const QString kept = path + QStringLiteral(".corrupt");
      writeAtomically(kept, unparsable);
      Logger::w(QStringLiteral("Storage file could not be parsed, kept as %1; %2")
                    .arg(kept, backup ? QStringLiteral("restored from its backup") : QStringLiteral("started empty")),
                QStringLiteral("STORAGE"));
    }
    data = backup.value_or(QJsonObject());
  }

  std::shared_ptr<StorageContainer> container(new StorageContainer(name, path, std::move(*data)));
  if (recover) container->save();
  // Writes made in the step that ends the process still reach the file.
  container->exitHook_ = engine::addExitHook([weak = std::weak_ptr(container)] {
    if (auto self = weak.lock(); self && self->dirty_) self->rewrite();
  });
  containers[path] = container;
  return container;
}

template <typename T>
std::optional<T> StorageContainer::read(const QString& key) const {
  const QJsonValue value = data_.value(key);
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  return convert<T>(value, key);
}

template std::optional<bool> StorageContainer::read<bool>(const QString&) const;
template std::optional<int> StorageContainer::read<int>(const QString&) const;
template std::optional<qint64> StorageContainer::read<qint64>(const QString&) const;
template std::optional<double> StorageContainer::read<double>(const QString&) const;
template std::optional<QString> StorageContainer::read<QString>(const QString&) const;
template std::optional<QJsonArray> StorageContainer::read<QJsonArray>(const QString&) const;
template std::optional<QStringList> StorageContainer::read<QStringList>(const QString&) const;
template std::optional<QList<int>> StorageContainer::read<QList<int>>(const QString&) const;

bool StorageContainer::hasData(const QString& key) const {
  const QJsonValue value = data_.value(key);
  return !value.isUndefined() && !value.isNull();
}

void StorageContainer::write(const QString& key, const QJsonValue& value) {
  data_.insert(key, value);
  scheduleRewrite();
}

void StorageContainer::write(const QString& key, const QStringList& value) {
  write(key, QJsonValue(QJsonArray::fromStringList(value)));
}

void StorageContainer::write(const QString& key, const QList<int>& value) {
  QJsonArray array;
  for (int n : value) array.append(n);
  write(key, QJsonValue(array));
}

void StorageContainer::scheduleRewrite() {
  dirty_ = true;
  if (rewriteScheduled_) return;
  QObject* loop = QCoreApplication::instance();
  if (!loop) {
    rewrite();
    return;
  }
  rewriteScheduled_ = true;
  // One rewrite after the current step saves every write made in it.
  QMetaObject::invokeMethod(
      loop, [self = shared_from_this()] { self->rewrite(); }, Qt::QueuedConnection);
}

void StorageContainer::rewrite() {
  rewriteScheduled_ = false;
  const auto waiters = std::exchange(flushWaiters_, {});
  std::exception_ptr failure;
  if (dirty_) {
    try {
      save();
    } catch (const StorageError& error) {
      // Kept in memory; the next write tries again.
      Logger::w(QStringLiteral("Storage write failed: ") + QString::fromUtf8(error.what()), QStringLiteral("STORAGE"));
      failure = std::current_exception();
    }
  }
  for (const auto& waiter : waiters) {
    waiter->finished = true;
    waiter->error = failure;
    if (auto handle = std::exchange(waiter->waiter, {})) handle.resume();
  }
}

namespace {

// Plain pointers only: GCC 12 may destroy an awaiter temporary more than once.
struct FlushAwaiter {
  bool* finished;
  std::coroutine_handle<>* slot;
  bool await_ready() const noexcept { return *finished; }
  void await_suspend(std::coroutine_handle<> handle) noexcept { *slot = handle; }
  void await_resume() const noexcept {}
};

// A frame destroyed while it waits is not resumed.
struct ForgetFlushWaiter {
  std::coroutine_handle<>* slot;
  ~ForgetFlushWaiter() { *slot = {}; }
};

}  // namespace

QCoro::Task<void> StorageContainer::flushed() {
  if (!dirty_) co_return;
  // Held by the frame: the container outlives the wait.
  const auto self = shared_from_this();
  const auto state = std::make_shared<FlushWaiter>();
  flushWaiters_.push_back(state);
  const ForgetFlushWaiter forget{&state->waiter};
  // Nothing scheduled while dirty: an earlier rewrite failed.
  if (!rewriteScheduled_) scheduleRewrite();
  co_await FlushAwaiter{&state->finished, &state->waiter};
  if (state->error) std::rethrow_exception(state->error);
}

void StorageContainer::save() {
  const QByteArray content = QJsonDocument(data_).toJson(QJsonDocument::Compact);
  writeAtomically(path_, content);
  dirty_ = false;
  ++fileWrites_;
  // The backup goes second: if the process dies in between, the main file holds
  // the new content and the backup the previous good one.
  try {
    writeAtomically(path_ + QStringLiteral(".bak"), content);
  } catch (const StorageError& error) {
    Logger::w(QStringLiteral("Storage backup failed: ") + QString::fromUtf8(error.what()), QStringLiteral("STORAGE"));
  }
}

QCoro::Task<void> GlobalStorage::init(QString storageDir) {
  mainContainer() = StorageContainer::open(QStringLiteral("TolvoVPNMain"), storageDir);
  Logger::i(QStringLiteral("GlobalStorage initialized with container 'TolvoVPNMain' at path: ") + storageDir,
            QStringLiteral("STORAGE"));
  co_return;
}

StorageContainer& GlobalStorage::storage() {
  auto& container = mainContainer();
  if (!container) throw StorageError("GlobalStorage 未初始化，请先调用 GlobalStorage.init(storageDir)");
  return *container;
}

void GlobalStorage::resetForTests() { mainContainer().reset(); }

}  // namespace kit
