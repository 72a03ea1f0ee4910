/*
 * Builds two dialogs as DialogContent for showAppDialog over the context's OverlayHost: the offer
 * of a new version and the notice of a failed download. The offer's "updateNow" button starts
 * installUpdate with copies of the screen pointer and the UpdateInfo, so nothing ties the
 * installation to the dialog or to the UpdateDialog object. installUpdate keeps a progress overlay
 * in step with the callbacks from UpdateChecker::doUpdate, closes it on success and on failure,
 * and then passes any failure on. The failure dialog's "download" button finds its own dialog
 * through a shared QPointer that is filled in after the dialog is shown.
 */
#include "app/pages/update_dialog.h"

#include <cmath>
#include <memory>

#include "app/services/url_launcher.h"
#include "app/src/localization.h"
#include "app/ui/app_dialog.h"
#include "app/ui/overlay_host.h"
#include "app/ui/progress_overlay.h"
#include "kit/src/utils/async.h"

namespace app {

namespace {

// Rounds the 0..1 fraction to a whole percent for the localized text, so 0.416 becomes "42" and
// 1.0 becomes "100".
QString downloadingText(double progress) {
  return Localization::tr(QStringLiteral("downloadingUpdate"),
                          QVariantMap{{QStringLiteral("percent"), QString::number(std::lround(progress * 100))}});
}

// Opens the fixed installer address when the launcher can, then closes the
// dialog if it is still shown.
QCoro::Task<void> openInstallerPage(QPointer<AppDialog> dialog) {
  const QString url = UpdateChecker::installerUrl();
  if (co_await UrlLauncher::canLaunch(url)) co_await UrlLauncher::launchExternal(url);
  // The QPointer becomes null if the dialog was destroyed while the launch was awaited, and then
  // dismiss is skipped.
  if (dialog) dialog->dismiss();
}

}  // namespace

AppDialog* UpdateDialog::show(QWidget* context) const {
  // A null context, or one with no OverlayHost, shows nothing and returns null.
  OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
  if (!host) return nullptr;
  DialogContent content;
  content.objectName = QStringLiteral("updateDialog");
  content.title = Localization::tr(QStringLiteral("newVersionAvailable"),
                                   QVariantMap{{QStringLiteral("version"), info_.version}});
  content.body = info_.changelog;  // plain text, scrolling when long
  // A forced update has no tap-outside dismissal and no "later" button, so "updateNow" is the only
  // way out.
  content.dismissible = !info_.forceUpdate;
  content.textButtons = true;
  if (!info_.forceUpdate) {
    content.buttons.push_back(DialogButton{tr("later"), QStringLiteral("updateDialogLater"), nullptr, false});
  }
  // The button callback gets its own copies, so it holds no reference into this UpdateDialog,
  // which may be gone by the time of the tap. The QPointer becomes null if the screen widget is
  // destroyed first.
  const QPointer<QWidget> screen(context);
  const UpdateInfo info = info_;
  content.buttons.push_back(DialogButton{tr("updateNow"), QStringLiteral("updateDialogUpdateNow"),
                                         [screen, info] { kit::detached(installUpdate(screen, info)); }, true});
  return showAppDialog(std::move(content), host);
}

QCoro::Task<void> installUpdate(QPointer<QWidget> context, UpdateInfo info) {
  OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
  // The handle is shared because the progress lambda, which doUpdate may keep and call, must keep
  // the overlay alive. The overlay starts at 0 percent.
  auto overlay = std::make_shared<ProgressOverlayHandle>(showProgressOverlay(host, downloadingText(0), 0));
  const auto onProgress = [overlay](double progress) {
    // The ring shows a whole percent of its own: give it the rounded one the
    // text shows, so the two never disagree (41 % beside 42 %).
    overlay->setProgress(static_cast<double>(std::lround(progress * 100)));
    overlay->setText(downloadingText(progress));
  };
  // The exception is held rather than handled, so the overlay is closed on both the success and
  // failure paths before the failure is rethrown to the awaiting caller.
  std::exception_ptr failure;
  try {
    co_await UpdateChecker::doUpdate(context, std::move(info), onProgress);
  } catch (...) {
    failure = std::current_exception();
  }
  overlay->close();
  if (failure) std::rethrow_exception(failure);
}

AppDialog* showDownloadFailedDialog(QWidget* context, const QString& error) {
  OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
  if (!host) return nullptr;
  DialogContent content;
  content.objectName = QStringLiteral("downloadFailedDialog");
  content.title = tr("downloadFailed");
  content.body = Localization::tr(QStringLiteral("downloadFailedReason"), QStringList{error});
  content.textButtons = true;
  // The button's lambda is made before the dialog exists, so it captures a shared slot that is
  // filled once showAppDialog returns. A tap reads the dialog at that moment and gets null if the
  // dialog has been destroyed.
  auto dialog = std::make_shared<QPointer<AppDialog>>();
  content.buttons.push_back(DialogButton{tr("download"), QStringLiteral("downloadFailedDownload"),
                                         [dialog] { kit::detached(openInstallerPage(*dialog)); }, true});
  content.buttons.push_back(DialogButton{tr("Cancel"), QStringLiteral("downloadFailedCancel"), nullptr, false});
  AppDialog* shown = showAppDialog(std::move(content), host);
  *dialog = shown;
  return shown;
}

}  // namespace app
