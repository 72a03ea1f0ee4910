#include "app/pages/chat/chat_open_program_dialog.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMetaObject>
#include <memory>
#include <utility>
#include <vector>

#include "app/src/localization.h"
#include "app/ui/app_dialog.h"
#include "app/ui/overlay_host.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {
namespace {

using S = WindowsScaler;

// The name may be one long word: it wraps anywhere, so the end (the type
// that makes it a program) always shows.
QString breakableAnywhere(const QString& name) {
  QString text;
  text.reserve(name.size() * 2);
  for (QChar c : name) {
    text.append(c);
    text.append(QChar(0x200B));
  }
  return text;
}

QLabel* plainLabel(const QString& text, const QString& objectName, QFont font, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color:%1;").arg(theme::kText.name()));
  return label;
}

}  // namespace

AppDialog* askToOpenProgram(QWidget* context, const QString& name, std::function<void(bool open)> answered) {
  // One answer, whichever way the dialog goes. A button's action runs just
  // after the dialog has closed, so the no for closing waits a turn.
  auto pending = std::make_shared<std::function<void(bool)>>(std::move(answered));
  const auto answer = [pending](bool open) {
    if (auto run = std::exchange(*pending, {})) run(open);
  };
  OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
  if (!host) {
    answer(false);
    return nullptr;
  }
  DialogContent content;
  content.objectName = QStringLiteral("chatOpenProgramDialog");
  content.title = tr("chat_openProgramTitle");
  content.titleIcon = QStringLiteral("exclamation-triangle-fill");
  content.titleIconColour = theme::kWarningOrange;
  content.bodyExtras = [name](QWidget* parent) {
    return std::vector<QWidget*>{
        plainLabel(breakableAnywhere(name), QStringLiteral("chatOpenProgramName"), S::font(15, QFont::DemiBold),
                   parent),
        plainLabel(tr("chat_openProgramMessage"), QStringLiteral("chatOpenProgramWarning"), S::font(14), parent)};
  };
  // Cancel is the default: Enter, Esc and a tap outside all keep it closed.
  content.buttons.push_back(
      {tr("chat_confirmCancel"), QStringLiteral("chatOpenProgramCancel"), [answer] { answer(false); }, true});
  content.buttons.push_back(
      {tr("chat_openProgramOpen"), QStringLiteral("chatOpenProgramOpen"), [answer] { answer(true); }, false});
  AppDialog* dialog = showAppDialog(std::move(content), host);
  if (!dialog) {
    answer(false);
    return nullptr;
  }
  QObject::connect(dialog, &AppDialog::closed, dialog, [answer] {
    QMetaObject::invokeMethod(qApp, [answer] { answer(false); }, Qt::QueuedConnection);
  });
  return dialog;
}

}  // namespace app::chat
