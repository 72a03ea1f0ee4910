#include "app/pages/environment_warning_dialog.h"

#include <QBoxLayout>
#include <QLabel>

#include "app/src/localization.h"
#include "app/ui/app_dialog.h"
#include "app/ui/notice_box.h"
#include "app/ui/overlay_host.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

namespace {

using S = WindowsScaler;

const QString kDialogName = QStringLiteral("environmentWarningDialog");

// A notice box with the warning's title in bold above its text. The box's
// own icon is left out: the dialog's title carries the warning sign.
QWidget* warningBox(const WindowsEnvironmentWarning& warning, int index, QWidget* parent) {
  auto* box = new NoticeBox(QStringLiteral("exclamation-triangle-fill"),
                            Localization::tr(warning.contentKey, warning.args), parent);
  const QString name = QStringLiteral("environmentWarning%1").arg(index);
  box->setObjectName(name);
  box->iconLabel()->setObjectName(name + QStringLiteral("Icon"));
  box->iconLabel()->hide();
  QLabel* content = box->textLabel();
  content->setObjectName(name + QStringLiteral("Content"));

  auto* title = new QLabel(Localization::tr(warning.titleKey, warning.args), box);
  title->setObjectName(name + QStringLiteral("Title"));
  title->setTextFormat(Qt::PlainText);  // adapter names come from the machine
  title->setWordWrap(true);
  title->setFont(S::font(14, QFont::Bold));
  title->setPalette(content->palette());

  auto* row = qobject_cast<QBoxLayout*>(box->layout());
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(S::px(4));
  row->removeWidget(content);
  column->addWidget(title);
  column->addWidget(content);
  row->addLayout(column, 1);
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
    // The boxes are the whole content: the dialog's empty body takes no room.
    if (auto* body = parent->findChild<QLabel*>(kDialogName + QStringLiteral("Body"), Qt::FindDirectChildrenOnly)) {
      body->hide();
    }
    std::vector<QWidget*> boxes;
    for (int i = 0; i < warnings.size(); ++i) boxes.push_back(warningBox(warnings[i], i, parent));
    return boxes;
  };
  content.buttons.push_back(
      DialogButton{tr("envCheck_understood"), QStringLiteral("environmentWarningUnderstood"), nullptr, true});
  return showAppDialog(std::move(content), host);
}

}  // namespace app
