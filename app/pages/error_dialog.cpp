#include "app/pages/error_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>

#include "app/src/localization.h"
#include "app/ui/app_dialog.h"
#include "app/ui/icons.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

namespace {

using S = WindowsScaler;

const QColor kNoticeBackground = QColor::fromRgba(0xFFFFF3E0);
const QColor kNoticeBar = QColor::fromRgba(0xFFFB8C00);
const QColor kNoticeText = QColor::fromRgba(0xFF8A4B00);

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QWidget* antivirusNotice(QWidget* parent) {
  auto* box = new QFrame(parent);
  box->setObjectName(QStringLiteral("errorDialogAntivirusNotice"));
  box->setAttribute(Qt::WA_StyledBackground);
  box->setStyleSheet(QStringLiteral("#errorDialogAntivirusNotice{background:%1;border-left:%2px solid %3;"
                                    "border-radius:%4px;}")
                         .arg(kNoticeBackground.name())
                         .arg(S::px(4))
                         .arg(kNoticeBar.name())
                         .arg(S::px(4)));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(S::px(12), S::px(10), S::px(12), S::px(10));
  row->setSpacing(S::px(8));
  auto* icon = new QLabel(box);
  icon->setObjectName(QStringLiteral("errorDialogAntivirusIcon"));
  icon->setPixmap(iconPixmap(QStringLiteral("info-circle"), kNoticeBar, S::px(18), box->devicePixelRatioF()));
  icon->setAlignment(Qt::AlignTop);
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* text = plainLabel(tr("antivirusNotice"), box);
  text->setObjectName(QStringLiteral("errorDialogAntivirusText"));
  text->setFont(S::font(13));
  text->setStyleSheet(QStringLiteral("color:%1;").arg(kNoticeText.name()));
  row->addWidget(text, 1);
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
  const std::optional<QString> instructions = config.instructions;
  const bool notice = config.showAntivirusNotice;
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
    content.buttons.push_back(DialogButton{action.label, QStringLiteral("errorDialogButton%1").arg(i),
                                           action.onPressed, action.isPrimary});
  }
  return showAppDialog(std::move(content), host);
}

}  // namespace app
