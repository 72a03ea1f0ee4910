/*
 * Builds a bottom sheet made of a full-window barrier and a panel holding one button per row. The
 * barrier and Esc dismiss the sheet. A row click dismisses first and then runs that row's action,
 * copied out beforehand. dismiss hides the sheet, emits closed and defers deletion, and its flag
 * makes later clicks and keys do nothing. place, called on every resize, keeps the barrier over
 * the whole sheet and the panel pinned to the bottom. showActionSheet creates the sheet without a
 * parent and hands it to an OverlayHost.
 */
#include "app/ui/action_sheet.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/ui/icons.h"
#include "app/ui/overlay_host.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {
namespace {

using S = WindowsScaler;

// The placeholders are the text colour, a scaled horizontal padding of 24, the pressed background
// and the disabled text colour.
QString rowStyle(const QColor& text) {
  return QStringLiteral("QPushButton{color:%1;background:transparent;border:none;text-align:left;"
                        "padding:0 %2px;}"
                        "QPushButton:pressed{background:%3;}"
                        "QPushButton:disabled{color:%4;}")
      .arg(text.name())
      .arg(S::px(24))
      .arg(theme::kSheetPressed.name(), theme::kDisabledText.name());
}

}  // namespace

ActionSheet::ActionSheet(std::vector<ActionSheetRow> rows, QWidget* parent)
    : QWidget(parent), rows_(std::move(rows)) {
  setObjectName(QStringLiteral("actionSheet"));
  // Created before sheet_, the barrier is the older sibling, so the panel is drawn above it.
  barrier_ = new Barrier(theme::kBarrier, this);
  connect(barrier_, &Barrier::tapped, this, &ActionSheet::dismiss);

  sheet_ = new QWidget(this);
  sheet_->setObjectName(QStringLiteral("actionSheetPanel"));
  sheet_->setAttribute(Qt::WA_StyledBackground);
  sheet_->setStyleSheet(QStringLiteral("#actionSheetPanel{background:%1;border-top-left-radius:%2px;"
                                       "border-top-right-radius:%2px;}")
                            .arg(theme::kSheetBackground.name())
                            .arg(S::px(16)));
  auto* column = new QVBoxLayout(sheet_);
  column->setContentsMargins(0, S::px(8), 0, S::px(16));
  column->setSpacing(0);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const ActionSheetRow& r = rows_[i];
    const QColor colour = r.destructive ? theme::kDestructive : theme::kText;
    auto* button = new QPushButton(r.text, sheet_);
    button->setObjectName(r.objectName);
    button->setFont(S::font(16));
    button->setFixedHeight(S::px(56));
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(true);  // Enter chooses the focused row
    button->setStyleSheet(rowStyle(colour));
    if (!r.icon.isEmpty()) {
      // A destructive row always uses its row colour. Otherwise a valid iconColour wins, and with
      // none the icon follows the text colour.
      const QColor iconColour = r.destructive || !r.iconColour.isValid() ? colour : r.iconColour;
      button->setIcon(QIcon(iconPixmap(r.icon, iconColour, S::px(22), devicePixelRatioF())));
      button->setIconSize(QSize(S::px(22), S::px(22)));
    }
    // The index is captured by value. The flag check stops a second click from acting again before
    // the deferred delete happens.
    connect(button, &QPushButton::clicked, this, [this, i] {
      if (dismissed_) return;
      auto action = rows_[i].onChosen;
      dismiss();
      if (action) action();
    });
    buttons_.push_back(button);
    column->addWidget(button);
  }
}

QPushButton* ActionSheet::row(int index) const {
  // Returns null for a negative or past-the-end index.
  return index >= 0 && static_cast<size_t>(index) < buttons_.size() ? buttons_[index] : nullptr;
}

void ActionSheet::dismiss() {
  if (dismissed_) return;
  // The flag is set before closed is emitted, so a handler that calls dismiss again returns at
  // once.
  dismissed_ = true;
  hide();
  emit closed();
  deleteLater();
}

void ActionSheet::keyPressEvent(QKeyEvent* event) {
  // Keypad is the only modifier ignored, so Shift+Esc and similar fall through to QWidget.
  if (!dismissed_ && event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    dismiss();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ActionSheet::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void ActionSheet::place() {
  barrier_->setGeometry(rect());
  // The panel takes its preferred height, capped at the sheet's height. A 300 px hint in a 200 px
  // sheet gives a 200 px panel starting at y 0.
  const int height = std::min(sheet_->sizeHint().height(), this->height());
  sheet_->setGeometry(0, this->height() - height, width(), height);
}

ActionSheet* showActionSheet(std::vector<ActionSheetRow> rows, OverlayHost* host, const QString& objectName) {
  if (!host) return nullptr;
  auto* sheet = new ActionSheet(std::move(rows));
  sheet->setObjectName(objectName);
  host->addOverlay(sheet);
  return sheet;
}

}  // namespace app
