// The application's end of the connectivity plugin's channel: against a
// scripted plugin on a real channel (what arrives, in what order, what is
// refused), and once against the stand-in plugin itself.
#include "app/services/connectivity_events.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QLibrary>
#include <QNetworkInformation>
#include <QTest>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/host_channels.h"
#include "engine/detached.h"
#include "engine/errors.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "testing/process_reset.h"
#include "testing/service/test_helpers.h"

namespace {

using app::ConnectivityEvents;
using engine::List;
using engine::Map;
using engine::MethodResult;
using engine::Value;
using testing_support::ConsoleCapture;
using Kinds = ConnectivityEvents::Kinds;

// Hands ConnectivityEvents::resetForTests to testing_support::addProcessReset during static
// initialisation, before any test runs. The bool exists only so that the lambda runs at that
// point.
[[maybe_unused]] const bool registered = [] {
  testing_support::addProcessReset(&ConnectivityEvents::resetForTests);
  return true;
}();

// Each test gets two messengers linked to each other. The app end is installed as the host
// messenger, and a scripted plugin answers the connectivity channel on the platform end.
class Connectivity : public ::testing::Test {
 protected:
  Connectivity() {
    app::setHostMessenger(&appEnd);
    // The scripted plugin answers only "check". It replies with checkAnswer, or, while holdCheck
    // is set, it keeps the reply in heldCheck so the test can answer later. Every other method
    // gets notImplemented.
    plugin.setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodReply reply) {
      if (call.method != "check") {
        reply.notImplemented();
      } else if (holdCheck) {
        heldCheck.emplace(std::move(reply));
      } else {
        reply.answer(checkAnswer);
      }
    });
  }
  // Clears any uncaught-error handler a test installed. It also uninstalls appEnd as host
  // messenger before the members are destroyed, so no pointer to a dead messenger stays installed.
  ~Connectivity() override {
    engine::setUncaughtErrorHandler({});
    app::setHostMessenger(nullptr);
  }

  // A listener that records what it hears.
  ConnectivityEvents::Subscription record(std::vector<Kinds>& into) {
    // The lambda keeps a reference to `into`, so the vector must outlive the returned
    // Subscription. Each test declares it before the subscription.
    return ConnectivityEvents::listen([&into](const Kinds& kinds) { into.push_back(kinds); });
  }

  // Sends a change as the plugin would and blocks in QCoro::waitFor until the app end replies, so
  // the result is the app's verdict on that call.
  MethodResult send(Value arguments) {
    return QCoro::waitFor(plugin.invokeMethod("onConnectivityChanged", std::move(arguments)));
  }

  // Lets queued deliveries run, then waits another 20 ms before a test checks what its listeners
  // heard.
  static void settle() {
    testing_support::settleEventLoop();
    QTest::qWait(20);
  }

  engine::BinaryMessenger appEnd;
  // Members initialise in declaration order, and platformEnd and plugin are built from the members
  // above them, so appEnd must stay declared first.
  engine::BinaryMessenger platformEnd{appEnd};
  engine::MethodChannel plugin{platformEnd, app::kConnectivityChannel};
  // The default answer to the "check" call made when a listener subscribes. It becomes the first
  // event, {"wifi"}.
  MethodResult checkAnswer = MethodResult::success(List{"wifi"});
  bool holdCheck = false;
  std::optional<engine::MethodReply> heldCheck;
};

TEST_F(Connectivity, FirstTheStateNowThenEveryChangeAsItCame) {
  std::vector<Kinds> heard;
  auto subscription = record(heard);
  // Waits for the first event, which comes from the check, before sending any change, so that the
  // check's answer cannot land between the changes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return heard.size() == 1; }, 20000));
  EXPECT_EQ(send(List{"ethernet", "vpn"}), MethodResult::success());
  EXPECT_EQ(send(List{"satellite"}), MethodResult::success());  // unknown: passed on as it is
  EXPECT_EQ(send(List{}), MethodResult::success());
  EXPECT_EQ(send(List{"none"}), MethodResult::success());
  settle();
  EXPECT_EQ(heard, (std::vector<Kinds>{{"wifi"}, {"ethernet", "vpn"}, {"satellite"}, {}, {"none"}}));
}

TEST_F(Connectivity, ABurstArrivesWholeAndInOrder) {
  std::vector<Kinds> heard;
  checkAnswer = MethodResult::notImplemented();  // as with no plugin: changes only
  auto subscription = record(heard);
  settle();
  std::vector<Kinds> sent;
  // Fifty changes alternate "none" (even i) and "wifi" (odd i). They are detached, so all are in
  // flight at once without awaiting replies. `heard` must then equal `sent` element for element:
  // nothing dropped, merged or reordered.
  for (int i = 0; i < 50; ++i) {
    const QString kind = i % 2 ? QStringLiteral("wifi") : QStringLiteral("none");
    sent.push_back({kind});
    engine::detached(plugin.invokeMethod("onConnectivityChanged", List{kind.toStdString()}));
  }
  // Waits for at least as many events as were sent. Any extra event then fails the equality check
  // below instead of hanging.
  ASSERT_TRUE(QTest::qWaitFor([&] { return heard.size() >= sent.size(); }, 20000));
  settle();
  EXPECT_EQ(heard, sent);
}

TEST_F(Connectivity, HostileCallsAreRefusedAndNothingIsLost) {
  std::vector<Kinds> heard;
  checkAnswer = MethodResult::notImplemented();
  auto subscription = record(heard);
  settle();
  // One item over the limit. The expected reasons below tie the limits to numbers: kMaxKinds + 1
  // gives "33 kinds, at most 32", and kMaxKindLength + 1 gives "65 characters long".
  List tooMany(ConnectivityEvents::kMaxKinds + 1, Value("wifi"));
  const struct {
    const char* what;
    Value arguments;
    const char* reason;
  } cases[] = {
      {"no arguments", Value(), "not a list: "},
      {"a map", Map{{"kinds", List{"wifi"}}}, "not a list: "},
      {"a text", Value("wifi"), "not a list: "},
      {"a number in the list", List{"wifi", 3}, "item 1 is not text: "},
      {"a list in the list", List{List{"wifi"}}, "item 0 is not text: "},
      {"null in the list", List{Value()}, "item 0 is not text: "},
      {"too many", tooMany, "33 kinds, at most 32"},
      {"too long", List{std::string(ConnectivityEvents::kMaxKindLength + 1, 'w')}, "item 0 is 65 characters long"},
  };
  // Each case must be refused with INVALID_ARGS and logged with its reason. For example,
  // List{"wifi", 3} names item 1. A fresh ConsoleCapture per case keeps one case's log line from
  // satisfying another case's check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleCapture console;
    const MethodResult result = send(c.arguments);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().code, "INVALID_ARGS");
    EXPECT_TRUE(console.contains(std::string("[ERROR] [APP] [CONNECTIVITY] Connectivity event rejected: ") +
                                 c.reason))
        << console.all();
  }
  settle();
  // None of the refused calls reached the listener.
  EXPECT_TRUE(heard.empty());

  // The limits themselves pass, and the listener still hears.
  const List most(ConnectivityEvents::kMaxKinds, Value(std::string(ConnectivityEvents::kMaxKindLength, 'w')));
  EXPECT_EQ(send(most), MethodResult::success());
  EXPECT_EQ(send(List{"ethernet"}), MethodResult::success());
  settle();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].size(), ConnectivityEvents::kMaxKinds);
  EXPECT_EQ(heard[1], Kinds{"ethernet"});
  // The refused calls did not end the subscription.
  EXPECT_TRUE(subscription.isActive());
  // Another method of the channel is not ours.
  EXPECT_TRUE(QCoro::waitFor(plugin.invokeMethod("onSomethingElse", List{"wifi"})).isNotImplemented());
}

TEST_F(Connectivity, ListenersHearInOrderAndEndSafely) {
  checkAnswer = MethodResult::notImplemented();
  std::vector<std::string> uncaught;
  // Exceptions thrown by listeners end up here. describe turns each one into its message for the
  // comparison below.
  engine::setUncaughtErrorHandler([&](std::exception_ptr e) { uncaught.push_back(engine::describe(e)); });
  std::vector<std::string> order;
  auto throwing = ConnectivityEvents::listen([&](const Kinds&) {
    order.push_back("throwing");
    throw std::runtime_error("listener broke");
  });
  // Declared before the listener that captures it by reference, so that the listener can cancel
  // its own handle while being called.
  ConnectivityEvents::Subscription self;
  self = ConnectivityEvents::listen([&](const Kinds&) {
    order.push_back("self");
    self.cancel();
    self.cancel();  // twice, from inside itself
  });
  std::vector<Kinds> heard;
  auto last = record(heard);
  settle();

  // Checked right after the call with no settle, so the injected event reaches the listeners
  // synchronously. The throw from the first listener does not stop the two after it.
  ConnectivityEvents::injectForTests({"wifi"});
  EXPECT_EQ(order, (std::vector<std::string>{"throwing", "self"}));
  EXPECT_EQ(uncaught, std::vector<std::string>{"listener broke"});
  EXPECT_EQ(heard, std::vector<Kinds>{{"wifi"}});
  EXPECT_FALSE(self.isActive());

  // "self" cancelled itself during the first delivery, so this change adds only "throwing" to the
  // order, while `record` still hears it.
  EXPECT_EQ(send(List{"none"}), MethodResult::success());
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"throwing", "self", "throwing"}));
  EXPECT_EQ(heard.size(), 2u);

  // Moving a handle over another ends the other; destruction ends the last.
  throwing = std::move(last);
  EXPECT_TRUE(throwing.isActive());
  EXPECT_FALSE(last.isActive());
  { auto gone = std::move(throwing); }
  EXPECT_FALSE(throwing.isActive());

  // With nobody listening the channel is closed; the next listener opens it.
  EXPECT_TRUE(send(List{"wifi"}).isNotImplemented());
  // The refused call delivered nothing.
  EXPECT_EQ(heard.size(), 2u);
  std::vector<Kinds> later;
  // The new listener triggers a check, but the check answers notImplemented here (set at the top
  // of the test), so `later` hears only the change.
  auto again = record(later);
  EXPECT_EQ(send(List{"ethernet"}), MethodResult::success());
  settle();
  EXPECT_EQ(later, std::vector<Kinds>{{"ethernet"}});
}

TEST_F(Connectivity, TheStateNowIsDroppedWhenAChangeCameFirst) {
  holdCheck = true;
  std::vector<Kinds> heard;
  auto subscription = record(heard);
  // Waits until the check call has reached the plugin. The change below is therefore sent strictly
  // after the check went out but before it is answered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return heldCheck.has_value(); }, 20000));
  EXPECT_EQ(send(List{"ethernet"}), MethodResult::success());
  heldCheck->success(List{"wifi"});  // older than the change
  settle();
  EXPECT_EQ(heard, std::vector<Kinds>{{"ethernet"}});
}

TEST_F(Connectivity, ACheckThatFailsOrAnswersBadlyGivesNoFirstEvent) {
  const struct {
    const char* what;
    MethodResult answer;
    const char* logged;  // null: nothing
  } cases[] = {
      {"no backend", MethodResult::error("UNAVAILABLE", "no network-information backend"),
       "[WARN] [APP] [CONNECTIVITY] Connectivity check failed: UNAVAILABLE: no network-information backend"},
      {"not a list", MethodResult::success(Value("wifi")),
       "[ERROR] [APP] [CONNECTIVITY] Connectivity check answer rejected: not a list: "},
      {"no plugin", MethodResult::notImplemented(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous iteration's subscription was destroyed at the end of its loop body, so each
    // `record` below starts with no listener.
    checkAnswer = c.answer;
    ConsoleCapture console;
    std::vector<Kinds> heard;
    auto subscription = record(heard);
    settle();
    EXPECT_TRUE(heard.empty());
    if (c.logged) {
      EXPECT_TRUE(console.contains(c.logged)) << console.all();
    } else {
      // For notImplemented, nothing tagged CONNECTIVITY may be logged at all.
      EXPECT_FALSE(console.contains("[CONNECTIVITY]")) << console.all();
    }
    // Whatever the check did, the subscription still receives later changes.
    EXPECT_EQ(send(List{"mobile"}), MethodResult::success());
    settle();
    EXPECT_EQ(heard, std::vector<Kinds>{{"mobile"}});
  }
}

TEST(ConnectivityWithoutHost, InjectedEventsStillArrive) {
  // No host messenger: listen must still work, and the check yields no first event (checked
  // below).
  app::setHostMessenger(nullptr);
  std::vector<Kinds> heard;
  auto subscription = ConnectivityEvents::listen([&](const Kinds& kinds) { heard.push_back(kinds); });
  testing_support::settleEventLoop();
  EXPECT_TRUE(heard.empty());
  // Injected events arrive synchronously, including an empty list, and stop once the subscription
  // is cancelled.
  ConnectivityEvents::injectForTests({"vpn", "wifi"});
  ConnectivityEvents::injectForTests({});
  EXPECT_EQ(heard, (std::vector<Kinds>{{"vpn", "wifi"}, {}}));
  subscription.cancel();
  ConnectivityEvents::injectForTests({"none"});
  EXPECT_EQ(heard.size(), 2u);
}

// The stand-in plugin as the host registers it, its backend's reports injected.
TEST(ConnectivityWithPlugin, TheStandInPluginsReportsArrive) {
  // CONNECTIVITY_PLUGIN_PATH is supplied by the build. QLibrary::resolve loads the library on
  // first use, and the three exported C functions are cast to the signatures used below.
  QLibrary library(QStringLiteral(CONNECTIVITY_PLUGIN_PATH));
  auto registerPlugin =
      reinterpret_cast<engine::PluginRegisterFunction>(library.resolve("ConnectivityPluginRegisterWithRegistrar"));
  auto report = reinterpret_cast<void (*)(int, int)>(library.resolve("ConnectivityPluginReportForTests"));
  auto reset = reinterpret_cast<void (*)()>(library.resolve("ConnectivityPluginResetForTests"));
  ASSERT_NE(registerPlugin, nullptr) << library.errorString().toStdString();
  ASSERT_NE(report, nullptr);
  ASSERT_NE(reset, nullptr);
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  // Registers the plugin on the platform end the way the host does, so it answers the channel that
  // the app end then uses.
  engine::PluginRegistrar registrar{platformEnd, QStringLiteral("ConnectivityPlugin")};
  registerPlugin(&registrar);
  app::setHostMessenger(&appEnd);

  std::vector<Kinds> heard;
  auto subscription = ConnectivityEvents::listen([&](const Kinds& kinds) { heard.push_back(kinds); });
  // With a backend on this machine the state now comes first; without one, nothing.
  if (QNetworkInformation::instance())
    ASSERT_TRUE(QTest::qWaitFor([&] { return !heard.empty(); }, 20000));
  else
    QTest::qWait(100);
  // Exactly one first event when this machine has a network-information backend, none otherwise.
  ASSERT_EQ(heard.size(), QNetworkInformation::instance() ? 1u : 0u);
  reset();
  // report takes reachability and transport medium as ints. Per the checks below, Online with
  // Ethernet arrives as {"ethernet"}, and Disconnected with Unknown arrives as {"none"}.
  report(static_cast<int>(QNetworkInformation::Reachability::Online),
         static_cast<int>(QNetworkInformation::TransportMedium::Ethernet));
  report(static_cast<int>(QNetworkInformation::Reachability::Disconnected),
         static_cast<int>(QNetworkInformation::TransportMedium::Unknown));
  // Waits for "none" to be the last event and checks that "ethernet" came just before it. Any
  // first-state event sits before both.
  ASSERT_TRUE(QTest::qWaitFor([&] { return heard.size() >= 2 && heard.back() == Kinds{"none"}; }, 20000));
  EXPECT_EQ(heard[heard.size() - 2], Kinds{"ethernet"});
  subscription.cancel();
  // Uninstalls the local appEnd before it is destroyed at the end of the test.
  app::setHostMessenger(nullptr);
}

}  // namespace
