// Stopping the tunnel and waiting for it, and the exit after a failed start.
#include "app/src/vpn_shutdown.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/method_channel.h"
#include "engine/platform.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/exit_recorder.h"
#include "testing/fake_clock.h"
#include "testing/service/test_helpers.h"
#include "testing/standin_plugin.h"
#include "testing/tunnel_fixtures.h"

namespace {

using namespace std::chrono_literals;
using kit::TolvoVpnKit;
using kit::VpnStatus;
using testing_support::ConsoleCapture;
using testing_support::FakeClock;
using testing_support::PendingTask;

// Each test points the kit at appEnd and initializes it before running, and it settles the event
// loop afterwards. Status, plugin and server therefore carry over between the cases that a single
// test loops through.
class StopAndWait : public ::testing::Test {
 protected:
  void SetUp() override {
    TolvoVpnKit::setMessenger(&appEnd);
    QCoro::waitFor(TolvoVpnKit::initialize());
  }
  void TearDown() override { testing_support::settleEventLoop(); }

  // Five bounded passes of 5 ms each let continuations posted a few levels deep run while the fake
  // clock stays where it is.
  void spin() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // Moving the fake clock alone runs nothing, so the loop is spun afterwards to let whatever is
  // due at the new time run.
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    spin();
  }
  // Connects through the stand-in plugin.
  void connect(const QByteArray& modes = {}) {
    plugin = testing_support::loadStandInPlugin(platformEnd, modes);
    // Port 0 lets the system pick a free port, and the tunnel config then targets that port on
    // loopback.
    ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
    TolvoVpnKit::toggleVpn(testing_support::sampleTunnelConfig("127.0.0.1", node.serverPort()));
    ASSERT_TRUE(QTest::qWaitFor([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::connected; }, 20000));
  }
  // Moves the clock in poll steps until the task ends or `limit` has passed.
  void runFor(const PendingTask<bool>& task, std::chrono::milliseconds limit) {
    // The clock moves in 200 ms steps, and the loop stops early once the task is done. A limit of
    // 14'800ms is 74 steps; a following 400ms adds two more, reaching 15.2 s, so these tests
    // bracket the bound between 14.8 s and 15.2 s.
    for (auto waited = 0ms; waited < limit && !task.done(); waited += 200ms) advance(200ms);
  }

  FakeClock clock;
  engine::BinaryMessenger appEnd;
  // Built on appEnd, this is the other end of the same pair, so messages sent on one arrive at the
  // other.
  engine::BinaryMessenger platformEnd{appEnd};
  std::unique_ptr<testing_support::StandInPlugin> plugin;
  QTcpServer node;
  ConsoleCapture console;
};

// The plugin's side, recording what it is sent; it never reports a state.
struct RecordingPlugin {
  // Every call is answered with success and its method name recorded; the status changes only when
  // a test sets it itself.
  explicit RecordingPlugin(engine::BinaryMessenger& end) : channel(end, TolvoVpnKit::kChannelName) {
    channel.setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodReply reply) {
      calls.push_back(call.method);
      reply.success();
    });
  }
  int count(const std::string& method) const { return static_cast<int>(std::count(calls.begin(), calls.end(), method)); }
  engine::MethodChannel channel;
  std::vector<std::string> calls;
};

// Status is set directly, without a plugin driving it. Only connected, connecting and reasserting
// send stopVpn. Every status except disconnected still waits for disconnected, and disconnected
// finishes at once.
TEST_F(StopAndWait, SendsTheStopOnlyWhileATunnelRunsOrComesUp) {
  struct Case {
    VpnStatus status;
    bool stopSent;
  };
  const Case cases[] = {{VpnStatus::connected, true},
                        {VpnStatus::connecting, true},
                        {VpnStatus::reasserting, true},
                        {VpnStatus::disconnecting, false},  // already on its way down
                        {VpnStatus::disconnected, false}};
  RecordingPlugin recording(platformEnd);
  for (const Case& c : cases) {
    SCOPED_TRACE(kit::toString(c.status).toStdString());
    recording.calls.clear();
    TolvoVpnKit::vpnStatusSignal().set(c.status);
    PendingTask<bool> stopping(app::stopVpnAndWait());
    spin();
    EXPECT_EQ(recording.count("stopVpn"), c.stopSent ? 1 : 0);
    if (c.status != VpnStatus::disconnected) {
      // The task stays pending even after a 200 ms poll, as long as the status has not reached
      // disconnected.
      EXPECT_FALSE(stopping.done());
      advance(200ms);
      EXPECT_FALSE(stopping.done());
      TolvoVpnKit::vpnStatusSignal().set(VpnStatus::disconnected);
      advance(200ms);  // seen at the next poll
    }
    // The finish is reported as true whether or not a stop was sent.
    ASSERT_TRUE(stopping.done());
    EXPECT_TRUE(stopping.value());
  }
}

TEST_F(StopAndWait, ReachesDisconnectedThroughTheStandInPlugin) {
  connect();
  PendingTask<bool> stopping(app::stopVpnAndWait());
  runFor(stopping, 5s);
  ASSERT_TRUE(stopping.done());
  EXPECT_TRUE(stopping.value());
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
}

TEST_F(StopAndWait, GivesUpAtFifteenSecondsWithAWarning) {
  connect("stop-never-ends");
  PendingTask<bool> stopping(app::stopVpnAndWait());
  // With the stop never completing, the task is still pending at 14.8 s. By 15.2 s it has ended
  // with false, the tunnel is still up, and a warning naming the 15 s bound and the current status
  // was logged.
  runFor(stopping, 14'800ms);
  EXPECT_FALSE(stopping.done());
  runFor(stopping, 400ms);
  ASSERT_TRUE(stopping.done());
  EXPECT_FALSE(stopping.value());
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connected);
  EXPECT_TRUE(console.contains("[WARN] [APP] [VPN] 等待 VPN 断开超时 (15s)，当前状态=VpnStatus.connected"));
}

// The bound counts the time that passed, whatever a time sync does to the wall clock.
TEST_F(StopAndWait, WallClockJumpsNeitherEndNorStretchTheFifteenSeconds) {
  RecordingPlugin recording(platformEnd);  // it never reports the stop
  for (const auto jump : {10min, -10min}) {
    SCOPED_TRACE(jump.count());
    TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connected);
    PendingTask<bool> stopping(app::stopVpnAndWait());
    spin();
    // The wall clock jumps after the wait has begun, yet the task still ends between 14.8 s and
    // 15.2 s of fake elapsed time in both directions.
    clock.jumpWall(jump);
    runFor(stopping, 14'800ms);
    EXPECT_FALSE(stopping.done());
    runFor(stopping, 400ms);
    ASSERT_TRUE(stopping.done());
    EXPECT_FALSE(stopping.value());
  }
  // The shared status is left at disconnected for the tests that follow.
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::disconnected);
}

// The failed start: stop the tunnel, then the orderly exit with code 1.
TEST_F(StopAndWait, FailedStartExitStopsTheTunnelThenExitsWithOne) {
  struct Case {
    const char* name;
    QByteArray modes;
    bool connected;
  };
  const Case cases[] = {{"NoTunnel", {}, false}, {"RunningTunnel", {}, true}, {"StopNeverEnds", "stop-never-ends", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exit codes are collected in exits.codes, where the test reads them.
    testing_support::ExitRecorder exits;
    std::vector<std::string> order;
    // The hook records the status at the moment the exit runs. It shows the exit waited for the
    // stop, or for the timeout when the stop never ends.
    engine::addExitHook([&] { order.push_back("hook at " + kit::toString(TolvoVpnKit::vpnStatusSignal().peek()).toStdString()); });
    if (c.connected) {
      // connect() listens again, and a second listen on a server that is already listening returns
      // false and would fail the assert.
      node.close();
      connect(c.modes);
    }
    app::exitAfterFailedStart();
    // A second request while the tunnel is stopping must still yield exactly one exit.
    if (c.connected) app::exitAfterFailedStart();  // pressed again while the tunnel stops: one exit
    // Sixteen seconds covers the 15 s stop bound plus one poll step.
    for (auto waited = 0ms; waited < 16s && exits.codes.empty(); waited += 200ms) advance(200ms);
    EXPECT_EQ(exits.codes, std::vector<int>{1});
    ASSERT_EQ(order.size(), 1u);
    // Only the case with modes keeps the tunnel connected through the exit.
    const bool stays = !c.modes.isEmpty();
    EXPECT_EQ(order[0], stays ? "hook at VpnStatus.connected" : "hook at VpnStatus.disconnected");
    if (c.connected) {
      // Back to a state the next case can connect from.
      plugin = testing_support::loadStandInPlugin(platformEnd);
      TolvoVpnKit::toggleVpn(std::nullopt);
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            advance(100ms);
            return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::disconnected;
          }, 20000));
    }
  }
}

}  // namespace
