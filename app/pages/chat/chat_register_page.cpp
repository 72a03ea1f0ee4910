/*
 * Builds the registration page's widgets and keeps them in step with a ChatRegisterState that the
 * page owns. The confirm button passes the input's text to the state's submit. The state emits
 * redrawRequested when its submitting flag or error text changes, and draw copies both onto the
 * button, the spinner and the error box. Destruction closes the state first, so a registration
 * reply that arrives later calls nothing back.
 */
#include "app/pages/chat/chat_register_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

#include "app/pages/chat/chat_app_bar.h"
#include "app/pages/chat/chat_common.h"
#include "app/src/localization.h"
#include "app/ui/notice_box.h"
#include "app/ui/page_scroll.h"
#include "app/ui/page_stack.h"
#include "app/ui/spinner.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {

using S = WindowsScaler;

namespace {

// The one accent fill in three shades: pressed is darker(115), disabled is lighter(115), so the
// white spinner stays readable on the disabled button.
QString confirmStyle() {
  // Disabled only while submitting: it keeps its fill, a little paler, under the white spinner.
  return QStringLiteral(
             "QPushButton{color:%1;background:%2;border:none;border-radius:%3px;}"
             "QPushButton:pressed{background:%4;}"
             "QPushButton:disabled{background:%5;}")
      .arg(theme::kOnColour.name(), theme::kAccent.name())
      .arg(S::px(12))
      .arg(theme::kAccent.darker(115).name(), theme::kAccent.lighter(115).name());
}

}  // namespace

ChatRegisterPage::ChatRegisterPage(ChatRegisterState::Registered onRegistered, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<ChatRegisterState>(std::move(onRegistered))) {
  // The app bar goes into this column first and the scroll area last, with stretch 1, so only the
  // scrolling body grows with the window.
  auto* column = setUpPageColumn(this, QStringLiteral("chatRegisterPage"));
  column->addWidget(
      internal::chatAppBar(this, QStringLiteral("chatRegisterBar"), QStringLiteral("chatRegisterPageClose"),
                           Localization::tr(QStringLiteral("chat_supportCenter")), [this] { closePage(); }));

  auto* scroll = pageScrollArea(this, QStringLiteral("chatRegisterScroll"));
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("chatRegisterBody"));
  body->setAutoFillBackground(true);
  // The body fills its background with the page's palette, so the scrolled content paints the
  // page's colour instead of being transparent over the viewport.
  body->setPalette(palette());
  auto* content = new QVBoxLayout(body);
  content->setContentsMargins(S::px(24), S::px(24), S::px(24), S::px(24));
  content->setSpacing(0);

  content->addWidget(plainLabel(QStringLiteral("chatWelcomeTitle"),
                                Localization::tr(QStringLiteral("chat_welcomeTitle")), S::font(22, QFont::Bold),
                                theme::kText, body, LabelLines::Wrapped));
  content->addSpacing(S::px(8));
  content->addWidget(plainLabel(QStringLiteral("chatWelcomeDesc"),
                                Localization::tr(QStringLiteral("chat_welcomeDesc")), S::font(14),
                                theme::kSecondaryText, body, LabelLines::Wrapped));
  content->addSpacing(S::px(32));
  content->addWidget(plainLabel(QStringLiteral("chatUserIdLabel"),
                                Localization::tr(QStringLiteral("chat_userIdLabel")), S::font(14, QFont::DemiBold),
                                theme::kText, body, LabelLines::Wrapped));
  content->addSpacing(S::px(8));

  auto* box = new QFrame(body);
  box->setObjectName(QStringLiteral("chatUserIdBox"));
  box->setFixedHeight(S::px(48));
  box->setAttribute(Qt::WA_StyledBackground);
  box->setStyleSheet(QStringLiteral("#chatUserIdBox{background:%1;border:1px solid %2;border-radius:%3px;}")
                         .arg(theme::kControlBackground.name(), theme::kBorderGrey.name())
                         .arg(S::px(12)));
  auto* boxRow = new QHBoxLayout(box);
  boxRow->setContentsMargins(S::px(14), 0, S::px(14), 0);
  input_ = new QLineEdit(box);
  input_->setObjectName(QStringLiteral("chatUserIdInput"));
  input_->setPlaceholderText(Localization::tr(QStringLiteral("chat_userIdPlaceholder")));
  input_->setFrame(false);
  input_->setFont(S::font(16));
  // The input has no frame and a transparent background, so the rounded, bordered box around it is
  // what reads as the field.
  input_->setStyleSheet(QStringLiteral("QLineEdit{background:transparent;color:%1;}").arg(theme::kText.name()));
  // Enter submits nothing: only the button does.
  boxRow->addWidget(input_);
  content->addWidget(box);

  error_ = new NoticeBox(QStringLiteral("exclamation-circle-fill"), {}, body);
  error_->setObjectName(QStringLiteral("chatRegisterError"));
  error_->setTone(NoticeBox::Tone::error);
  error_->textLabel()->setObjectName(QStringLiteral("chatRegisterErrorText"));
  error_->hide();
  content->addSpacing(S::px(12));
  content->addWidget(error_);
  content->addSpacing(S::px(12));

  confirm_ = new QPushButton(Localization::tr(QStringLiteral("chat_confirmRegistration")), body);
  confirm_->setObjectName(QStringLiteral("chatRegisterConfirm"));
  confirm_->setFixedHeight(S::px(48));
  confirm_->setFont(S::font(16, QFont::DemiBold));
  confirm_->setCursor(Qt::PointingHandCursor);
  // Enter presses it once it has the focus (a Tab from the input); Enter in
  // the input itself submits nothing.
  confirm_->setAutoDefault(true);
  confirm_->setStyleSheet(confirmStyle());
  // The spinner is a child of the button and is centred by a layout set on the button itself. Draw
  // empties the button's text while the spinner shows, so the two never overlap.
  spinner_ = new DotSpinner(S::px(22), theme::kOnColour, confirm_);
  spinner_->setObjectName(QStringLiteral("chatRegisterSpinner"));
  spinner_->hide();
  auto* centre = new QHBoxLayout(confirm_);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addWidget(spinner_, 0, Qt::AlignCenter);
  // The text is read when the button is pressed. Trimming, the length check and ignoring presses
  // while submitting are all done in the state.
  connect(confirm_, &QPushButton::clicked, this, [this] { state_->submit(input_->text()); });
  content->addWidget(confirm_);
  content->addStretch(1);

  scroll->setWidget(body);
  column->addWidget(scroll, 1);

  // Connected before the first draw, so every later state change repaints. The direct call paints
  // the initial state: not submitting and no error.
  connect(state_.get(), &ChatRegisterState::redrawRequested, this, [this] { draw(); });
  draw();
}

// Closes the state before the members are torn down, so a reply still in flight finds it closed
// and does not run the callback.
ChatRegisterPage::~ChatRegisterPage() { state_->close(); }

// opened_ limits the focus grab to the first show. Later shows, such as when the page is uncovered
// again, leave the focus alone.
void ChatRegisterPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Typing the id is what the page is opened for.
  if (!std::exchange(opened_, true)) input_->setFocus(Qt::OtherFocusReason);
}

// While submitting, the button is disabled and empty with the spinner on it; otherwise the label
// comes back. The error box is hidden whenever the text is empty.
void ChatRegisterPage::draw() {
  const bool submitting = state_->isSubmitting();
  confirm_->setEnabled(!submitting);
  confirm_->setText(submitting ? QString() : Localization::tr(QStringLiteral("chat_confirmRegistration")));
  spinner_->setVisible(submitting);
  error_->setText(state_->errorText());
  error_->setVisible(!state_->errorText().isEmpty());
}

void ChatRegisterPage::closePage() {
  // Inside the chat home, the home is the page that closes.
  if (PageStack* stack = PageStack::of(this)) stack->closeTop();
}

}  // namespace app::chat
