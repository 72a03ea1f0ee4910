/*
 * Builds a menu widget that covers its host. A transparent Barrier across its whole area catches
 * presses outside, and a panel of flat buttons sits above it at the requested point, kept in view
 * by place() on every resize. A choice, a press outside and Esc all go through dismiss(), which
 * runs once, hides the menu, emits closed and schedules deletion. showContextMenu creates the menu
 * and hands it to an OverlayHost.
 */
#include "app/ui/context_menu.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/overlay_host.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {
namespace {

using S = WindowsScaler;

QString itemStyle() {
  // Pressed and keyboard-focused items share the pressed background, which is the only focus mark
  // on an item.
  return QStringLiteral("QPushButton{color:%1;background:transparent;border:none;text-align:left;padding:0 %2px;}"
                        "QPushButton:pressed,QPushButton:focus{background:%3;}")
      .arg(theme::kText.name())
      .arg(S::px(16))
      .arg(theme::kSheetPressed.name());
}

}  // namespace

ContextMenu::ContextMenu(std::vector<ContextMenuItem> items, QPoint at, QWidget* parent)
    : QWidget(parent), items_(std::move(items)), at_(at) {
  setObjectName(QStringLiteral("contextMenu"));
  // Clear: what is beneath stays as it was, only a press outside closes the menu.
  barrier_ = new Barrier(Qt::transparent, this);
  connect(barrier_, &Barrier::pressed, this, &ContextMenu::dismiss);

  panel_ = new QWidget(this);
  panel_->setObjectName(QStringLiteral("contextMenuPanel"));
  panel_->setAttribute(Qt::WA_StyledBackground);
  panel_->setStyleSheet(QStringLiteral("#contextMenuPanel{background:%1;border:1px solid %2;border-radius:%3px;}")
                            .arg(theme::kSheetBackground.name(), theme::kBorderGrey.name())
                            .arg(S::px(8)));
  auto* column = new QVBoxLayout(panel_);
  column->setContentsMargins(0, S::px(4), 0, S::px(4));
  column->setSpacing(0);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    auto* button = new QPushButton(items_[i].text, panel_);
    button->setObjectName(items_[i].objectName);
    button->setFont(S::font(15));
    button->setFixedHeight(S::px(40));
    button->setMinimumWidth(S::px(120));
    button->setAutoDefault(true);  // Enter chooses the focused item
    button->setStyleSheet(itemStyle());
    // Captures the index rather than the item; items_ belongs to the menu.
    connect(button, &QPushButton::clicked, this, [this, i] {
      // A second click that arrives before deletion does nothing.
      if (dismissed_) return;
      // The action is copied before dismiss(), so it runs after closed has been emitted and does
      // not reach back into items_.
      auto action = items_[i].onChosen;
      dismiss();
      if (action) action();
    });
    buttons_.push_back(button);
    column->addWidget(button);
  }
}

QPushButton* ContextMenu::item(int index) const {
  // Any index out of range, including a negative one, gives null.
  return index >= 0 && static_cast<std::size_t>(index) < buttons_.size() ? buttons_[index] : nullptr;
}

void ContextMenu::dismiss() {
  if (dismissed_) return;
  dismissed_ = true;
  hide();
  emit closed();
  // deleteLater lets the event being handled, a click or key press on this menu, finish before the
  // object is destroyed.
  deleteLater();
}

void ContextMenu::keyPressEvent(QKeyEvent* event) {
  // Esc counts only alone or with the keypad modifier; Shift+Esc and other keys go on to QWidget.
  if (!dismissed_ && event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    dismiss();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ContextMenu::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The keyboard reaches the first item at once.
  if (!buttons_.empty()) buttons_.front()->setFocus(Qt::OtherFocusReason);
}

void ContextMenu::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void ContextMenu::place() {
  barrier_->setGeometry(rect());
  // The panel takes its preferred size, but no more than the menu's.
  const QSize size = panel_->sizeHint().boundedTo(this->size());
  // The panel moves left or up just enough to fit: a 300-wide host and a 140-wide panel at x 250
  // give x 160. A panel wider than the host sits at 0.
  const int x = std::clamp(at_.x(), 0, std::max(0, width() - size.width()));
  const int y = std::clamp(at_.y(), 0, std::max(0, height() - size.height()));
  panel_->setGeometry(x, y, size.width(), size.height());
}

ContextMenu* showContextMenu(std::vector<ContextMenuItem> items, QPoint at, OverlayHost* host,
                             const QString& objectName) {
  // Without a host nothing is created.
  if (!host) return nullptr;
  auto* menu = new ContextMenu(std::move(items), at);
  menu->setObjectName(objectName);
  host->addOverlay(menu);
  return menu;
}

}  // namespace app
