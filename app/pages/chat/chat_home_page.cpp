/*
 * Builds the support chat home: a stacked body holding a loading spinner, a failure notice, a
 * registration page made only while needed, and the registered view, with draw() choosing among
 * them each time ChatHomeState asks for a redraw. The state is opened on the first show and closed
 * by closePage or the destructor. In the registered view, taps on the room column reach tapRow,
 * which turns the tapped HomeRow's kind into one of the state's enter calls. Each redraw rebuilds
 * the rows through homeRows with the page's HomeRowCache, and ChatHomeModel::setRows applies only
 * the difference.
 */
#include "app/pages/chat/chat_home_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QListView>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <chrono>
#include <utility>

#include "app/pages/chat/chat_app_bar.h"
#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_home_model.h"
#include "app/pages/chat/chat_home_row.h"
#include "app/pages/chat/chat_navigation.h"
#include "app/pages/chat/chat_register_page.h"
#include "app/src/localization.h"
#include "app/ui/avatar.h"
#include "app/ui/elided_label.h"
#include "app/ui/icons.h"
#include "app/ui/page_scroll.h"
#include "app/ui/page_stack.h"
#include "app/ui/spinner.h"
#include "app/ui/theme.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {

using S = WindowsScaler;

namespace {

// Sizes in units.
constexpr double kPadding = 16;
constexpr double kProfileAvatar = 56;
// With kCompactPageHeight, a page 400 units high gets a 36-unit avatar and a 15-point id, while
// one 500 units high gets 56 and 17.
constexpr double kCompactProfileAvatar = 36;
// Below this page height the profile card shrinks, so the rooms beneath keep room to show.
constexpr double kCompactPageHeight = 440;

// The column of rooms: a tap is a left-button press and release on one card
// (the gaps and the heading take none), and the card looks pressed meanwhile.
class HomeListView : public QListView {
 public:
  // The delegate is only pointed to, not owned; it is told the pressed index so that its paint
  // picks the pressed fill.
  HomeListView(ChatHomeRowDelegate* delegate, QWidget* parent) : QListView(parent), delegate_(delegate) {}
  // Called with the model row of a finished tap; while unset, taps do nothing.
  std::function<void(int row)> tapped;

 protected:
  // Press events never reach QListView's own handler, so it sets no selection or current index. A
  // press outside any card passes an invalid index, which clears an earlier press.
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    press(cardAt(event->position().toPoint()));
  }
  // The second press of a double click is a press like the first: two quick taps are two taps.
  void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }
  // Moves are swallowed too: a press that wanders off its card keeps looking pressed until
  // release, and only the release position decides whether it was a tap.
  void mouseMoveEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    // Copied before press({}) clears it. Being persistent, it follows its row when a push moves
    // rows between press and release: if a card pressed at row 3 has moved to row 5, the tap
    // reports 5.
    const QPersistentModelIndex was = pressed_;
    press({});
    if (was.isValid() && cardAt(event->position().toPoint()) == was && tapped) tapped(was.row());
  }

 private:
  // Only a point inside a card's rect counts. The heading's cardRect is empty and the gaps lie
  // outside the card, so both give an invalid index.
  QModelIndex cardAt(QPoint pos) const {
    const QModelIndex index = indexAt(pos);
    const HomeRow* row = index.data(kHomeRowRole).value<const HomeRow*>();
    if (!row || !ChatHomeRowDelegate::cardRect(row->kind, visualRect(index)).contains(pos)) return {};
    return index;
  }
  // Repaints both the old and the new pressed rect, so the first loses the pressed fill and the
  // second gains it.
  void press(const QModelIndex& index) {
    if (pressed_.isValid()) viewport()->update(visualRect(pressed_));
    pressed_ = index;
    delegate_->setPressed(index);
    if (index.isValid()) viewport()->update(visualRect(index));
  }

  ChatHomeRowDelegate* delegate_;
  QPersistentModelIndex pressed_;
};

// buildRegistered always stores an Avatar in avatar_, which the header keeps as a plain QWidget*,
// so this cast holds.
Avatar* avatarOf(QWidget* w) { return static_cast<Avatar*>(w); }

}  // namespace

// All bodies are built before the hooks are set, and the draw() at the end picks the first body
// from the state's current answers.
ChatHomePage::ChatHomePage(std::function<void()> closed, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<ChatHomeState>()), closed_(std::move(closed)) {
  auto* column = setUpPageColumn(this, QStringLiteral("chatHomePage"));
  appBar_ = internal::chatAppBar(this, QStringLiteral("chatHomeBar"), QStringLiteral("chatHomePageClose"),
                                 Localization::tr(QStringLiteral("chat_supportCenter")), [this] { closePage(); });
  column->addWidget(appBar_);
  // Esc closes it the same way, also while the registration page shows.
  PageStack::setCloseHandler(this, [this] { closePage(); });

  body_ = new QStackedWidget(this);
  body_->setObjectName(QStringLiteral("chatHomeBody"));
  body_->addWidget(loading_ = buildLoading());
  body_->addWidget(failed_ = buildFailed());
  body_->addWidget(registered_ = buildRegistered());
  column->addWidget(body_, 1);

  // The hooks hold a QPointer, so after the page is gone openRoom returns false instead of using
  // it.
  QPointer<ChatHomePage> self(this);
  ChatHomeState::PageHooks hooks;
  hooks.openRoom = [self](const RoomToOpen& room, const ChatRegisterResponse& registration,
                          std::function<void()> roomClosed) {
    return self && openChatRoom(self, room.roomId, room.title, room.roomType, registration, std::move(roomClosed));
  };
  // Failure messages go to a toast, which needs no page.
  hooks.showMessage = [](const QString& text) { ToastUtil::show(text, theme::kFailureRed, std::chrono::seconds(4)); };
  state_->setHooks(std::move(hooks));
  // Every redraw request reruns the whole choice of body, not just the room rows.
  connect(state_.get(), &ChatHomeState::redrawRequested, this, [this] { draw(); });
  draw();
}

// Closes the state even when the page is destroyed without going through closePage.
ChatHomePage::~ChatHomePage() { state_->close(); }

QString ChatHomePage::shownBody() const {
  QWidget* shown = body_->currentWidget();
  if (shown == loading_) return QStringLiteral("loading");
  if (shown == failed_) return QStringLiteral("failed");
  // register_ is null except while the registration page exists, so the check keeps a null from
  // matching.
  if (register_ && shown == register_) return QStringLiteral("register");
  return QStringLiteral("registered");
}

void ChatHomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // std::exchange makes only the first show open the state; showing the page again after a hide
  // does not reopen it.
  if (!std::exchange(opened_, true)) state_->open();
}

void ChatHomePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Works because buildRegistered, called from the constructor, has already set avatar_ and
  // userId_.
  const bool compact = S::units(height()) < kCompactPageHeight;
  avatarOf(avatar_)->setDiameter(compact ? kCompactProfileAvatar : kProfileAvatar);
  userId_->setFont(S::font(compact ? 15 : 17, QFont::Bold));
}

void ChatHomePage::closePage() {
  // Pops the page, closes the state, then runs the callback. The callback is exchanged out first,
  // so a second close, from Esc after the button for example, does not run it again.
  if (PageStack* stack = PageStack::of(this)) stack->popPage(this);
  state_->close();
  if (auto closed = std::exchange(closed_, {})) closed();
}

// ---- Building

QWidget* ChatHomePage::buildLoading() {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("chatHomeLoading"));
  auto* column = new QVBoxLayout(box);
  column->addStretch(1);
  auto* spinner = new DotSpinner(S::px(36), theme::kAccent, box);
  spinner->setObjectName(QStringLiteral("chatHomeSpinner"));
  column->addWidget(spinner, 0, Qt::AlignCenter);
  column->addStretch(1);
  return box;
}

QWidget* ChatHomePage::buildFailed() {
  // Scrolls when the window is too short for the notice.
  QScrollArea* scroll = pageScrollArea(nullptr, QStringLiteral("chatHomeFailed"));
  auto* box = new QWidget;
  box->setAutoFillBackground(true);
  // The filled background copies the page's palette so the notice matches the page.
  box->setPalette(palette());
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(S::px(32), S::px(16), S::px(32), S::px(16));
  column->setSpacing(S::px(8));
  column->addStretch(1);
  auto* icon = new QLabel(box);
  icon->setObjectName(QStringLiteral("chatHomeFailedIcon"));
  icon->setPixmap(iconPixmap(QStringLiteral("cloud-slash"), theme::kInactiveGrey, S::px(56), devicePixelRatioF()));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  column->addSpacing(S::px(4));
  auto* title =
      plainLabel(QStringLiteral("chatHomeFailedTitle"), Localization::tr(QStringLiteral("chat_connectionFailed")),
                 S::font(18, QFont::Bold), theme::kText, box);
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  column->addWidget(title);
  auto* desc =
      plainLabel(QStringLiteral("chatHomeFailedDesc"), Localization::tr(QStringLiteral("chat_connectionFailedDesc")),
                 S::font(14), theme::kSecondaryText, box);
  desc->setAlignment(Qt::AlignCenter);
  desc->setWordWrap(true);
  column->addWidget(desc);
  column->addStretch(1);
  scroll->setWidget(box);
  return scroll;
}

QWidget* ChatHomePage::buildRegistered() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("chatHomeRegistered"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The profile card stays at the top; the rooms scroll beneath it.
  auto* card = new QWidget(view);
  card->setObjectName(QStringLiteral("chatProfileCard"));
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(S::px(kPadding), S::px(4), S::px(kPadding), S::px(12));
  cardColumn->setSpacing(S::px(6));
  auto* avatar = new Avatar(kProfileAvatar, card);
  avatar->setObjectName(QStringLiteral("chatProfileAvatar"));
  avatar_ = avatar;
  cardColumn->addWidget(avatar, 0, Qt::AlignHCenter);
  auto* idRow = new QHBoxLayout;
  idRow->setSpacing(S::px(6));
  idRow->addStretch(1);
  // Its own width while there is room, cut with an ellipsis when there is not.
  userId_ = new ElidedLabel(card);
  userId_->setObjectName(QStringLiteral("chatProfileUserId"));
  userId_->setFont(S::font(17, QFont::Bold));
  // Preferred width lets the ElidedLabel shrink below its text, and the stretches on both sides
  // keep the id and the admin label centred.
  userId_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  idRow->addWidget(userId_);
  adminLabel_ = new QLabel(card);
  adminLabel_->setObjectName(QStringLiteral("chatAdminLabel"));
  adminLabel_->setTextFormat(Qt::PlainText);
  adminLabel_->setFont(S::font(12, QFont::DemiBold));
  adminLabel_->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;border-radius:%3px;padding:%4px %5px;}")
                                 .arg(theme::kAdminLabelText.name(), theme::kAdminLabelBackground.name())
                                 .arg(S::px(6))
                                 .arg(S::px(2))
                                 .arg(S::px(8)));
  // Stays hidden until drawRegistered finds an administrator.
  adminLabel_->hide();
  idRow->addWidget(adminLabel_);
  idRow->addStretch(1);
  cardColumn->addLayout(idRow);
  column->addWidget(card);
  auto* divider = new QFrame(view);
  divider->setObjectName(QStringLiteral("chatProfileDivider"));
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background:%1;").arg(theme::kTileDivider.name()));
  column->addWidget(divider);

  // The model and delegate are children of the registered view and live as long as it does.
  model_ = new ChatHomeModel(view);
  delegate_ = new ChatHomeRowDelegate(view);
  auto* list = new HomeListView(delegate_, view);
  list_ = list;
  list_->setObjectName(QStringLiteral("chatHomeScroll"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Rows have different heights (group tile, heading, cards), and scrolling by pixel keeps the
  // motion even across them.
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setFocusPolicy(Qt::NoFocus);
  // With auto-scroll off, a press held near an edge does not scroll the column.
  list_->setAutoScroll(false);
  list_->setCursor(Qt::PointingHandCursor);
  // The viewport fills with the page's palette, so the gaps between cards show the page colour.
  list_->viewport()->setAutoFillBackground(true);
  list_->viewport()->setPalette(palette());
  list_->setItemDelegate(delegate_);
  list_->setModel(model_);
  // Set through the HomeListView pointer, because list_ is only a QListView*.
  list->tapped = [this](int row) { tapRow(row); };
  column->addWidget(list_, 1);
  return view;
}

// ---- Drawing

void ChatHomePage::draw() {
  // The checks run in order, so loading wins over an error and an error wins over registration.
  // When neither loading nor error holds and the device is registered, the registered view stays.
  QWidget* target = registered_;
  if (state_->isLoading()) {
    target = loading_;
  } else if (state_->hasError()) {
    target = failed_;
  } else if (!state_->isRegistered()) {
    // Made once and reused across redraws while unregistered. Its callback holds a QPointer, so a
    // registration reply arriving after the page is gone does nothing.
    if (!register_) {
      QPointer<ChatHomePage> self(this);
      register_ = new ChatRegisterPage([self](const ChatRegisterResponse& registration) {
        if (self) self->state_->onRegistered(registration);
      });
      body_->addWidget(register_);
    }
    target = register_;
  }
  // Once another body is chosen, the registration page is dropped; a later unregistered state
  // builds a fresh one.
  if (register_ && target != register_) {
    // Its own reply may still be on the stack.
    body_->removeWidget(register_);
    register_->deleteLater();
    register_ = nullptr;
  }
  // The registration page brings its own bar.
  appBar_->setVisible(!register_);
  body_->setCurrentWidget(target);
  // Rows are built only when the registered view shows, not while loading or failed.
  if (target == registered_) drawRegistered();
}

void ChatHomePage::drawRegistered() {
  // The card is the same after nearly every push: leave it be then, so it is not drawn again.
  const QString userId = displayName(state_->userId());
  // No initials while there is no registration; the avatar then shows only its colour.
  const QString initials = state_->registration() ? avatarInitials(userId) : QString();
  Avatar* avatar = avatarOf(avatar_);
  // setInitials runs only when the initials or colour differ, so an unchanged card is not
  // repainted.
  if (avatar->initials() != initials || avatar->fill() != avatarColor(userId)) {
    avatar->setInitials(initials, avatarColor(userId));
  }
  if (userId_->text() != userId) userId_->setText(userId);
  // The label's text and visibility are set on every draw, so the label follows a change of role.
  adminLabel_->setText(localizedAdmin());
  adminLabel_->setVisible(state_->isAdmin());

  // Applied as a difference: only the rows whose rooms changed are touched.
  model_->setRows(homeRows(state_->rooms(), state_->isAdmin(), &rowCache_));
}

void ChatHomePage::tapRow(int row) {
  // A row that no longer exists gives null and the tap is dropped.
  const HomeRow* tapped = model_->rowAt(row);
  if (!tapped) return;
  switch (tapped->kind) {
    case HomeRowKind::GroupTile:
      state_->enterGroupChat();
      break;
    case HomeRowKind::PrivateRoom:
      state_->enterPrivateRoom(tapped->roomId);
      break;
    case HomeRowKind::PrivateEntry:
      state_->enterPrivateChat();
      break;
    // HomeListView never reports the heading, since it has no card; the case stays so the switch
    // names every kind.
    case HomeRowKind::PrivateHeading:
      break;
  }
}

}  // namespace app::chat
