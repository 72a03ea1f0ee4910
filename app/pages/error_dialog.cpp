/*
 * Builds and opens the generic error dialog from an ErrorDialogConfig. The title, body and
 * dismissibility go straight into a DialogContent, while the optional instructions and antivirus
 * notice become widgets made later by a bodyExtras callback. Each action becomes one button, and
 * showAppDialog then shows the whole over the host.
 */
#include "app/pages/error_dialog.h"

#include <QLabel>

#include "app/src/localization.h"
#include "app/ui/app_dialog.h"
#include "app/ui/notice_box.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

namespace {

using S = WindowsScaler;

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text, so instruction strings are never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QWidget* antivirusNotice(QWidget* parent) {
  auto* box = new NoticeBox(QStringLiteral("info-circle"), tr("antivirusNotice"), parent);
  box->setObjectName(QStringLiteral("errorDialogAntivirusNotice"));
  box->iconLabel()->setObjectName(QStringLiteral("errorDialogAntivirusIcon"));
  box->textLabel()->setObjectName(QStringLiteral("errorDialogAntivirusText"));
  return box;
}

}  // namespace

AppDialog* showErrorDialog(const ErrorDialogConfig& config, OverlayHost* host) {
  if (config.isEmpty() || !host) return nullptr;
  DialogContent content;
  content.objectName = QStringLiteral("errorDialog");
  content.title = config.title;
  content.body = config.content;
  content.dismissible = config.barrierDismissible;
  content.textButtons = true;
  // Copied out of config so the callback, which runs after this call returns, holds its own values
  // and not a reference to config.
  const std::optional<QString> instructions = config.instructions;
  const bool notice = config.showAntivirusNotice;
  // With neither extra, no callback is set at all.
  if (instructions || notice) {
    content.bodyExtras = [instructions, notice](QWidget* parent) {
      std::vector<QWidget*> extras;
      if (instructions) {
        auto* label = plainLabel(*instructions, parent);
        label->setObjectName(QStringLiteral("errorDialogInstructions"));
        label->setFont(S::font(14));
        label->setStyleSheet(QStringLiteral("color:%1;").arg(theme::kSecondaryText.name()));
        extras.push_back(label);
      }
      if (notice) extras.push_back(antivirusNotice(parent));
      return extras;
    };
  }
  for (size_t i = 0; i < config.actions.size(); ++i) {
    const ErrorDialogAction& action = config.actions[i];
    // Buttons are named by position, errorDialogButton0 first, in the order of config.actions.
    content.buttons.push_back(DialogButton{action.label, QStringLiteral("errorDialogButton%1").arg(i),
                                           action.onPressed, action.isPrimary});
  }
  return showAppDialog(std::move(content), host);
}

}  // namespace app
