#include "plugins/share_plugin/share_plugin.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorothread.h>

#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "engine/qt_value.h"
#include "engine/value.h"

namespace {

constexpr char kChannelName[] = "com.tolvovpn.app/share";

SharePluginSaveDialog g_saveDialog = nullptr;

struct CopyOutcome {
  bool ok = false;
  QString error;
};

// Written beside the target and renamed into place, so a copy cut short never
// leaves a partial file under the chosen name.
CopyOutcome copyFile(const QString& source, const QString& target) {
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) return {false, in.errorString()};
  QSaveFile out(target);
  if (!out.open(QIODevice::WriteOnly)) return {false, out.errorString()};
  constexpr qint64 kChunk = 1 << 20;
  while (!in.atEnd()) {
    const QByteArray chunk = in.read(kChunk);
    if (chunk.isEmpty() && in.error() != QFileDevice::NoError) {
      out.cancelWriting();
      return {false, in.errorString()};
    }
    if (out.write(chunk) != chunk.size()) {
      out.cancelWriting();
      return {false, out.errorString()};
    }
  }
  if (!out.commit()) return {false, out.errorString()};
  return {true, {}};
}

// The copy runs on a thread of its own: a large medium would hold the window's
// messages for as long as the disk takes.
QCoro::Task<CopyOutcome> copyOffLoop(QString source, QString target) {
  auto outcome = std::make_shared<CopyOutcome>();
  std::unique_ptr<QThread> thread(
      QThread::create([outcome, source, target] { *outcome = copyFile(source, target); }));
  thread->start();
  co_await qCoro(thread.get()).waitForFinished();
  thread->wait();
  co_return *outcome;
}

// Where the dialog starts: the name in the user's Pictures folder for a
// picture, in Downloads for anything else, in the home folder when that one
// is missing. A folder that does not exist would leave the dialog in the
// program's working folder.
QString proposedPath(const QString& name, const QString& mimeType) {
  const QMimeDatabase types;
  QMimeType type = types.mimeTypeForName(mimeType);
  if (!type.isValid() || type.isDefault()) type = types.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  const bool picture = type.name().startsWith(QLatin1String("image/"));
  QString folder = QStandardPaths::writableLocation(picture ? QStandardPaths::PicturesLocation
                                                            : QStandardPaths::DownloadLocation);
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
  return QDir(folder).filePath(name);
}

// The system's save dialog, opened without blocking the loop. Empty: dismissed.
QCoro::Task<QString> askWithSystemDialog(QString proposed, QString mimeType) {
  // Deleted here once answered, not on close: the awaited signal resumes this
  // coroutine on a later turn of the loop, which must find the dialog.
  QPointer<QFileDialog> dialog = new QFileDialog(nullptr, QString(), proposed);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setObjectName(QStringLiteral("shareSaveDialog"));
  if (!mimeType.isEmpty() && QMimeDatabase().mimeTypeForName(mimeType).isValid()) {
    dialog->setMimeTypeFilters({mimeType, QStringLiteral("application/octet-stream")});
  }
  dialog->open();
  const int result = co_await qCoro(dialog.data(), &QDialog::finished);
  if (!dialog) co_return QString();
  const QStringList chosen = result == QDialog::Accepted ? dialog->selectedFiles() : QStringList();
  dialog->deleteLater();
  co_return chosen.isEmpty() ? QString() : chosen.first();
}

QCoro::Task<engine::MethodResult> shareFile(engine::MethodCall call) {
  const engine::Map* args = call.arguments.get_if<engine::Map>();
  if (!args) co_return engine::MethodResult::error("INVALID_ARGS", "Expected map arguments");
  const engine::Value* pathValue = args->find("path");
  if (!pathValue || !pathValue->isString()) co_return engine::MethodResult::error("INVALID_ARGS", "Expected path string");
  const QString path = engine::toQString(*pathValue);
  const QFileInfo source(path);
  if (path.isEmpty() || !QDir::isAbsolutePath(path) || !source.isFile()) {
    co_return engine::MethodResult::error("FILE_NOT_FOUND", "File not found");
  }
  const auto text = [args](const char* key) {
    const engine::Value* value = args->find(key);
    return value && value->isString() ? engine::toQString(*value) : QString();
  };
  // Only a name comes from the caller; the folder is the user's own.
  QString name = QFileInfo(text("name")).fileName();
  if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..")) name = source.fileName();
  const QString mimeType = text("mimeType");

  const QString proposed = proposedPath(name, mimeType);
  QString target;
  if (g_saveDialog) {
    target = g_saveDialog(proposed, mimeType);
  } else {
    target = co_await askWithSystemDialog(proposed, mimeType);
  }
  if (target.isEmpty()) co_return engine::MethodResult::success("dismissed");
  const QString sourceNow = QFileInfo(path).canonicalFilePath();
  if (!sourceNow.isEmpty() && QFileInfo(target).canonicalFilePath() == sourceNow) {
    co_return engine::MethodResult::success("saved");  // it is there already
  }
  const CopyOutcome copied = co_await copyOffLoop(path, target);
  if (!copied.ok) co_return engine::MethodResult::error("SAVE_FAILED", copied.error.toStdString());
  co_return engine::MethodResult::success("saved");
}

class Plugin {
 public:
  static Plugin& instance() {
    // Never destroyed: its channel must not outlive the messenger in static destruction.
    static Plugin* plugin = new Plugin;
    return *plugin;
  }

  void attach(engine::BinaryMessenger& messenger) {
    channel_ = std::make_unique<engine::MethodChannel>(messenger, kChannelName);
    channel_->setAsyncMethodCallHandler([](engine::MethodCall call) -> QCoro::Task<engine::MethodResult> {
      if (call.method != "shareFile") co_return engine::MethodResult::notImplemented();
      co_return co_await shareFile(std::move(call));
    });
  }

 private:
  std::unique_ptr<engine::MethodChannel> channel_;
};

}  // namespace

extern "C" void SharePluginCApiRegisterWithRegistrar(engine::PluginRegistrar* registrar) {
  if (!registrar) return;
  Plugin::instance().attach(registrar->messenger());
}

extern "C" void SharePluginSetSaveDialogForTests(SharePluginSaveDialog dialog) { g_saveDialog = dialog; }
