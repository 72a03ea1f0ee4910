#include "app/pages/chat/chat_app_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>
#include <utility>

#include "app/ui/icon_button.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat::internal {

using S = WindowsScaler;

QWidget* chatAppBar(QWidget* parent, const QString& objectName, const QString& closeName, const QString& title,
                    std::function<void()> close) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(objectName);
  bar->setFixedHeight(S::px(56));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(S::px(8), 0, S::px(16), 0);
  row->setSpacing(S::px(4));
  auto* button = new IconButton(QStringLiteral("x-lg"), theme::kText, 22, {}, bar);
  button->setObjectName(closeName);
  button->setBoxUnits(40);
  QObject::connect(button, &QAbstractButton::clicked, bar, [close = std::move(close)] {
    if (close) close();
  });
  row->addWidget(button);
  auto* label = new QLabel(title, bar);
  label->setObjectName(objectName + QStringLiteral("Title"));
  label->setTextFormat(Qt::PlainText);
  label->setFont(S::font(18, QFont::Bold));
  label->setStyleSheet(QStringLiteral("color:%1;").arg(theme::kText.name()));
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(label, 1);
  return bar;
}

}  // namespace app::chat::internal
