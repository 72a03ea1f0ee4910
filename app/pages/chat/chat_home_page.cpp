#include "app/pages/chat/chat_home_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <chrono>
#include <utility>

#include "app/pages/chat/chat_app_bar.h"
#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_navigation.h"
#include "app/pages/chat/chat_register_page.h"
#include "app/src/localization.h"
#include "app/ui/avatar.h"
#include "app/ui/badge.h"
#include "app/ui/elided_label.h"
#include "app/ui/icons.h"
#include "app/ui/page_stack.h"
#include "app/ui/spinner.h"
#include "app/ui/tap_area.h"
#include "app/ui/theme.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {

using S = WindowsScaler;

namespace {

// Sizes in units.
constexpr double kPadding = 16;
constexpr double kTileAvatar = 44;
constexpr double kProfileAvatar = 56;
constexpr double kCompactProfileAvatar = 36;
// Below this page height the profile card shrinks, so the rooms beneath keep room to show.
constexpr double kCompactPageHeight = 440;
constexpr double kTileRadius = 12;

const QString kGroupTitle = QStringLiteral("TolvoVPN 用户群");

// A room on a card: avatar or icon, title, last-message line, and the
// unread badge or (where the tile has one) a forward arrow.
class RoomTile : public TapArea {
 public:
  RoomTile(const QString& objectName, bool arrowWithoutBadge, QWidget* parent)
      : TapArea(parent), arrowWithoutBadge_(arrowWithoutBadge) {
    setObjectName(objectName);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(S::px(72));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(S::px(14), 0, S::px(14), 0);
    row->setSpacing(S::px(12));
    avatar_ = new Avatar(kTileAvatar, this);
    avatar_->setObjectName(objectName + QStringLiteral("Avatar"));
    row->addWidget(avatar_);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(S::px(4));
    lines->addStretch(1);
    title_ = new ElidedLabel(this);
    title_->setObjectName(objectName + QStringLiteral("Title"));
    title_->setFont(S::font(16, QFont::DemiBold));
    lines->addWidget(title_);
    line_ = new ElidedLabel(this);
    line_->setObjectName(objectName + QStringLiteral("Line"));
    line_->setFont(S::font(13));
    line_->setColour(theme::kSecondaryText);
    lines->addWidget(line_);
    lines->addStretch(1);
    row->addLayout(lines, 1);
    badge_ = new Badge(this);
    badge_->setObjectName(objectName + QStringLiteral("Badge"));
    row->addWidget(badge_);
    arrow_ = new QLabel(this);
    arrow_->setObjectName(objectName + QStringLiteral("Arrow"));
    arrow_->setPixmap(iconPixmap(QStringLiteral("chevron-right"), theme::kStatusGrey, S::px(18), devicePixelRatioF()));
    arrow_->hide();
    row->addWidget(arrow_);
    connect(this, &TapArea::pressed, this, [this] { update(); });
  }

  Avatar* avatar() const { return avatar_; }
  std::int64_t roomId() const { return roomId_; }

  void showRoom(std::int64_t roomId, const QString& title, const QString& line, std::int64_t unread) {
    roomId_ = roomId;
    setProperty("roomId", QVariant::fromValue<qlonglong>(roomId));
    title_->setText(title);
    line_->setText(line);
    const QString badge = unreadBadgeText(unread);
    badge_->setBadgeText(badge);
    arrow_->setVisible(badge.isEmpty() && arrowWithoutBadge_);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme::kBorderGrey, 1));
    p.setBrush(isPressed() ? theme::kSheetPressed : theme::kCardBackground);
    const double r = S::pxF(kTileRadius);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    QPointer<RoomTile> self(this);
    TapArea::mouseReleaseEvent(event);
    if (self) update();
  }

 private:
  bool arrowWithoutBadge_;
  std::int64_t roomId_ = 0;
  Avatar* avatar_;
  ElidedLabel* title_;
  ElidedLabel* line_;
  Badge* badge_;
  QLabel* arrow_;
};

RoomTile* tileOf(QWidget* w) { return static_cast<RoomTile*>(w); }
Avatar* avatarOf(QWidget* w) { return static_cast<Avatar*>(w); }

// The name's initials on its colour; no name yet: the empty name's colour.
void showName(Avatar* avatar, const QString& name) { avatar->setInitials(avatarInitials(name), avatarColor(name)); }

QLabel* plainLabel(const QString& objectName, const QString& text, const QFont& font, const QColor& colour,
                   QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color:%1;").arg(colour.name()));
  return label;
}

}  // namespace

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

  QPointer<ChatHomePage> self(this);
  ChatHomeState::PageHooks hooks;
  hooks.openRoom = [self](const RoomToOpen& room, const ChatRegisterResponse& registration,
                          std::function<void()> roomClosed) {
    return self && openChatRoom(self, room.roomId, room.title, room.roomType, registration, std::move(roomClosed));
  };
  hooks.showMessage = [](const QString& text) { ToastUtil::show(text, theme::kFailureRed, std::chrono::seconds(4)); };
  state_->setHooks(std::move(hooks));
  connect(state_.get(), &ChatHomeState::redrawRequested, this, [this] { draw(); });
  draw();
}

ChatHomePage::~ChatHomePage() { state_->close(); }

QString ChatHomePage::shownBody() const {
  QWidget* shown = body_->currentWidget();
  if (shown == loading_) return QStringLiteral("loading");
  if (shown == failed_) return QStringLiteral("failed");
  if (register_ && shown == register_) return QStringLiteral("register");
  return QStringLiteral("registered");
}

void ChatHomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!std::exchange(opened_, true)) state_->open();
}

void ChatHomePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool compact = S::units(height()) < kCompactPageHeight;
  avatarOf(avatar_)->setDiameter(compact ? kCompactProfileAvatar : kProfileAvatar);
  userId_->setFont(S::font(compact ? 15 : 17, QFont::Bold));
}

void ChatHomePage::closePage() {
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
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("chatHomeFailed"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* box = new QWidget;
  box->setAutoFillBackground(true);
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

  scroll_ = new QScrollArea(view);
  scroll_->setObjectName(QStringLiteral("chatHomeScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("chatHomeTiles"));
  content->setAutoFillBackground(true);
  content->setPalette(palette());
  tiles_ = new QVBoxLayout(content);
  tiles_->setContentsMargins(S::px(kPadding), S::px(12), S::px(kPadding), S::px(kPadding));
  tiles_->setSpacing(S::px(8));

  auto* group = new RoomTile(QStringLiteral("chatGroupTile"), true, content);
  group->avatar()->setIcon(QStringLiteral("people-fill"), theme::kAccent,
                           QColor(theme::kAccent.red(), theme::kAccent.green(), theme::kAccent.blue(), 40));
  connect(group, &TapArea::tapped, this, [this] { state_->enterGroupChat(); });
  groupTile_ = group;
  tiles_->addWidget(group);

  privateHeading_ = plainLabel(QStringLiteral("chatPrivateRoomsHeading"), {}, S::font(14, QFont::DemiBold),
                               theme::kSecondaryText, content);
  privateHeading_->setContentsMargins(S::px(4), S::px(8), 0, 0);
  privateHeading_->hide();
  tiles_->addWidget(privateHeading_);

  auto* entry = new RoomTile(QStringLiteral("chatPrivateChatEntry"), true, content);
  entry->avatar()->setIcon(QStringLiteral("headset"), theme::kOnColour, theme::kSupportAgentBlue);
  connect(entry, &TapArea::tapped, this, [this] { state_->enterPrivateChat(); });
  entry->hide();
  privateEntry_ = entry;
  tiles_->addWidget(entry);
  tiles_->addStretch(1);

  scroll_->setWidget(content);
  column->addWidget(scroll_, 1);
  return view;
}

// ---- Drawing

void ChatHomePage::draw() {
  QWidget* target = registered_;
  if (state_->isLoading()) {
    target = loading_;
  } else if (state_->hasError()) {
    target = failed_;
  } else if (!state_->isRegistered()) {
    if (!register_) {
      QPointer<ChatHomePage> self(this);
      register_ = new ChatRegisterPage([self](const ChatRegisterResponse& registration) {
        if (self) self->state_->onRegistered(registration);
      });
      body_->addWidget(register_);
    }
    target = register_;
  }
  if (register_ && target != register_) {
    // Its own reply may still be on the stack.
    body_->removeWidget(register_);
    register_->deleteLater();
    register_ = nullptr;
  }
  // The registration page brings its own bar.
  appBar_->setVisible(!register_);
  body_->setCurrentWidget(target);
  if (target == registered_) drawRegistered();
}

void ChatHomePage::drawRegistered() {
  if (state_->registration()) {
    showName(avatarOf(avatar_), state_->userId());
  } else {
    avatarOf(avatar_)->setInitials({}, avatarColor(QString()));
  }
  userId_->setText(state_->userId());
  adminLabel_->setText(localizedAdmin());
  adminLabel_->setVisible(state_->isAdmin());

  const std::vector<ChatRoom>& rooms = state_->rooms();
  const ChatRoom* group = groupRoomOf(rooms);
  tileOf(groupTile_)
      ->showRoom(group ? group->roomid() : 0, kGroupTitle,
                 roomLine(group, Localization::tr(QStringLiteral("chat_noMessages"))),
                 group ? group->unreadcount() : 0);

  const std::vector<const ChatRoom*> privates = privateRoomsOf(rooms);
  const bool admin = state_->isAdmin();
  const std::size_t tileCount = admin ? privates.size() : 0;
  // Tiles are kept and refilled: a reload on every push rebuilds nothing that is still there.
  while (privateTiles_.size() > tileCount) {
    QWidget* tile = privateTiles_.back();
    privateTiles_.pop_back();
    tiles_->removeWidget(tile);
    tile->hide();
    tile->deleteLater();
  }
  while (privateTiles_.size() < tileCount) {
    auto* tile = new RoomTile(QStringLiteral("chatPrivateRoomTile"), false, tiles_->parentWidget());
    connect(tile, &TapArea::tapped, this, [this, tile] { state_->enterPrivateRoom(tile->roomId()); });
    // After the heading and the tiles before it.
    tiles_->insertWidget(tiles_->indexOf(privateHeading_) + 1 + static_cast<int>(privateTiles_.size()), tile);
    tile->show();  // now, not at the layout's next turn
    privateTiles_.push_back(tile);
  }
  for (std::size_t i = 0; i < tileCount; ++i) {
    const ChatRoom& room = *privates[i];
    const QString title = privateRoomTitle(room);
    RoomTile* tile = tileOf(privateTiles_[i]);
    showName(tile->avatar(), title);
    tile->showRoom(room.roomid(), title, roomLine(&room, Localization::tr(QStringLiteral("chat_noMessages"))),
                   room.unreadcount());
  }
  privateHeading_->setText(QStringLiteral("私聊列表 (") + QString::number(privates.size()) + QStringLiteral(")"));
  privateHeading_->setVisible(admin && !privates.empty());

  privateEntry_->setVisible(!admin);
  if (!admin) {
    const ChatRoom* own = privates.empty() ? nullptr : privates.front();
    tileOf(privateEntry_)
        ->showRoom(own ? own->roomid() : 0, Localization::tr(QStringLiteral("chat_privateChat")),
                   roomLine(own, Localization::tr(QStringLiteral("chat_privateChatDesc"))),
                   own ? own->unreadcount() : 0);
  }
}

}  // namespace app::chat
