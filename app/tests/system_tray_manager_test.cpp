// The tray from the application's side: window control's tray calls and
// their retries on the fake clock, the tray manager following the tunnel
// status, its tray actions against the stand-in plugin, and the exits.
#include "app/src/system_tray_manager.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QDir>
#include <QTcpServer>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/services/host_channels.h"
#include "app/services/window_controller.h"
#include "app/src/bootstrap.h"
#include "app/src/localization.h"
#include "app/src/user.h"
#include "engine/errors.h"
#include "engine/method_channel.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/storage.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/exit_recorder.h"
#include "testing/fake_clock.h"
#include "testing/process_reset.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/standin_plugin.h"

namespace {

using namespace std::chrono_literals;
using app::SystemTrayManager;
using app::WindowController;
using engine::MethodResult;
using kit::TolvoVpnKit;
using kit::VpnStatus;
using testing_support::ConsoleCapture;
using testing_support::FakeClock;
using testing_support::PendingTask;

// A nonzero answer for createTrayIcon. Any answer but a 32-bit zero counts as a failed attempt, so
// this one keeps the retries going. The cast from unsigned keeps the bit pattern, which makes the
// value a negative int32.
constexpr int32_t kTaskbarMissing = static_cast<int32_t>(0x80004001u);
// The log line printed when a tunnel start begins. Counting it in the console tells whether a
// toggle began a start, as opposed to stopping a tunnel or doing nothing.
constexpr char kStartLine[] = "[连接流程] _startVpn: 开始";

// The manager is one per process: every test starts with a fresh one.
const bool kResetRegistered = [] {
  // Runs once during static initialisation. SetUp asserts the flag, so every test depends on this
  // reset having been registered.
  testing_support::addProcessReset(&SystemTrayManager::resetForTests);
  return true;
}();

// Both the app's host messenger and the kit's messenger are pointed at appEnd. Its peer,
// platformEnd, carries the scripted host. The members are declared clock, appEnd, platformEnd,
// host, so each exists before the member that is built on it.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kResetRegistered);
    // The zh_CN strings are loaded, so the tooltips and log lines compared below are the Chinese
    // texts.
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("zh_CN"));
    app::setHostMessenger(&appEnd);
    TolvoVpnKit::setMessenger(&appEnd);
  }
  void TearDown() override {
    // Pending replies and timers run while the messengers are still set. Only after that are the
    // messengers cleared.
    testing_support::settleEventLoop();
    app::setHostMessenger(nullptr);
    TolvoVpnKit::setMessenger(nullptr);
  }

  void spin(int rounds = 5) {
    // Each round handles events for up to 5 ms. The fake clock does not move, so only timers that
    // are already due fire.
    for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    spin();
  }
  // Spins, moving the fake clock by `step` each round, until `done`.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds step = 0ms) {
    // At most 400 rounds. Each round waits up to 10 ms for events and then moves the fake clock by
    // `step`. With a 100 ms step, the rounds cover 40 s of fake time.
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
      if (step > 0ms) clock.advance(step);
    }
    // done() is checked once more after the last round, so a condition met in that round still
    // counts as success.
    return done();
  }
  int count(const std::string& method) const { return static_cast<int>(host.argumentsOf(method).size()); }
  std::vector<int32_t> statusesSent() const {
    std::vector<int32_t> out;
    // The host receives each status as a plain integer.
    for (const auto& v : host.argumentsOf("updateVpnStatus")) out.push_back(v.asInt());
    return out;
  }
  std::vector<std::string> tooltipsSent() const {
    std::vector<std::string> out;
    // Each tooltip call carries a map, and the text is read from its "tooltip" key.
    for (const auto& v : host.argumentsOf("updateTrayTooltip")) out.push_back(v.asMap().find("tooltip")->asString());
    return out;
  }
  // Runs initialize to its end; whether it failed.
  bool initialize() {
    // The clock moves 100 ms per round, so the 500 ms retry waits pass without a real wait. The
    // outcome is returned instead of asserted, so each test decides what it expects.
    PendingTask<void> init(SystemTrayManager::instance().initialize());
    EXPECT_TRUE(waitUntil([&] { return init.done(); }, 100ms));
    spin();
    return !init.failed();
  }
  // What the host's tray menu sends; the reply as the host sees it.
  MethodResult sendTrayAction(const std::string& method, engine::Value arguments = {}) {
    // The host's side invokes the tray-actions channel, as the tray menu would. waitFor blocks
    // until the app's reply arrives.
    engine::MethodChannel channel(platformEnd, app::kTrayActionsChannel);
    return QCoro::waitFor(channel.invokeMethod(method, std::move(arguments)));
  }

  FakeClock clock;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  ConsoleCapture console;
};

// ---- window control

TEST_F(TrayTest, WindowCallsReachTheHostAndDropEveryFailure) {
  PendingTask<void> hiding(WindowController::hide());
  ASSERT_TRUE(hiding.wait());
  EXPECT_FALSE(host.windowShown);
  PendingTask<void> showing(WindowController::show());
  ASSERT_TRUE(showing.wait());
  EXPECT_TRUE(host.windowShown);
  PendingTask<void> tooltip(WindowController::updateTrayTooltip(QStringLiteral("澄序VPN - 已连接 🚀")));
  ASSERT_TRUE(tooltip.wait());
  EXPECT_EQ(host.trayTooltip, "澄序VPN - 已连接 🚀");
  PendingTask<void> status(WindowController::updateVpnStatus(3));
  ASSERT_TRUE(status.wait());
  EXPECT_EQ(host.trayStatus, 3);
  // The status must travel as a 32-bit integer, not as a wider or other kind of value.
  EXPECT_TRUE(host.argumentsOf("updateVpnStatus").front().is<int32_t>());

  // Refused, unanswered or not there: each call still ends quietly.
  for (const char* method : {"show", "hide", "updateTrayTooltip", "updateVpnStatus"}) {
    // Every one of the four window-control methods now answers with an error.
    host.script(method, MethodResult::error("INVALID_ARGUMENT", "x"));
  }
  const std::function<QCoro::Task<void>()> calls[] = {
      [] { return WindowController::show(); }, [] { return WindowController::hide(); },
      [] { return WindowController::updateTrayTooltip(QString()); },
      [] { return WindowController::updateVpnStatus(-1); }};
  // Round 0 meets the scripted errors. Round 1 runs after the window-control handler is removed.
  // In both rounds every call must end without failing.
  for (int round = 0; round < 2; ++round) {
    for (const auto& call : calls) {
      PendingTask<void> task(call());
      ASSERT_TRUE(task.wait());
      EXPECT_FALSE(task.failed());
    }
    host.removeWindowControl();
  }
  // Failed calls are dropped silently: nothing about them reaches the console.
  EXPECT_EQ(console.all().find("updateTrayTooltip"), std::string::npos) << "without a trace";
}

TEST_F(TrayTest, CreateTrayIconRetriesEveryAnswerButZero) {
  struct Case {
    const char* name;
    std::function<void(testing_support::ScriptedHost&)> arrange;
  };
  // Two nonzero integers, the text "0", a 64-bit zero, null, an error, not-implemented and a
  // missing handler all count as failures. Only a 32-bit zero ends the retries with success.
  const Case cases[] = {
      {"taskbar missing", [](auto& h) { h.createTrayIconResult = kTaskbarMissing; }},
      {"E_FAIL", [](auto& h) { h.createTrayIconResult = static_cast<int32_t>(0x80004005u); }},
      {"text", [](auto& h) { h.script("createTrayIcon", MethodResult::success("0")); }},
      {"64-bit zero", [](auto& h) { h.script("createTrayIcon", MethodResult::success(int64_t{0})); }},
      {"null", [](auto& h) { h.script("createTrayIcon", MethodResult::success()); }},
      {"error", [](auto& h) { h.script("createTrayIcon", MethodResult::error("E", "e")); }},
      {"not implemented", [](auto& h) { h.script("createTrayIcon", MethodResult::notImplemented()); }},
      {"no handler", [](auto& h) { h.removeWindowControl(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own messenger pair and scripted host, so calls() counts only this case's
    // attempts. The app's messenger is pointed there for the case and put back on appEnd at the
    // end.
    engine::BinaryMessenger appSide;
    engine::BinaryMessenger hostSide{appSide};
    testing_support::ScriptedHost scripted(hostSide);
    c.arrange(scripted);
    app::setHostMessenger(&appSide);
    PendingTask<bool> creating(WindowController::createTrayIcon());
    spin();
    std::vector<size_t> attemptsAt;
    // Attempts come 500 ms apart and none after the tenth.
    for (int step = 0; step < 12 && !creating.done(); ++step) {
      attemptsAt.push_back(scripted.calls().size());
      advance(499ms);
      EXPECT_EQ(scripted.calls().size(), attemptsAt.back()) << "not before 500 ms";
      advance(1ms);
    }
    ASSERT_TRUE(creating.done());
    EXPECT_FALSE(creating.value());
    // When the handler has been removed, the host records no createTrayIcon arguments to count.
    if (std::string(c.name) != "no handler") {
      EXPECT_EQ(scripted.argumentsOf("createTrayIcon").size(), 10u);
    }
    EXPECT_EQ(attemptsAt.size(), 9u) << "nine waits of 500 ms, then the tenth attempt ends it";
    app::setHostMessenger(&appEnd);
  }
}

TEST_F(TrayTest, ATaskbarThatAppearsAfterThreeSecondsGivesSevenAttempts) {
  host.createTrayIconResult = kTaskbarMissing;
  PendingTask<bool> creating(WindowController::createTrayIcon());
  spin();
  // Attempt 1 comes at once, and five 500 ms moves bring attempts 2 to 6. The next move reaches 3
  // s, and attempt 7 is answered with zero.
  for (int waited = 0; waited < 2500; waited += 500) advance(500ms);
  EXPECT_EQ(count("createTrayIcon"), 6);
  host.createTrayIconResult = 0;  // the taskbar is there at 3 s
  advance(500ms);
  ASSERT_TRUE(creating.done());
  EXPECT_TRUE(creating.value());
  EXPECT_EQ(count("createTrayIcon"), 7);
}

// ---- the tray manager

TEST_F(TrayTest, InitializeFailsAfterTheTenthAttemptAndSetsNothingUp) {
  // Every attempt is answered with the missing-taskbar value, so all ten fail and initialize
  // throws.
  host.createTrayIconResult = kTaskbarMissing;
  PendingTask<void> init(SystemTrayManager::instance().initialize());
  ASSERT_TRUE(waitUntil([&] { return init.done(); }, 100ms));
  ASSERT_TRUE(init.failed());
  try {
    std::rethrow_exception(init.error());
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Failed to create tray icon after retries");
  }
  EXPECT_EQ(count("createTrayIcon"), 10);
  EXPECT_FALSE(SystemTrayManager::instance().initialized());
  EXPECT_TRUE(statusesSent().empty()) << "no status follows";
  // The tray-actions handler was never set up, so the host sees not-implemented.
  EXPECT_EQ(sendTrayAction("toggleVpn").isNotImplemented(), true) << "no tray actions are answered";
  // Status changes after a failed initialize send nothing. The last line puts the status back to
  // disconnected.
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connecting);
  spin();
  EXPECT_TRUE(statusesSent().empty());
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::disconnected);
}

TEST_F(TrayTest, TheStatusIsFollowedWithTheTooltipFromTheFirstChange) {
  ASSERT_TRUE(initialize());
  EXPECT_TRUE(SystemTrayManager::instance().initialized());
  // A successful initialize sends the current status, 0, once and sends no tooltip.
  EXPECT_EQ(statusesSent(), (std::vector<int32_t>{0}));
  EXPECT_TRUE(tooltipsSent().empty()) << "the host's initial tooltip stays";

  const QString title = app::Localization::tr(QStringLiteral("appTitle"));
  // Each status maps to the number sent to the host and to the localisation key of its tooltip.
  // Reasserting shares the connecting text. Disconnecting sends 4 but shows the disconnected text.
  const struct {
    VpnStatus status;
    int32_t number;
    const char* key;
  } changes[] = {{VpnStatus::connecting, 1, "connecting"},
                 {VpnStatus::reasserting, 2, "connecting"},
                 {VpnStatus::connected, 3, "connected"},
                 {VpnStatus::disconnecting, 4, "disconnected"},
                 {VpnStatus::disconnected, 0, "disconnected"}};
  std::vector<int32_t> numbers{0};
  std::vector<std::string> tooltips;
  for (const auto& change : changes) {
    TolvoVpnKit::vpnStatusSignal().set(change.status);
    spin();
    numbers.push_back(change.number);
    // The expected tooltip is the translated title, " - ", and the translated key.
    tooltips.push_back((title + " - " + app::Localization::tr(QString::fromLatin1(change.key))).toStdString());
  }
  EXPECT_EQ(statusesSent(), numbers);
  EXPECT_EQ(tooltipsSent(), tooltips);
  EXPECT_EQ(tooltipsSent().front(), "TolvoVPN - 正在连接");

  // A second initialize changes nothing.
  ASSERT_TRUE(initialize());
  // The second initialize makes no second createTrayIcon call and sends no status.
  EXPECT_EQ(count("createTrayIcon"), 1);
  EXPECT_EQ(statusesSent(), numbers);
}

TEST_F(TrayTest, UnknownTrayActionsAnswerNullAndDoNothing) {
  ASSERT_TRUE(initialize());
  const size_t before = host.calls().size();
  // Action names are matched exactly. Each of these is answered with a success holding null: a
  // name in another case, one with a trailing space, an empty name, and a lower-case exit name
  // with arguments.
  for (const auto& [method, arguments] :
       std::vector<std::pair<std::string, engine::Value>>{{"unknown", {}},
                                                          {"", {}},
                                                          {"ToggleVpn", {}},
                                                          {"exitapp", engine::Map{{"code", 1}}},
                                                          {"toggleVpn ", engine::Value("x")}}) {
    const MethodResult reply = sendTrayAction(method, arguments);
    ASSERT_TRUE(reply.isSuccess()) << method;
    EXPECT_TRUE(reply.value().isNull()) << method;
  }
  spin();
  // No call reached the host, and no toggle was logged.
  EXPECT_EQ(host.calls().size(), before);
  EXPECT_FALSE(console.contains("toggleVpn: 当前状态"));
}

// With the tunnel control on the stand-in plugin and the user's state on the test service.
class TrayActionsTest : public TrayTest {
 protected:
  // The order matters. The service listens, and the API is pointed at it. A loopback listener
  // supplies an open port for the node. Storage, the kit and the user are set up next, and the
  // tray is initialised last.
  void SetUp() override {
    TrayTest::SetUp();
    ASSERT_TRUE(service.listen());
    kit::TolvoApi::setInstanceAddress(service.hostAndPort(), false);
    ASSERT_TRUE(nodeListener.listen(QHostAddress::LocalHost, 0));
    QCoro::waitFor(kit::GlobalStorage::init(QDir(engine::supportDirectory()).filePath("TolvoVPN")));
    QCoro::waitFor(TolvoVpnKit::initialize());
    PendingTask<void> init(app::User::initialize());
    ASSERT_TRUE(init.wait());
    ASSERT_FALSE(init.failed());
    spin();
    ASSERT_TRUE(initialize());
  }

  VpnNode node() const {
    VpnNode n;
    n.set_ip("127.0.0.1");
    n.set_code("JP-1");
    n.set_name("Tokyo");
    n.set_countrycode("JP");
    n.set_isonline(true);
    n.mutable_hysteria()->set_port(nodeListener.serverPort());
    n.mutable_hysteria()->set_auth("tunnel-auth");
    return n;
  }
  // Sets the user's current node with userSelection as the reason. std::nullopt means no node is
  // chosen.
  void choose(std::optional<VpnNode> n) {
    app::User::instance().currentNodeWithReason.set(std::make_shared<const app::NodeWithReason>(
        app::NodeWithReason{std::move(n), app::NodeSelectionReason::userSelection}));
  }
  void loadPlugin(const QByteArray& modes = {}) { plugin = testing_support::loadStandInPlugin(platformEnd, modes); }
  bool waitForStatus(VpnStatus status) {
    // Polls the kit's status signal while the clock moves in 100 ms steps.
    return waitUntil([&] { return TolvoVpnKit::vpnStatusSignal().peek() == status; }, 100ms);
  }
  // A failed ASSERT here leaves only this helper, not the calling test.
  void connect() {
    choose(node());
    ASSERT_TRUE(sendTrayAction("toggleVpn").isSuccess());
    ASSERT_TRUE(waitForStatus(VpnStatus::connected));
  }

  testing_support::TestService service;
  QTcpServer nodeListener;
  std::unique_ptr<testing_support::StandInPlugin> plugin;
  testing_support::ExitRecorder exits;
};

TEST_F(TrayActionsTest, ToggleStartsWithTheCurrentNodeAndStopsARunningTunnel) {
  loadPlugin();
  // Disconnected without a node: nothing.
  choose(std::nullopt);
  // Without a node, the toggle is still answered with success, but it starts nothing. Even after 1
  // s of fake time the status stays disconnected.
  ASSERT_TRUE(sendTrayAction("toggleVpn").isSuccess());
  advance(1000ms);
  EXPECT_EQ(console.count(kStartLine), 0);
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);

  // With a node: the tunnel starts with that node's configuration.
  connect();
  EXPECT_EQ(console.count(kStartLine), 1);
  // The start parameters come from the chosen node's address and its listener port.
  ASSERT_TRUE(TolvoVpnKit::startParams());
  EXPECT_EQ(*TolvoVpnKit::startParams()->find("server_ip"), engine::Value("127.0.0.1"));
  EXPECT_EQ(*TolvoVpnKit::startParams()->find("server_port"), engine::Value(int32_t{nodeListener.serverPort()}));

  // Connected: the same action stops it.
  ASSERT_TRUE(sendTrayAction("toggleVpn").isSuccess());
  ASSERT_TRUE(waitForStatus(VpnStatus::disconnected));
  EXPECT_EQ(console.count(kStartLine), 1);
  EXPECT_TRUE(exits.codes.empty());
}

TEST_F(TrayActionsTest, ExitWhileDisconnectedEndsAtOnce) {
  loadPlugin();
  // While disconnected, the exit action replies null. After one spin, exit code 0 is recorded and
  // the manager is torn down.
  const MethodResult reply = sendTrayAction("exitApp");
  ASSERT_TRUE(reply.isSuccess());
  EXPECT_TRUE(reply.value().isNull());
  spin();
  EXPECT_EQ(exits.codes, (std::vector<int>{0}));
  EXPECT_FALSE(SystemTrayManager::instance().initialized()) << "destroyed on the way out";
}

TEST_F(TrayActionsTest, ExitWhileConnectedStopsWaitsAndEndsWithZero) {
  loadPlugin();
  connect();
  ASSERT_TRUE(sendTrayAction("exitApp").isSuccess());
  // The clock moves 200 ms per round, and the recorded status shows the stop finished before the
  // exit.
  ASSERT_TRUE(waitUntil([&] { return !exits.codes.empty(); }, 200ms));
  EXPECT_EQ(exits.codes, (std::vector<int>{0}));
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected) << "the stop came first";
}

// A stop that never ends must not keep the process alive: the wait is bounded.
TEST_F(TrayActionsTest, ExitEndsWithZeroAtTheBoundWhenTheStopNeverEnds) {
  // The plugin never finishes the stop. The exit still comes, after at least 15 s of fake time,
  // moved in 1 s steps.
  loadPlugin("stop-never-ends");
  connect();
  ASSERT_TRUE(sendTrayAction("exitApp").isSuccess());
  const auto started = clock.now();
  ASSERT_TRUE(waitUntil([&] { return !exits.codes.empty(); }, 1000ms));
  EXPECT_EQ(exits.codes, (std::vector<int>{0}));
  EXPECT_GE(clock.now() - started, 15s);
  EXPECT_TRUE(console.contains("等待 VPN 断开超时 (15s)"));
}

// ---- the start-up step

TEST_F(TrayTest, TheStartUpStepPrintsAFailureAndCompletesWithinItsLimit) {
  host.createTrayIconResult = kTaskbarMissing;
  // The step prints the failure and completes itself. Ten attempts need nine 500 ms waits, 4.5 s
  // in all, which is under the step's 5 s limit, so no timeout line appears.
  PendingTask<void> step(app::internal::runSystemTrayStep());
  ASSERT_TRUE(waitUntil([&] { return step.done(); }, 100ms));
  EXPECT_FALSE(step.failed()) << engine::describe(step.error());
  EXPECT_EQ(count("createTrayIcon"), 10);
  EXPECT_FALSE(console.contains("托盘图标创建超时"));
  EXPECT_TRUE(console.contains("托盘图标创建失败: Failed to create tray icon after retries\n"));
  EXPECT_TRUE(console.contains("启动步骤完成: init_system_tray ("));
}

// A taskbar slow to answer at log-on: each attempt waits 100 ms for its answer,
// so the ten attempts take 5.5 s and the tenth is answered after the step's
// 5 s. The start-up goes on; the attempts finish behind it.
class SlowTaskbarTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    // Uncaught errors are collected, so a late failure can be shown not to be reported as
    // uncaught.
    engine::setUncaughtErrorHandler([this](std::exception_ptr e) { uncaught.push_back(engine::describe(e)); });
  }
  void TearDown() override {
    engine::setUncaughtErrorHandler({});
    TrayTest::TearDown();
  }
  void runStep(bool tenthSucceeds) {
    // The scripted host's handler is removed so that slowHost's handler answers the window-control
    // channel instead.
    host.removeWindowControl();
    slowHost.setAsyncMethodCallHandler(
        [this, tenthSucceeds](engine::MethodCall call) -> QCoro::Task<MethodResult> {
          if (call.method == "updateVpnStatus") statuses.push_back(call.arguments.asInt());
          if (call.method != "createTrayIcon") co_return MethodResult::success();
          // Each attempt is counted when it is asked and answered 100 ms later. Ten answers and
          // nine 500 ms waits come to 5.5 s.
          const int attempt = ++attempts;
          co_await kit::clock().sleep(100ms);
          ++answered;
          co_return MethodResult::success(tenthSucceeds && attempt == 10 ? 0 : kTaskbarMissing);
        });
    // The step must take exactly 5 s of fake steady time, which is its limit.
    const auto started = clock.steadyNow();
    PendingTask<void> step(app::internal::runSystemTrayStep());
    ASSERT_TRUE(waitUntil([&] { return step.done(); }, 100ms));
    EXPECT_FALSE(step.failed()) << engine::describe(step.error());
    EXPECT_EQ(clock.steadyNow() - started, 5s) << "completed by its limit";
    EXPECT_LT(attempts, 10) << "the attempts were still going";
    EXPECT_TRUE(console.contains("[WARN] [APP] [MAIN] 托盘图标创建超时，启动继续"));
    EXPECT_TRUE(console.contains("启动步骤完成: init_system_tray (5000ms)"));
    EXPECT_FALSE(SystemTrayManager::instance().initialized());
    EXPECT_FALSE(console.contains("托盘图标创建失败"));
    // After the step has returned, the test waits for all ten attempts to be answered.
    ASSERT_TRUE(waitUntil([&] { return answered == 10; }, 100ms));
    spin();
  }

  // A member of the derived class, so it is built after the base's platformEnd exists.
  engine::MethodChannel slowHost{platformEnd, app::kWindowControlChannel};
  int attempts = 0;
  int answered = 0;
  std::vector<int32_t> statuses;
  std::vector<std::string> uncaught;
};

TEST_F(SlowTaskbarTest, TheStartUpGoesOnAndTheIconMadeLaterSetsTheTrayUp) {
  // The tenth answer is zero, so the tray is set up after the start-up step and the current
  // status, 0, is sent.
  runStep(true);
  EXPECT_TRUE(SystemTrayManager::instance().initialized());
  EXPECT_EQ(statuses, (std::vector<int32_t>{0})) << "the status is followed from then on";
  EXPECT_TRUE(sendTrayAction("noSuchAction").isSuccess()) << "the tray actions are answered";
  EXPECT_FALSE(console.contains("托盘图标创建失败"));
}

TEST_F(SlowTaskbarTest, TheStartUpGoesOnAndAFailureLaterIsPrintedAsTheStepWouldHave) {
  // All ten fail. The failure is printed as the step would have printed it, nothing is reported as
  // uncaught, and tray actions stay unanswered.
  runStep(false);
  EXPECT_FALSE(SystemTrayManager::instance().initialized());
  EXPECT_TRUE(console.contains("托盘图标创建失败: Failed to create tray icon after retries\n"));
  EXPECT_TRUE(uncaught.empty()) << "not reported as an uncaught error";
  EXPECT_TRUE(statuses.empty());
  EXPECT_TRUE(sendTrayAction("noSuchAction").isNotImplemented());
}

}  // namespace
