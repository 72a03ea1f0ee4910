// The local test service's own switches that other tests lean on: pushes
// that leave out their sender, messages posted as any user, one reply held
// back while later ones go out, and the run command's demo conversation.
#include <gtest/gtest.h>

#include <QImage>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/src/wire.h"
#include "testing/fake_clock.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

namespace {

using kit::TolvoApi;
using testing_support::ChatRooms;
using testing_support::FakeClock;
using testing_support::PendingTask;
using testing_support::runTask;
using testing_support::spinUntil;
using testing_support::TestService;

// A bare WebSocket client: what it sends and everything that comes back.
class RawClient {
 public:
  // The handler is connected before open, so no frame that arrives is missed. Every binary frame
  // is decoded into got in order of arrival. Opening is asynchronous, so callers wait with
  // waitOpen before sending.
  explicit RawClient(const TestService& service) {
    QObject::connect(&socket_, &QWebSocket::binaryMessageReceived, [this](const QByteArray& bytes) {
      got.push_back(kit::decode<PBMessage>(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))));
    });
    socket_.open(QUrl(QStringLiteral("ws://") + service.hostAndPort() + QStringLiteral("/ws")));
  }
  // Spins the event loop until the socket is connected, and returns false if spinUntil's default
  // wait runs out first.
  bool waitOpen() { return spinUntil([&] { return socket_.state() == QAbstractSocket::ConnectedState; }); }
  void send(const PBMessage& envelope) {
    const std::string bytes = kit::encode(envelope);
    socket_.sendBinaryMessage(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  }
  // Counts only CHAT_PUSH frames. Replies are picked out by request id in hasReply instead.
  int pushes() const {
    const auto isPush = [](const PBMessage& m) { return m.type() == CHAT_PUSH; };
    return static_cast<int>(std::count_if(got.begin(), got.end(), isPush));
  }
  bool hasReply(const std::string& requestId) const {
    return std::any_of(got.begin(), got.end(), [&](const PBMessage& m) { return m.requestid() == requestId; });
  }

  // Every decoded frame, replies and pushes mixed together, kept in arrival order so tests can
  // index it directly.
  std::vector<PBMessage> got;

 private:
  QWebSocket socket_;
};

// Builds a text send request whose content is "hello". The device id decides the sender, and the
// room must exist or the service answers with an error.
PBMessage sendText(const std::string& device, std::int64_t room, const std::string& requestId) {
  PBMessage envelope;
  envelope.set_type(CHAT_SEND_MESSAGE);
  envelope.set_requestid(requestId);
  auto* ask = envelope.mutable_chatsendmessagerequest();
  ask->set_deviceid(device);
  ask->set_roomid(room);
  ask->set_messagetype("text");
  ask->set_content("hello");
  return envelope;
}

ChatMessageItem itemFrom(const std::string& sender, const std::string& type, const std::string& content) {
  ChatMessageItem message;
  message.set_senderid(sender);
  message.set_messagetype(type);
  message.set_content(content);
  return message;
}

// ---- Pushes and their sender

class ChatPushSenderTest : public ::testing::Test {
 protected:
  // a is registered as an administrator and b as a plain user. Being connected on the client side
  // is not enough, so SetUp also waits until the service counts both connections, which pushes are
  // sent to.
  void SetUp() override {
    ASSERT_TRUE(service.listen());
    service.chat().registerDevice("device-a", "alice", /*admin=*/true);
    service.chat().registerDevice("device-b", "bob");
    a = std::make_unique<RawClient>(service);
    b = std::make_unique<RawClient>(service);
    ASSERT_TRUE(a->waitOpen());
    ASSERT_TRUE(b->waitOpen());
    ASSERT_TRUE(spinUntil([&] { return service.openConnections() == 2; }));
  }
  // Sends from a and waits for its reply and for b's push: the push goes out
  // before the reply, so whatever a gets afterwards is no longer in flight.
  void sendFromA(const std::string& requestId, int pushesOfB) {
    a->send(sendText("device-a", ChatRooms::kSupportRoomId, requestId));
    // pushesOfB is the total b should have received by now, not how many this send adds.
    ASSERT_TRUE(spinUntil([&] { return a->hasReply(requestId) && b->pushes() == pushesOfB; }));
  }

  TestService service;
  std::unique_ptr<RawClient> a, b;  // made once the service listens
};

// With the default, a gets the push of its own message, besides its reply.
TEST_F(ChatPushSenderTest, EveryConnectionGetsThePushByDefault) {
  ASSERT_NO_FATAL_FAILURE(sendFromA("1", 1));
  EXPECT_EQ(a->pushes(), 1);
}

// With the switch on, a's only frame is the send response, so got holds exactly one entry.
TEST_F(ChatPushSenderTest, SwitchLeavesOutOnlyTheRequestsConnection) {
  service.setChatPushSkipsSender(true);
  ASSERT_NO_FATAL_FAILURE(sendFromA("1", 1));
  EXPECT_EQ(a->pushes(), 0);
  ASSERT_EQ(a->got.size(), 1u);
  EXPECT_TRUE(a->got[0].has_chatsendmessageresponse());

  // A pin is a push caused by a's request too.
  PBMessage pin;
  pin.set_type(CHAT_PIN_MESSAGE);
  pin.set_requestid("2");
  pin.mutable_chatpinmessagerequest()->set_deviceid("device-a");
  // The pin names the message just sent, using the id taken from a's reply.
  pin.mutable_chatpinmessagerequest()->set_messageid(a->got[0].chatsendmessageresponse().message().messageid());
  pin.mutable_chatpinmessagerequest()->set_pin(true);
  a->send(pin);
  ASSERT_TRUE(spinUntil([&] { return a->hasReply("2") && b->pushes() == 2; }));
  EXPECT_EQ(a->pushes(), 0);

  // Pushes nobody's request caused reach everyone, the sender of the last request included.
  service.chat().postMessage(ChatRooms::kSupportRoomId, itemFrom("carol", "text", "hi"));
  // a goes from 0 to 1 push and b from 2 to 3.
  ASSERT_TRUE(spinUntil([&] { return a->pushes() == 1 && b->pushes() == 3; }));

  // Switched off again: back to every connection.
  service.setChatPushSkipsSender(false);
  // b's total of 4 is the earlier 3 plus this send, and a gets its own push again, reaching 2.
  ASSERT_NO_FATAL_FAILURE(sendFromA("3", 4));
  EXPECT_EQ(a->pushes(), 2);
}

TEST_F(ChatPushSenderTest, RefusedRequestPushesNothing) {
  service.setChatPushSkipsSender(true);
  // Room 999 does not exist, so the reply carries "room not found". settleEventLoop gives any push
  // in flight time to arrive before b's count is checked.
  a->send(sendText("device-a", 999, "1"));
  ASSERT_TRUE(spinUntil([&] { return a->hasReply("1"); }));
  EXPECT_EQ(a->got[0].error(), "room not found");
  testing_support::settleEventLoop();
  EXPECT_EQ(b->pushes(), 0);
}

// ---- Posting as any user

TEST(ChatRoomsPost, MediaGoesUpAndOutAsTheClientSendsIt) {
  FakeClock clock;
  ChatRooms chat;
  std::vector<ChatPushEvent> pushes;
  chat.push = [&](const ChatPushEvent& event) { pushes.push_back(event); };
  chat.registerDevice("device-s", "support", /*admin=*/true);
  const QByteArray picture(5000, 'i');
  const QByteArray preview(700, 't');
  const QByteArray clip(3 * 1024 * 1024 + 512 * 1024, 'v');
  const QByteArray report(1280, 'p');

  // postMedia stores the bytes under a media path, and the content depends on the type. An image
  // gets an empty text, a video its size text, and a file "name|size". The clip is 3,670,016
  // bytes, shown as "3.5 MB". The 1280-byte report is 1.25 KB, shown as "1.3 KB". The sender "lin"
  // is not registered, yet its post is accepted.
  const std::int64_t image = chat.postMedia(ChatRooms::kSupportRoomId, "support", "image", picture,
                                            QStringLiteral("shot.jpg"), "image/jpeg", preview);
  const std::int64_t video = chat.postMedia(ChatRooms::kSupportRoomId, "support", "video", clip,
                                            QStringLiteral("clip.mp4"), "video/mp4");
  const std::int64_t file = chat.postMedia(ChatRooms::kSupportRoomId, "lin", "file", report,
                                           QStringLiteral("report.pdf"), "application/pdf", preview);
  ASSERT_TRUE(image != 0 && video != 0 && file != 0);
  const struct {
    std::int64_t id;
    const char* type;
    const char* content;
    QByteArray bytes;
    QByteArray thumbnail;
  } cases[] = {
      {image, "image", "", picture, preview},
      {video, "video", "3.5 MB", clip, {}},
      {file, "file", "report.pdf|1.3 KB", report, {}},  // a file has no thumbnail
  };
  // Pushes come in the order of posting, so pushes[i] belongs to cases[i].
  ASSERT_EQ(pushes.size(), 3u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.type);
    const ChatMessageItem* stored = chat.message(c.id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->messagetype(), c.type);
    EXPECT_EQ(stored->content(), c.content);
    ASSERT_NE(chat.media(stored->mediapath()), nullptr);
    EXPECT_EQ(*chat.media(stored->mediapath()), c.bytes);
    if (c.thumbnail.isEmpty()) {
      EXPECT_EQ(stored->mediathumbnailpath(), "");
    } else {
      ASSERT_NE(chat.media(stored->mediathumbnailpath()), nullptr);
      EXPECT_EQ(*chat.media(stored->mediathumbnailpath()), c.thumbnail);
    }
    EXPECT_EQ(pushes[i].eventtype(), "new_message");
    EXPECT_EQ(pushes[i].message().messageid(), c.id);
    EXPECT_EQ(pushes[i].message().mediapath(), stored->mediapath());
  }

  // Another type or an unknown room keeps and pushes nothing.
  EXPECT_EQ(chat.postMedia(ChatRooms::kSupportRoomId, "lin", "text", report, QStringLiteral("a"), "text/plain"), 0);
  EXPECT_EQ(chat.postMedia(999, "lin", "file", report, QStringLiteral("a"), "text/plain"), 0);
  EXPECT_EQ(pushes.size(), 3u);

  // Below 1024 sizes are whole bytes, and from there KB with one decimal. 1048575 is one byte
  // short of 1 MiB, so it stays "1024.0 KB" rather than becoming MB. 2^30 gives "1.0 GB".
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1LL << 30, "1.0 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(ChatRooms::sizeText(bytes), text) << bytes;
}

TEST(ChatRoomsPost, StoresEveryFieldAndPushesIt) {
  FakeClock clock;
  ChatRooms chat;
  std::vector<ChatPushEvent> pushes;
  chat.push = [&](const ChatPushEvent& event) { pushes.push_back(event); };
  chat.registerDevice("device-s", "support", /*admin=*/true);
  // This message is stored without a push, as the count of one after the next post shows.
  const std::int64_t first = chat.addMessage(ChatRooms::kSupportRoomId, "bob", "question");

  ChatMessageItem video = itemFrom("support", "video", "3.4 MB");
  video.set_messageid(777);  // the service's ids win
  video.set_roomid(42);
  video.set_senderisadmin(true);
  video.set_mediapath("/media/1/clip.mp4");
  video.set_mediathumbnailpath("/media/2/thumb.png");
  video.set_mediawidth(1280);
  video.set_mediaheight(720);
  video.set_mediaduration(12);
  video.set_replytomsgid(first);
  video.set_ispinned(true);
  video.set_createdat(1'600'000'000'000);
  // The service sets its own id and the target room in place of those in the item. It fills the
  // nickname and avatar seed from the registered sender and builds the reply preview from the
  // message replied to. Media fields, the pin and a non-zero time are kept.
  const std::int64_t id = chat.postMessage(ChatRooms::kSupportRoomId, video);

  ASSERT_NE(id, 0);
  EXPECT_NE(id, 777);
  const ChatMessageItem* stored = chat.message(id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->roomid(), ChatRooms::kSupportRoomId);
  EXPECT_EQ(stored->messagetype(), "video");
  EXPECT_EQ(stored->sendernickname(), "support");
  EXPECT_EQ(stored->senderavatarseed(), "seed-support");
  EXPECT_TRUE(stored->senderisadmin());
  EXPECT_EQ(stored->mediapath(), "/media/1/clip.mp4");
  EXPECT_EQ(stored->mediathumbnailpath(), "/media/2/thumb.png");
  EXPECT_EQ(stored->mediawidth(), 1280);
  EXPECT_EQ(stored->mediaduration(), 12);
  EXPECT_EQ(stored->replytopreview().content(), "question");
  EXPECT_TRUE(stored->ispinned());
  EXPECT_EQ(stored->createdat(), 1'600'000'000'000);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].eventtype(), "new_message");
  EXPECT_EQ(pushes[0].roomid(), ChatRooms::kSupportRoomId);
  EXPECT_EQ(pushes[0].message().messageid(), id);

  // A stranger with its own preview and nickname, no time: kept as given, stamped now.
  ChatMessageItem reply = itemFrom("nobody", "", "");
  reply.set_sendernickname("Visitor");
  reply.set_replytomsgid(123456);
  reply.mutable_replytopreview()->set_content("gone by now");
  const std::int64_t strangers = chat.postMessage(ChatRooms::kSupportRoomId, reply);
  ASSERT_NE(chat.message(strangers), nullptr);
  EXPECT_EQ(chat.message(strangers)->sendernickname(), "Visitor");
  EXPECT_EQ(chat.message(strangers)->senderavatarseed(), "");
  EXPECT_EQ(chat.message(strangers)->replytopreview().content(), "gone by now");
  EXPECT_EQ(chat.message(strangers)->createdat(), clock.nowMs());
  EXPECT_GT(strangers, id);

  // Asked to, a time of 0 stays 0, in the store and in the push; other times stay as given either way.
  for (const std::int64_t at : {std::int64_t{0}, std::int64_t{1'600'000'000'000}}) {
    SCOPED_TRACE(at);
    ChatMessageItem timeless = itemFrom("bob", "text", "when?");
    timeless.set_createdat(at);
    // ZeroTime::Kept turns off the replacement of a zero time by now.
    const std::int64_t kept = chat.postMessage(ChatRooms::kSupportRoomId, timeless, ChatRooms::ZeroTime::Kept);
    ASSERT_NE(chat.message(kept), nullptr);
    EXPECT_EQ(chat.message(kept)->createdat(), at);
    EXPECT_EQ(pushes.back().message().messageid(), kept);
    EXPECT_EQ(pushes.back().message().createdat(), at);
  }

  // Rooms that do not exist take nothing and push nothing.
  for (const std::int64_t room : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{999}}) {
    EXPECT_EQ(chat.postMessage(room, video), 0) << room;
  }
  // Four pushes: the video, the stranger's reply and the two timeless posts. Five stored: those
  // four plus the question added by addMessage.
  EXPECT_EQ(pushes.size(), 4u);
  EXPECT_EQ(chat.messagesOf(ChatRooms::kSupportRoomId).size(), 5u);
}

// ---- Holding one reply

class HoldOneTest : public ::testing::Test {
 protected:
  // Storage is set up before the API starts. start connects using the registered device id, and
  // the bridge must be connected before any request is sent.
  void SetUp() override {
    ASSERT_TRUE(storageDir.isValid());
    runTask(kit::GlobalStorage::init(storageDir.path()));
    ASSERT_TRUE(service.listen());
    service.chat().registerDevice("device-hold", "alice");
    api = std::make_unique<TolvoApi>(service.hostAndPort(), false);
    runTask(api->start(QStringLiteral("device-hold")));
    ASSERT_TRUE(api->bridge().isConnected());
  }
  // The API is destroyed and the loop settled while the service still exists, so its connection
  // closes in order.
  void TearDown() override {
    api.reset();
    testing_support::settleEventLoop();
  }

  // Declared first, so it is destroyed last and stays in place while all the members below it
  // live.
  FakeClock clock;  // the client's reply limit never runs out meanwhile
  testing_support::ConsoleCapture log;
  QTemporaryDir storageDir;
  TestService service;
  std::unique_ptr<TolvoApi> api;
};

TEST_F(HoldOneTest, FirstReplyWaitsWhileTheSecondOvertakesIt) {
  // The token catches the next CHAT_ROOMS request. isHeld turns true only once that request has
  // come in and its reply is kept back.
  const TestService::HoldToken token = service.holdNext(CHAT_ROOMS);
  EXPECT_FALSE(service.isHeld(token));
  PendingTask<ChatRoomsResponse> first(api->chatGetRooms());
  ASSERT_TRUE(spinUntil([&] { return service.isHeld(token); }));

  // The held reply was computed when its request came: before this message.
  service.chat().addMessage(ChatRooms::kSupportRoomId, "bob", "later");
  PendingTask<ChatRoomsResponse> second(api->chatGetRooms());
  ASSERT_TRUE(second.wait());
  ASSERT_EQ(second.value().rooms_size(), 1);
  EXPECT_EQ(second.value().rooms(0).lastmessage().content(), "later");
  testing_support::settleEventLoop();
  // first is still pending after the loop has settled, so the hold, not timing, is what keeps it
  // waiting.
  EXPECT_FALSE(first.done());
  EXPECT_EQ(service.heldReplies(), 0);  // the hold-everything list is not involved

  EXPECT_TRUE(service.release(token));
  ASSERT_TRUE(first.wait());
  ASSERT_EQ(first.value().rooms_size(), 1);
  // The released reply has no last message: it was computed before "later" was added.
  EXPECT_FALSE(first.value().rooms(0).has_lastmessage());
  EXPECT_FALSE(service.isHeld(token));
  EXPECT_FALSE(service.release(token));  // spent
}

// Two holds on one type catch the next two such requests, one each. releaseHeldOf frees every held
// reply of a type and returns how many. A released token cannot be released again.
TEST_F(HoldOneTest, HoldsTakeRequestsInTurnAndOnlyTheirType) {
  const auto one = service.holdNext(CHAT_ROOMS);
  const auto two = service.holdNext(CHAT_ROOMS);
  PendingTask<ChatMessagesResponse> other(api->chatGetMessages(ChatRooms::kSupportRoomId));
  ASSERT_TRUE(other.wait());  // another type goes through
  PendingTask<ChatRoomsResponse> a(api->chatGetRooms());
  PendingTask<ChatRoomsResponse> b(api->chatGetRooms());
  ASSERT_TRUE(spinUntil([&] { return service.isHeld(one) && service.isHeld(two); }));
  EXPECT_EQ(service.releaseHeldOf(CHAT_MESSAGES), 0);
  EXPECT_EQ(service.releaseHeldOf(CHAT_ROOMS), 2);
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(b.wait());
  EXPECT_FALSE(service.release(one));
}

TEST_F(HoldOneTest, GivingUpAHoldBeforeItsRequestLetsTheRequestThrough) {
  // Releasing before any request has come cancels the hold and returns false. A default token and
  // an unknown number also return false.
  const auto token = service.holdNext(CHAT_ROOMS);
  EXPECT_FALSE(service.release(token));  // nothing had come
  PendingTask<ChatRoomsResponse> rooms(api->chatGetRooms());
  ASSERT_TRUE(rooms.wait());
  EXPECT_FALSE(service.release(TestService::HoldToken{}));
  EXPECT_FALSE(service.release(TestService::HoldToken{12345}));
}

TEST_F(HoldOneTest, HeldReplyForAClosedConnectionGoesNowhere) {
  const auto token = service.holdNext(CHAT_ROOMS);
  PendingTask<ChatRoomsResponse> rooms(api->chatGetRooms());
  ASSERT_TRUE(spinUntil([&] { return service.isHeld(token); }));
  // Refusing connections stops the client from reconnecting, so the count can reach and stay at 0.
  // The held reply goes with the closed connection, and release then reports false.
  service.setRefuseConnections(true);
  service.killConnections();
  ASSERT_TRUE(spinUntil([&] { return service.openConnections() == 0; }));
  testing_support::settleEventLoop();
  EXPECT_FALSE(service.release(token));
}

// ---- The run command's demo conversation

TEST(DemoChat, EveryMessageTypeFromAnAdministratorAndAUser) {
  FakeClock clock;
  ChatRooms chat;
  // For each non-system type the loop checks senders from both sides and times in (0, now]. It
  // checks reply previews against the messages answered, PNG images and thumbnails, the
  // administrator's PDF file, and the user's log size text.
  testing_support::addDemoChat(chat);
  const std::vector<ChatMessageItem> messages = chat.messagesOf(ChatRooms::kSupportRoomId);

  std::set<std::string> types;
  std::set<std::pair<std::string, bool>> sentBy;  // type, from an administrator
  bool adminSent = false, userSent = false, pinned = false, replied = false;
  for (const ChatMessageItem& m : messages) {
    SCOPED_TRACE(m.messageid());
    types.insert(m.messagetype());
    EXPECT_GT(m.createdat(), 0);
    EXPECT_LE(m.createdat(), clock.nowMs());
    // System messages count toward neither side.
    if (m.messagetype() != "system") (m.senderisadmin() ? adminSent : userSent) = true;
    if (m.messagetype() != "system") sentBy.emplace(m.messagetype(), m.senderisadmin());
    pinned = pinned || m.ispinned();
    if (m.replytomsgid() != 0) {
      const ChatMessageItem* answered = chat.message(m.replytomsgid());
      ASSERT_NE(answered, nullptr);
      EXPECT_EQ(m.replytopreview().content(), answered->content());
      replied = true;
    }
    if (m.messagetype() == "image") {
      for (const std::string& path : {m.mediapath(), m.mediathumbnailpath()}) {
        const QByteArray* bytes = chat.media(path);
        ASSERT_NE(bytes, nullptr) << path;
        EXPECT_FALSE(QImage::fromData(*bytes, "PNG").isNull()) << path;
      }
    }
    if (m.messagetype() == "file") {
      const QByteArray* bytes = chat.media(m.mediapath());
      ASSERT_NE(bytes, nullptr);
      if (m.senderisadmin()) {
        EXPECT_EQ(m.content(), "report.pdf|1.2 MB");
        EXPECT_TRUE(bytes->startsWith("%PDF-") && bytes->trimmed().endsWith("%%EOF"));
      } else {
        // The size shown is the stored file's.
        EXPECT_EQ(m.content(), "tolvo.log|" + std::to_string(bytes->size()) + " B");
        EXPECT_TRUE(bytes->endsWith('\n'));
      }
    }
    if (m.messagetype() == "video") {
      ASSERT_NE(chat.media(m.mediathumbnailpath()), nullptr);
      EXPECT_FALSE(m.content().empty());
    }
  }
  EXPECT_EQ(types, (std::set<std::string>{"text", "image", "video", "file", "system"}));
  EXPECT_TRUE(adminSent && userSent && pinned && replied);
  for (const char* type : {"text", "image", "video", "file"}) {
    EXPECT_TRUE(sentBy.count({type, true})) << type << " from an administrator";
    EXPECT_TRUE(sentBy.count({type, false})) << type << " from a user";
  }

  // The markdown subset, a bullet line among it.
  const bool markdown = std::any_of(messages.begin(), messages.end(), [](const ChatMessageItem& m) {
    const std::string& c = m.content();
    return m.messagetype() == "text" && c.find("**") != std::string::npos && c.find('`') != std::string::npos &&
           c.find("~~") != std::string::npos && c.find("\n- ") != std::string::npos &&
           c.find(" *any* ") != std::string::npos;
  });
  EXPECT_TRUE(markdown);

  // The client's device is not among the registered ones.
  PBMessage ask;
  ask.set_type(CHAT_REGISTER);
  ask.mutable_chatregisterrequest()->set_deviceid("any-client-device");
  // An unknown device registering is answered as not already registered.
  const auto answer = chat.handle(ask);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->chatregisterresponse().alreadyregistered());
}

// ---- What an administrator learns of a user's devices

namespace user_info {

PBMessage userInfoRequest(const std::string& asker, const std::string& target) {
  PBMessage request;
  request.set_type(CHAT_USER_INFO);
  request.mutable_chatuserinforequest()->set_deviceid(asker);
  request.mutable_chatuserinforequest()->set_targetuserid(target);
  return request;
}

TEST(ChatRoomsUserInfo, ScriptedRecordsAndStatisticsReportsComeBackWhole) {
  FakeClock clock;
  ChatRooms chat;
  chat.registerDevice("device-s", "support", /*admin=*/true);
  ChatDeviceInfo scripted;
  scripted.set_deviceid("device-b1");
  scripted.set_devicemodel("ThinkPad X1");
  scripted.set_isvpnconnected(true);
  NodeSpeedResult* speed = scripted.add_nodespeeds();
  speed->set_nodename("Tokyo");
  speed->set_pingms(-1);
  // setDeviceInfo stores the record whole and registers its device for bob.
  chat.setDeviceInfo("bob", scripted);  // registers the device for bob
  chat.registerDevice("device-b2", "bob");

  // The second device reports itself.
  PBMessage report;
  report.set_type(USER_STATISTICS);
  auto* stats = report.mutable_userstatisticsrequest();
  stats->set_deviceid("device-b2");
  stats->set_statisticstimestamp(1'700'000'000);
  stats->set_devicename("DESKTOP-1");
  stats->set_ostype("Windows");
  stats->set_osversion("10.0.22631");
  stats->set_clientversion("2.4.1");
  stats->set_language("zh-CN");
  stats->set_timezone("Asia/Shanghai");
  stats->set_countrycode("CN");
  stats->set_clientip("203.0.113.5");
  stats->set_isvpnconnected(true);
  stats->set_connectednodename("Hong Kong");
  stats->set_connectednodeip("198.51.100.1");
  stats->set_connectednodecountry("HK");
  for (int ms : {42, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    stats->add_nodespeeds()->set_pingms(ms);
  }
  // The report is mapped into a device record: the client version becomes appversion, the country
  // code becomes country, and the timestamp in seconds becomes lastactive in ms. Ping values are
  // kept even at the int extremes. Devices come back in order, the scripted one first.
  EXPECT_FALSE(chat.handle(report).has_value()) << "a statistics report has no answer";

  const auto reply = chat.handle(userInfoRequest("device-s", "bob"));
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->error().empty()) << reply->error();
  const ChatUserInfoResponse& info = reply->chatuserinforesponse();
  ASSERT_EQ(info.devices_size(), 2);
  EXPECT_TRUE(kit::equals(info.devices(0), scripted));
  const ChatDeviceInfo& reported = info.devices(1);
  EXPECT_EQ(reported.deviceid(), "device-b2");
  EXPECT_EQ(reported.devicename(), "DESKTOP-1");
  EXPECT_EQ(reported.appversion(), "2.4.1");
  EXPECT_EQ(reported.country(), "CN");
  EXPECT_EQ(reported.clientip(), "203.0.113.5");
  EXPECT_EQ(reported.connectednodename(), "Hong Kong");
  // 1,700,000,000 s × 1000 = 1,700,000,000,000 ms.
  EXPECT_EQ(reported.lastactive(), 1'700'000'000'000);
  ASSERT_EQ(reported.nodespeeds_size(), 3);
  EXPECT_EQ(reported.nodespeeds(1).pingms(), std::numeric_limits<int>::max());
  EXPECT_EQ(reported.nodespeeds(2).pingms(), std::numeric_limits<int>::min());

  // A report's time past what milliseconds hold is taken as now.
  stats->set_statisticstimestamp(std::numeric_limits<std::int64_t>::max());
  chat.handle(report);
  EXPECT_EQ(chat.deviceInfo("device-b2")->lastactive(), kit::clock().nowMs());
  // Only administrators ask.
  EXPECT_EQ(chat.handle(userInfoRequest("device-b1", "bob"))->error(), "permission denied");
}

// setNewDevicesAdmin affects only devices registered after the call. device-1, registering again
// with an empty user, keeps its non-administrator status. device-2 is an administrator, so it may
// ask about "before".
TEST(ChatRoomsUserInfo, TheAdministratorSwitchMakesNewDevicesAdministrators) {
  FakeClock clock;
  ChatRooms chat;
  const auto registerAs = [&](const std::string& device, const std::string& user) {
    PBMessage request;
    request.set_type(CHAT_REGISTER);
    request.mutable_chatregisterrequest()->set_deviceid(device);
    request.mutable_chatregisterrequest()->set_userid(user);
    return chat.handle(request)->chatregisterresponse().isadmin();
  };
  EXPECT_FALSE(registerAs("device-1", "before"));
  chat.setNewDevicesAdmin(true);
  EXPECT_TRUE(registerAs("device-2", "after"));
  // A device registered before keeps what it had.
  EXPECT_FALSE(registerAs("device-1", ""));
  EXPECT_TRUE(chat.handle(userInfoRequest("device-2", "before"))->error().empty());
}

}  // namespace user_info

// ---- The run command's demo nodes

// Two demo services at once, as the run command beside a test run: each
// serves a node list whose every port is one of its own listeners.
TEST(DemoNodes, TwoServicesSideBySideEachNameTheirOwnListeners) {
  TestService first, second;
  for (TestService* service : {&first, &second}) {
    ASSERT_TRUE(service->listen());
    std::string error;
    // Both services serve nodes at once, each pointing only at its own listeners.
    ASSERT_TRUE(testing_support::serveDemoNodes(*service, &error)) << error;
  }
  std::set<std::pair<std::string, int>> endpoints;
  for (TestService* service : {&first, &second}) {
    RawClient client(*service);
    ASSERT_TRUE(client.waitOpen());
    PBMessage ask;
    ask.set_type(CLIENT_CONFIG);
    ask.set_requestid("config");
    client.send(ask);
    ASSERT_TRUE(spinUntil([&] { return client.hasReply("config"); }));
    const VpnNodesResponse& served = client.got.back().clientconfigresponse().nodesresponse();
    std::vector<const VpnNode*> nodes;
    for (const auto& country : served.nodesbycountry()) {
      for (const VpnNode& node : country.value().nodes()) nodes.push_back(&node);
    }
    // Eight nodes, counted across all countries of one service.
    ASSERT_EQ(nodes.size(), 8u);
    for (const VpnNode* node : nodes) {
      SCOPED_TRACE(node->ip() + ":" + std::to_string(node->hysteria().port()));
      // endpoints spans both services, so a listener named by both would also fail here.
      EXPECT_TRUE(endpoints.emplace(node->ip(), node->hysteria().port()).second) << "named twice";
      const QHostAddress address(QString::fromStdString(node->ip()));
      const auto port = static_cast<quint16>(node->hysteria().port());
      QTcpSocket probe;
      probe.connectToHost(address, port);
      // The last node must refuse a connection. Each other node must accept, and its service must
      // count exactly one connection to that address and port.
      if (node == nodes.back()) {
        // The last one refuses, as the run command shows it.
        EXPECT_FALSE(probe.waitForConnected(5000));
        EXPECT_EQ(probe.error(), QAbstractSocket::ConnectionRefusedError);
      } else {
        ASSERT_TRUE(probe.waitForConnected(5000));
        EXPECT_TRUE(spinUntil([&] { return service->nodeConnections(address, port) == 1; }));
      }
    }
  }
}

}  // namespace
