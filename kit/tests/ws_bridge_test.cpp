// The WebSocket bridge against the local test service on loopback. Time runs
// on the fake clock, so the 5-, 10- and 15-second limits and the reconnect
// ladder take milliseconds; sockets are real.
#include "kit/src/ws_bridge.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWebSocket>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "kit/src/wire.h"
#include "testing/fake_clock.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"

namespace {

using namespace std::chrono_literals;
using kit::WsBridge;
using testing_support::ConsoleCapture;
using testing_support::FakeClock;
using testing_support::PendingTask;
using testing_support::TestService;
using Reply = std::optional<PBMessage>;

// Fixture shared by every test: one fake clock, one console capture and one loopback service per
// test, with helpers that connect a bridge, build a request, check a round trip and move fake time
// without losing the connection to the keep-alive.
class WsBridgeTest : public ::testing::Test {
 protected:
  // A service that cannot listen makes every later step meaningless, so the test stops here
  // instead of failing in confusing ways later.
  void SetUp() override { ASSERT_TRUE(service.listen()); }
  void TearDown() override { testing_support::settleEventLoop(); }  // bridges are gone by now

  // Each bridge aims at the service's own host and port; `tls` picks the `wss` scheme, which
  // TlsVerifiesTheServerAgainstTrustedRoots checks.
  std::unique_ptr<WsBridge> makeBridge(bool tls = false) {
    return std::make_unique<WsBridge>(service.hostAndPort(), tls);
  }

  // Connects and waits until the service has the connection too.
  void connect(WsBridge& bridge) {
    // A bridge-side success alone is not enough: the service may not have registered the socket
    // yet, so the last assertion waits for exactly one open connection on its side.
    PendingTask<void> task(bridge.connect());
    ASSERT_TRUE(task.wait());
    ASSERT_FALSE(task.failed()) << engine::describe(task.error());
    ASSERT_TRUE(bridge.isConnected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.openConnections() == 1; }, 20000));
  }

  // Each call takes the bridge's next request id, so the first request of a fresh bridge carries
  // "1". The tests that check `req_id=1` in the log depend on this.
  PBMessage request(WsBridge& bridge, MessageType type = CLIENT_CONFIG) {
    PBMessage envelope;
    envelope.set_type(type);
    envelope.set_requestid(bridge.nextRequestId());
    envelope.mutable_clientconfigrequest()->set_deviceid("device-1");
    return envelope;
  }

  // A request and its reply; the connection works.
  void expectRoundTrip(WsBridge& bridge) {
    // The reply must carry the same request id and a client-configuration payload. This proves the
    // reply was matched to this request and not to some other one.
    const PBMessage sent = request(bridge);
    PendingTask<Reply> reply(bridge.send(sent));
    ASSERT_TRUE(reply.wait());
    ASSERT_TRUE(reply.value().has_value());
    EXPECT_EQ(reply.value()->requestid(), sent.requestid());
    EXPECT_EQ(reply.value()->payload_case(), PBMessage::kClientConfigResponse);
  }

  // Moves fake time in one-second steps and lets each keep-alive ping's pong
  // come back, as a live peer would within a step.
  void advanceAlive(WsBridge& bridge, std::chrono::milliseconds total) {
    // Steps of at most one second stay below the three-second ping interval the keep-alive tests
    // show. Each ping therefore gets its pong before the next step could count it as missed. For
    // example, 15 s runs as fifteen 1 s steps.
    while (total.count() > 0) {
      const auto step = std::min<std::chrono::milliseconds>(total, 1s);
      clock.advance(step);
      total -= step;
      // The wait ends either when no pong is due or when the link dropped; the next assertion then
      // tells those two apart.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !bridge.awaitingPong() || !bridge.isConnected(); }, 20000));
      ASSERT_TRUE(bridge.isConnected());
    }
  }

  // Waits until a log line with `piece` has been printed `times` times.
  bool waitForLog(const std::string& piece, int times = 1) {
    // `times` lets a test wait for a repeat of a line already printed once, as the reconnect
    // ladder does for "attempt 1".
    return QTest::qWaitFor([&] { return log.count(piece) >= times; }, 20000);
  }

  // Members are built in declaration order and destroyed in reverse, so the clock also outlives
  // the service and its timers.
  FakeClock clock;  // before anything that starts a timer
  ConsoleCapture log;
  TestService service;
};

// ---- Connecting

TEST_F(WsBridgeTest, ConnectsToWsPathAndLogs) {
  auto bridge = makeBridge();
  EXPECT_EQ(bridge->url(), "ws://" + service.hostAndPort() + "/ws");
  connect(*bridge);
  // The connect line shows the full URL, scheme and `/ws` path included, before the success line.
  EXPECT_TRUE(log.contains("[API] [ws] connecting to ws://" + service.hostAndPort().toStdString() + "/ws"));
  EXPECT_TRUE(log.contains("[API] [ws] connected"));
}

// A refused first connect is reported to the caller as a `ConnectError`. It is not retried: two
// minutes of fake time add no accepted connection and no reconnect line.
TEST_F(WsBridgeTest, FirstConnectFailureReachesCallerAndSchedulesNothing) {
  service.setRefuseConnections(true);
  auto bridge = makeBridge();
  PendingTask<void> task(bridge->connect());
  ASSERT_TRUE(task.wait());
  ASSERT_TRUE(task.failed());
  EXPECT_THROW(std::rethrow_exception(task.error()), kit::ConnectError);
  EXPECT_FALSE(bridge->isConnected());
  EXPECT_TRUE(log.contains("[API] [ws] connect failed: "));

  clock.advance(120s);
  EXPECT_EQ(service.connectionsAccepted(), 1);
  EXPECT_FALSE(log.contains("reconnect in"));
}

// The service takes the TCP connection but never answers the upgrade, so only the bridge's own
// ten-second limit can end the connect.
TEST_F(WsBridgeTest, ConnectGivesUpAfterTenSeconds) {
  service.setStallConnections(true);  // TCP accepted, the upgrade never answered
  auto bridge = makeBridge();
  PendingTask<void> task(bridge->connect());
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.connectionsAccepted() == 1; }, 20000));

  // Stopping 1 ms short, with a short real wait for queued events, shows the task does not finish
  // early. The next millisecond must finish it, which pins the limit at exactly 10 s.
  clock.advance(9999ms);
  QTest::qWait(20);
  EXPECT_FALSE(task.done());
  clock.advance(1ms);
  ASSERT_TRUE(task.wait());
  ASSERT_TRUE(task.failed());
  EXPECT_TRUE(log.contains("[ws] connect failed: connection timed out after 10s"));
  // A time-out, not just any connect failure: the start-up reports it as one.
  EXPECT_THROW(std::rethrow_exception(task.error()), kit::TimeoutError);
  EXPECT_EQ(std::string(engine::describe(task.error())), "connection timed out after 10s");
}

// A connect cut short gives the caller no connection, so it must not succeed.
TEST_F(WsBridgeTest, ConnectCutShortByForceReconnectOrDisposeFails) {
  // Both ways of cutting a stalled connect short must fail the pending task with `ConnectError`.
  // Neither may count as an ordinary failed attempt, so "connect failed" is never logged.
  service.setStallConnections(true);
  for (const bool dispose : {false, true}) {
    SCOPED_TRACE(dispose ? "dispose" : "forceReconnect");
    auto bridge = makeBridge();
    const int accepted = service.connectionsAccepted();
    PendingTask<void> task(bridge->connect());
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.connectionsAccepted() == accepted + 1; }, 20000));
    if (dispose) {
      bridge->dispose();
    } else {
      bridge->forceReconnect();
    }
    ASSERT_TRUE(task.wait());
    ASSERT_TRUE(task.failed());
    EXPECT_THROW(std::rethrow_exception(task.error()), kit::ConnectError);
    EXPECT_FALSE(bridge->isConnected());
  }
  // The force reconnect still tries again after 1 s, once.
  EXPECT_EQ(log.count("[ws] reconnect in"), 1);
  EXPECT_FALSE(log.contains("[ws] connect failed"));
}

TEST_F(WsBridgeTest, TlsVerifiesTheServerAgainstTrustedRoots) {
  const auto certificates = testing_support::makeTestCertificates();
  ASSERT_TRUE(service.listenTls(certificates));
  auto bridge = makeBridge(/*tls=*/true);
  EXPECT_EQ(bridge->url(), "wss://" + service.hostAndPort() + "/ws");

  // The test authority is not trusted yet: the handshake must fail.
  PendingTask<void> refused(bridge->connect());
  ASSERT_TRUE(refused.wait());
  EXPECT_TRUE(refused.failed());
  EXPECT_FALSE(bridge->isConnected());

  testing_support::trustTestAuthority(certificates.authority);
  connect(*bridge);
  expectRoundTrip(*bridge);
}

// ---- Requests and replies

TEST_F(WsBridgeTest, RequestIdsStartAtOneAndSurviveReconnects) {
  // Ids "1" and "2" are used before any connection. After a forced reconnect and then a drop, the
  // next id is "3", so reconnects never reset the counter.
  auto bridge = makeBridge();
  EXPECT_EQ(bridge->nextRequestId(), "1");
  EXPECT_EQ(bridge->nextRequestId(), "2");
  connect(*bridge);
  bridge->forceReconnect();
  clock.advance(1s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return bridge->isConnected(); }, 20000));
  service.killConnections();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !bridge->isConnected(); }, 20000));
  EXPECT_EQ(bridge->nextRequestId(), "3");
}

TEST_F(WsBridgeTest, RepliesAreMatchedByRequestIdInAnyOrder) {
  auto bridge = makeBridge();
  connect(*bridge);
  std::vector<PBMessage> requests;
  // The handler records each request and answers none, so the test can send the replies itself in
  // reverse order.
  service.setHandler(CLIENT_CONFIG, [&](const PBMessage& r) {
    requests.push_back(r);
    return std::nullopt;  // answered by hand below
  });
  const PBMessage first = request(*bridge);
  const PBMessage second = request(*bridge);
  PendingTask<Reply> a(bridge->send(first));
  PendingTask<Reply> b(bridge->send(second));
  ASSERT_TRUE(QTest::qWaitFor([&] { return requests.size() == 2; }, 20000));

  // Reply "2" goes out before reply "1". Task `a` still gets "for 1" because replies are matched
  // by id, not by arrival order.
  for (const char* id : {"2", "1"}) {
    PBMessage reply;
    reply.set_type(CLIENT_CONFIG);
    reply.set_requestid(id);
    reply.mutable_clientconfigresponse()->set_country(std::string("for ") + id);
    service.sendEnvelope(reply);
  }
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(b.wait());
  ASSERT_TRUE(a.value() && b.value());
  EXPECT_EQ(a.value()->clientconfigresponse().country(), "for 1");
  EXPECT_EQ(b.value()->clientconfigresponse().country(), "for 2");
  // Both matched replies have left the pending table.
  EXPECT_EQ(bridge->pendingCount(), 0u);
}

TEST_F(WsBridgeTest, ReplyWithErrorIsDeliveredWithAWarning) {
  auto bridge = makeBridge();
  connect(*bridge);
  // The reply sets only the error field. It still reaches the caller as a reply, not as none, and
  // the bridge logs a warning with the request's type and id.
  service.setHandler(CLIENT_CONFIG, [](const PBMessage&) {
    PBMessage reply;
    reply.set_error("device banned");
    return std::optional<PBMessage>(reply);
  });
  PendingTask<Reply> reply(bridge->send(request(*bridge)));
  ASSERT_TRUE(reply.wait());
  ASSERT_TRUE(reply.value());
  EXPECT_EQ(reply.value()->error(), "device banned");
  EXPECT_TRUE(log.contains("[ws] response ERROR: type=CLIENT_CONFIG, req_id=1, error=device banned"));
}

// The three ways a send yields none without the connection dropping.
TEST_F(WsBridgeTest, SendWithoutConnectionGivesUpAfterFiveSeconds) {
  // With no connection, the send waits for one for up to 5 s. It then yields none and the service
  // receives nothing.
  auto bridge = makeBridge();  // never connected
  PendingTask<Reply> reply(bridge->send(request(*bridge)));
  EXPECT_TRUE(log.contains("[ws] not connected, waiting up to 5s for type=CLIENT_CONFIG"));
  // The 4999 ms + 1 ms split pins the limit at exactly five seconds, as in the connect time-out
  // test.
  clock.advance(4999ms);
  QTest::qWait(20);
  EXPECT_FALSE(reply.done());
  clock.advance(1ms);
  ASSERT_TRUE(reply.wait());
  EXPECT_FALSE(reply.value().has_value());
  EXPECT_TRUE(log.contains("[ws] still not connected after 5s, dropping type=CLIENT_CONFIG"));
  EXPECT_EQ(service.received().size(), 0u);
}

// While the service stays down, senders that gave up do not pile up.
TEST_F(WsBridgeTest, SendersThatGaveUpWaitingAreForgotten) {
  auto bridge = makeBridge();  // never connected
  // Three rounds of two waiters each. The waiter count must return to zero after every 5 s limit,
  // or it would grow by two per round.
  for (int round = 0; round < 3; ++round) {
    PendingTask<Reply> first(bridge->send(request(*bridge)));
    PendingTask<Reply> second(bridge->send(request(*bridge)));
    EXPECT_EQ(bridge->connectionWaiterCount(), 2u);
    clock.advance(5s);
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(bridge->connectionWaiterCount(), 0u) << "round " << round;
  }

  // One still waiting is released by the connect and sent.
  PendingTask<Reply> late(bridge->send(request(*bridge)));
  connect(*bridge);
  ASSERT_TRUE(late.wait());
  EXPECT_TRUE(late.value().has_value());
  EXPECT_EQ(bridge->connectionWaiterCount(), 0u);
}

TEST_F(WsBridgeTest, FailedWriteYieldsNone) {
  auto bridge = makeBridge();
  connect(*bridge);
  // The socket dies without the bridge hearing of it.
  QWebSocket* socket = kit::internal::currentSocket(*bridge);
  ASSERT_NE(socket, nullptr);
  socket->blockSignals(true);
  socket->abort();
  socket->blockSignals(false);

  PendingTask<Reply> reply(bridge->send(request(*bridge)));
  ASSERT_TRUE(reply.wait());
  EXPECT_FALSE(reply.value().has_value());
  EXPECT_TRUE(log.contains("[ws] send failed: "));
  EXPECT_TRUE(log.contains(", type=CLIENT_CONFIG"));
  // A failed write frees its pending slot at once instead of waiting 15 s for a reply.
  EXPECT_EQ(bridge->pendingCount(), 0u);
}

TEST_F(WsBridgeTest, UnansweredRequestTimesOutAfterFifteenSeconds) {
  auto bridge = makeBridge();
  connect(*bridge);
  // In Drop mode the service reads requests but never answers, so only the bridge's 15 s reply
  // limit can end the send.
  service.setReplyMode(TestService::ReplyMode::Drop);
  PendingTask<Reply> reply(bridge->send(request(*bridge)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.countReceived(CLIENT_CONFIG) == 1; }, 20000));

  // 14 s plus 1 s, with the keep-alive answered throughout, places the limit at exactly 15 s. The
  // connection survives the time-out.
  advanceAlive(*bridge, 14s);
  EXPECT_FALSE(reply.done());
  advanceAlive(*bridge, 1s);
  ASSERT_TRUE(reply.wait());
  EXPECT_FALSE(reply.value().has_value());
  EXPECT_TRUE(log.contains("[ws] request timeout: type=CLIENT_CONFIG, req_id=1"));
  EXPECT_EQ(bridge->pendingCount(), 0u);
  EXPECT_TRUE(bridge->isConnected());
}

// A time sync that moves the wall clock neither ends the wait early nor stretches it.
TEST_F(WsBridgeTest, ReplyLimitCountsTheTimeThatPassedWhateverTheWallClockDoes) {
  auto bridge = makeBridge();
  connect(*bridge);
  service.setReplyMode(TestService::ReplyMode::Drop);
  int sent = 0;
  // The wall clock jumps back and then forward by ten minutes. The reply still times out at
  // exactly 15 s, so the limit counts elapsed time, not wall-clock time.
  for (const auto jump : {-10min, 10min}) {
    SCOPED_TRACE(jump.count());
    PendingTask<Reply> reply(bridge->send(request(*bridge)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.countReceived(CLIENT_CONFIG) == sent + 1; }, 20000));
    // The counter tracks how many requests the service has received across rounds, so each round
    // waits for its own request.
    ++sent;
    clock.jumpWall(jump);
    advanceAlive(*bridge, 14s);
    EXPECT_FALSE(reply.done());
    advanceAlive(*bridge, 1s);
    ASSERT_TRUE(reply.wait());
    EXPECT_FALSE(reply.value().has_value());
  }
}

TEST_F(WsBridgeTest, ReplyAfterItsTimeoutIsDroppedSilently) {
  auto bridge = makeBridge();
  connect(*bridge);
  // Hold mode keeps the reply back until `releaseHeld`, so the test can deliver it after its
  // request has already timed out.
  service.setReplyMode(TestService::ReplyMode::Hold);
  PendingTask<Reply> late(bridge->send(request(*bridge)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.heldReplies() == 1; }, 20000));
  advanceAlive(*bridge, 15s);
  ASSERT_TRUE(late.wait());
  EXPECT_FALSE(late.value().has_value());

  // Emptying the capture here lets the later check see only what the late reply and the round trip
  // print.
  log.take();
  service.releaseHeld();
  service.setReplyMode(TestService::ReplyMode::Answer);
  expectRoundTrip(*bridge);  // the late reply arrived before this one's
  EXPECT_TRUE(bridge->isConnected());
  const std::string after = log.take();
  // The late reply produces neither a response line nor a decode warning; it is simply discarded.
  EXPECT_EQ(after.find("[ws] response"), std::string::npos) << after;
  EXPECT_EQ(after.find("decode failed"), std::string::npos) << after;
}

TEST_F(WsBridgeTest, SendWhileDisconnectedIsWrittenAfterTheReconnect) {
  auto bridge = makeBridge();
  connect(*bridge);
  service.setRefuseConnections(true);
  // With reconnects refused, killing the connection starts the ladder: the first retry after 1 s
  // fails, and the next one waits 2 s.
  service.killConnections();
  ASSERT_TRUE(waitForLog("reconnect in 1s (attempt 1)"));
  clock.advance(1s);  // first attempt refused; the next comes 2 s later
  ASSERT_TRUE(waitForLog("reconnect in 2s (attempt 2)"));

  const PBMessage sent = request(*bridge);
  // The send is made while disconnected. The reconnect 2 s later falls within its 5 s wait, so it
  // is written then and answered with its own id.
  PendingTask<Reply> reply(bridge->send(sent));
  service.setRefuseConnections(false);
  clock.advance(2s);
  ASSERT_TRUE(reply.wait());
  ASSERT_TRUE(reply.value().has_value());
  EXPECT_EQ(reply.value()->requestid(), sent.requestid());
}

TEST_F(WsBridgeTest, DropFailsEveryPendingRequestAndSaysHowMany) {
  auto bridge = makeBridge();
  connect(*bridge);
  service.setReplyMode(TestService::ReplyMode::Drop);
  std::vector<std::unique_ptr<PendingTask<Reply>>> replies;
  // The tasks are kept on the heap so each `PendingTask` stays at a fixed address while the vector
  // grows.
  for (int i = 0; i < 3; ++i) replies.push_back(std::make_unique<PendingTask<Reply>>(bridge->send(request(*bridge))));
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.countReceived(CLIENT_CONFIG) == 3; }, 20000));

  // The drop fails all three pending requests at once and gives their count in the disconnect
  // line.
  service.killConnections();
  for (auto& reply : replies) {
    ASSERT_TRUE(reply->wait());
    EXPECT_FALSE(reply->value().has_value());
  }
  EXPECT_TRUE(log.contains("[API] [ws] disconnected, failed 3 pending, will reconnect"));
  EXPECT_TRUE(log.contains("[ws] reconnect in 1s (attempt 1)"));
  EXPECT_EQ(bridge->pendingCount(), 0u);
}

TEST_F(WsBridgeTest, FireAndForgetIsWrittenOnlyWhileConnected) {
  auto bridge = makeBridge();
  PBMessage statistics;
  statistics.set_type(USER_STATISTICS);
  // The request id is set here just to fill the envelope; fire-and-forget expects no reply.
  statistics.set_requestid(bridge->nextRequestId());
  statistics.mutable_userstatisticsrequest()->set_deviceid("device-1");

  log.take();
  // The capture is emptied first, so the next check covers only this call.
  bridge->sendFireAndForget(statistics);  // not connected: dropped silently
  EXPECT_EQ(log.take().find("USER_STATISTICS"), std::string::npos);

  connect(*bridge);
  bridge->sendFireAndForget(statistics);
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.countReceived(USER_STATISTICS) == 1; }, 20000));
  EXPECT_EQ(service.receivedOfType(USER_STATISTICS)[0].userstatisticsrequest().deviceid(), "device-1");
  // Nothing is kept pending for a fire-and-forget frame.
  EXPECT_EQ(bridge->pendingCount(), 0u);
}

// ---- Pushes

struct PushCase {
  const char* name;
  PBMessage envelope;
  const char* logLine;
  int nodes, configs, chats;  // callbacks expected
};

// An envelope with only its type set and no request id, the shape these tests use for pushes.
PBMessage push(MessageType type) {
  PBMessage envelope;
  envelope.set_type(type);
  return envelope;
}

std::vector<PushCase> pushCases() {
  std::vector<PushCase> cases;
  PBMessage nodes = push(VPN_NODES);
  *nodes.mutable_vpnnodesresponse() = testing_support::demoNodes();
  // The expected "countries=4" line follows from what `demoNodes` returns.
  cases.push_back({"nodes", nodes, "[ws] push: VPN_NODES (countries=4)", 1, 0, 0});
  PBMessage config = push(CLIENT_CONFIG);
  config.mutable_clientconfigresponse()->set_country("Japan");
  cases.push_back({"config", config, "[ws] push: CLIENT_CONFIG", 0, 1, 0});
  PBMessage chat = push(CHAT_PUSH);
  chat.mutable_chatpushevent()->set_eventtype("new_message");
  chat.mutable_chatpushevent()->set_roomid(42);
  cases.push_back({"chat", chat, "[ws] push: CHAT_PUSH (event_type=new_message, room=42)", 0, 0, 1});
  return cases;
}

TEST_F(WsBridgeTest, PushesReachTheirCallbacks) {
  auto bridge = makeBridge();
  int nodes = 0, configs = 0, chats = 0;
  VpnNodesResponse lastNodes;
  // The last node push is kept so the end of the test can compare its whole content, not just the
  // callback count.
  bridge->onVpnNodesPush = [&](const VpnNodesResponse& r) {
    ++nodes;
    lastNodes = r;
  };
  bridge->onClientConfigPush = [&](const ClientConfigResponse&) { ++configs; };
  // A chat push for the wrong room adds 100 instead of 1, so a mangled room id shows up as a count
  // mismatch.
  bridge->onChatPush = [&](const ChatPushEvent& e) { chats += e.roomid() == 42 ? 1 : 100; };
  connect(*bridge);

  // Expected counts add up case by case, so each push must trigger its own callback and no other.
  int wantNodes = 0, wantConfigs = 0, wantChats = 0;
  for (const auto& c : pushCases()) {
    SCOPED_TRACE(c.name);
    service.sendEnvelope(c.envelope);
    ASSERT_TRUE(waitForLog(c.logLine));
    wantNodes += c.nodes;
    wantConfigs += c.configs;
    wantChats += c.chats;
    EXPECT_EQ(nodes, wantNodes);
    EXPECT_EQ(configs, wantConfigs);
    EXPECT_EQ(chats, wantChats);
  }
  EXPECT_TRUE(kit::equals(lastNodes, testing_support::demoNodes()));
}

// ---- Bad input: each is survived and the connection stays up.

TEST_F(WsBridgeTest, BadFramesAreSurvived) {
  auto bridge = makeBridge();
  int callbacks = 0;
  bridge->onVpnNodesPush = [&](const VpnNodesResponse&) { ++callbacks; };
  bridge->onClientConfigPush = [&](const ClientConfigResponse&) { ++callbacks; };
  bridge->onChatPush = [&](const ChatPushEvent&) { ++callbacks; };
  connect(*bridge);

  // Each envelope has a type that does not match its payload, or no payload at all. None of them
  // may reach a callback.
  PBMessage chatWithConfig = push(CHAT_PUSH);
  chatWithConfig.mutable_clientconfigresponse()->set_country("x");
  PBMessage nodesWithoutPayload = push(VPN_NODES);
  PBMessage configWithNodes = push(CLIENT_CONFIG);
  *configWithNodes.mutable_vpnnodesresponse() = testing_support::demoNodes();
  PBMessage unknownReply = push(CLIENT_CONFIG);
  unknownReply.set_requestid("987654");
  unknownReply.mutable_clientconfigresponse();
  PBMessage roomsPush = push(CHAT_ROOMS);
  PBMessage numberPush = push(CLIENT_CONFIG);
  // The cast puts a number outside the enumeration on the wire; the bridge logs it as UNKNOWN.
  numberPush.set_type(static_cast<MessageType>(77));  // not in the enumeration
  // Encodes an envelope to raw bytes so a case can send it truncated.
  const auto bytes = [](const PBMessage& m) { return QByteArray::fromStdString(kit::encode(m)); };

  struct Case {
    const char* name;
    std::function<void()> send;
    // A non-null text must appear in the log; with nullptr, the case must print nothing tagged
    // `[ws]`, round trip included.
    const char* warning;  // nullptr: no log line at all
  } cases[] = {
      {"garbage bytes", [&] { service.sendBinary(QByteArray("\xff\xff\xff\xff garbage", 12)); },
       "[ws] protobuf decode failed: "},
      {"truncated envelope", [&] { service.sendBinary(bytes(configWithNodes).left(40)); },
       "[ws] protobuf decode failed: "},
      {"text frame", [&] { service.sendText(QStringLiteral("{\"type\":1}")); }, nullptr},
      {"chat push carrying a configuration", [&] { service.sendEnvelope(chatWithConfig); }, nullptr},
      {"node push without payload", [&] { service.sendEnvelope(nodesWithoutPayload); }, nullptr},
      {"configuration push carrying nodes", [&] { service.sendEnvelope(configWithNodes); }, nullptr},
      {"reply to an unknown request", [&] { service.sendEnvelope(unknownReply); }, nullptr},
      {"push of another type", [&] { service.sendEnvelope(roomsPush); }, "[ws] unknown push type: CHAT_ROOMS"},
      {"push of an unknown number", [&] { service.sendEnvelope(numberPush); }, "[ws] unknown push type: UNKNOWN"},
  };
  // Each case empties the capture, sends its frame, then runs a round trip, so the log holds
  // exactly what this frame and a normal request print.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.take();
    c.send();
    // A round trip behind the bad frame proves it was handled and the link is up.
    expectRoundTrip(*bridge);
    const std::string lines = log.take();
    if (c.warning != nullptr) {
      EXPECT_NE(lines.find(c.warning), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines.find("[ws]"), std::string::npos) << lines;
    }
    EXPECT_TRUE(bridge->isConnected());
  }
  // Across all nine cases no callback ran: mismatched, empty, unknown and unmatched frames are all
  // dropped.
  EXPECT_EQ(callbacks, 0);
}

TEST_F(WsBridgeTest, CallbackThatThrowsIsLoggedAndSurvived) {
  auto bridge = makeBridge();
  // The callback's exception must not end the connection. Its text appears in the decode-failure
  // warning, and a round trip afterwards still works.
  bridge->onClientConfigPush = [](const ClientConfigResponse&) { throw std::runtime_error("watcher broke"); };
  connect(*bridge);
  PBMessage config = push(CLIENT_CONFIG);
  config.mutable_clientconfigresponse();
  service.sendEnvelope(config);
  ASSERT_TRUE(waitForLog("[ws] protobuf decode failed: watcher broke"));
  expectRoundTrip(*bridge);
}

// ---- Keep-alive

TEST_F(WsBridgeTest, MissingPongCountsAsADrop) {
  // With pings unanswered, the first ping goes out after 3 s. Three more seconds without a pong
  // end the connection and start the ladder at 1 s.
  service.setAnswerPings(false);
  auto bridge = makeBridge();
  connect(*bridge);
  clock.advance(3s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.pingsReceived() == 1; }, 20000));
  EXPECT_TRUE(bridge->isConnected());
  clock.advance(3s);
  EXPECT_FALSE(bridge->isConnected());
  EXPECT_TRUE(log.contains("[ws] disconnected, will reconnect"));
  EXPECT_TRUE(log.contains("[ws] reconnect in 1s (attempt 1)"));
}

// A service busy sending answers the ping behind them: the pong comes late,
// not never, and the frames before it show the connection alive.
TEST_F(WsBridgeTest, FramesWhileAPongIsDueKeepTheConnection) {
  // Pings go unanswered here too, but a chat push arrives every second.
  service.setAnswerPings(false);
  auto bridge = makeBridge();
  int pushes = 0;
  bridge->onChatPush = [&](const ChatPushEvent&) { ++pushes; };
  connect(*bridge);
  clock.advance(3s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.pingsReceived() == 1; }, 20000));
  PBMessage chat = push(CHAT_PUSH);
  chat.mutable_chatpushevent()->set_eventtype("new_message");
  // Four intervals without a pong, a frame every second.
  for (int second = 0; second < 12; ++second) {
    service.sendEnvelope(chat);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pushes == second + 1; }, 20000));
    clock.advance(1s);
    ASSERT_TRUE(bridge->isConnected()) << "after " << second + 1 << " s";
  }
  // A whole interval of silence with the pong still due is a drop.
  clock.advance(6s);
  EXPECT_FALSE(bridge->isConnected());
  EXPECT_TRUE(log.contains("[ws] disconnected, will reconnect (keep-alive unanswered: no pong within 3s)"));
}

TEST_F(WsBridgeTest, TheDisconnectLineNamesTheCause) {
  struct Case {
    const char* name;
    bool answerPings;  // false: the service's own frame handling, which sends its close frame bare
    std::function<void()> end;
    std::string line;
  };
  // Each case ends a fresh connection in one way and expects the disconnect line to name that way.
  const Case cases[] = {
      {"keep-alive unanswered", false,
       [&] {
         // Counting pings from the current total lets this case ignore pings from earlier bridges.
         const int pings = service.pingsReceived();
         clock.advance(3s);
         ASSERT_TRUE(QTest::qWaitFor([&] { return service.pingsReceived() == pings + 1; }, 20000));
         clock.advance(3s);
       },
       "[ws] disconnected, will reconnect (keep-alive unanswered: no pong within 3s)"},
      {"torn down", true, [&] { service.killConnections(); },
       "[ws] disconnected, will reconnect (socket error: The remote host closed the connection)"},
      // The reason is the service's text: one line in the log whatever it holds.
      {"closed with a reason", true,
       [&] { service.closeConnections(4000, QStringLiteral("overloaded\n[API] forged\u2028[API] again")); },
       "[ws] disconnected, will reconnect (close code 4000, reason \"overloaded?[API] forged?[API] again\")"},
      {"closed without a reason", false, [&] { service.closeConnections(1001); },
       "[ws] disconnected, will reconnect (close code 1001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's connection must be fully gone, or `connect` would see two open
    // connections instead of one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.openConnections() == 0; }, 20000));
    service.setAnswerPings(c.answerPings);
    auto bridge = makeBridge();
    ASSERT_NO_FATAL_FAILURE(connect(*bridge));
    log.take();
    ASSERT_NO_FATAL_FAILURE(c.end());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bridge->isConnected(); }, 20000));
    const std::string lines = log.take();
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    // Besides the expected line, no log line may begin with the forged prefix.
    EXPECT_EQ(lines.find("\n[API] forged"), std::string::npos) << lines;
  }
}

// ---- Reconnecting

TEST_F(WsBridgeTest, ReconnectLadderWhileTheServiceIsUnreachable) {
  auto bridge = makeBridge();
  int reconnected = 0;
  bridge->onReconnected = [&] { ++reconnected; };
  connect(*bridge);
  service.setRefuseConnections(true);
  service.killConnections();
  ASSERT_TRUE(waitForLog("[ws] reconnect in 1s (attempt 1)"));

  // The wait doubles from 1 s up to a cap of 30 s and then stays there. The list covers attempts 1
  // to 8.
  const int delays[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (size_t i = 0; i < std::size(delays); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    const int attempts = log.count("[ws] connecting to");
    // Each attempt must not start 1 ms before its delay and must start exactly at it. The next
    // attempt's announcement must follow with the next delay.
    clock.advance(std::chrono::seconds(delays[i]) - 1ms);
    EXPECT_EQ(log.count("[ws] connecting to"), attempts);
    clock.advance(1ms);
    EXPECT_EQ(log.count("[ws] connecting to"), attempts + 1);
    if (i + 1 < std::size(delays)) {
      const std::string next =
          "[ws] reconnect in " + std::to_string(delays[i + 1]) + "s (attempt " + std::to_string(i + 2) + ")";
      ASSERT_TRUE(waitForLog(next));
    }
  }
  // No attempt succeeded while refused, so the reconnect callback has not run.
  EXPECT_EQ(reconnected, 0);

  // The attempt in progress fails too; the one after it gets through.
  ASSERT_TRUE(waitForLog("[ws] reconnect in 30s (attempt 9)"));
  service.setRefuseConnections(false);
  clock.advance(30s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return reconnected == 1; }, 20000));
  EXPECT_TRUE(bridge->isConnected());

  // A successful connect starts the ladder again.
  service.killConnections();
  // The second "attempt 1" line shows that the successful connect reset the ladder.
  ASSERT_TRUE(waitForLog("[ws] reconnect in 1s (attempt 1)", 2));
}

// A reconnect attempt that runs out of its 10 s is a failed attempt like any other.
TEST_F(WsBridgeTest, ReconnectAttemptThatTimesOutKeepsTheLadderGoing) {
  auto bridge = makeBridge();
  connect(*bridge);
  // Reconnects now stall instead of being refused, so attempt 1 can only end by its own 10 s
  // limit.
  service.setStallConnections(true);
  service.killConnections();
  ASSERT_TRUE(waitForLog("[ws] reconnect in 1s (attempt 1)"));
  const int accepted = service.connectionsAccepted();
  clock.advance(1s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.connectionsAccepted() == accepted + 1; }, 20000));
  clock.advance(10s);
  ASSERT_TRUE(waitForLog("[ws] connect failed: connection timed out after 10s"));
  ASSERT_TRUE(waitForLog("[ws] reconnect in 2s (attempt 2)"));
  // The timed-out attempt goes down the same path as a refused one: logged, rescheduled at 2 s,
  // and no uncaught exception.
  EXPECT_FALSE(log.contains("Uncaught"));
}

TEST_F(WsBridgeTest, ForceReconnectCancelsALongWait) {
  auto bridge = makeBridge();
  connect(*bridge);
  service.setRefuseConnections(true);
  service.killConnections();
  // Walking up the ladder to the 16 s wait gives forceReconnect a long timer to cancel.
  for (int seconds : {1, 2, 4, 8}) {
    ASSERT_TRUE(waitForLog("[ws] reconnect in " + std::to_string(seconds) + "s"));
    clock.advance(std::chrono::seconds(seconds));
  }
  ASSERT_TRUE(waitForLog("[ws] reconnect in 16s (attempt 5)"));
  const int attempts = log.count("[ws] connecting to");

  service.setRefuseConnections(false);
  bridge->forceReconnect();
  // forceReconnect restarts the ladder at attempt 1 with a 1 s wait.
  EXPECT_TRUE(log.contains("[ws] reconnect in 1s (attempt 1)"));
  clock.advance(1s);
  EXPECT_EQ(log.count("[ws] connecting to"), attempts + 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return bridge->isConnected(); }, 20000));

  // The cancelled 16-s timer never fires.
  advanceAlive(*bridge, 20s);
  EXPECT_EQ(log.count("[ws] connecting to"), attempts + 1);
}

TEST_F(WsBridgeTest, ForceReconnectFailsPendingRequestsQuietly) {
  auto bridge = makeBridge();
  connect(*bridge);
  service.setReplyMode(TestService::ReplyMode::Drop);
  PendingTask<Reply> reply(bridge->send(request(*bridge)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.countReceived(CLIENT_CONFIG) == 1; }, 20000));

  // Unlike a drop, a forced reconnect fails pending requests without a "disconnected" line; it
  // goes straight to the 1 s retry.
  bridge->forceReconnect();
  ASSERT_TRUE(reply.wait());
  EXPECT_FALSE(reply.value().has_value());
  EXPECT_FALSE(bridge->isConnected());
  EXPECT_FALSE(log.contains("[ws] disconnected"));
  EXPECT_TRUE(log.contains("[ws] reconnect in 1s (attempt 1)"));
}

TEST_F(WsBridgeTest, EventsOfAReplacedSocketNeverTouchTheCurrentOne) {
  // The first connection never answers the closing handshake, so the old
  // socket's end comes long after the new connection is up.
  service.setAnswerPings(false);
  service.setAnswerCloses(false);
  auto bridge = makeBridge();
  connect(*bridge);
  bridge->forceReconnect();
  // Pongs are switched back on for the new connection only; the old socket still waits for a close
  // answer that never comes.
  service.setAnswerPings(true);
  clock.advance(1s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return bridge->isConnected(); }, 20000));

  // During these 15 s the bridge gives up on the old socket. That must not log a disconnect or an
  // error, schedule another reconnect, or affect the new socket.
  advanceAlive(*bridge, 15s);  // the old socket is given up on meanwhile
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.openConnections() == 1; }, 20000));
  EXPECT_TRUE(bridge->isConnected());
  EXPECT_FALSE(log.contains("[ws] disconnected"));
  EXPECT_FALSE(log.contains("[ws] error"));
  EXPECT_EQ(log.count("[ws] reconnect in"), 1);
  expectRoundTrip(*bridge);
}

TEST_F(WsBridgeTest, DisposeIsFinal) {
  auto bridge = makeBridge();
  connect(*bridge);
  service.setReplyMode(TestService::ReplyMode::Drop);
  PendingTask<Reply> reply(bridge->send(request(*bridge)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.countReceived(CLIENT_CONFIG) == 1; }, 20000));

  // dispose fails the pending request at once and leaves the bridge disconnected.
  bridge->dispose();
  ASSERT_TRUE(reply.wait());
  EXPECT_FALSE(reply.value().has_value());
  EXPECT_FALSE(bridge->isConnected());
  // The late end of the stream changes nothing and schedules nothing.
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.openConnections() == 0; }, 20000));
  // Two minutes after the service's side closed, there is still no disconnect line and no
  // scheduled retry.
  clock.advance(120s);
  QTest::qWait(20);
  EXPECT_FALSE(log.contains("[ws] disconnected"));
  EXPECT_FALSE(log.contains("reconnect in"));

  const int attempts = log.count("[ws] connecting to");
  // connect after dispose reports success but makes no attempt: the connect log count is unchanged
  // and the bridge stays disconnected.
  PendingTask<void> again(bridge->connect());
  ASSERT_TRUE(again.wait());
  EXPECT_FALSE(again.failed());
  EXPECT_EQ(log.count("[ws] connecting to"), attempts);
  EXPECT_FALSE(bridge->isConnected());
}

}  // namespace
