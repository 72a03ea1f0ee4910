/*
 * Builds a fixed-height bar frame that holds a close icon button and a title label in a horizontal
 * layout. Callers can append action widgets at its right end. addChatAppBarAction relies on the
 * layout that chatAppBar installs.
 */
#include "app/pages/chat/chat_app_bar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>
#include <utility>

#include "app/ui/elided_label.h"
#include "app/ui/icon_button.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat::internal {

using S = WindowsScaler;

QWidget* chatAppBar(QWidget* parent, const QString& objectName, const QString& closeName, const QString& title,
                    std::function<void()> close, const ChatAppBarOptions& options) {
  auto* bar = new QFrame(parent);
  bar->setObjectName(objectName);
  bar->setFixedHeight(S::px(56));
  if (options.divider) {
    bar->setAttribute(Qt::WA_StyledBackground);
    // The selector by object name keeps the background and border off the bar's child widgets.
    bar->setStyleSheet(QStringLiteral("#%1{background:%2;border-bottom:1px solid %3;}")
                           .arg(objectName, theme::kPageBackground.name(QColor::HexArgb),
                                theme::kBorderGrey.name(QColor::HexArgb)));
  }
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(S::px(8), 0, S::px(16), 0);
  row->setSpacing(S::px(4));
  auto* button = new IconButton(QStringLiteral("x-lg"), theme::kText, 22, {}, bar);
  button->setObjectName(closeName);
  button->setBoxUnits(40);
  // The bar is the connection's context, so the connection ends with the bar; an empty callback
  // makes a click do nothing.
  QObject::connect(button, &QAbstractButton::clicked, bar, [close = std::move(close)] {
    if (close) close();
  });
  row->addWidget(button);
  const QString titleName = options.titleName.isEmpty() ? objectName + QStringLiteral("Title") : options.titleName;
  if (options.elideTitle) {
    auto* label = new ElidedLabel(bar);
    label->setObjectName(titleName);
    label->setFont(S::font(18, QFont::Bold));
    label->setColour(theme::kText);
    label->setText(title);
    row->addWidget(label, 1);
  } else {
    auto* label = new QLabel(title, bar);
    label->setObjectName(titleName);
    label->setTextFormat(Qt::PlainText);
    label->setFont(S::font(18, QFont::Bold));
    label->setStyleSheet(QStringLiteral("color:%1;").arg(theme::kText.name()));
    // The Ignored horizontal policy lets a long title shrink and clip instead of widening the bar.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(label, 1);
  }
  return bar;
}

void addChatAppBarAction(QWidget* bar, QWidget* action) {
  // The cast assumes the QHBoxLayout that chatAppBar set on the bar.
  auto* row = static_cast<QHBoxLayout*>(bar->layout());
  // A button at the end needs no more room than the close button at the start.
  QMargins margins = row->contentsMargins();
  // Only the right margin changes, from 16 to 8 scaled pixels; further calls leave it at 8.
  margins.setRight(S::px(8));
  row->setContentsMargins(margins);
  row->addWidget(action);
}

}  // namespace app::chat::internal
