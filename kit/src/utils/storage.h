#pragma once
// Key-value containers persisted as one JSON object per file ("<name>.gs"), with
// a ".bak" copy of the last written content to recover from. Writes are visible
// at once; the file is rewritten after the current event-loop step, once for all
// the writes made in it.
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kit {

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StorageContainer : public std::enable_shared_from_this<StorageContainer> {
 public:
  // Reads (or creates) `folder/name.gs`; the same container opened again while it
  // is alive is the same object. Throws StorageError when the folder or the file
  // cannot be created or read. A file that cannot be parsed is replaced by its
  // ".bak" (or by an empty object when that is broken too).
  static std::shared_ptr<StorageContainer> open(const QString& name, const QString& folder);

  ~StorageContainer();
  StorageContainer(const StorageContainer&) = delete;
  StorageContainer& operator=(const StorageContainer&) = delete;

  const QString& name() const { return name_; }
  const QString& filePath() const { return path_; }

  // None when the key is absent (or holds null); throws StorageError when the
  // stored value is of another type. Supported: bool, int, qint64, double,
  // QString, QJsonArray, QStringList, QList<int>.
  template <typename T>
  std::optional<T> read(const QString& key) const;

  bool hasData(const QString& key) const;

  void write(const QString& key, const QJsonValue& value);
  void write(const QString& key, const QStringList& value);
  void write(const QString& key, const QList<int>& value);

  // Completes once the writes made so far are on disk (at once when none is
  // pending); fails with StorageError when the rewrite could not save them.
  // Data that an earlier failed rewrite left unsaved is tried again.
  QCoro::Task<void> flushed();

  // How many times the file has been written (its creation or recovery included).
  int fileWrites() const { return fileWrites_; }

 private:
  StorageContainer(QString name, QString path, QJsonObject data);
  void scheduleRewrite();
  void rewrite();
  void save();  // throws StorageError

  struct FlushWaiter {
    bool finished = false;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
  };

  QString name_;
  QString path_;
  QJsonObject data_;
  bool dirty_ = false;
  bool rewriteScheduled_ = false;
  int fileWrites_ = 0;
  int exitHook_ = 0;
  // Waiting for the next rewrite.
  std::vector<std::shared_ptr<FlushWaiter>> flushWaiters_;
};

extern template std::optional<bool> StorageContainer::read<bool>(const QString&) const;
extern template std::optional<int> StorageContainer::read<int>(const QString&) const;
extern template std::optional<qint64> StorageContainer::read<qint64>(const QString&) const;
extern template std::optional<double> StorageContainer::read<double>(const QString&) const;
extern template std::optional<QString> StorageContainer::read<QString>(const QString&) const;
extern template std::optional<QJsonArray> StorageContainer::read<QJsonArray>(const QString&) const;
extern template std::optional<QStringList> StorageContainer::read<QStringList>(const QString&) const;
extern template std::optional<QList<int>> StorageContainer::read<QList<int>>(const QString&) const;

// The application module's main container, "TolvoVPNMain".
class GlobalStorage {
 public:
  GlobalStorage() = delete;

  // Opens the main container in `storageDir`; a failure reaches the caller.
  static QCoro::Task<void> init(QString storageDir);

  // Throws StorageError before init.
  static StorageContainer& storage();

  // Tests running many cases in one process: back to the state before init.
  static void resetForTests();
};

}  // namespace kit
