/*
 * Tests MethodChannel and BinaryMessenger together by running calls through the Qt event loop.
 * ChannelTest puts a host channel and an application channel on one messenger under the same name.
 * It installs an uncaught-error handler and a warning-capturing message handler and restores both
 * afterwards. Each test sets the host's handler and checks what the caller's task returns. The
 * Messenger tests build their own messengers to check lifetimes, the pairing of two ends, replies
 * from other threads and calls that get no answer.
 */
#include "engine/method_channel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/errors.h"
#include "engine/standard_codec.h"
#include "testing/task_runner.h"

namespace {

using namespace std::chrono_literals;
using engine::Bytes;
using engine::List;
using engine::Map;
using engine::MethodCall;
using engine::MethodChannel;
using engine::MethodReply;
using engine::MethodResult;
using engine::Value;

// A function-local static, because a QtMessageHandler is a plain function pointer and cannot
// capture the fixture.
std::vector<std::string>& warnings() {
  static std::vector<std::string> w;
  return w;
}

void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg) warnings().push_back(text.toStdString());
}

// Two ends of one channel name on one messenger: the host answers, the
// application calls.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::setUncaughtErrorHandler([this](std::exception_ptr e) { uncaught.emplace_back(engine::describe(e)); });
    warnings().clear();
    // The previous handler is kept so TearDown can restore it and later tests log normally.
    previousHandler = qInstallMessageHandler(captureWarnings);
  }
  void TearDown() override {
    qInstallMessageHandler(previousHandler);
    // Reset because the installed handler captures this fixture, which is destroyed after the
    // test.
    engine::setUncaughtErrorHandler({});
  }

  MethodResult call(std::string method, Value arguments = {}) {
    return testing_support::runTask(app.invokeMethod(std::move(method), std::move(arguments)));
  }

  bool warned(const std::string& part) const {
    for (const auto& w : warnings()) {
      if (w.find(part) != std::string::npos) return true;
    }
    return false;
  }

  engine::BinaryMessenger messenger;
  MethodChannel host{messenger, "com.tolvovpn.app/test"};
  MethodChannel app{messenger, "com.tolvovpn.app/test"};
  std::vector<std::string> uncaught;
  QtMessageHandler previousHandler = nullptr;
};

TEST_F(ChannelTest, EachOutcomeArrivesAsItsOwnKind) {
  const Value details(Map{{"retry", false}});
  const struct {
    const char* method;
    MethodResult expected;
  } cases[] = {
      {"success", MethodResult::success(Value(Map{{"small", 1}, {"large", int64_t{1} << 40}, {"list", List{}}}))},
      {"success_null", MethodResult::success()},
      {"error", MethodResult::error("PERMISSION_DENIED", "无权限", details)},
      {"error_without_message", MethodResult::error("E")},
      {"unknown", MethodResult::notImplemented()},
  };
  // Answers from the table by method name; a name not in the table falls back to notImplemented.
  host.setMethodCallHandler([&](const MethodCall& c, MethodReply reply) {
    for (const auto& k : cases) {
      if (c.method == k.method) return reply.answer(k.expected);
    }
    reply.notImplemented();
  });
  for (const auto& k : cases) {
    // The case with no message goes over the wire with a null message and must still compare equal
    // after decoding.
    const MethodResult r = call(k.method);
    EXPECT_EQ(r, k.expected) << k.method;  // equal values have equal integer kinds
  }
}

// Nothing is registered on the host side, so the call comes back as not implemented rather than as
// an error, and asking it for a value throws.
TEST_F(ChannelTest, ChannelWithoutHandlerIsNotImplementedNotAnError) {
  const MethodResult r = call("start", Value(Map{{"a", 1}}));
  EXPECT_TRUE(r.isNotImplemented());
  EXPECT_FALSE(r.isError());
  EXPECT_THROW(r.value(), std::logic_error);
}

TEST_F(ChannelTest, HandlerReceivesTheDecodedCall) {
  std::optional<MethodCall> seen;
  host.setMethodCallHandler([&](const MethodCall& c, MethodReply reply) {
    seen = c;
    reply.success();
  });
  // Nested map and list arguments check that the handler sees the decoded structure unchanged.
  const Value args(Map{{"server_ip", "1.2.3.4"}, {"cidrs", List{Value("10.0.0.0/8")}}});
  EXPECT_TRUE(call("start", args).isSuccess());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (MethodCall{"start", args}));
}

QCoro::Task<void> answerAfterAWait(MethodReply reply) {
  co_await QCoro::sleepFor(5ms);
  reply.success("later");
}

TEST_F(ChannelTest, HandlerMayAnswerLaterAfterAwaiting) {
  // The handler returns without answering. The reply is moved into a coroutine that answers after
  // 5 ms, and the call stays pending until then.
  host.setMethodCallHandler([](const MethodCall&, MethodReply reply) { answerAfterAWait(std::move(reply)); });
  EXPECT_EQ(call("thumbnail"), MethodResult::success("later"));
}

QCoro::Task<MethodResult> asyncHandler(MethodCall call) {
  co_await QCoro::sleepFor(1ms);
  if (call.method == "throw") throw std::runtime_error("tunnel plugin gone");
  co_return MethodResult::success(call.arguments);
}

TEST_F(ChannelTest, AsyncHandlerAnswersWithItsResultOrItsException) {
  host.setAsyncMethodCallHandler(asyncHandler);
  EXPECT_EQ(call("echo", 5), MethodResult::success(5));
  // A thrown exception becomes a HandlerFailed error carrying the exception's message, and it is
  // also reported as uncaught.
  EXPECT_EQ(call("throw"), MethodResult::error(engine::kErrorCodeHandlerFailed, "tunnel plugin gone"));
  EXPECT_EQ(uncaught, std::vector<std::string>{"tunnel plugin gone"});
}

TEST_F(ChannelTest, SecondReplyIsIgnoredAndLogged) {
  host.setMethodCallHandler([](const MethodCall&, MethodReply reply) {
    reply.success(1);
    reply.success(2);
    reply.error("late");
  });
  EXPECT_EQ(call("twice"), MethodResult::success(1));
  // Only the first answer reaches the caller. The extra success and error are dropped, and a
  // warning names the method.
  EXPECT_TRUE(warned("second reply to twice")) << "no warning logged";
}

TEST_F(ChannelTest, DroppedReplyAnswersNoReply) {
  std::optional<MethodReply> kept;
  host.setMethodCallHandler([&](const MethodCall& c, MethodReply reply) {
    if (c.method == "keep") kept.emplace(std::move(reply));
    // "drop": the reply goes out of scope unanswered
  });
  // Destroying a MethodReply that was never answered gives the caller NoReply.
  EXPECT_EQ(call("drop"), MethodResult::error(engine::kErrorCodeNoReply, "no reply"));

  auto pending = app.invokeMethod("keep");
  QCoreApplication::processEvents();
  // A stored reply keeps the call pending across an event round.
  EXPECT_FALSE(pending.isReady());
  kept.reset();  // dropped later, after being stored
  EXPECT_EQ(QCoro::waitFor(pending), MethodResult::error(engine::kErrorCodeNoReply, "no reply"));
}

TEST_F(ChannelTest, ThrowingHandlerAnswersErrorAndReportsUncaught) {
  host.setMethodCallHandler([](const MethodCall&, MethodReply) { throw std::runtime_error("bad state"); });
  EXPECT_EQ(call("crash"), MethodResult::error(engine::kErrorCodeHandlerFailed, "bad state"));
  EXPECT_EQ(uncaught, std::vector<std::string>{"bad state"});
}

TEST_F(ChannelTest, HandlerThatAnsweredThenThrewKeepsItsAnswer) {
  host.setMethodCallHandler([](const MethodCall&, MethodReply reply) {
    reply.success(true);
    throw std::runtime_error("after the answer");
  });
  EXPECT_EQ(call("m"), MethodResult::success(true));
  EXPECT_EQ(uncaught, std::vector<std::string>{"after the answer"});
}

TEST_F(ChannelTest, DeliveryWaitsForTheCallersCurrentStep) {
  bool handled = false;
  bool readyInsideHandler = true;
  QCoro::Task<MethodResult>* task = nullptr;
  host.setMethodCallHandler([&](const MethodCall&, MethodReply reply) {
    handled = true;
    reply.success(1);
    readyInsideHandler = task->isReady();
  });
  auto pending = app.invokeMethod("m");
  // Assigned after invokeMethod returns but before the handler runs, as the test asserts below, so
  // task is set by the time the handler reads it.
  task = &pending;
  EXPECT_FALSE(handled) << "the handler ran inside the caller's step";
  EXPECT_FALSE(pending.isReady());
  EXPECT_EQ(QCoro::waitFor(pending), MethodResult::success(1));
  EXPECT_TRUE(handled);
  EXPECT_FALSE(readyInsideHandler) << "the reply reached the caller inside the handler's step";
}

TEST_F(ChannelTest, MalformedCallBytesAnswerBadCall) {
  host.setMethodCallHandler([](const MethodCall&, MethodReply reply) { reply.success(); });
  // Bytes 7, 9, 'x' claim a string of 9 bytes with only 1 left. Decoding the call fails with "size
  // 9 exceeds the 1 bytes left", and the host answers with a BadCall error envelope.
  const std::optional<Bytes> raw = QCoro::waitFor(messenger.send(host.name(), Bytes{7, 9, 'x'}));
  ASSERT_TRUE(raw);
  const MethodResult r = engine::StandardCodec::decodeEnvelope(*raw);
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().code, engine::kErrorCodeBadCall);
  EXPECT_NE(r.error().message.find("exceeds"), std::string::npos) << r.error().message;
}

TEST_F(ChannelTest, MalformedReplyBytesGiveBadReply) {
  // A raw messenger handler answers 0, 5: a success marker followed by type byte 5. decodeEnvelope
  // rejects that as an unknown type byte, so the caller gets BadReply.
  messenger.setMessageHandler(app.name(), [](Bytes, engine::BinaryReply reply) { reply(Bytes{0, 5}); });
  const MethodResult r = call("m");
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().code, engine::kErrorCodeBadReply);
  EXPECT_NE(r.error().message.find("unknown type byte"), std::string::npos);
}

TEST_F(ChannelTest, UnencodableArgumentsFailTheCallersTask) {
  // 0xFF starts no valid UTF-8 sequence, so encoding the arguments throws. The exception leaves
  // the caller's task instead of becoming a result.
  EXPECT_THROW(testing_support::runTask(app.invokeMethod("m", Value(std::string("\xFF\xFE")))), engine::CodecError);
}

TEST_F(ChannelTest, UnencodableAnswerBecomesAnError) {
  // 0xC0 only starts overlong forms, which the encoder rejects. The caller gets a BadReply error
  // rather than a thrown exception.
  host.setMethodCallHandler([](const MethodCall&, MethodReply reply) { reply.success(std::string("\xC0")); });
  const MethodResult r = call("m");
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().code, engine::kErrorCodeBadReply);
}

TEST_F(ChannelTest, ChannelObjectTakesItsHandlerAlongButNotAReplacement) {
  {
    MethodChannel shortLived(messenger, "com.tolvovpn.app/other");
    shortLived.setMethodCallHandler([](const MethodCall&, MethodReply reply) { reply.success(1); });
    MethodChannel caller(messenger, "com.tolvovpn.app/other");
    EXPECT_TRUE(QCoro::waitFor(caller.invokeMethod("m")).isSuccess());
  }
  MethodChannel caller(messenger, "com.tolvovpn.app/other");
  // Once the channel that set the handler is destroyed, no handler is left for the name.
  EXPECT_TRUE(QCoro::waitFor(caller.invokeMethod("m")).isNotImplemented());

  {
    MethodChannel first(messenger, "com.tolvovpn.app/other");
    first.setMethodCallHandler([](const MethodCall&, MethodReply reply) { reply.success(1); });
    // second's handler replaces first's for the same name.
    MethodChannel second(messenger, "com.tolvovpn.app/other");
    second.setMethodCallHandler([](const MethodCall&, MethodReply reply) { reply.success(2); });
    first.clearMethodCallHandler();  // not first's any more
    EXPECT_EQ(QCoro::waitFor(caller.invokeMethod("m")), MethodResult::success(2));
  }
}

TEST(Messenger, ChannelOutlivingItsMessengerAnswersNotImplemented) {
  auto messenger = std::make_unique<engine::BinaryMessenger>();
  MethodChannel channel(*messenger, "c");
  channel.setMethodCallHandler([](const MethodCall&, MethodReply reply) { reply.success(); });
  // The call is posted but not yet delivered when the messenger is destroyed; it still completes,
  // as not implemented.
  auto inFlight = channel.invokeMethod("m");  // posted, not yet delivered
  messenger.reset();
  EXPECT_TRUE(QCoro::waitFor(inFlight).isNotImplemented());
  EXPECT_TRUE(QCoro::waitFor(channel.invokeMethod("m")).isNotImplemented());
  // Setting a handler after the messenger is gone is exercised as well, with nothing checked
  // except that it returns.
  channel.setMethodCallHandler([](const MethodCall&, MethodReply reply) { reply.success(); });
}

TEST(Messenger, ACallNeverComesBackToTheSendersOwnEnd) {
  auto appEnd = std::make_unique<engine::BinaryMessenger>();
  // Built from the application end, the platform end forms a pair: a send from one end is served
  // only by handlers registered on the other.
  auto platformEnd = std::make_unique<engine::BinaryMessenger>(*appEnd);
  std::vector<std::string> reached;
  MethodChannel app(*appEnd, "c");
  MethodChannel platform(*platformEnd, "c");
  app.setMethodCallHandler([&](const MethodCall& c, MethodReply reply) {
    reached.push_back("app " + c.method);
    reply.success();
  });

  // The platform serves nothing on "c": the application's own handler must not answer its call.
  EXPECT_TRUE(QCoro::waitFor(app.invokeMethod("startVpn")).isNotImplemented());
  // A raw send gets no answer at all, std::nullopt, rather than an empty reply.
  EXPECT_EQ(QCoro::waitFor(appEnd->send("c", Bytes{0})), std::nullopt);
  // The other way round the call does cross.
  EXPECT_TRUE(QCoro::waitFor(platform.invokeMethod("onState")).isSuccess());
  // Registered only now, after the startVpn call above got no answer; the stopVpn call below
  // reaches it.
  platform.setMethodCallHandler([&](const MethodCall& c, MethodReply reply) {
    reached.push_back("platform " + c.method);
    reply.success();
  });
  EXPECT_TRUE(QCoro::waitFor(app.invokeMethod("stopVpn")).isSuccess());

  // Once the other end is gone, nothing serves the sender either.
  platform.clearMethodCallHandler();
  platformEnd.reset();
  // With the other end destroyed, the application end has no peer, and the call is not
  // implemented.
  EXPECT_TRUE(QCoro::waitFor(app.invokeMethod("startVpn")).isNotImplemented());
  // startVpn never reached any handler, so the list holds only the two calls that crossed.
  EXPECT_EQ(reached, (std::vector<std::string>{"app onState", "platform stopVpn"}));
}

QCoro::Task<std::optional<Bytes>> sendAndNoteTheThread(engine::BinaryMessenger& m, std::thread::id& where) {
  Bytes message{1};
  // where is written after the await, so it records the thread the coroutine resumed on.
  auto reply = co_await m.send("c", std::move(message));
  where = std::this_thread::get_id();
  co_return reply;
}

TEST(Messenger, ReplyFromAnotherThreadArrivesOnTheLoop) {
  engine::BinaryMessenger messenger;
  std::thread worker;
  messenger.setMessageHandler("c", [&](Bytes message, engine::BinaryReply reply) {
    // The reply handle is copied into the worker thread, which answers from there after the
    // handler has returned.
    worker = std::thread([message = std::move(message), reply]() mutable {
      message.push_back(42);
      reply(std::move(message));
    });
  });
  const std::thread::id loopThread = std::this_thread::get_id();
  std::thread::id resumedOn;
  EXPECT_EQ(QCoro::waitFor(sendAndNoteTheThread(messenger, resumedOn)), (std::optional<Bytes>{Bytes{1, 42}}));
  // The reply was given on the worker thread, yet the awaiting coroutine resumes on the loop
  // thread.
  EXPECT_EQ(resumedOn, loopThread);
  // Joined only after the answer has arrived, so the worker has finished calling reply.
  worker.join();
}

TEST(Messenger, UnansweredOrMissingHandlerGivesNoAnswer) {
  engine::BinaryMessenger messenger;
  std::vector<std::string> uncaught;
  engine::setUncaughtErrorHandler([&](std::exception_ptr e) { uncaught.emplace_back(engine::describe(e)); });
  messenger.setMessageHandler("drops", [](Bytes, engine::BinaryReply) {});
  messenger.setMessageHandler("throws", [](Bytes, engine::BinaryReply) { throw std::runtime_error("boom"); });
  // An unknown name, a handler that drops its reply and a handler that throws all give
  // std::nullopt; only the throw is reported as uncaught.
  EXPECT_EQ(QCoro::waitFor(messenger.send("nobody", Bytes{0})), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(messenger.send("drops", Bytes{0})), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(messenger.send("throws", Bytes{0})), std::nullopt);
  EXPECT_EQ(uncaught, std::vector<std::string>{"boom"});
  messenger.setMessageHandler("drops", {});
  // Reset because the installed handler refers to the local vector, which leaves scope when the
  // test ends.
  engine::setUncaughtErrorHandler({});
}

}  // namespace
