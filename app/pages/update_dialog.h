#pragma once
// The update's dialogs: the offer of a new version, which starts the
// installation with its progress over the application, and the dialog that a
// failed installation leaves, which offers the installer in the browser.
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/src/update_checker.h"

namespace app {

class AppDialog;

class UpdateDialog {
 public:
  explicit UpdateDialog(UpdateInfo info) : info_(std::move(info)) {}

  const UpdateInfo& info() const { return info_; }
  // Shows it over the context's window; "updateNow" installs with `context`
  // (the screen it was opened from) as the installation's screen. A tap
  // outside closes it only when the update is not forced. Null without a host.
  AppDialog* show(QWidget* context) const;

 private:
  UpdateInfo info_;
};

// Downloads, checks and opens the installer with the progress overlay over
// the context's window; the overlay closes when it ends. A failure goes on
// to the caller.
QCoro::Task<void> installUpdate(QPointer<QWidget> context, UpdateInfo info);

// "downloadFailed" with the error's text; "download" opens the fixed installer
// address in the browser, "Cancel" only closes. Null without a host.
AppDialog* showDownloadFailedDialog(QWidget* context, const QString& error);

}  // namespace app
