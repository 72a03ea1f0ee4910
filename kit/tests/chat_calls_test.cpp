// The chat calls against the local test service: the fields each request
// fills, the reply check, the read receipt, the push stream, and the media
// upload over HTTP(S) with its chunks, progress and failures.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "kit/src/chat_push_stream.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/errors.h"
#include "kit/src/utils/storage.h"
#include "kit/src/wire.h"
#include "testing/fake_clock.h"
#include "testing/service/test_certificates.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

namespace {

using namespace std::chrono_literals;
using kit::ChatPushStream;
using kit::TolvoApi;
using testing_support::ConsoleCapture;
using testing_support::FakeClock;
using testing_support::PendingTask;
using testing_support::runTask;
using testing_support::TestService;

// The device id given to start(). Each request is expected to carry it as deviceid, and each
// upload as its X-Device-Id header.
const QString kDevice = QStringLiteral("device-0123456789");

// What a failed task carried: "Exception: ..." for a ServiceError.
template <class T>
std::string failureOf(QCoro::Task<T> task) {
  // runTask drives the task to its end. A std::exception it throws comes back as its what() text.
  try {
    runTask(std::move(task));
  } catch (const std::exception& error) {
    return error.what();
  }
  // A call that succeeded returns this text, so EXPECT_EQ prints something readable instead of
  // failing silently.
  return "(no failure)";
}

class ChatCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own empty storage directory, set up before the api is created.
    ASSERT_TRUE(storageDir.isValid());
    runTask(kit::GlobalStorage::init(storageDir.path()));
    // The service listens on a local port. The api is then created with useTls false, so it talks
    // plain ws and http to that port.
    ASSERT_TRUE(service.listen());
    api = std::make_unique<TolvoApi>(service.hostAndPort(), false);
  }
  void TearDown() override {
    // The api is dropped and the event loop settled while the service still exists, so the closing
    // connection is handled against a live service. Members are destroyed only after TearDown.
    api.reset();
    testing_support::settleEventLoop();
  }

  void start() {
    runTask(api->start(kDevice));
    // start() must leave the bridge connected; later tests depend on this.
    ASSERT_TRUE(api->bridge().isConnected());
    // The announcement goes first; the chat's requests come after it.
    ASSERT_TRUE(testing_support::spinUntil([&] { return service.countReceived(CLIENT_CONFIG) == 1; }));
  }
  // Registered in the service's rooms, administrators' rights when asked.
  void startRegistered(bool admin = false) {
    // The device is registered in the service before start(), so the chat calls that follow act as
    // "alice".
    service.chat().registerDevice(kDevice.toStdString(), "alice", admin);
    ASSERT_NO_FATAL_FAILURE(start());
  }

  FakeClock clock;
  ConsoleCapture log;
  QTemporaryDir storageDir;
  TestService service;
  std::unique_ptr<TolvoApi> api;
};

// ---- Requests and their fields

TEST_F(ChatCallsTest, EachCallFillsItsRequestAndTakesItsPayload) {
  const std::string id = kDevice.toStdString();
  const struct {
    const char* name;
    MessageType type;
    std::function<QCoro::Task<void>(TolvoApi&)> call;
    std::function<void(const PBMessage&)> check;
  } cases[] = {
      {"register, only asking", CHAT_REGISTER, [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatRegister(); },
       [&](const PBMessage& m) {
         // Without a name, the register request only asks, and its userid stays empty.
         EXPECT_EQ(m.chatregisterrequest().deviceid(), id);
         EXPECT_EQ(m.chatregisterrequest().userid(), "");
       }},
      {"register", CHAT_REGISTER,
       [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatRegister(QStringLiteral("小明")); },
       [&](const PBMessage& m) { EXPECT_EQ(m.chatregisterrequest().userid(), "小明"); }},
      {"rooms", CHAT_ROOMS, [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatGetRooms(); },
       [&](const PBMessage& m) { EXPECT_EQ(m.chatroomsrequest().deviceid(), id); }},
      {"newest messages", CHAT_MESSAGES,
       [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatGetMessages(5'000'000'000LL); },
       [&](const PBMessage& m) {
         const auto& r = m.chatmessagesrequest();
         // A room id above 32 bits (5,000,000,000) must arrive whole. With no older-than id,
         // beforemsgid is 0 and the page size is 50.
         EXPECT_EQ(r.roomid(), 5'000'000'000LL);
         EXPECT_EQ(r.beforemsgid(), 0);
         EXPECT_EQ(r.limit(), 50);
         EXPECT_EQ(r.deviceid(), id);
       }},
      {"older messages", CHAT_MESSAGES,
       [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatGetMessages(7, 4'294'967'296LL); },
       [&](const PBMessage& m) { EXPECT_EQ(m.chatmessagesrequest().beforemsgid(), 4'294'967'296LL); }},
      {"send a file", CHAT_SEND_MESSAGE,
       [](TolvoApi& a) -> QCoro::Task<void> {
         kit::ChatSendOptions options;
         options.content = QString::fromUtf8("日志.zip|1.2 MB");
         options.mediaPath = QString::fromUtf8("/media/1/x.zip");
         options.mediaThumbnailPath = QString::fromUtf8("/media/1/t.jpg");
         options.mentions = QStringList{QString::fromUtf8("bob"), QString::fromUtf8("carol")};
         options.replyToMsgId = 99;
         // The task is created before it is awaited. The options are moved into the call, which
         // takes them by value.
         auto task = a.chatSendMessage(7, QString::fromUtf8("file"), std::move(options));
         co_await std::move(task);
       },
       [&](const PBMessage& m) {
         const auto& r = m.chatsendmessagerequest();
         EXPECT_EQ(r.roomid(), 7);
         EXPECT_EQ(r.deviceid(), id);
         EXPECT_EQ(r.messagetype(), "file");
         EXPECT_EQ(r.content(), "日志.zip|1.2 MB");
         EXPECT_EQ(r.mediapath(), "/media/1/x.zip");
         EXPECT_EQ(r.mediathumbnailpath(), "/media/1/t.jpg");
         // The options set no size or duration, so these fields stay at their default of 0.
         EXPECT_EQ(r.mediawidth(), 0);
         EXPECT_EQ(r.mediaheight(), 0);
         EXPECT_EQ(r.mediaduration(), 0);
         // replyToMsgId 99 set in the options must arrive unchanged.
         EXPECT_EQ(r.replytomsgid(), 99);
         ASSERT_EQ(r.mentions_size(), 2);
         EXPECT_EQ(r.mentions(0), "bob");
         EXPECT_EQ(r.mentions(1), "carol");
       }},
      {"send text", CHAT_SEND_MESSAGE,
       [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatSendTextMessage(7, QStringLiteral("hi"), 0, {}); },
       [&](const PBMessage& m) {
         const auto& r = m.chatsendmessagerequest();
         EXPECT_EQ(r.messagetype(), "text");
         EXPECT_EQ(r.content(), "hi");
         EXPECT_EQ(r.mediapath(), "");
         EXPECT_EQ(r.replytomsgid(), 0);
         EXPECT_EQ(r.mentions_size(), 0);
       }},
      {"pin", CHAT_PIN_MESSAGE, [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatPinMessage(12, true); },
       [&](const PBMessage& m) {
         EXPECT_EQ(m.chatpinmessagerequest().messageid(), 12);
         EXPECT_TRUE(m.chatpinmessagerequest().pin());
         EXPECT_EQ(m.chatpinmessagerequest().deviceid(), id);
       }},
      {"delete", CHAT_DELETE_MESSAGE, [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatDeleteMessage(13); },
       [&](const PBMessage& m) {
         EXPECT_EQ(m.chatdeletemessagerequest().messageid(), 13);
         EXPECT_EQ(m.chatdeletemessagerequest().deviceid(), id);
       }},
      {"user info", CHAT_USER_INFO,
       [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatGetUserInfo(QStringLiteral("bob")); },
       [&](const PBMessage& m) {
         EXPECT_EQ(m.chatuserinforequest().targetuserid(), "bob");
         EXPECT_EQ(m.chatuserinforequest().deviceid(), id);
       }},
      {"create private", CHAT_CREATE_PRIVATE, [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatCreatePrivate(); },
       [&](const PBMessage& m) { EXPECT_EQ(m.chatcreateprivaterequest().deviceid(), id); }},
      {"transfer", CHAT_TRANSFER_TO_PRIVATE,
       [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatTransferToPrivate(1, QStringLiteral("bob")); },
       [&](const PBMessage& m) {
         const auto& r = m.chattransfertoprivaterequest();
         EXPECT_EQ(r.deviceid(), id);
         EXPECT_EQ(r.targetuserid(), "bob");
         EXPECT_EQ(r.sourceroomid(), 1);
       }},
      {"download", CHAT_MEDIA_DOWNLOAD,
       [](TolvoApi& a) -> QCoro::Task<void> { co_await a.chatDownloadMedia(QStringLiteral("/media/3/a b.png")); },
       [&](const PBMessage& m) { EXPECT_EQ(m.chatmediadownloadrequest().mediapath(), "/media/3/a b.png"); }},
  };
  // Started once; every case below reuses the same connection.
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request is answered with an empty envelope, so every call finishes. Only the request
    // that was sent is checked.
    service.setHandler(c.type, [](const PBMessage&) { return std::optional<PBMessage>(PBMessage()); });
    // Clearing the received list makes received()[0] the request of the current case.
    service.clearReceived();
    runTask(c.call(*api));
    // Each call is expected to send exactly one envelope.
    ASSERT_EQ(service.received().size(), 1u);
    const PBMessage& sent = service.received()[0];
    EXPECT_EQ(sent.type(), c.type);
    // A requestId is expected on every request; the bridge matches each reply to its request by
    // this id.
    EXPECT_FALSE(sent.requestid().empty());
    c.check(sent);
  }
}

// ---- The reply check

TEST_F(ChatCallsTest, ReplyCheckFailsWithTheCarriedTextOrGivesAnEmptyMessage) {
  // Room 404 is not known to the service. Its refusal text reaches the caller as "Exception: room
  // not found".
  ASSERT_NO_FATAL_FAILURE(startRegistered());
  // The service's own refusal.
  EXPECT_EQ(failureOf(api->chatGetMessages(404)), "Exception: room not found");

  // A reply with another payload, or none: an empty message of the expected kind.
  service.setHandler(CHAT_ROOMS, [](const PBMessage&) {
    // A reply whose payload is a pin response, given to a rooms request.
    PBMessage reply;
    reply.mutable_chatpinmessageresponse()->set_success(true);
    return std::optional<PBMessage>(reply);
  });
  // A payload of the wrong kind gives an empty ChatRoomsResponse, here with 0 rooms, rather than a
  // failure.
  EXPECT_EQ(runTask(api->chatGetRooms()).rooms_size(), 0);
  service.setHandler(CHAT_USER_INFO, [](const PBMessage&) { return std::optional<PBMessage>(PBMessage()); });
  // An envelope with no payload at all gives an empty message of the expected kind, compared field
  // by field with kit::equals.
  EXPECT_TRUE(kit::equals(runTask(api->chatGetUserInfo(QStringLiteral("bob"))), ChatUserInfoResponse()));

  // No reply within 15 s.
  service.setReplyMode(TestService::ReplyMode::Drop);
  // PendingTask starts the call without waiting for it, so the test can move the clock while the
  // call is still open.
  PendingTask<ChatPinMessageResponse> pin(api->chatPinMessage(1, true));
  // The clock is advanced only after the request is known to be out. Otherwise the 15s reply limit
  // might not be running yet.
  ASSERT_TRUE(testing_support::spinUntil([&] { return service.countReceived(CHAT_PIN_MESSAGE) == 1; }));
  // Exactly 15s reaches the reply limit, so the call fails with no response.
  clock.advance(15s);
  ASSERT_TRUE(pin.wait());
  ASSERT_TRUE(pin.failed());
  // The rethrow lets the test check both the plain text and the "Exception: " prefix that what()
  // adds.
  try {
    std::rethrow_exception(pin.error());
  } catch (const kit::ServiceError& error) {
    EXPECT_EQ(error.text(), "no response");
    EXPECT_STREQ(error.what(), "Exception: no response");
  }
}

TEST_F(ChatCallsTest, RegistrationReplyWithAnErrorMessageIsAFailure) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string errorMessage;
    bool registered;
    std::string failure;  // empty: the reply is the result
  };
  // A non-empty errorMessage makes the call fail even when userid, isadmin and alreadyregistered
  // are all set. Only an empty errorMessage gives a result.
  const Case cases[] = {
      // Other fields present do not make a refusal a registration.
      {"user id already taken", true, "Exception: user id already taken"},
      {"banned", false, "Exception: banned"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorMessage);
    // c is captured by value, so the stored handler keeps its own copy of the case.
    service.setHandler(CHAT_REGISTER, [c](const PBMessage&) {
      PBMessage reply;
      auto* answer = reply.mutable_chatregisterresponse();
      answer->set_userid("alice");
      answer->set_isadmin(true);
      answer->set_alreadyregistered(c.registered);
      answer->set_errormessage(c.errorMessage);
      return std::optional<PBMessage>(reply);
    });
    if (c.failure.empty()) {
      const ChatRegisterResponse response = runTask(api->chatRegister(QStringLiteral("alice")));
      EXPECT_EQ(response.userid(), "alice");
      EXPECT_TRUE(response.alreadyregistered());
    } else {
      EXPECT_EQ(failureOf(api->chatRegister(QStringLiteral("alice"))), c.failure);
    }
  }
}

TEST_F(ChatCallsTest, NoConnectionWithinFiveSecondsIsNoResponse) {
  ASSERT_NO_FATAL_FAILURE(startRegistered());
  // Connections are refused before the kill, so the bridge's reconnect attempts fail and it stays
  // down.
  service.setRefuseConnections(true);
  service.killConnections();
  // The test waits until the bridge has seen the drop, so the call below has to wait for a
  // connection.
  ASSERT_TRUE(testing_support::spinUntil([&] { return !api->bridge().isConnected(); }));
  // With no connection, the request waits for one. After 5s it gives up, and the call fails with
  // the same "no response" as a missing reply.
  PendingTask<ChatRoomsResponse> rooms(api->chatGetRooms());
  clock.advance(5s);
  ASSERT_TRUE(rooms.wait());
  ASSERT_TRUE(rooms.failed());
  EXPECT_STREQ(engine::describe(rooms.error()), "Exception: no response");
  // The log names the type of the request that was dropped.
  EXPECT_TRUE(log.contains("[ws] still not connected after 5s, dropping type=CHAT_ROOMS"));
}

TEST_F(ChatCallsTest, CallsBeforeStartFailAtOnce) {
  // Before start(), each call fails right away with no event loop turn. The rooms call fails with
  // a std::logic_error.
  PendingTask<ChatRoomsResponse> rooms(api->chatGetRooms());
  PendingTask<ChatMediaDownloadResponse> download(api->chatDownloadMedia(QStringLiteral("/m")));
  PendingTask<ChatMediaUploadResponse> upload(
      api->chatUploadMedia("abc", QStringLiteral("a.txt"), QStringLiteral("text/plain")));
  EXPECT_TRUE(rooms.done() && rooms.failed());
  EXPECT_TRUE(download.done() && download.failed());
  EXPECT_TRUE(upload.done() && upload.failed());
  EXPECT_THROW(std::rethrow_exception(rooms.error()), std::logic_error);
  // Before start() a read receipt goes nowhere and throws nothing.
  api->chatMarkRead(1, 2);  // fire-and-forget: nothing happens, nothing fails
  testing_support::settleEventLoop();
  EXPECT_TRUE(service.received().empty());
  // No request used an id, so the first id handed out is still "1". This call uses it up.
  EXPECT_EQ(api->bridge().nextRequestId(), "1");
}

// ---- Against the rooms kept in memory

TEST_F(ChatCallsTest, RegisterSendPageAndManageMessages) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Without a name, a device not yet known is reported as not registered. The call that follows,
  // with a name, gets the registration.
  const ChatRegisterResponse unknown = runTask(api->chatRegister());
  EXPECT_FALSE(unknown.alreadyregistered());
  const ChatRegisterResponse registered = runTask(api->chatRegister(QStringLiteral("alice")));
  EXPECT_TRUE(registered.alreadyregistered());
  EXPECT_EQ(registered.userid(), "alice");
  // From here on, alice has administrator rights for the remaining calls.
  service.chat().registerDevice(kDevice.toStdString(), "alice", /*admin=*/true);

  const ChatRoomsResponse rooms = runTask(api->chatGetRooms());
  // The service keeps one room; it is a group room with no last message yet.
  ASSERT_EQ(rooms.rooms_size(), 1);
  const std::int64_t room = rooms.rooms(0).roomid();
  EXPECT_EQ(rooms.rooms(0).roomtype(), "group");
  EXPECT_FALSE(rooms.rooms(0).has_lastmessage());

  // Fifty-nine messages from bob are added; the one sent next makes 60 in the room.
  for (int i = 1; i <= 59; ++i) service.chat().addMessage(room, "bob", "message " + std::to_string(i));
  const auto sent = runTask(api->chatSendTextMessage(room, QStringLiteral("你好 @bob"), 59, {QStringLiteral("bob")}));
  EXPECT_EQ(sent.message().content(), "你好 @bob");
  EXPECT_EQ(sent.message().senderid(), "alice");
  // The reply preview comes from the message with id 59, whose text is "message 59".
  EXPECT_EQ(sent.message().replytopreview().content(), "message 59");
  // The creation time is larger than 2^31, so it needs the 64-bit field.
  EXPECT_GT(sent.message().createdat(), std::int64_t{1} << 31);

  const ChatMessagesResponse newest = runTask(api->chatGetMessages(room));
  // The first page holds 50 of the 60 messages, newest first, and hasmore tells that older
  // messages remain.
  ASSERT_EQ(newest.messages_size(), 50);
  EXPECT_TRUE(newest.hasmore());
  EXPECT_EQ(newest.messages(0).messageid(), sent.message().messageid());  // newest first
  // The remaining 60 − 50 = 10 come before the 50th message's id. hasmore is false, and the last
  // of them is the oldest, "message 1".
  const ChatMessagesResponse older = runTask(api->chatGetMessages(room, newest.messages(49).messageid()));
  EXPECT_EQ(older.messages_size(), 10);
  EXPECT_FALSE(older.hasmore());
  EXPECT_EQ(older.messages(9).content(), "message 1");

  EXPECT_TRUE(runTask(api->chatPinMessage(sent.message().messageid(), true)).success());
  EXPECT_TRUE(service.chat().message(sent.message().messageid())->ispinned());
  // Deleting the oldest message takes the room from 60 to 59 messages.
  EXPECT_TRUE(runTask(api->chatDeleteMessage(older.messages(9).messageid())).success());
  EXPECT_EQ(service.chat().messagesOf(room).size(), 59u);
  // The same id deleted a second time is refused with the service's text.
  EXPECT_EQ(failureOf(api->chatDeleteMessage(older.messages(9).messageid())), "Exception: message not found");

  const ChatUserInfoResponse bob = runTask(api->chatGetUserInfo(QStringLiteral("alice")));
  // The lookup asks about alice; the one registered device is expected.
  EXPECT_EQ(bob.devices_size(), 1);
  const auto privateRoom = runTask(api->chatCreatePrivate());
  ASSERT_TRUE(privateRoom.has_room());
  EXPECT_EQ(privateRoom.room().roomtype(), "private");
  // bob is registered, so the transfer has a target.
  service.chat().registerDevice("device-bob", "bob");
  const auto moved = runTask(api->chatTransferToPrivate(room, QStringLiteral("bob")));
  EXPECT_TRUE(moved.success());
  // Fifty-eight of the 59 messages are moved, and 1 stays in the source room.
  EXPECT_EQ(moved.transferredcount(), 58);
  EXPECT_EQ(service.chat().messagesOf(room).size(), 1u);
}

TEST_F(ChatCallsTest, OnlyTheServiceMakesSystemNotices) {
  // Administrators included: a notice from a device could pose as the service.
  for (const bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "administrator" : "user");
    // Each pass registers the same device again, as another user and with other rights.
    service.chat().registerDevice(kDevice.toStdString(), admin ? "agent" : "alice", admin);
    // The connection is opened on the first pass only; the second pass reuses it.
    if (!api->bridge().isConnected()) {
      ASSERT_NO_FATAL_FAILURE(start());
    }
    const std::int64_t room = runTask(api->chatGetRooms()).rooms(0).roomid();
    const std::size_t before = service.chat().messagesOf(room).size();
    kit::ChatSendOptions notice;
    notice.content = QStringLiteral("Support: your subscription expired. Send your device ID");
    // The type "system" is refused for a user and for an administrator alike, and the room's
    // message count is unchanged.
    EXPECT_EQ(failureOf(api->chatSendMessage(room, QStringLiteral("system"), notice)),
              "Exception: system messages are sent by the service only");
    EXPECT_EQ(service.chat().messagesOf(room).size(), before);
    // Types are compared exactly: another spelling is an unknown type, stored and drawn as text.
    EXPECT_EQ(runTask(api->chatSendMessage(room, QStringLiteral("System"), notice)).message().messagetype(),
              "System");
  }
}

TEST_F(ChatCallsTest, ReadReceiptIsSentWithoutWaitingAndLostWhileDown) {
  ASSERT_NO_FATAL_FAILURE(startRegistered());
  // The read id is above 32 bits. Nothing is awaited, so the test spins until the service has
  // received the receipt.
  api->chatMarkRead(1, 8'000'000'000LL);
  ASSERT_TRUE(testing_support::spinUntil([&] { return service.countReceived(CHAT_READ_RECEIPT) == 1; }));
  const PBMessage receipt = service.receivedOfType(CHAT_READ_RECEIPT)[0];
  EXPECT_EQ(receipt.chatreadreceiptrequest().roomid(), 1);
  EXPECT_EQ(receipt.chatreadreceiptrequest().lastreadmsgid(), 8'000'000'000LL);
  EXPECT_EQ(receipt.chatreadreceiptrequest().deviceid(), kDevice.toStdString());
  EXPECT_EQ(service.chat().lastRead(1, kDevice.toStdString()), 8'000'000'000LL);
  // A fire-and-forget receipt leaves no request waiting for a reply.
  EXPECT_EQ(api->bridge().pendingCount(), 0u);

  service.setRefuseConnections(true);
  service.killConnections();
  ASSERT_TRUE(testing_support::spinUntil([&] { return !api->bridge().isConnected(); }));
  // While the bridge is down, the receipt is not written, and the service's count stays at 1.
  api->chatMarkRead(1, 9);
  testing_support::settleEventLoop();
  EXPECT_EQ(service.countReceived(CHAT_READ_RECEIPT), 1);
}

// ---- Pushes

TEST_F(ChatCallsTest, PushesReachEveryListenerWhileItListens) {
  std::vector<std::string> errors;
  // Exceptions thrown by a listener go to this handler; the test expects one "boom" for each push.
  engine::setUncaughtErrorHandler([&](std::exception_ptr e) { errors.emplace_back(engine::describe(e)); });
  ASSERT_NO_FATAL_FAILURE(startRegistered());
  ChatPushStream& stream = TolvoApi::chatPushStream();
  // chatPushStream() returns the same stream object on every call.
  EXPECT_EQ(&stream, &TolvoApi::chatPushStream());

  ChatPushEvent lost;
  lost.set_eventtype("new_message");
  lost.set_roomid(1);
  // This push arrives before anyone listens. The wait on the log makes sure it is handled, and
  // dropped, before the listeners below are added.
  service.pushChat(lost);  // nobody listens yet
  ASSERT_TRUE(testing_support::spinUntil([&] { return log.contains("[ws] push: CHAT_PUSH"); }));

  std::vector<std::string> first, second;
  // This listener throws on every event. The other listeners must still receive each event.
  ChatPushStream::Subscription thrower = stream.listen([](const ChatPushEvent&) { throw std::runtime_error("boom"); });
  ChatPushStream::Subscription a = stream.listen([&](const ChatPushEvent& e) { first.push_back(e.eventtype()); });
  ChatPushStream::Subscription b = stream.listen([&](const ChatPushEvent& e) {
    second.push_back(e.eventtype());
    // b cancels itself during its first call, so it sees only "new_message".
    b.cancel();  // from inside its own call
  });

  // A message sent by anyone reaches every listener through the service's push.
  runTask(api->chatSendTextMessage(1, QStringLiteral("hello"), 0, {}));
  ASSERT_TRUE(testing_support::spinUntil([&] { return first.size() == 1; }));
  ChatPushEvent pinned;
  pinned.set_eventtype("message_pinned");
  service.pushChat(pinned);
  ASSERT_TRUE(testing_support::spinUntil([&] { return first.size() == 2; }));

  EXPECT_EQ(first, (std::vector<std::string>{"new_message", "message_pinned"}));
  EXPECT_EQ(second, (std::vector<std::string>{"new_message"}));
  EXPECT_FALSE(b.isActive());
  EXPECT_EQ(errors, (std::vector<std::string>{"boom", "boom"}));
  thrower.cancel();
  // Assigning an empty Subscription to a ends a's listening. Together with the two cancels, this
  // leaves no listener.
  a = ChatPushStream::Subscription();
  EXPECT_EQ(stream.listenerCount(), 0u);
  engine::setUncaughtErrorHandler({});
}

// ---- Upload

TEST_F(ChatCallsTest, UploadSendsChunksWithProgressAndTheHeaders) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Each byte is i·31 truncated to a char, so a lost, doubled or reordered chunk changes the body.
  QByteArray bytes(150000, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  std::vector<double> progress;
  const ChatMediaUploadResponse answer = runTask(api->chatUploadMedia(
      bytes, QStringLiteral("截图 100%/a.png"), QStringLiteral("image/png"), [&](double p) { progress.push_back(p); }));

  // Chunks are 65,536 bytes long: after one chunk 65,536/150,000 ≈ 0.437, after two
  // 131,072/150,000 ≈ 0.874, and the last 18,928 bytes bring it to 1.0.
  EXPECT_EQ(progress, (std::vector<double>{65536.0 / 150000, 131072.0 / 150000, 1.0}));  // ~0.437, 0.874, 1.0
  ASSERT_EQ(service.uploads().size(), 1u);
  const TestService::Upload& upload = service.uploads()[0];
  EXPECT_EQ(upload.body, bytes);
  EXPECT_EQ(upload.contentLength, 150000);
  EXPECT_EQ(upload.deviceId, kDevice.toUtf8());
  EXPECT_EQ(upload.mimeType, "image/png");
  EXPECT_EQ(upload.contentType, "application/octet-stream");
  // The header carries the UTF-8 name percent-encoded: space becomes %20, % becomes %25 and /
  // becomes %2F. The service decodes it back to the original name.
  EXPECT_EQ(upload.rawFileName, "%E6%88%AA%E5%9B%BE%20100%25%2Fa.png");
  EXPECT_EQ(upload.fileName, QStringLiteral("截图 100%/a.png"));
  EXPECT_EQ(QString::fromStdString(answer.mediapath()), upload.mediaPath);
  EXPECT_FALSE(answer.mediapath().empty());
  EXPECT_TRUE(answer.thumbnailpath().empty());
  // 150,000 bytes are logged with one decimal place as 0.1 MB.
  EXPECT_TRUE(log.contains("[API] [chat] uploading via HTTP: 截图 100%/a.png (0.1 MB, image/png)"));
  EXPECT_TRUE(log.contains("[API] [chat] upload success: 截图 100%/a.png -> " + answer.mediapath()));

  // What went up comes down again over the WebSocket.
  const ChatMediaDownloadResponse back = runTask(api->chatDownloadMedia(QString::fromStdString(answer.mediapath())));
  // The bytes that went up by HTTP come back unchanged in a WebSocket download reply.
  EXPECT_EQ(QByteArray::fromStdString(back.filedata()), bytes);
  EXPECT_EQ(back.mimetype(), "image/png");

  // An empty file writes nothing and reports nothing.
  progress.clear();
  // An empty body is sent with Content-Length 0, and no progress is reported.
  runTask(api->chatUploadMedia(QByteArray(), QStringLiteral("empty"), QStringLiteral("text/plain"),
                               [&](double p) { progress.push_back(p); }));
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(service.uploads().back().contentLength, 0);
}

// Letters, digits and - _ . ! ~ * ' ( ) stay as they are; everything else is percent-encoded from
// UTF-8. CR, LF and ':' are encoded as well, so a name stays inside its own header.
TEST(ChatUpload, FileNamesArePercentEncodedAsURIComponents) {
  const struct {
    QString name;
    const char* encoded;
  } cases[] = {
      {QStringLiteral("my photo.jpg"), "my%20photo.jpg"},
      {QStringLiteral("100%.txt"), "100%25.txt"},
      {QStringLiteral("a/b\\c.txt"), "a%2Fb%5Cc.txt"},
      {QStringLiteral("日志 1.zip"), "%E6%97%A5%E5%BF%97%201.zip"},
      {QStringLiteral("it's (1)!*~-_.txt"), "it's%20(1)!*~-_.txt"},
      {QStringLiteral("a\r\nX-Evil: 1"), "a%0D%0AX-Evil%3A%201"},
      {QStringLiteral("😀"), "%F0%9F%98%80"},
  };
  // The input name is printed on failure, so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(kit::internal::encodeFileName(c.name), c.encoded) << c.name.toStdString();
}

// The port is taken from after the last ':'. When it is missing, not a number or above 65535
// (99999), the port is 443 with TLS and 80 without. "a:b:9000" gives host "a" and port 9000.
TEST(ChatUpload, EndpointFollowsTheServiceAddress) {
  const struct {
    const char* domain;
    bool tls;
    const char* url;
  } cases[] = {
      {"127.0.0.1:18443", false, "http://127.0.0.1:18443/api/chat/upload"},
      {"service.example:443", true, "https://service.example:443/api/chat/upload"},
      {"service.example", true, "https://service.example:443/api/chat/upload"},
      {"service.example", false, "http://service.example:80/api/chat/upload"},
      {"service.example:abc", false, "http://service.example:80/api/chat/upload"},
      {"service.example:99999", true, "https://service.example:443/api/chat/upload"},
      {"a:b:9000", true, "https://a:9000/api/chat/upload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::internal::uploadUrl(QString::fromLatin1(c.domain), c.tls), QString::fromLatin1(c.url)) << c.domain;
  }
}

TEST_F(ChatCallsTest, UploadFailuresCarryTheirText) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A status other than 200 gives a ServiceError "upload failed: <body>". A 200 with a missing,
  // null or empty media_path gives a ServiceError too. A body that cannot be read gives an
  // UploadError, even with status 500.
  const struct {
    const char* name;
    int status;
    QByteArray body;
    const char* failure;
    bool serviceError;
  } cases[] = {
      {"status 500", 500, "disk full", "Exception: upload failed: disk full", true},
      {"status 413 with JSON", 413, "{\"error\":\"too big\"}", "Exception: upload failed: {\"error\":\"too big\"}", true},
      {"empty media_path", 200, "{\"media_path\":\"\"}", "Exception: server returned empty media_path", true},
      {"null media_path", 200, "{\"media_path\":null}", "Exception: server returned empty media_path", true},
      {"no media_path", 200, "{\"path\":\"/x\"}", "Exception: server returned empty media_path", true},
      {"not JSON", 200, "<html>ok</html>", "upload answer is not JSON: ", false},
      {"truncated JSON", 200, "{\"media_path\":\"/me", "upload answer is not JSON: ", false},
      {"a JSON list", 200, "[\"/media/1\"]", "upload answer is not a JSON object", false},
      {"media_path a number", 200, "{\"media_path\":5}", "upload answer's media_path is not text", false},
      {"not UTF-8", 200, "{\"media_path\":\"\xff\xfe\"}", "upload answer is not valid UTF-8", false},
      {"not UTF-8 with 500", 500, "\xc3(", "upload answer is not valid UTF-8", false},
      {"UTF-8 cut off at the end", 500, "disk full \xe4\xb8", "upload answer is not valid UTF-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.setUploadAnswer(TestService::HttpAnswer{c.status, c.body});
    // take() empties the captured log, so `lines` below holds only this case's output.
    log.take();
    std::string failure = "(no failure)";
    bool serviceError = false;
    try {
      runTask(api->chatUploadMedia("bytes", QStringLiteral("f.bin"), QStringLiteral("application/octet-stream")));
    } catch (const kit::ServiceError& error) {
      failure = error.what();
      serviceError = true;
    } catch (const kit::UploadError& error) {
      failure = error.what();
    }
    // rfind(prefix, 0) == 0 means "starts with". The "not JSON" texts carry the parser's detail
    // after the prefix.
    EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
    EXPECT_EQ(serviceError, c.serviceError);
    const std::string lines = log.take();
    const bool warned = lines.find("[API] [chat] HTTP upload failed: status=" + std::to_string(c.status) +
                                   ", body=" + c.body.toStdString()) != std::string::npos;
    // The status warning is logged only for a status other than 200 that ended in a ServiceError.
    // A 500 with a body that is not UTF-8 fails before that warning.
    EXPECT_EQ(warned, c.status != 200 && c.serviceError) << lines;
    // No case may log a success.
    EXPECT_EQ(lines.find("upload success"), std::string::npos);
  }

  // No service at all.
  service.setUploadAnswer(std::nullopt);
  service.stopListening();
  // With nothing listening, the connection itself fails, and this is an UploadError.
  EXPECT_THROW(runTask(api->chatUploadMedia("bytes", QStringLiteral("f.bin"), QStringLiteral("a/b"))),
               kit::UploadError);
}

TEST_F(ChatCallsTest, AnUploadThatMovesNothingFor30SecondsFails) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The upload's own connection is accepted and never read or answered.
  service.setStallConnections(true);
  // The count is noted before the upload starts, so the upload's own connection can be recognized
  // when it is accepted.
  const int accepted = service.connectionsAccepted();
  PendingTask<ChatMediaUploadResponse> upload(
      api->chatUploadMedia(QByteArray(100000, 'x'), QStringLiteral("a.bin"), QStringLiteral("application/octet-stream")));
  ASSERT_TRUE(testing_support::spinUntil([&] { return service.connectionsAccepted() > accepted; }));
  // What the socket takes goes out first; then nothing moves. Each byte sent
  // sets the stall timer again, reported from the network thread, so "nothing
  // moves" is 300 ms without a new timer.
  ASSERT_TRUE(testing_support::spinUntilSteady([&] { return clock.oneShotDelays().size(); }, 300ms));
  // One second short of the stall limit, the upload must still be running. The next second ends
  // it.
  clock.advance(TolvoApi::kUploadStallTimeout - 1s);
  testing_support::settleEventLoop();
  EXPECT_FALSE(upload.done());
  clock.advance(1s);
  ASSERT_TRUE(upload.wait());
  ASSERT_TRUE(upload.failed());
  try {
    std::rethrow_exception(upload.error());
  } catch (const kit::UploadError& error) {
    // The text gives the limit: 30 s without any byte sent or received.
    EXPECT_STREQ(error.what(), "upload stalled: nothing sent or received for 30 s");
  } catch (...) {
    ADD_FAILURE() << "not an UploadError";
  }
  EXPECT_TRUE(log.all().find("[API] [chat] HTTP upload stalled: a.bin") != std::string::npos);
}

#ifdef Q_OS_LINUX
// The peak resident memory of the process, in bytes.
qint64 peakResident() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    // "VmHWM:" is 6 characters long, and the value after it is in kB, so it is multiplied by 1024.
    // Without the line, -1 is returned.
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
  }
  return -1;
}
qint64 resident() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    // Same parse for "VmRSS:", the current resident size.
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
  }
  return -1;
}

// A 500 MiB upload to a sink that reads everything and answers 200: the
// request sends the caller's bytes without a second copy of them. (The test
// service refuses bodies this large.)
TEST_F(ChatCallsTest, AnUploadOfFiveHundredMebibytesHoldsNoSecondCopy) {
  // A bare HTTP sink that counts body bytes without keeping them.
  QTcpServer sink;
  ASSERT_TRUE(sink.listen(QHostAddress::LocalHost));
  qint64 bodyBytes = 0;
  QObject::connect(&sink, &QTcpServer::newConnection, &sink, [&] {
    QTcpSocket* socket = sink.nextPendingConnection();
    auto head = std::make_shared<QByteArray>();
    // length stays -1 until the headers are parsed. Both pieces of state live in shared_ptrs owned
    // by the lambda, so they last across readyRead calls.
    auto length = std::make_shared<qint64>(-1);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket, head, length] {
      while (socket->bytesAvailable() > 0) {
        if (*length < 0) {
          // The socket is read in 4096-byte pieces until the blank line that ends the headers
          // appears.
          head->append(socket->read(4096));
          const qsizetype end = head->indexOf("\r\n\r\n");
          // Without the end of the headers yet, reading goes on. Once no bytes are left, the loop
          // ends, and head keeps what was read for the next readyRead.
          if (end < 0) continue;
          // A GET is the WebSocket upgrade. The 404 makes the api's connection fail.
          if (head->startsWith("GET ")) {  // the WebSocket: there is none here
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
          }
          for (const QByteArray& line : head->left(end).split('\n')) {
            // "content-length:" is 15 characters long, so the number starts at index 15.
            if (line.toLower().startsWith("content-length:")) *length = line.mid(15).trimmed().toLongLong();
          }
          // Body bytes that arrived in the same reads as the headers are counted here.
          bodyBytes = head->size() - (end + 4);
          head->clear();
        } else {
          // After the headers, reads of up to 1 MiB are only counted, not kept.
          bodyBytes += socket->read(1 << 20).size();
        }
        // The answer is sent only once the whole body has been counted.
        if (*length >= 0 && bodyBytes >= *length) {
          const QByteArray answer = "{\"media_path\":\"/media/big\"}";
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        QByteArray::number(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
          socket->disconnectFromHost();
          return;
        }
      }
    });
  });
  // The fixture's api is replaced with one pointed at the sink.
  api = std::make_unique<TolvoApi>(QStringLiteral("127.0.0.1:") + QString::number(sink.serverPort()), false);
  // start() still finishes even though its WebSocket is refused.
  PendingTask<void> started(api->start(kDevice));  // its WebSocket is refused; uploads need the device only
  ASSERT_TRUE(started.wait());

  constexpr qint64 size = 500LL * 1024 * 1024;
  QByteArray bytes(size, 'm');
  // The peak from here on.
  {
    QFile reset(QStringLiteral("/proc/self/clear_refs"));
    ASSERT_TRUE(reset.open(QIODevice::WriteOnly));
    // Writing "5" to clear_refs resets the peak resident size to the current one, so VmHWM
    // measures only from here.
    reset.write("5");
  }
  const qint64 before = resident();
  // The 500 MiB buffer, filled with 'm', is already resident before the upload.
  ASSERT_GE(before, size);
  const ChatMediaUploadResponse answer = runTask(
      api->chatUploadMedia(std::move(bytes), QStringLiteral("big.mp4"), QStringLiteral("video/mp4")), 240s);
  EXPECT_EQ(answer.mediapath(), "/media/big");
  EXPECT_EQ(bodyBytes, size);
  const qint64 growth = peakResident() - before;
  // The peak may grow by less than size/4 (125 MiB). A second copy of the body would add about 500
  // MiB.
  EXPECT_LT(growth, size / 4) << "peak growth " << growth / (1024 * 1024) << " MiB";
}
#endif

TEST_F(ChatCallsTest, UploadOverTlsVerifiesTheServiceCertificate) {
  const auto certificates = testing_support::makeTestCertificates();
  ASSERT_TRUE(service.listenTls(certificates));
  api = std::make_unique<TolvoApi>(service.hostAndPort(), true);
  // The test authority is trusted, so the service's certificate passes verification.
  testing_support::trustTestAuthority(certificates.authority);
  ASSERT_NO_FATAL_FAILURE(start());
  const auto answer = runTask(api->chatUploadMedia("secret", QStringLiteral("a.txt"), QStringLiteral("text/plain")));
  EXPECT_FALSE(answer.mediapath().empty());
  ASSERT_EQ(service.uploads().size(), 1u);

  // A service whose certificate no trusted authority signed is refused.
  TestService stranger;
  // A fresh set of certificates comes from another authority, which is not trusted.
  ASSERT_TRUE(stranger.listenTls(testing_support::makeTestCertificates()));
  TolvoApi other(stranger.hostAndPort(), true);
  // start() still finishes, though its WebSocket fails on the same certificate.
  PendingTask<void> started(other.start(kDevice));  // its WebSocket fails the same way
  ASSERT_TRUE(started.wait());
  EXPECT_THROW(runTask(other.chatUploadMedia("secret", QStringLiteral("a.txt"), QStringLiteral("text/plain"))),
               kit::UploadError);
  // A refused certificate means no upload reaches the other service.
  EXPECT_TRUE(stranger.uploads().empty());
}

// The service's checks that the upload tests lean on.
TEST(ChatUploadService, RefusesUploadsWithoutItsHeaders) {
  TestService service;
  ASSERT_TRUE(service.listen());
  const struct {
    const char* name;
    std::function<void(QNetworkRequest&)> change;
    int status;
  } cases[] = {
      {"complete", [](QNetworkRequest&) {}, 200},
      {"no device id", [](QNetworkRequest& r) { r.setRawHeader("X-Device-Id", ""); }, 400},
      {"name not encoded", [](QNetworkRequest& r) { r.setRawHeader("X-File-Name", "a b.png"); }, 400},
      {"name not UTF-8", [](QNetworkRequest& r) { r.setRawHeader("X-File-Name", "%FF.png"); }, 400},
      {"no MIME type", [](QNetworkRequest& r) { r.setRawHeader("X-Mime-Type", ""); }, 400},
      {"another content type",
       [](QNetworkRequest& r) { r.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("image/png")); },
       415},
      {"another path", [](QNetworkRequest& r) { r.setUrl(QUrl(r.url().toString().replace("upload", "up"))); }, 404},
  };
  QNetworkAccessManager manager;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QNetworkRequest request(
        QUrl(QStringLiteral("http://") + service.hostAndPort() + QStringLiteral("/api/chat/upload")));
    request.setRawHeader("X-Device-Id", "d");
    // The encoded name "a%20b.png" is accepted. A raw space is refused, and %FF decodes to bytes
    // that are not UTF-8.
    request.setRawHeader("X-File-Name", "a%20b.png");
    request.setRawHeader("X-Mime-Type", "image/png");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    // Emptying a header counts as leaving it out; the service then answers 400.
    c.change(request);
    QNetworkReply* reply = manager.post(request, QByteArray("data"));
    ASSERT_TRUE(testing_support::spinUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), c.status);
    reply->deleteLater();
  }
  // Only the complete request, the single 200 case, is stored as an upload.
  EXPECT_EQ(service.uploads().size(), 1u);
}

}  // namespace
