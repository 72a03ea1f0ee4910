/*
 * Shows a warning that the Visual C++ runtime is missing. It names the current architecture in
 * upper case, cannot be closed by a tap outside, and adds a plain-text instructions label through
 * bodyExtras. There are three buttons: exit with code 1, continue (no action of its own), or
 * launch the runtime download and then exit with code 0. Both exits are coroutines, so the button
 * callbacks hand them to kit::detached.
 */
#include "app/pages/vc_runtime_dialog.h"

#include <QLabel>

#include "app/src/localization.h"
#include "app/src/vc_runtime_checker.h"
#include "app/src/vpn_shutdown.h"
#include "app/ui/app_dialog.h"
#include "app/ui/overlay_host.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"
#include "kit/src/utils/async.h"

namespace app {

namespace {

using S = WindowsScaler;

// The launch is awaited before stopThenExit, so the download is started before the process ends
// with code 0.
QCoro::Task<void> downloadThenExit() {
  co_await VCRuntimeChecker::launchDownload(VCRuntimeChecker::getDownloadUrl());
  co_await stopThenExit(0);
}

}  // namespace

AppDialog* showVCRuntimeDialog(QWidget* context) {
  OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
  if (!host) return nullptr;
  DialogContent content;
  content.objectName = QStringLiteral("vcRuntimeDialog");
  content.title = tr("vcRuntimeRequired");
  content.titleIcon = QStringLiteral("exclamation-triangle-fill");
  content.titleIconColour = theme::kWarningOrange;
  content.body = Localization::tr(QStringLiteral("vcRuntimeMissing"),
                                  QVariantMap{{QStringLiteral("arch"), VCRuntimeChecker::getCurrentArchitecture().toUpper()}});
  content.dismissible = false;
  // bodyExtras is called with the dialog's widget as parent, and the label it creates is owned by
  // that parent through Qt parenting.
  content.bodyExtras = [](QWidget* parent) {
    auto* instructions = new QLabel(tr("vcRuntimeInstructions"), parent);
    instructions->setObjectName(QStringLiteral("vcRuntimeInstructions"));
    // Plain text keeps any markup in the translation from being interpreted.
    instructions->setTextFormat(Qt::PlainText);
    instructions->setWordWrap(true);
    instructions->setFont(S::font(13));
    instructions->setStyleSheet(QStringLiteral("color:%1;").arg(theme::kSecondaryText.name()));
    return std::vector<QWidget*>{instructions};
  };
  content.buttons.push_back(DialogButton{tr("exitApp"), QStringLiteral("vcRuntimeExit"),
                                         [] { kit::detached(stopThenExit(1)); }, false});
  content.buttons.push_back(DialogButton{tr("ignoreAndContinue"), QStringLiteral("vcRuntimeIgnore"), nullptr, false});
  content.buttons.push_back(DialogButton{tr("downloadAndInstall"), QStringLiteral("vcRuntimeDownload"),
                                         [] { kit::detached(downloadThenExit()); }, true});
  return showAppDialog(std::move(content), host);
}

}  // namespace app
