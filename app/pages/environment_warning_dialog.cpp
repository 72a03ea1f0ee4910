#include "app/pages/environment_warning_dialog.h"

#include <QLabel>

#include "app/src/localization.h"
#include "app/ui/app_dialog.h"
#include "app/ui/notice_box.h"
#include "app/ui/overlay_host.h"
#include "app/ui/theme.h"

namespace app {

namespace {

const QString kDialogName = QStringLiteral("environmentWarningDialog");

// A notice box with the warning's title in bold above its text. The box's
// own icon is left out: the dialog's title carries the warning sign. Adapter
// names come from the machine: the labels are plain text.
QWidget* warningBox(const WindowsEnvironmentWarning& warning, int index, QWidget* parent) {
  auto* box = new NoticeBox({}, Localization::tr(warning.titleKey, warning.args),
                            Localization::tr(warning.contentKey, warning.args), parent);
  const QString name = QStringLiteral("environmentWarning%1").arg(index);
  box->setObjectName(name);
  box->iconLabel()->setObjectName(name + QStringLiteral("Icon"));
  box->titleLabel()->setObjectName(name + QStringLiteral("Title"));
  box->textLabel()->setObjectName(name + QStringLiteral("Content"));
  return box;
}

}  // namespace

AppDialog* showEnvironmentWarningDialog(QWidget* context, const QList<WindowsEnvironmentWarning>& warnings) {
  OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
  if (!host) return nullptr;
  DialogContent content;
  content.objectName = kDialogName;
  content.title = tr("envCheck_dialogTitle");
  content.titleIcon = QStringLiteral("exclamation-triangle-fill");
  content.titleIconColour = theme::kWarningOrange;
  content.textButtons = true;
  content.bodyExtras = [warnings](QWidget* parent) {
    std::vector<QWidget*> boxes;
    for (int i = 0; i < warnings.size(); ++i) boxes.push_back(warningBox(warnings[i], i, parent));
    return boxes;
  };
  content.buttons.push_back(
      DialogButton{tr("envCheck_understood"), QStringLiteral("environmentWarningUnderstood"), nullptr, true});
  return showAppDialog(std::move(content), host);
}

}  // namespace app
