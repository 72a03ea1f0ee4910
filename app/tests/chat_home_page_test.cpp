// The chat home as drawn, opened from the home screen's support button inside
// the root and the scaler, against the local test service: its states, the
// tiles of an ordinary user and of an administrator, opening rooms, and the
// pictures.
#include "app/pages/chat/chat_home_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QTest>

#include "app/pages/chat/chat_common.h"
#include "app/tests/chat_session.h"
#include "app/ui/badge.h"
#include "app/ui/elided_label.h"
#include "app/ui/toast_util.h"

namespace {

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
  // What a tile shows: title, line, and the badge's text or ">" for the arrow.
  std::string tile(QWidget* t) const {
    const QString name = t->objectName();
    auto* title = t->findChild<app::ElidedLabel*>(name + "Title");
    auto* line = t->findChild<app::ElidedLabel*>(name + "Line");
    auto* badge = t->findChild<app::Badge*>(name + "Badge");
    auto* arrow = t->findChild<QLabel*>(name + "Arrow");
    QString mark = badge->isVisible() ? badge->text() : arrow->isVisible() ? QStringLiteral(">") : QString();
    return (title->text() + " | " + line->text() + " | " + mark).toStdString();
  }
  std::string tile(const char* name) const { return tile(find(name)); }
  std::vector<std::string> privateTiles() const {
    std::vector<std::string> out;
    for (QWidget* t : scaler->findChildren<QWidget*>("chatPrivateRoomTile")) {
      if (t->isVisible()) out.push_back(tile(t));
    }
    return out;
  }
  QWidget* privateTile(int index) const {
    std::vector<QWidget*> shown;
    for (QWidget* t : scaler->findChildren<QWidget*>("chatPrivateRoomTile")) {
      if (t->isVisible()) shown.push_back(t);
    }
    return shown.at(static_cast<std::size_t>(index));
  }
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
  // No retry: only the close button.
  EXPECT_TRUE(shown("chatHomePageClose"));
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
  EXPECT_EQ(tile("chatGroupTile"), "TolvoVPN 用户群 | Li: hello from the group | 99+");
  EXPECT_EQ(tile("chatPrivateChatEntry"), "Chat with support | Talk to our support staff one to one | >");
  EXPECT_FALSE(shown("chatPrivateRoomsHeading"));
  EXPECT_TRUE(privateTiles().empty());

  // The group room opens; closing it reloads the tiles.
  tap("chatGroupTile");
  ASSERT_TRUE(roomPageOnTop());
  service.chat().addMessage(1, "Li", "while you were in the room");
  ASSERT_NO_FATAL_FAILURE(closeRoomPage());
  ASSERT_TRUE(spinUntil([&] { return tile("chatGroupTile").find("while you were") != std::string::npos; }));

  // A push reloads them too. The room marked what it showed as read: only the
  // message added behind its back and the pushed one are unread now.
  service.chat().addMessage(1, "Li", "pushed");
  push("new_message", 1);
  ASSERT_TRUE(spinUntil([&] { return tile("chatGroupTile") == "TolvoVPN 用户群 | Li: pushed | 2"; }));
}

TEST_F(ChatHomePageTest, ThePrivateChatEntryOpensTheUsersRoom) {
  ASSERT_NO_FATAL_FAILURE(startClient("alice"));
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_TRUE(waitForBody("registered"));
  // Two quick taps, one request.
  QWidget* entry = find("chatPrivateChatEntry");
  QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
  QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
  ASSERT_TRUE(spinUntil([&] { return roomPageOnTop(); }));
  EXPECT_EQ(service.countReceived(CHAT_CREATE_PRIVATE), 1);
  const std::int64_t own = service.chat().privateRoomOf("alice").value_or(0);
  service.chat().registerDevice("device-of-agent", "agent", true);
  service.chat().addMessage(own, "agent", "How can we help?");
  ASSERT_NO_FATAL_FAILURE(closeRoomPage());
  ASSERT_TRUE(
      spinUntil([&] { return tile("chatPrivateChatEntry") == "Chat with support | agent: How can we help? | 1"; }));

  // A refusal shows its text in a message bar.
  service.setHandler(CHAT_CREATE_PRIVATE, [](const PBMessage&) {
    PBMessage reply;
    reply.set_error("no agents online");
    return std::optional<PBMessage>(reply);
  });
  tap(entry);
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
  EXPECT_EQ(text("chatPrivateRoomsHeading"), "私聊列表 (4)");
  EXPECT_FALSE(shown("chatPrivateChatEntry"));
  EXPECT_EQ(privateTiles(), (std::vector<std::string>{
                                "zed | zed: [image] | 1",
                                "<b>Eve</b> | <b>Eve</b>: <img src=x> at nine | 1",
                                "bob | bob: at five | 1",
                                "quiet | No messages yet | ",
                            }));
  QWidget* first = privateTile(0);
  EXPECT_EQ(first->findChild<QWidget*>("chatPrivateRoomTileAvatar")->property("initials").toString(), "ZE");

  tap(privateTile(1));
  ASSERT_TRUE(roomPageOnTop());
  ASSERT_NO_FATAL_FAILURE(closeRoomPage());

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
  ASSERT_TRUE(spinUntil([&] { return privateTiles().size() == 1; }));
  EXPECT_EQ(privateTiles()[0], "用户 #42 | No messages yet | ");
  EXPECT_EQ(privateTile(0)->findChild<QWidget*>("chatPrivateRoomTileAvatar")->property("initials").toString(), "用户");
  EXPECT_EQ(text("chatPrivateRoomsHeading"), "私聊列表 (1)");

  // No private room at all: neither heading nor tiles.
  service.setHandler(CHAT_ROOMS, [](const PBMessage&) {
    PBMessage reply;
    reply.mutable_chatroomsresponse();
    return std::optional<PBMessage>(reply);
  });
  push("new_message", bob);
  ASSERT_TRUE(spinUntil([&] { return privateTiles().empty(); }));
  EXPECT_FALSE(shown("chatPrivateRoomsHeading"));
  // Nor a group room: the tile stays, with the arrow, and does nothing.
  EXPECT_EQ(tile("chatGroupTile"), "TolvoVPN 用户群 | No messages yet | >");
  tap("chatGroupTile");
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
  QWidget* tile = privateTile(0);
  EXPECT_TRUE(tile->findChild<app::ElidedLabel*>("chatPrivateRoomTileTitle")->isElided());
  const QString line = tile->findChild<app::ElidedLabel*>("chatPrivateRoomTileLine")->shownText();
  EXPECT_FALSE(line.contains(u'\n') || line.contains(u'\r')) << line.toStdString();
  EXPECT_LE(tile->geometry().right(), find("chatHomeScroll")->width());

  EXPECT_EQ(find("chatProfileAvatar")->height(), app::WindowsScaler::px(56));
  scaler->resize(300, 200);
  settle();
  EXPECT_EQ(find("chatProfileAvatar")->height(), app::WindowsScaler::px(36));
  // The group tile still shows whole beneath the card.
  QWidget* group = find("chatGroupTile");
  EXPECT_LE(group->mapTo(chat, QPoint(0, group->height())).y(), chat->height());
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
    EXPECT_EQ(find<app::Badge>("chatGroupTileBadge")->text(), "99+");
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
