// The chat home's behaviour without widgets, against the local test service:
// the registration check, the room list and its reloads, overtaken replies,
// and opening rooms; plus the pure rules of the tiles.
#include "app/pages/chat/chat_home_state.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <limits>

#include "app/pages/chat/chat_navigation.h"
#include "app/src/user.h"
#include "app/tests/chat_session.h"
#include "kit/src/tolvo_api.h"
#include "testing/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using app::chat::ChatHomeState;
using app::chat::kRoomListSpacing;
using app::chat::RoomToOpen;
using testing_support::ConsoleCapture;
using testing_support::kChatDevice;
using testing_support::spinUntil;

ChatRoom room(std::int64_t id, const std::string& type, const std::string& name, std::optional<std::int64_t> time) {
  ChatRoom r;
  r.set_roomid(id);
  r.set_roomtype(type);
  r.set_name(name);
  if (time) r.mutable_lastmessage()->set_createdat(*time);
  return r;
}

// A warning line of the chat's tag.
bool warned(ConsoleCapture& console, const std::string& text) {
  return console.contains("[WARN] [APP] [Chat] " + text);
}

std::vector<std::int64_t> idsOf(const std::vector<const ChatRoom*>& rooms) {
  std::vector<std::int64_t> ids;
  for (const ChatRoom* r : rooms) ids.push_back(r->roomid());
  return ids;
}

TEST(ChatHomeRules, GroupAndPrivateRooms) {
  // Private rooms: newest last message first, rooms without one last; ties keep the service's order.
  const std::vector<ChatRoom> rooms = {
      room(1, "private", "a", 5), room(2, "group", "first group", 7), room(3, "private", "b", std::nullopt),
      room(4, "private", "c", 9), room(5, "group", "second", 1),      room(6, "Private", "d", 99),
      room(7, "private", "e", 5), room(8, "private", "f", 0),         room(9, "", "g", 3),
  };
  EXPECT_EQ(idsOf(app::chat::privateRoomsOf(rooms)), (std::vector<std::int64_t>{4, 1, 7, 3, 8}));
  ASSERT_NE(app::chat::groupRoomOf(rooms), nullptr);
  EXPECT_EQ(app::chat::groupRoomOf(rooms)->roomid(), 2);
  EXPECT_EQ(app::chat::groupRoomOf({}), nullptr);
  EXPECT_TRUE(app::chat::privateRoomsOf({}).empty());

  EXPECT_EQ(app::chat::privateRoomTitle(room(42, "private", "", {})), "用户 #42");
  EXPECT_EQ(app::chat::privateRoomTitle(room(5'000'000'000LL, "private", "", {})), "用户 #5000000000");
  EXPECT_EQ(app::chat::privateRoomTitle(room(42, "private", "Bob", {})), "Bob");
  // Names lose what could make them pose as others; nothing visible left is no name.
  EXPECT_EQ(app::chat::privateRoomTitle(room(42, "private", "\u202Etroppus", {})), "troppus");
  EXPECT_EQ(app::chat::privateRoomTitle(room(42, "private", "\u2066\u200D\u2069", {})), "用户 #42");
  EXPECT_EQ(app::chat::privateRoomTitle(room(42, "private", " \n ", {})), "用户 #42");

  // One room listed twice is listed once, at its newer place.
  EXPECT_EQ(idsOf(app::chat::privateRoomsOf({room(1, "private", "old", 1), room(2, "private", "b", 5),
                                             room(1, "private", "new", 9), room(1, "private", "again", 9)})),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(app::chat::privateRoomsOf({room(1, "private", "old", 1), room(1, "private", "new", 9)})[0]->name(),
            "new");

  ChatRoom withLine = room(1, "group", "g", 1);
  withLine.mutable_lastmessage()->set_sendernickname("Li");
  withLine.mutable_lastmessage()->set_messagetype("text");
  withLine.mutable_lastmessage()->set_content("hi");
  EXPECT_EQ(app::chat::roomLine(&withLine, "none"), "Li: hi");
  EXPECT_EQ(app::chat::roomLine(nullptr, "none"), "none");
  const ChatRoom empty = room(1, "group", "g", std::nullopt);
  EXPECT_EQ(app::chat::roomLine(&empty, "none"), "none");
}

TEST(ChatHomeRules, UnreadBadge) {
  const std::pair<std::int64_t, QString> rows[] = {
      {0, ""},
      {-1, ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
      {1, "1"},
      {99, "99"},
      {100, "99+"},
      {12345, "99+"},
      {4'294'967'297LL, "99+"},  // would wrap to 1 as a 32-bit count
      {std::numeric_limits<std::int64_t>::max(), "99+"},
  };
  for (const auto& [count, text] : rows) EXPECT_EQ(app::chat::unreadBadgeText(count), text) << count;
}

// ---- Against the service

class ChatHomeStateTest : public testing_support::ChatSession {
 protected:
  struct Opened {
    RoomToOpen room;
    ChatRegisterResponse registration;
    std::function<void()> closed;
  };

  void TearDown() override {
    state.reset();
    ChatSession::TearDown();
  }

  void open() {
    state = std::make_unique<ChatHomeState>();
    ChatHomeState::PageHooks hooks;
    hooks.openRoom = [this](const RoomToOpen& r, const ChatRegisterResponse& registration, std::function<void()> c) {
      if (!roomPageOpens) return false;
      opened.push_back({r, registration, std::move(c)});
      return true;
    };
    hooks.showMessage = [this](const QString& text) { messages.push_back(text); };
    state->setHooks(std::move(hooks));
    state->open();
  }
  bool loaded() {
    return spinUntil([&] { return !state->isLoading(); });
  }
  // Waits for the room requests to reach `count` and their replies to land.
  bool roomRequests(int count) {
    const bool reached = spinUntil([&] { return service.countReceived(CHAT_ROOMS) == count; });
    settle();
    QTest::qWait(50);
    return reached && service.countReceived(CHAT_ROOMS) == count;
  }
  std::string groupLine() {
    const ChatRoom* group = app::chat::groupRoomOf(state->rooms());
    return group ? app::chat::roomLine(group, "none").toStdString() : "no group";
  }

  std::unique_ptr<ChatHomeState> state;
  std::vector<Opened> opened;
  std::vector<QString> messages;
  bool roomPageOpens = true;  // false: the page has nowhere to push the room page
  testing_support::FakeClock clock;  // the room list's spacing runs on it
};

TEST_F(ChatHomeStateTest, RegistrationCheck) {
  struct Case {
    const char* name;
    std::function<std::optional<PBMessage>(const PBMessage&)> reply;  // empty: the service's own rooms
    bool registered;
    bool failed;
    bool storedAdmin;
    std::string log;
  };
  const auto registerReply = [](bool registered, bool admin, std::string errorMessage = {}) {
    return [=](const PBMessage&) {
      PBMessage reply;
      auto* r = reply.mutable_chatregisterresponse();
      r->set_userid(registered ? "alice" : "");
      r->set_isadmin(admin);
      r->set_alreadyregistered(registered);
      r->set_errormessage(errorMessage);
      return std::optional<PBMessage>(reply);
    };
  };
  const Case cases[] = {
      {"registered user", {}, true, false, false, ""},
      // Not registered, yet an administrator's device: the flag is the service's word.
      {"unregistered admin", registerReply(false, true), false, false, true, ""},
      {"registered admin", registerReply(true, true), true, false, true, ""},
      // No reply to go by: the flag stays as it was (true, set below).
      {"refused",
       [](const PBMessage&) {
         PBMessage reply;
         reply.set_error("maintenance");
         return std::optional<PBMessage>(reply);
       },
       false, true, true, "检查聊天注册状态失败: Exception: maintenance"},
      {"refused in the payload", registerReply(true, false, "banned"), false, true, true,
       "检查聊天注册状态失败: Exception: banned"},
  };
  service.chat().registerDevice(kChatDevice, "alice");
  ASSERT_NO_FATAL_FAILURE(startClient());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console;
    app::User::instance().setIsAdminDevice(true);
    if (c.reply) {
      service.setHandler(CHAT_REGISTER, c.reply);
    } else {
      answerNormally(CHAT_REGISTER);
      app::User::instance().setIsAdminDevice(true);  // the service says false
    }
    const int roomsBefore = service.countReceived(CHAT_ROOMS);
    open();
    EXPECT_TRUE(state->isLoading());
    ASSERT_TRUE(loaded());
    EXPECT_EQ(state->isRegistered(), c.registered);
    EXPECT_EQ(state->hasError(), c.failed);
    EXPECT_EQ(app::User::instance().isAdminDevice(), c.storedAdmin);
    EXPECT_EQ(state->registration().has_value(), c.registered);
    // A registered device has its rooms in before the spinner goes.
    EXPECT_EQ(service.countReceived(CHAT_ROOMS) - roomsBefore, c.registered ? 1 : 0);
    if (c.registered) {
      EXPECT_EQ(state->userId(), "alice");
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(warned(console, c.log)) << console.all();
    }
    state.reset();
  }
}

TEST_F(ChatHomeStateTest, WithoutTheApiClientTheCheckFails) {
  ConsoleCapture console;
  open();
  // The call throws at once: no waiting, the failed state right away.
  EXPECT_FALSE(state->isLoading());
  EXPECT_TRUE(state->hasError());
  EXPECT_TRUE(warned(console, "检查聊天注册状态失败: chat call before TolvoApi::start"));
}

TEST_F(ChatHomeStateTest, SpinnerStaysUntilTheFirstRoomListIsIn) {
  ASSERT_NO_FATAL_FAILURE(startClient("alice"));
  hold(CHAT_ROOMS);
  open();
  ASSERT_TRUE(spinUntil([&] { return held.size() == 1; }));
  EXPECT_TRUE(state->isRegistered());
  EXPECT_TRUE(state->isLoading());
  answer(0);
  ASSERT_TRUE(loaded());
  EXPECT_EQ(state->rooms().size(), 1u);  // the group room
}

TEST_F(ChatHomeStateTest, PushesReloadOnlyWhileRegistered) {
  ASSERT_NO_FATAL_FAILURE(startClient());
  open();
  ASSERT_TRUE(loaded());
  ASSERT_FALSE(state->isRegistered());
  push("new_message", 1);
  ASSERT_TRUE(roomRequests(0));

  // Registering through the registration page's reply.
  service.chat().registerDevice(kChatDevice, "bob");
  ChatRegisterResponse registration;
  registration.set_userid("bob");
  registration.set_alreadyregistered(true);
  registration.set_isadmin(true);
  state->onRegistered(registration);
  EXPECT_TRUE(state->isRegistered());
  EXPECT_TRUE(state->isAdmin());
  EXPECT_TRUE(app::User::instance().isAdminDevice());
  ASSERT_TRUE(roomRequests(1));

  // Every push, whatever its type and room, with or without a message; each
  // comes past the spacing, so it asks at once.
  clock.advance(kRoomListSpacing);
  push("new_message", 1);
  ASSERT_TRUE(roomRequests(2));
  clock.advance(kRoomListSpacing);
  push("something_new", 777);
  ASSERT_TRUE(roomRequests(3));
  clock.advance(kRoomListSpacing);
  push("message_deleted", 1, false);
  ASSERT_TRUE(roomRequests(4));

  // Closing drops the subscription.
  EXPECT_TRUE(state->isListening());
  state->close();
  EXPECT_FALSE(state->isListening());
  clock.advance(kRoomListSpacing);
  push("new_message", 1);
  ASSERT_TRUE(roomRequests(4));
}

// One list in flight: pushes meanwhile owe exactly one more, which goes when
// the first is in (answered or refused) and the spacing is over, and sees
// everything they brought.
TEST_F(ChatHomeStateTest, PushesDuringALoadMakeOneMoreAfterIt) {
  ASSERT_NO_FATAL_FAILURE(startClient("alice"));
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the first refused" : "the first answered");
    ConsoleCapture console;
    held.clear();
    open();
    ASSERT_TRUE(loaded());
    const int before = service.countReceived(CHAT_ROOMS);
    hold(CHAT_ROOMS);
    clock.advance(kRoomListSpacing);
    service.chat().addMessage(1, "alice", refused ? "older too" : "older");
    push("new_message", 1);  // the first reload: the room as it is now
    ASSERT_TRUE(spinUntil([&] { return held.size() == 1; }));
    service.chat().addMessage(1, "alice", refused ? "newer too" : "newer");
    for (int i = 0; i < 3; ++i) push("new_message", 1);
    ASSERT_TRUE(roomRequests(before + 1)) << "one in flight";

    if (refused) {
      PBMessage reply;
      reply.set_type(CHAT_ROOMS);
      reply.set_requestid(held[0].request.requestid());
      reply.set_error("rooms down");
      service.sendEnvelope(reply);
      ASSERT_TRUE(spinUntil([&] { return warned(console, "加载聊天室失败: Exception: rooms down"); }));
    } else {
      answer(0);
      ASSERT_TRUE(spinUntil([&] { return groupLine() == "alice: older"; }));
    }
    // The owed one waits out the spacing after the one before...
    ASSERT_TRUE(roomRequests(before + 1)) << "the spacing";
    clock.advance(kRoomListSpacing);
    ASSERT_TRUE(spinUntil([&] { return held.size() == 2; }));
    answer(1);
    ASSERT_TRUE(spinUntil([&] { return groupLine() == (refused ? "alice: newer too" : "alice: newer"); }));
    // ...and the three pushes asked once.
    clock.advance(kRoomListSpacing);
    ASSERT_TRUE(roomRequests(before + 2));
    answerNormally(CHAT_ROOMS);
    state.reset();
  }
}

// 100 pushes over 2 s, each with a new message, against a service that
// answers at once: about one list per spacing, and at every moment the list
// shown misses only what came within the last spacing.
TEST_F(ChatHomeStateTest, AStreamOfPushesAsksOncePerSpacingAndKeepsTheListNew) {
  ASSERT_NO_FATAL_FAILURE(startClient("alice"));
  open();
  ASSERT_TRUE(loaded());
  int pushesSeen = 0;
  auto seen = kit::TolvoApi::chatPushStream().listen([&](const ChatPushEvent&) { ++pushesSeen; });
  const int before = service.countReceived(CHAT_ROOMS);
  constexpr int kPushes = 100;
  constexpr auto kStep = 20ms;
  std::vector<qint64> pushedAt;
  const auto shown = [&] {
    const std::string line = groupLine();
    const std::string prefix = "alice: message ";
    return line.rfind(prefix, 0) == 0 ? std::stoi(line.substr(prefix.size())) : -1;
  };
  for (int i = 0; i < kPushes; ++i) {
    service.chat().addMessage(1, "alice", "message " + std::to_string(i));
    pushedAt.push_back(clock.steadyMs());
    push("new_message", 1);
    ASSERT_TRUE(spinUntil([&] { return pushesSeen == i + 1 && !state->isLoadingRooms(); }));
    const int newest = shown();
    if (newest < i) {
      EXPECT_LE(clock.steadyMs() - pushedAt[static_cast<std::size_t>(newest + 1)],
                std::chrono::milliseconds(kRoomListSpacing + kStep).count())
          << "message " << newest + 1 << " at step " << i;
    }
    clock.advance(kStep);
  }
  clock.advance(kRoomListSpacing);
  ASSERT_TRUE(spinUntil([&] { return shown() == kPushes - 1; }));
  const int asked = service.countReceived(CHAT_ROOMS) - before;
  const int perSpacing = static_cast<int>(kStep * kPushes / kRoomListSpacing);
  EXPECT_LE(asked, perSpacing + 2);
  EXPECT_GE(asked, perSpacing - 1);
}

TEST_F(ChatHomeStateTest, AFailedReloadKeepsTheList) {
  ConsoleCapture console;
  service.chat().registerDevice(kChatDevice, "alice");
  service.chat().addMessage(1, "alice", "kept");
  ASSERT_NO_FATAL_FAILURE(startClient());
  open();
  ASSERT_TRUE(loaded());
  ASSERT_EQ(groupLine(), "alice: kept");
  service.setHandler(CHAT_ROOMS, [](const PBMessage&) {
    PBMessage reply;
    reply.set_error("rooms down");
    return std::optional<PBMessage>(reply);
  });
  clock.advance(kRoomListSpacing);
  push("new_message", 1);
  ASSERT_TRUE(spinUntil([&] { return warned(console, "加载聊天室失败: Exception: rooms down"); }));
  EXPECT_EQ(groupLine(), "alice: kept");
}

TEST_F(ChatHomeStateTest, OpeningTheGroupAndPrivateRooms) {
  const std::int64_t bobRoom = privateRoomOf("bob");
  ASSERT_NO_FATAL_FAILURE(startClient("admin", true));
  open();
  ASSERT_TRUE(loaded());

  // The group room under its own name, with this page's registration.
  state->enterGroupChat();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].room.roomId, 1);
  EXPECT_EQ(opened[0].room.title, "Tolvo 客服");
  EXPECT_EQ(opened[0].room.roomType, "group");
  EXPECT_EQ(opened[0].registration.userid(), "admin");
  EXPECT_TRUE(opened[0].registration.isadmin());
  // Closing it loads the rooms again.
  const int before = service.countReceived(CHAT_ROOMS);
  clock.advance(kRoomListSpacing);
  opened[0].closed();
  ASSERT_TRUE(roomRequests(before + 1));

  state->enterPrivateRoom(bobRoom);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].room.roomId, bobRoom);
  EXPECT_EQ(opened[1].room.title, "bob");
  EXPECT_EQ(opened[1].room.roomType, "private");
  state->enterPrivateRoom(999);  // not listed
  EXPECT_EQ(opened.size(), 2u);

  // Without a group room the tile does nothing.
  service.setHandler(CHAT_ROOMS, [](const PBMessage&) {
    PBMessage reply;
    *reply.mutable_chatroomsresponse()->add_rooms() = room(5, "private", "", std::nullopt);
    return std::optional<PBMessage>(reply);
  });
  clock.advance(kRoomListSpacing);
  opened[1].closed();
  ASSERT_TRUE(spinUntil([&] { return app::chat::groupRoomOf(state->rooms()) == nullptr; }));
  state->enterGroupChat();
  EXPECT_EQ(opened.size(), 2u);
  state->enterPrivateRoom(5);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[2].room.title, "用户 #5");

  // A room page that closes after the home has gone changes nothing.
  state.reset();
  opened[2].closed();
}

TEST_F(ChatHomeStateTest, PrivateChatEntry) {
  ConsoleCapture console;
  ASSERT_NO_FATAL_FAILURE(startClient("carol"));
  open();
  ASSERT_TRUE(loaded());

  // Two fast taps: one request; the room opens under the entry's title.
  state->enterPrivateChat();
  state->enterPrivateChat();
  ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(service.countReceived(CHAT_CREATE_PRIVATE), 1);
  EXPECT_EQ(opened[0].room.title, "Chat with support");
  EXPECT_EQ(opened[0].room.roomType, "private");
  EXPECT_EQ(opened[0].room.roomId, service.chat().privateRoomOf("carol").value_or(-1));
  // Busy while that room is open.
  EXPECT_TRUE(state->isCreatingPrivate());
  state->enterPrivateChat();
  settle();
  EXPECT_EQ(service.countReceived(CHAT_CREATE_PRIVATE), 1);
  const int before = service.countReceived(CHAT_ROOMS);
  clock.advance(kRoomListSpacing);
  opened[0].closed();
  EXPECT_FALSE(state->isCreatingPrivate());
  ASSERT_TRUE(roomRequests(before + 1));

  // Every tap asks again, also with the room listed.
  state->enterPrivateChat();
  ASSERT_TRUE(spinUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(service.countReceived(CHAT_CREATE_PRIVATE), 2);
  opened[1].closed();

  // A reply without a room opens nothing and frees the entry.
  service.setHandler(CHAT_CREATE_PRIVATE, [](const PBMessage&) {
    PBMessage reply;
    reply.mutable_chatcreateprivateresponse();
    return std::optional<PBMessage>(reply);
  });
  state->enterPrivateChat();
  ASSERT_TRUE(
      spinUntil([&] { return service.countReceived(CHAT_CREATE_PRIVATE) == 3 && !state->isCreatingPrivate(); }));
  EXPECT_EQ(opened.size(), 2u);

  // A failure is logged and shown, and the entry can be tapped again.
  service.setHandler(CHAT_CREATE_PRIVATE, [](const PBMessage&) {
    PBMessage reply;
    reply.set_error("no agents");
    return std::optional<PBMessage>(reply);
  });
  state->enterPrivateChat();
  ASSERT_TRUE(spinUntil([&] { return !messages.empty(); }));
  EXPECT_EQ(messages, std::vector<QString>{"Exception: no agents"});
  EXPECT_TRUE(warned(console, "创建私聊失败: Exception: no agents"));
  EXPECT_FALSE(state->isCreatingPrivate());
}

TEST_F(ChatHomeStateTest, ARoomPageThatCannotOpenFreesThePrivateEntry) {
  // Without a page stack nothing is pushed and nothing will ever close.
  QWidget alone;
  EXPECT_FALSE(app::chat::openChatRoom(&alone, 1, "t", "group", {}, [] { ADD_FAILURE() << "closed ran"; }));
  EXPECT_FALSE(app::chat::openChatRoom(nullptr, 1, "t", "group", {}, [] { ADD_FAILURE() << "closed ran"; }));

  ASSERT_NO_FATAL_FAILURE(startClient("carol"));
  open();
  ASSERT_TRUE(loaded());
  roomPageOpens = false;
  const int roomLoads = service.countReceived(CHAT_ROOMS);
  state->enterPrivateChat();
  ASSERT_TRUE(spinUntil([&] { return service.countReceived(CHAT_CREATE_PRIVATE) == 1; }));
  ASSERT_TRUE(spinUntil([&] { return !state->isCreatingPrivate(); }));
  settle();
  EXPECT_EQ(service.countReceived(CHAT_ROOMS), roomLoads);  // as if closed, but with nothing to reload
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(messages.empty());

  // The next tap asks again, and a page that opens keeps the entry busy.
  roomPageOpens = true;
  state->enterPrivateChat();
  ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(service.countReceived(CHAT_CREATE_PRIVATE), 2);
  EXPECT_TRUE(state->isCreatingPrivate());
}

TEST_F(ChatHomeStateTest, RepliesAfterClosingChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(startClient("dave"));
  hold(CHAT_REGISTER);
  open();
  ASSERT_TRUE(spinUntil([&] { return held.size() == 1; }));
  state->close();
  app::User::instance().setIsAdminDevice(true);
  answer(0);
  settle();
  QTest::qWait(50);
  EXPECT_TRUE(state->isLoading());
  EXPECT_FALSE(state->isRegistered());
  EXPECT_EQ(service.countReceived(CHAT_ROOMS), 0);
  // The reply's flag is the service's word on the device, page or not.
  EXPECT_FALSE(app::User::instance().isAdminDevice());

  // A private-chat reply that finds the state gone.
  answerNormally(CHAT_REGISTER);
  open();
  ASSERT_TRUE(loaded());
  hold(CHAT_CREATE_PRIVATE);
  state->enterPrivateChat();
  ASSERT_TRUE(spinUntil([&] { return held.size() == 2; }));
  state.reset();
  answer(1);
  settle();
  QTest::qWait(50);
  EXPECT_TRUE(opened.empty());

  // A failed one is logged all the same; nothing is shown.
  ConsoleCapture console;
  open();
  ASSERT_TRUE(loaded());
  state->enterPrivateChat();
  ASSERT_TRUE(spinUntil([&] { return held.size() == 3; }));
  state.reset();
  held[2].reply.Clear();
  held[2].reply.set_error("no agents");
  answer(2);
  ASSERT_TRUE(spinUntil([&] { return warned(console, "创建私聊失败: Exception: no agents"); }));
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(opened.empty());
}

}  // namespace
