/*
 * Builds an in-window dialog: a centred card over a barrier, holding a title with an optional
 * icon, a scrolling body with optional extra widgets, and a right-aligned row of buttons. A button
 * click dismisses the dialog first and then runs its onPressed. dismiss hides the dialog, emits
 * closed and defers deletion, and the dismissed_ flag keeps clicks and keys from acting twice. Esc
 * and Enter are handled in keyPressEvent. layoutCard, run on every resize, sizes the card from the
 * measured title, body and button heights and caps it to the window. showAppDialog and
 * shownDialogs put dialogs on an OverlayHost and list them.
 */
#include "app/ui/app_dialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollBar>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/icons.h"
#include "app/ui/overlay_host.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

namespace {

using S = WindowsScaler;

// Text-only buttons: a primary one has accent text, the others plain text colour, and all share 8
// px vertical and 12 px horizontal scaled padding.
QString textButtonStyle(bool primary) {
  return QStringLiteral("QPushButton{color:%1;background:transparent;border:none;border-radius:%2px;padding:%3px %4px;}"
                        "QPushButton:pressed{background:%5;}"
                        "QPushButton:disabled{color:%6;}")
      .arg(primary ? theme::kAccent.name() : theme::kText.name())
      .arg(S::px(8))
      .arg(S::px(8))
      .arg(S::px(12))
      .arg(theme::kControlBackground.name(), theme::kDisabledText.name());
}

// A primary button is filled with the accent and darkens to 115% when pressed; the others are
// transparent with accent text.
QString buttonStyle(bool primary) {
  const QString fg = primary ? theme::kOnColour.name() : theme::kAccent.name();
  const QString bg = primary ? theme::kAccent.name() : QStringLiteral("transparent");
  return QStringLiteral("QPushButton{color:%1;background:%2;border:none;border-radius:%3px;padding:%4px %5px;}"
                        "QPushButton:pressed{background:%6;}"
                        "QPushButton:disabled{color:%7;background:%8;}")
      .arg(fg, bg)
      .arg(S::px(8))
      .arg(S::px(8))
      .arg(S::px(16))
      .arg(primary ? theme::kAccent.darker(115).name() : theme::kControlBackground.name(),
           theme::kDisabledText.name(), primary ? theme::kDisabledFill.name() : QStringLiteral("transparent"));
}

}  // namespace

AppDialog::AppDialog(DialogContent content, QWidget* parent) : QWidget(parent), content_(std::move(content)) {
  setObjectName(content_.objectName);
  barrier_ = new Barrier(theme::kBarrier, this);
  // A barrier tap is ignored unless the content allows dismissal.
  connect(barrier_, &Barrier::tapped, this, [this] {
    if (content_.dismissible) dismiss();
  });

  card_ = new QWidget(this);
  card_->setObjectName(content_.objectName + QStringLiteral("Card"));
  card_->setAttribute(Qt::WA_StyledBackground);
  // The selector uses the card's object name, so the rule does not spread to the labels and
  // buttons inside it.
  card_->setStyleSheet(QStringLiteral("#%1{background:%2;border-radius:%3px;}")
                           .arg(card_->objectName(), theme::kDialogBackground.name())
                           .arg(S::px(16)));
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(S::px(24), S::px(20), S::px(24), S::px(12));
  column->setSpacing(S::px(14));

  title_ = new QLabel(content_.title, card_);
  title_->setObjectName(content_.objectName + QStringLiteral("Title"));
  title_->setFont(S::font(20, QFont::Bold));
  title_->setWordWrap(true);
  // Plain text makes markup in a title show literally.
  title_->setTextFormat(Qt::PlainText);
  if (content_.titleIcon.isEmpty()) {
    column->addWidget(title_);
  } else {
    titleRow_ = new QWidget(card_);
    auto* row = new QHBoxLayout(titleRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(S::px(8));
    titleIcon_ = new QLabel(titleRow_);
    titleIcon_->setObjectName(content_.objectName + QStringLiteral("TitleIcon"));
    const int side = S::px(24);
    titleIcon_->setPixmap(iconPixmap(content_.titleIcon, content_.titleIconColour, side, devicePixelRatioF()));
    titleIcon_->setFixedSize(side, side);
    // Top alignment keeps the icon beside the first line when the title wraps.
    row->addWidget(titleIcon_, 0, Qt::AlignTop);
    row->addWidget(title_, 1);
    column->addWidget(titleRow_);
  }

  body_ = new QLabel(content_.body, card_);
  body_->setObjectName(content_.objectName + QStringLiteral("Body"));
  body_->setFont(S::font(15));
  body_->setWordWrap(true);
  body_->setTextFormat(Qt::PlainText);
  if (content_.bodySelectable) body_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // A long body scrolls inside the card instead of pushing the button out of the window.
  scroll_ = new QScrollArea(card_);
  scroll_->setObjectName(content_.objectName + QStringLiteral("Scroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab goes from button to button; the wheel scrolls a long body.
  scroll_->setFocusPolicy(Qt::NoFocus);
  if (content_.bodyExtras) {
    auto* stack = new QWidget(card_);
    stack->setObjectName(content_.objectName + QStringLiteral("BodyStack"));
    auto* inner = new QVBoxLayout(stack);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(S::px(16));
    // Extras alone: an empty body takes no room above them.
    if (content_.body.isEmpty()) body_->hide();
    inner->addWidget(body_);
    for (QWidget* extra : content_.bodyExtras(stack)) inner->addWidget(extra);
    // The stretch keeps the body and extras packed at the top when the viewport is taller than
    // they are.
    inner->addStretch(1);
    bodyStack_ = stack;
    scroll_->setWidget(stack);
    stack->setAutoFillBackground(false);
  } else {
    scroll_->setWidget(body_);
  }
  // Neither fills its own background, so the card colour shows behind the body.
  scroll_->viewport()->setAutoFillBackground(false);
  body_->setAutoFillBackground(false);
  // Stretch 1 gives the scroll area whatever height the card has left after the title and buttons.
  column->addWidget(scroll_, 1);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (size_t i = 0; i < content_.buttons.size(); ++i) {
    const DialogButton& b = content_.buttons[i];
    auto* button = new QPushButton(b.text, card_);
    // Without an object name of its own, a button is named after the dialog and its index, for
    // example "appDialogButton0".
    button->setObjectName(b.objectName.isEmpty() ? content_.objectName + QStringLiteral("Button%1").arg(i)
                                                 : b.objectName);
    button->setFont(S::font(15, QFont::DemiBold));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(content_.textButtons ? textButtonStyle(b.primary) : buttonStyle(b.primary));
    connect(button, &QPushButton::clicked, this, [this, i] {
      if (dismissed_) return;
      // The action is copied out before dismiss, so it does not depend on content_ once deletion
      // is scheduled.
      auto action = content_.buttons[i].onPressed;
      dismiss();
      if (action) action();
    });
    buttons_.push_back(button);
    row->addWidget(button);
  }
  column->addLayout(row);
}

QPushButton* AppDialog::button(int index) const {
  return index >= 0 && static_cast<size_t>(index) < buttons_.size() ? buttons_[index] : nullptr;
}

QPushButton* AppDialog::primaryButton() const {
  for (size_t i = 0; i < buttons_.size(); ++i) {
    // The first primary button wins. With none, a lone button serves, and two or more non-primary
    // buttons give null.
    if (content_.buttons[i].primary) return buttons_[i];
  }
  return buttons_.size() == 1 ? buttons_.front() : nullptr;
}

void AppDialog::keyPressEvent(QKeyEvent* event) {
  // Once dismissed, the dialog treats no key specially.
  if (dismissed_) {
    QWidget::keyPressEvent(event);
    return;
  }
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (plain && event->key() == Qt::Key_Escape) {
    // Esc is accepted even when the dialog may not be dismissed, so the key does not pass to the
    // widgets behind it.
    if (content_.dismissible) dismiss();
    event->accept();
    return;
  }
  if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    QPushButton* target = primaryButton();
    // A focused button overrides the primary one; with none focused, the primary (or null) stays.
    for (QPushButton* b : buttons_) {
      if (b->hasFocus()) target = b;
    }
    if (target && target->isEnabled() && !dismissed_) target->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void AppDialog::dismiss() {
  if (dismissed_) return;
  dismissed_ = true;
  hide();
  emit closed();
  deleteLater();
}

void AppDialog::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutCard();
}

void AppDialog::layoutCard() {
  barrier_->setGeometry(rect());
  const int margin = S::px(28);
  // The card is the window width minus 28 on each side, capped at 560 and never negative, all in
  // scaled units. When px returns its argument, a 400-wide window gives 344 and a 1000-wide one
  // gives 560.
  const int width = std::max(0, std::min(this->width() - 2 * margin, S::px(560)));
  card_->setFixedWidth(width);
  const QMargins m = card_->layout()->contentsMargins();
  const int spacing = card_->layout()->spacing();
  const int inner = width - m.left() - m.right();
  int buttonsHeight = 0;
  for (auto* b : buttons_) buttonsHeight = std::max(buttonsHeight, b->sizeHint().height());
  const int bodyHeight = bodyStack_ ? bodyStack_->heightForWidth(inner) : body_->heightForWidth(inner);
  // With an icon, the title wraps in the width left after the icon and the row spacing, and the
  // row is as tall as the taller of the two.
  const int titleHeight = titleRow_ ? std::max(titleIcon_->height(), title_->heightForWidth(inner - titleIcon_->width() -
                                                                                           titleRow_->layout()->spacing()))
                                    : title_->heightForWidth(inner);
  const int wanted = m.top() + titleHeight + spacing + bodyHeight + 2 + spacing +
                     buttonsHeight + m.bottom();
  // The card never exceeds the window height minus 28 above and below; any shortfall comes out of
  // the scroll area, which holds the stretch.
  const int height = std::min(wanted, this->height() - 2 * margin);
  card_->setFixedHeight(std::max(0, height));
  card_->move((this->width() - width) / 2, (this->height() - card_->height()) / 2);
}

AppDialog* showAppDialog(DialogContent content, OverlayHost* host) {
  if (!host) return nullptr;
  auto* dialog = new AppDialog(std::move(content));
  host->addOverlay(dialog);
  return dialog;
}

QList<AppDialog*> shownDialogs(const OverlayHost* host) {
  QList<AppDialog*> result;
  if (!host) return result;
  for (QWidget* w : host->overlays()) {
    // Dismissed dialogs still waiting for deletion, and overlays that are not dialogs, are left
    // out.
    if (auto* d = qobject_cast<AppDialog*>(w); d && !d->isDismissed()) result.push_back(d);
  }
  return result;
}

}  // namespace app
