#include "app/pages/chat/chat_file_picker.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QPointer>
#include <coroutine>
#include <memory>
#include <utility>

namespace app::chat {
namespace {

FilePicker& override() {
  static FilePicker picker;
  return picker;
}

// Waits for the dialog to finish (or to go away), keeping the chosen path.
// Plain pointers only: GCC 12 may destroy an awaiter temporary more than once.
struct DialogFinished {
  QFileDialog* dialog;
  QString* chosen;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    auto resumed = std::make_shared<bool>(false);
    // Resumed from the event loop, never from inside the dialog's own signal.
    auto resume = [handle, resumed] {
      if (std::exchange(*resumed, true)) return;
      QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    };
    QFileDialog* d = dialog;
    QString* out = chosen;
    QObject::connect(d, &QDialog::finished, d, [d, out, resume](int result) {
      const QStringList files = d->selectedFiles();
      if (result == QDialog::Accepted && !files.isEmpty()) *out = files.first();
      resume();
    });
    QObject::connect(d, &QObject::destroyed, [resume] { resume(); });
  }
  void await_resume() const noexcept {}
};

QCoro::Task<QString> systemPicker(QWidget* parent) {
  auto* dialog = new QFileDialog(parent ? parent->window() : nullptr);
  dialog->setObjectName(QStringLiteral("chatFilePicker"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Window-modal and asynchronous: the event loop keeps running meanwhile.
  dialog->open();
  QString chosen;
  co_await DialogFinished{dialog, &chosen};
  co_return chosen;
}

}  // namespace

QCoro::Task<QString> pickFileToSend(QWidget* parent) {
  // The task is made before the co_await: GCC 12 may destroy a temporary of
  // a co_await expression twice.
  QCoro::Task<QString> pick = override() ? override()(parent) : systemPicker(parent);
  co_return co_await std::move(pick);
}

void overrideFilePicker(FilePicker picker) { override() = std::move(picker); }

}  // namespace app::chat
