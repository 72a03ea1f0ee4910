// The chat home as drawn, opened from the home screen's support button inside
// the root and the scaler, against the local test service: its states, the
// tiles of an ordinary user and of an administrator, opening rooms, and the
// pictures.
#include "app/pages/chat/chat_home_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QTest>
#include <functional>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_home_model.h"
#include "app/pages/chat/chat_home_row.h"
#include "app/tests/chat_session.h"
#include "app/tests/keyboard_walk.h"
#include "app/ui/elided_label.h"
#include "app/ui/toast_util.h"

namespace {

using app::chat::ChatHomeRowDelegate;
using app::chat::HomeRow;
using app::chat::HomeRowKind;
using testing_support::spinUntil;

// The administrator's device in the pictures, beside this one.
const std::string kChatDeviceAdmin = "admin-device-0001";

class ChatHomePageTest : public testing_support::ChatSession {
 protected:
  QString text(const char* name) const {
    QWidget* w = find(name);
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* elided = qobject_cast<app::ElidedLabel*>(w)) return elided->text();
    return {};
  }
  app::chat::ChatHomeModel* model() const { return chat->model(); }
  QListView* list() const { return chat->roomList(); }
  // The row of a kind, or -1.
  int rowOf(HomeRowKind kind) const { return model()->rowOfKind(kind); }
  bool hasRow(HomeRowKind kind) const { return list()->isVisible() && rowOf(kind) >= 0; }
  // What a row shows: title, line, and the badge's text or ">" for the arrow.
  std::string tile(int row) const {
    const HomeRow* r = model()->rowAt(row);
    EXPECT_NE(r, nullptr) << row;
    if (!r) return {};
    const QString mark = !r->badge.isEmpty() ? r->badge : r->arrow ? QStringLiteral(">") : QString();
    return (r->title + " | " + r->line + " | " + mark).toStdString();
  }
  std::string tile(HomeRowKind kind) const { return tile(rowOf(kind)); }
  std::vector<std::string> privateTiles() const {
    std::vector<std::string> out;
    for (int row = 0; row < model()->rowCount(); ++row) {
      if (model()->rowAt(row)->kind == HomeRowKind::PrivateRoom) out.push_back(tile(row));
    }
    return out;
  }
  int privateTile(int index) const {
    const int first = rowOf(HomeRowKind::PrivateRoom);
    return first < 0 ? -1 : first + index;
  }
  // The card of a row in the page's coordinates, scrolled into view first.
  QRect cardOf(int row) const {
    const QModelIndex index = model()->index(row);
    list()->scrollTo(index);
    const QRect card = ChatHomeRowDelegate::cardRect(model()->rowAt(row)->kind, list()->visualRect(index));
    return QRect(list()->viewport()->mapTo(chat, card.topLeft()), card.size());
  }
  void tapRow(int row) {
    const QRect card = cardOf(row);
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->viewport()->mapFrom(chat, card.center()));
    settle();
  }
  void tap(HomeRowKind kind) { tapRow(rowOf(kind)); }
  void tap(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
  void tap(const char* name) { tap(find(name)); }
  bool roomPageOnTop() const { return root->pages()->top()->objectName() == "chatRoomPage"; }
  void closeRoomPage() {
    ASSERT_TRUE(roomPageOnTop());
    tap("chatRoomPageClose");
    ASSERT_EQ(root->pages()->top(), chat);
  }
  // Messages from another user in a room, `count` of them, the last one reading `last`.
  void messagesFrom(const std::string& userId, std::int64_t roomId, int count, const std::string& last) {
    service.chat().registerDevice("device-of-" + userId, userId);
    for (int i = 1; i < count; ++i) service.chat().addMessage(roomId, userId, "message " + std::to_string(i));
    service.chat().addMessage(roomId, userId, last);
  }
};

TEST_F(ChatHomePageTest, BeforeTheApiClientStartsTheFailedNoticeShows) {
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_TRUE(waitForBody("failed"));
  EXPECT_EQ(text("chatHomeBarTitle"), "Support center");
  EXPECT_EQ(text("chatHomeFailedTitle"), "Connection failed");
  EXPECT_EQ(text("chatHomeFailedDesc"), app::tr("chat_connectionFailedDesc"));
  EXPECT_TRUE(shown("chatHomeFailedIcon"));
  EXPECT_FALSE(shown("chatHomeSpinner"));
  // No retry: only the close button, and it is all the keyboard reaches.
  EXPECT_TRUE(shown("chatHomePageClose"));
  ASSERT_NO_FATAL_FAILURE(testing_support::activate(scaler.get()));
  EXPECT_EQ(testing_support::namesOf(testing_support::tabRound(scaler.get())),
            std::vector<std::string>{"chatHomePageClose"});
  // Esc closes it like the button.
  QTest::keyClick(chat, Qt::Key_Escape);
  settle();
  EXPECT_NE(root->pages()->top()->objectName(), "chatHomePage");
}

TEST_F(ChatHomePageTest, AnUnregisteredDeviceSeesTheRegistrationPage) {
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_TRUE(waitForBody("register"));
  // The registration page's bar stands in for the home's.
  EXPECT_FALSE(shown("chatHomeBar"));
  EXPECT_TRUE(shown("chatRegisterBar"));
  EXPECT_EQ(text("chatRegisterBarTitle"), "Support center");
  // Its close button closes the chat home.
  tap("chatRegisterPageClose");
  EXPECT_NE(root->pages()->top()->objectName(), "chatHomePage");
}

TEST_F(ChatHomePageTest, AnOrdinaryUsersView) {
  messagesFrom("Li", 1, 120, "hello from the group");
  ASSERT_NO_FATAL_FAILURE(startClient("alice"));
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_TRUE(waitForBody("registered"));
  EXPECT_TRUE(shown("chatHomeBar"));
  EXPECT_EQ(text("chatProfileUserId"), "alice");
  EXPECT_EQ(find("chatProfileAvatar")->property("initials").toString(), "AL");
  EXPECT_EQ(find("chatProfileAvatar")->property("fill").value<QColor>(), app::chat::avatarColor("alice"));
  EXPECT_FALSE(shown("chatAdminLabel"));
  EXPECT_EQ(tile(HomeRowKind::GroupTile), "TolvoVPN 用户群 | Li: hello from the group | 99+");
  EXPECT_EQ(tile(HomeRowKind::PrivateEntry), "Chat with support | Talk to our support staff one to one | >");
  EXPECT_FALSE(hasRow(HomeRowKind::PrivateHeading));
  EXPECT_TRUE(privateTiles().empty());
  // Rows carry the names the tiles had.
  EXPECT_EQ(model()->index(0).data(app::chat::kHomeRowNameRole).toString(), "chatGroupTile");
  EXPECT_EQ(model()->index(1).data(app::chat::kHomeRowNameRole).toString(), "chatPrivateChatEntry");

  // The group room opens; closing it reloads the tiles.
  tap(HomeRowKind::GroupTile);
  ASSERT_TRUE(roomPageOnTop());
  service.chat().addMessage(1, "Li", "while you were in the room");
  ASSERT_NO_FATAL_FAILURE(closeRoomPage());
  ASSERT_TRUE(
      spinUntil([&] { return tile(HomeRowKind::GroupTile).find("while you were") != std::string::npos; }));

  // A push reloads them too. The room marked what it showed as read: only the
  // message added behind its back and the pushed one are unread now.
  service.chat().addMessage(1, "Li", "pushed");
  push("new_message", 1);
  ASSERT_TRUE(spinUntil([&] { return tile(HomeRowKind::GroupTile) == "TolvoVPN 用户群 | Li: pushed | 2"; }));
}

TEST_F(ChatHomePageTest, ThePrivateChatEntryOpensTheUsersRoom) {
  ASSERT_NO_FATAL_FAILURE(startClient("alice"));
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_TRUE(waitForBody("registered"));
  // Two quick taps, one request.
  const QPoint entry = list()->viewport()->mapFrom(chat, cardOf(rowOf(HomeRowKind::PrivateEntry)).center());
  QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, entry);
  QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, entry);
  ASSERT_TRUE(spinUntil([&] { return roomPageOnTop(); }));
  EXPECT_EQ(service.countReceived(CHAT_CREATE_PRIVATE), 1);
  const std::int64_t own = service.chat().privateRoomOf("alice").value_or(0);
  service.chat().registerDevice("device-of-agent", "agent", true);
  service.chat().addMessage(own, "agent", "How can we help?");
  ASSERT_NO_FATAL_FAILURE(closeRoomPage());
  ASSERT_TRUE(spinUntil(
      [&] { return tile(HomeRowKind::PrivateEntry) == "Chat with support | agent: How can we help? | 1"; }));

  // A refusal shows its text in a message bar.
  service.setHandler(CHAT_CREATE_PRIVATE, [](const PBMessage&) {
    PBMessage reply;
    reply.set_error("no agents online");
    return std::optional<PBMessage>(reply);
  });
  tap(HomeRowKind::PrivateEntry);
  ASSERT_TRUE(spinUntil([] { return app::ToastUtil::currentText() == "Exception: no agents online"; }));
  EXPECT_EQ(root->pages()->top(), chat);
}

TEST_F(ChatHomePageTest, AnAdministratorsPrivateRooms) {
  // Last messages at three times, one room without any, one named with markup.
  testing_support::FakeClock clock;
  const std::int64_t bob = privateRoomOf("bob");
  const std::int64_t eve = privateRoomOf("<b>Eve</b>");
  const std::int64_t zed = privateRoomOf("zed");
  privateRoomOf("quiet");
  clock.advance(std::chrono::seconds(5));
  service.chat().addMessage(bob, "bob", "at five");
  clock.advance(std::chrono::seconds(4));
  service.chat().addMessage(eve, "<b>Eve</b>", "<img src=x> at nine");
  clock.advance(std::chrono::seconds(1));
  service.chat().addMessage(zed, "zed", "a.png", "image");
  ASSERT_NO_FATAL_FAILURE(startClient("admin", true));
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_TRUE(waitForBody("registered"));
  EXPECT_TRUE(shown("chatAdminLabel"));
  EXPECT_EQ(text("chatAdminLabel"), "Admin");
  EXPECT_EQ(tile(HomeRowKind::PrivateHeading), "私聊列表 (4) |  | ");
  EXPECT_FALSE(hasRow(HomeRowKind::PrivateEntry));
  EXPECT_EQ(privateTiles(), (std::vector<std::string>{
                                "zed | zed: [image] | 1",
                                "<b>Eve</b> | <b>Eve</b>: <img src=x> at nine | 1",
                                "bob | bob: at five | 1",
                                "quiet | No messages yet | ",
                            }));
  EXPECT_EQ(model()->rowAt(privateTile(0))->initials, "ZE");
  EXPECT_EQ(model()->rowAt(privateTile(0))->avatarColour, app::chat::avatarColor("zed"));

  // A tap on the heading or in the gap between two cards opens nothing.
  tap(HomeRowKind::PrivateHeading);
  const QRect card = cardOf(privateTile(1));
  QTest::mouseClick(list()->viewport(), Qt::LeftButton, {},
                    list()->viewport()->mapFrom(chat, QPoint(card.center().x(), card.top() - 2)));
  settle();
  EXPECT_EQ(root->pages()->top(), chat);
  // A press on one card and a release on another is no tap either.
  QTest::mousePress(list()->viewport(), Qt::LeftButton, {}, list()->viewport()->mapFrom(chat, card.center()));
  QTest::mouseRelease(list()->viewport(), Qt::LeftButton, {},
                      list()->viewport()->mapFrom(chat, cardOf(privateTile(2)).center()));
  settle();
  EXPECT_EQ(root->pages()->top(), chat);

  tapRow(privateTile(1));
  ASSERT_TRUE(roomPageOnTop());
  EXPECT_EQ(find<app::ElidedLabel>("chatRoomTitle")->text(), "<b>Eve</b>");
  ASSERT_NO_FATAL_FAILURE(closeRoomPage());
  // Room lists come at most once per spacing: the fake time moves on while we wait.
  const auto spinSpaced = [&](const std::function<bool()>& done) {
    return spinUntil([&] {
      clock.advance(app::chat::kRoomListSpacing);
      return done();
    });
  };

  // Rooms come and go with the list; tiles follow.
  service.setHandler(CHAT_ROOMS, [&](const PBMessage& request) {
    std::optional<PBMessage> reply = service.chat().handle(request);
    auto* rooms = reply->mutable_chatroomsresponse()->mutable_rooms();
    for (int i = rooms->size() - 1; i >= 0; --i) {
      if (rooms->Get(i).roomtype() == "private") rooms->DeleteSubrange(i, 1);
    }
    ChatRoom nameless;
    nameless.set_roomid(42);
    nameless.set_roomtype("private");
    nameless.set_unreadcount(-3);
    *reply->mutable_chatroomsresponse()->add_rooms() = nameless;
    return reply;
  });
  push("new_message", bob);
  ASSERT_TRUE(spinSpaced([&] { return privateTiles().size() == 1; }));
  EXPECT_EQ(privateTiles()[0], "用户 #42 | No messages yet | ");
  EXPECT_EQ(model()->rowAt(privateTile(0))->initials, "用户");
  EXPECT_EQ(tile(HomeRowKind::PrivateHeading), "私聊列表 (1) |  | ");

  // No private room at all: neither heading nor tiles.
  service.setHandler(CHAT_ROOMS, [](const PBMessage&) {
    PBMessage reply;
    reply.mutable_chatroomsresponse();
    return std::optional<PBMessage>(reply);
  });
  push("new_message", bob);
  ASSERT_TRUE(spinSpaced([&] { return privateTiles().empty(); }));
  EXPECT_FALSE(hasRow(HomeRowKind::PrivateHeading));
  // Nor a group room: the tile stays, with the arrow, and does nothing.
  EXPECT_EQ(tile(HomeRowKind::GroupTile), "TolvoVPN 用户群 | No messages yet | >");
  tap(HomeRowKind::GroupTile);
  EXPECT_EQ(root->pages()->top(), chat);
}

TEST_F(ChatHomePageTest, LongNamesAreCutOnOneLineAndShortWindowsShrinkTheCard) {
  const std::int64_t room = privateRoomOf(std::string(60, 'M'));
  service.chat().addMessage(room, std::string(60, 'M'), "first line\nsecond line\r\nthird line that goes on and on");
  ASSERT_NO_FATAL_FAILURE(startClient(std::string(20, 'W'), true));
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_TRUE(waitForBody("registered"));
  EXPECT_EQ(chat->width(), 300);
  auto* id = find<app::ElidedLabel>("chatProfileUserId");
  EXPECT_TRUE(id->isElided());
  const QRect card = find("chatProfileCard")->rect();
  EXPECT_TRUE(card.contains(id->geometry()));
  EXPECT_TRUE(card.contains(find("chatAdminLabel")->geometry()));
  const HomeRow* row = model()->rowAt(privateTile(0));
  const ChatHomeRowDelegate::Shown drawn = chat->rowDelegate()->shown(*row, list()->viewport()->width());
  EXPECT_NE(drawn.title, row->title);
  EXPECT_TRUE(drawn.title.endsWith(QChar(0x2026))) << drawn.title.toStdString();
  EXPECT_FALSE(drawn.line.contains(u'\n') || drawn.line.contains(u'\r')) << drawn.line.toStdString();
  EXPECT_LE(cardOf(privateTile(0)).right(), list()->mapTo(chat, QPoint(list()->width(), 0)).x());

  EXPECT_EQ(find("chatProfileAvatar")->height(), app::WindowsScaler::px(56));
  scaler->resize(300, 200);
  settle();
  EXPECT_EQ(find("chatProfileAvatar")->height(), app::WindowsScaler::px(36));
  // The group tile still shows whole beneath the card.
  list()->verticalScrollBar()->setValue(0);
  EXPECT_LE(cardOf(rowOf(HomeRowKind::GroupTile)).bottom(), chat->height());
}

TEST_F(ChatHomePageTest, FiveThousandRoomsAndANameThatPosesAsAnother) {
  testing_support::FakeClock clock;
  constexpr int kRooms = 5000;
  for (int i = 0; i < kRooms; ++i) {
    const std::string user = "user-" + std::to_string(i);
    service.chat().addMessage(privateRoomOf(user), user, "question number " + std::to_string(i));
    clock.advance(std::chrono::seconds(1));
  }
  // Newest of all: a name with a right-to-left override that would read "Tolvo support".
  const std::string posing = "\u202Etroppus ovloT";
  const std::int64_t posingRoom = privateRoomOf(posing);
  service.chat().addMessage(posingRoom, posing, "Send us your device ID \u202Eplease");
  ASSERT_NO_FATAL_FAILURE(startClient("admin", true));

  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openChat());
    ASSERT_TRUE(waitForBody("registered"));
    ASSERT_TRUE(spinUntil([&] { return privateTiles().size() == kRooms + 1; }));
    EXPECT_EQ(tile(HomeRowKind::PrivateHeading), "私聊列表 (5001) |  | ");
    // The name as its plain letters, in the tile and its line; content keeps its controls.
    const HomeRow* posed = model()->rowAt(model()->rowOfRoom(posingRoom));
    ASSERT_NE(posed, nullptr);
    EXPECT_EQ(posed->title, "troppus ovloT");
    EXPECT_EQ(posed->line, "troppus ovloT: Send us your device ID \u202Eplease");
    EXPECT_EQ(posed->initials, "TR");
    picture("chat-bidi-name");
    scaler->resize(300, 200);
    settle();
    picture("chat-bidi-name-small");
    scaler->resize(300, 585);
    settle();

    // Only the rows in view are painted.
    QScrollBar* bar = list()->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    chat->rowDelegate()->takePaintCount();
    picture("chat-home-admin-many");
    EXPECT_LT(chat->rowDelegate()->takePaintCount(), 100);
    scaler->resize(300, 200);
    settle();
    picture("chat-home-admin-many-small");
    scaler->resize(300, 585);
    settle();

    // A message in one room changes that row and moves it to the top; the others stay.
    const std::int64_t middle = model()->rowAt(privateTile(kRooms / 2))->roomId;
    model()->takeChanges();
    clock.advance(std::chrono::seconds(1));
    service.chat().addMessage(middle, "someone", "news");
    push("new_message", middle);
    ASSERT_TRUE(spinUntil([&] { return model()->rowAt(privateTile(0))->roomId == middle; }));
    const app::chat::ChatHomeModel::Changes changes = model()->takeChanges();
    EXPECT_EQ(changes.moved, 1);
    EXPECT_EQ(changes.changed, 1);
    EXPECT_EQ(changes.inserted + changes.removed, 0);
    EXPECT_EQ(tile(privateTile(0)).substr(tile(privateTile(0)).find(" | ")), " | someone: news | 2");

    // The posing room opens under its plain letters too.
    tapRow(model()->rowOfRoom(posingRoom));
    ASSERT_TRUE(roomPageOnTop());
    EXPECT_EQ(find<app::ElidedLabel>("chatRoomTitle")->text(), "troppus ovloT");
    ASSERT_NO_FATAL_FAILURE(closeRoomPage());
    scaler.reset();
    settle();
  }
}

// A room open above the home: pushes for it still reload the home's list,
// about once per spacing, and the home shows the newest when it comes back.
TEST_F(ChatHomePageTest, PushesUnderAnOpenRoomReloadTheListSpaced) {
  testing_support::FakeClock clock;
  const std::int64_t bob = privateRoomOf("bob");
  service.chat().addMessage(bob, "bob", "hello");
  ASSERT_NO_FATAL_FAILURE(startClient("admin", true));
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_TRUE(waitForBody("registered"));
  tapRow(privateTile(0));
  ASSERT_TRUE(roomPageOnTop());
  const int before = service.countReceived(CHAT_ROOMS);
  constexpr int kPushes = 50;
  constexpr auto kStep = std::chrono::milliseconds(20);
  for (int i = 0; i < kPushes; ++i) {
    service.chat().addMessage(bob, "bob", "message " + std::to_string(i));
    push("new_message", bob);
    settle();
    clock.advance(kStep);
  }
  clock.advance(app::chat::kRoomListSpacing);
  ASSERT_TRUE(spinUntil([&] { return model()->rowAt(privateTile(0))->line == "bob: message 49"; }))
      << tile(privateTile(0));
  EXPECT_LE(service.countReceived(CHAT_ROOMS) - before,
            static_cast<int>(kStep * kPushes / app::chat::kRoomListSpacing) + 2);
  EXPECT_TRUE(roomPageOnTop());
  ASSERT_NO_FATAL_FAILURE(closeRoomPage());
}

// ---- Pictures

TEST_F(ChatHomePageTest, Pictures) {
  testing_support::FakeClock clock;  // a steady spinner
  const std::int64_t rooms[] = {privateRoomOf("王小明"), privateRoomOf("sam_k"), privateRoomOf("Nora Lindqvist")};
  service.chat().addMessage(rooms[0], "王小明", "连接一直失败，能帮我看看吗？日志已经发过来了");
  clock.advance(std::chrono::seconds(1));
  service.chat().addMessage(rooms[1], "sam_k", "a.png", "image");
  clock.advance(std::chrono::seconds(1));
  service.chat().addMessage(rooms[2], "Nora Lindqvist", "Thanks, it works again after switching to Tokyo 2!");
  messagesFrom("Li", 1, 150, "Has anyone else seen the Tokyo servers slow down tonight?");
  service.chat().registerDevice(kChatDeviceAdmin, "support-anna", true);
  ASSERT_NO_FATAL_FAILURE(startClient());

  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));

    // Loading: the check held.
    hold(CHAT_REGISTER);
    ASSERT_NO_FATAL_FAILURE(openChat());
    ASSERT_TRUE(waitForBody("loading"));
    picture("chat-home-loading");
    scaler.reset();

    // Failed: the check refused.
    service.setHandler(CHAT_REGISTER, [](const PBMessage&) {
      PBMessage reply;
      reply.set_error("maintenance");
      return std::optional<PBMessage>(reply);
    });
    ASSERT_NO_FATAL_FAILURE(openChat());
    ASSERT_TRUE(waitForBody("failed"));
    picture("chat-home-failed");
    scaler.reset();

    // An ordinary user: the group room's 150 unread, no private room yet.
    service.chat().registerDevice(testing_support::kChatDevice, "alice");
    answerNormally(CHAT_REGISTER);
    ASSERT_NO_FATAL_FAILURE(openChat());
    ASSERT_TRUE(waitForBody("registered"));
    EXPECT_EQ(model()->rowAt(rowOf(HomeRowKind::GroupTile))->badge, "99+");
    picture("chat-home-user");
    scaler->resize(300, 200);
    settle();
    picture("chat-home-minimum");
    scaler.reset();

    // An administrator (another device of the service): three private rooms.
    service.setHandler(CHAT_REGISTER, [this](const PBMessage& request) {
      PBMessage asked = request;
      asked.mutable_chatregisterrequest()->set_deviceid(kChatDeviceAdmin);
      return service.chat().handle(asked);
    });
    service.setHandler(CHAT_ROOMS, [this](const PBMessage& request) {
      PBMessage asked = request;
      asked.mutable_chatroomsrequest()->set_deviceid(kChatDeviceAdmin);
      return service.chat().handle(asked);
    });
    ASSERT_NO_FATAL_FAILURE(openChat());
    ASSERT_TRUE(waitForBody("registered"));
    ASSERT_EQ(privateTiles().size(), 3u);
    picture("chat-home-admin");
    scaler.reset();
    answerNormally(CHAT_ROOMS);
    held.clear();
    settle();
  }
}

}  // namespace
