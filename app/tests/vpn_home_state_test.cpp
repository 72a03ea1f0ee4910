// The home screen's behaviour without widgets: the real user state, the real
// tunnel control with the stand-in plugin, the API client against the local
// test service, and the fake clock for every wait.
#include "app/pages/vpn_home_state.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QDir>
#include <QTcpServer>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/host_channels.h"
#include "app/src/user.h"
#include "app/tests/app_session.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/src/utils/vpn_health_monitor.h"
#include "kit/src/wire.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/fake_clock.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/standin_plugin.h"

namespace {

using namespace std::chrono_literals;
using app::NodeSelectionReason;
using app::VpnHomeState;
using kit::TolvoVpnKit;
using kit::VpnStatus;
using testing_support::ConsoleCapture;
using testing_support::FakeClock;
using testing_support::PendingTask;

// Logged once each time a tunnel start begins, so counting it gives the number of starts in a
// test.
constexpr char kStartLine[] = "[连接流程] _startVpn: 开始";
// Logged each time the status watcher makes the API client drop its connection and start over.
constexpr char kNetworkChangeLine[] = "[ws] network change: clear ping cache + force reconnect";

// Public: the table's rows drive it from free functions.
class HomeTest : public ::testing::Test {
 public:
  void SetUp() override {
    // ASSERT_NO_FATAL_FAILURE stops set-up here if the session could not start, so no test runs
    // against a half-started service.
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    user = &app::User::instance();
    spin();  // the saved node (none) is read in the next step
  }

  // The screen goes first so its timers, effects and subscriptions are released before the loop
  // settles and the messenger is detached.
  void TearDown() override {
    state.reset();
    testing_support::settleEventLoop();
    app::setHostMessenger(nullptr);
  }

  VpnNode makeNode(const std::string& code, const std::string& name) const {
    VpnNode n;
    n.set_ip("127.0.0.1");
    n.set_code(code);
    n.set_name(name);
    n.set_countrycode("JP");
    n.set_isonline(true);
    n.mutable_hysteria()->set_port(nodeListener.serverPort());
    n.mutable_hysteria()->set_auth("tunnel-auth");
    return n;
  }

  // Entries as given, duplicates included: the service's raw order.
  static kit::NodesValue rawList(std::vector<std::pair<std::string, std::vector<VpnNode>>> countries) {
    VpnNodesResponse list;
    // add_nodesbycountry appends an entry each time, so a country given twice becomes two entries;
    // how they are read is what the duplicate-country row checks.
    for (const auto& [country, nodes] : countries) {
      auto* entry = list.add_nodesbycountry();
      entry->set_key(country);
      for (const auto& n : nodes) *entry->mutable_value()->add_nodes() = n;
    }
    return std::make_shared<const VpnNodesResponse>(list);
  }

  // Writes the current-node signal directly with the given reason, whereas select goes through
  // selectVpnNode as a user's pick would.
  void setCurrent(const VpnNode& node, NodeSelectionReason reason) {
    user->currentNodeWithReason.set(std::make_shared<const app::NodeWithReason>(app::NodeWithReason{node, reason}));
  }
  void select(const VpnNode& node) {
    // An ASSERT inside a helper only leaves the helper, so the calling test carries on after a
    // failed wait.
    PendingTask<void> selecting(user->selectVpnNode(node));
    ASSERT_TRUE(selecting.wait());
  }

  // modes is handed to the plugin as its options, for example "stop-never-ends" in the stuck-stop
  // test.
  void loadPlugin(const QByteArray& modes = {}) { plugin = testing_support::loadStandInPlugin(platformEnd, modes); }

  // Opens the screen and draws its first frame.
  void openHome(bool firstFrame = true) {
    state = std::make_unique<VpnHomeState>();
    VpnHomeState::PageHooks hooks;
    hooks.showLocationSelector = [this] { ++selectorOpens; };
    hooks.showSettingsPopup = [this] { ++settingsOpens; };
    // The closed callback is kept so a test can invoke it later, even after the screen is gone.
    hooks.showTelegramSupport = [this](std::function<void()> closed) {
      ++supportOpens;
      supportClosed = std::move(closed);
    };
    // Callbacks wait in frames until drawFrame runs them, so a test can look at the screen between
    // opening and its first frame.
    hooks.afterNextFrame = [this](std::function<void()> callback) { frames.push_back(std::move(callback)); };
    hooks.startSpinnerTimer = [this] { ++spinnerStarts; };
    state->setHooks(std::move(hooks));
    QObject::connect(state.get(), &VpnHomeState::redrawRequested, [this] { ++redraws; });
    state->open();
    // Passing false keeps the effects and the title pending, for the tests that inspect that gap.
    if (firstFrame) drawFrame();
  }
  void drawFrame() {
    // The queue is moved out first so callbacks that ask for another frame land in the new queue
    // for the next drawFrame, not in this loop; the clear makes the moved-from vector certainly
    // empty.
    auto pending = std::move(frames);
    frames.clear();
    for (auto& callback : pending) callback();
  }

  void spin(int rounds = 5) {
    for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // The fake clock moves first, then the loop spins so work queued by timers that fired gets done.
  void advance(std::chrono::milliseconds by) {
    fakeClock.advance(by);
    spin();
  }
  // Spins (and moves the fake clock by `step` each round) until `done`.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds step = 0ms) {
    // At most 400 rounds of up to 10 real milliseconds each, about 4 s; with a 100 ms step the
    // fake clock can move up to 40 s meanwhile.
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
      if (step > 0ms) fakeClock.advance(step);
    }
    // One last check after the final round, so a condition met by the last step still counts.
    return done();
  }
  bool waitForStatus(VpnStatus status) {
    // Moves fake time 100 ms per round so timers on the fake clock keep firing while the status is
    // awaited.
    return waitUntil([&] { return TolvoVpnKit::vpnStatusSignal().peek() == status; }, 100ms);
  }
  // Sets the status directly, as if the plugin had reported it, with no tunnel behind it.
  static void setStatus(VpnStatus status) { TolvoVpnKit::vpnStatusSignal().set(status); }

  int starts() { return console.count(kStartLine); }
  bool logged(const std::string& line) { return console.contains(line); }

  // Declared first so the fake clock exists before, and outlives, the service, the session and the
  // screen that use it.
  FakeClock fakeClock;
  testing_support::TestService service;
  QTcpServer nodeListener;
  engine::BinaryMessenger appEnd;
  // Built with appEnd as its peer, so it must follow appEnd in declaration order.
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  std::unique_ptr<testing_support::StandInPlugin> plugin;
  app::User* user = nullptr;
  ConsoleCapture console;
  std::unique_ptr<VpnHomeState> state;
  std::vector<std::function<void()>> frames;
  std::function<void()> supportClosed;
  int selectorOpens = 0;
  int settingsOpens = 0;
  int supportOpens = 0;
  int spinnerStarts = 0;
  int redraws = 0;
};

// ---- The edge cases of the behaviour, as one table

struct Row {
  const char* name;
  std::function<void(HomeTest&)> run;
  std::vector<std::string> lines;   // in the log, in this order
  std::vector<std::string> absent;  // nowhere in the log
  // How many times the server list is expected to open.
  int selectorOpens = 0;
  // How many tunnel starts the log is expected to show.
  int starts = 0;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class HomeBehaviour : public HomeTest, public ::testing::WithParamInterface<Row> {};

TEST_P(HomeBehaviour, Case) {
  const Row& row = GetParam();
  row.run(*this);
  // Spins so log lines from work queued by the last step are captured before the log is searched.
  spin();
  const std::string& log = console.all();
  // Each line is searched from just past the previous match, so lines must appear in the given
  // order; a missing line leaves the position where it was, so the rest are still checked.
  size_t at = 0;
  for (const std::string& line : row.lines) {
    const size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line;
    if (found != std::string::npos) at = found + line.size();
  }
  // Absent lines are searched over the whole log, whatever their order.
  for (const std::string& line : row.absent) EXPECT_EQ(log.find(line), std::string::npos) << "unexpected: " << line;
  EXPECT_EQ(selectorOpens, row.selectorOpens);
  EXPECT_EQ(starts(), row.starts);
}

// The node exists and the status is set only after the screen opens, so the tap reaches the status
// check; it must leave isProcessing false and log no tap line.
Row unstableTap(VpnStatus status, const char* name) {
  return Row{name,
             [status](HomeTest& t) {
               t.setCurrent(t.makeNode("a", "Node A"), NodeSelectionReason::automatic);
               t.openHome();
               HomeTest::setStatus(status);
               t.state->handleVpnToggle();
               EXPECT_FALSE(t.state->isProcessing());
             },
             {"VPN 状态 (" + kit::toString(status).toStdString() + ") 不稳定，忽略按钮点击"},
             {"按钮点击："}};
}

// Connects to A by a tap and waits until connected and the tap road is done.
void connectByTap(HomeTest& t) {
  // The plugin loads first so the start request has something to answer it.
  t.loadPlugin();
  t.setCurrent(t.makeNode("a", "Node A"), NodeSelectionReason::automatic);
  t.openHome();
  t.state->handleVpnToggle();
  ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
  // 100 ms of fake time lets the tap road end, after which isProcessing is false.
  t.advance(100ms);
  ASSERT_FALSE(t.state->isProcessing());
}

// GoogleTest builds a new fixture for each row, so nothing set in one row carries into the next.
const Row kRows[] = {
    unstableTap(VpnStatus::connecting, "TapWhileConnectingIsIgnored"),
    unstableTap(VpnStatus::reasserting, "TapWhileReassertingIsIgnored"),
    unstableTap(VpnStatus::disconnecting, "TapWhileDisconnectingIsIgnored"),
    {"TapWithoutNodeAndFastestOffOpensTheServerList",
     [](HomeTest& t) {
       // Fastest mode off and no current node: the tap opens the server list once and logs neither
       // a tap nor an unstable status.
       t.user->setFastestMode(false);
       t.openHome();
       t.state->handleVpnToggle();
     },
     {},
     {"按钮点击：", "不稳定"},
     1},
    {"FastestWithoutANodeListOpensTheServerList",
     [](HomeTest& t) {
       // Fastest mode with no node list at all has no node to pick either.
       t.user->setFastestMode(true);
       t.openHome();
       t.state->handleVpnToggle();
     },
     {},
     {"按钮点击："},
     1},
    {"FastestWithOnlyEmptyCountriesOpensTheServerList",
     [](HomeTest& t) {
       // US appears twice and every country is empty, so there is still no node to pick.
       kit::nodesSignal().set(HomeTest::rawList({{"US", {}}, {"JP", {}}, {"US", {}}}));
       t.openHome();
       t.state->handleVpnToggle();
     },
     {},
     {"按钮点击："},
     1},
    {"WithoutANodeTheServerListOpensWhateverTheStatus",
     [](HomeTest& t) {
       // Both taps open the list and neither logs an unstable status, so the missing node is
       // checked before the status.
       t.openHome();
       HomeTest::setStatus(VpnStatus::connected);
       t.state->handleVpnToggle();
       HomeTest::setStatus(VpnStatus::connecting);
       t.state->handleVpnToggle();
     },
     {},
     {"按钮点击：", "不稳定"},
     2},
    {"FastestWithACurrentNodeConnectsToThatNode",
     [](HomeTest& t) {
       t.loadPlugin();
       // The list holds A but the current node is B; the expected log shows B used, not the list's
       // first node.
       kit::nodesSignal().set(HomeTest::rawList({{"JP", {t.makeNode("a", "Node A")}}}));
       t.setCurrent(t.makeNode("b", "Node B"), NodeSelectionReason::automatic);
       t.openHome();
       t.state->handleVpnToggle();
       // isProcessing is set at once by the tap, before the tunnel reports anything.
       EXPECT_TRUE(t.state->isProcessing());
       ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
     },
     {"按钮点击：连接 (fastest=true, 初始节点=Node B)", "EVENT: vpn_connect_attempt, params: {node_code: b, node_name: Node B}"},
     {"初始节点=Node A"},
     0,
     1},
    {"FastestWithoutACurrentNodeTakesTheFirstCountryWithNodes",
     [](HomeTest& t) {
       t.loadPlugin();
       // US is empty, so JP is the first country with nodes and its first node, A, is taken.
       kit::nodesSignal().set(
           HomeTest::rawList({{"US", {}}, {"JP", {t.makeNode("a", "Node A"), t.makeNode("b", "Node B")}}}));
       t.openHome();
       t.state->handleVpnToggle();
       ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
     },
     {"按钮点击：连接 (fastest=true, 初始节点=Node A)"},
     {},
     0,
     1},
    // A country listed twice keeps its first place and takes its last nodes.
    {"FastestWithADuplicateCountryReadsTheListAsAMap",
     [](HomeTest& t) {
       t.loadPlugin();
       // After the repeat US holds C and keeps its place before JP, so C is the node taken.
       kit::nodesSignal().set(
           HomeTest::rawList({{"US", {}}, {"JP", {t.makeNode("a", "Node A")}}, {"US", {t.makeNode("c", "Node C")}}}));
       t.openHome();
       t.state->handleVpnToggle();
       ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
     },
     {"初始节点=Node C"},
     {},
     0,
     1},
    {"ASecondTapWithin100msIsIgnored",
     [](HomeTest& t) {
       t.loadPlugin();
       t.setCurrent(t.makeNode("a", "Node A"), NodeSelectionReason::automatic);
       t.openHome();
       // The second tap comes before the status has moved and is turned away by isProcessing with
       // a warning; only one start follows.
       t.state->handleVpnToggle();
       t.state->handleVpnToggle();  // the request is out, the tunnel not yet connecting
       ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
     },
     {"按钮点击：连接", "[WARN] [APP] [UI] 正在处理连接状态变更，忽略本次按钮点击"},
     {},
     0,
     1},
    {"ATapWhileConnectedDisconnects",
     [](HomeTest& t) {
       connectByTap(t);
       // A tap while connected takes the disconnect branch, and the status reaches disconnected.
       t.state->handleVpnToggle();
       ASSERT_TRUE(t.waitForStatus(VpnStatus::disconnected));
     },
     {"按钮点击：连接", "按钮点击：断开连接..."},
     {},
     0,
     1},
    {"PickingTheLastHandledNodeApartFromItsSpeedDoesNothing",
     [](HomeTest& t) {
       t.loadPlugin();
       const VpnNode a = t.makeNode("a", "Node A");
       t.setCurrent(a, NodeSelectionReason::automatic);
       t.openHome();
       // The same node with only its speed test result changed, now with the user-selection
       // reason, is expected to count as no real change, so no connection is made.
       VpnNode faster = a;
       faster.set_speedtestresult("success,90,20");
       t.setCurrent(faster, NodeSelectionReason::userSelection);
     },
     {"监测到节点变化 (Home): Node A, 原因: NodeSelectionReason.automatic",
      "监测到节点变化 (Home): Node A, 原因: NodeSelectionReason.userSelection", "节点未发生实质性变化，忽略此次更新"},
     {"用户主动选择了节点"},
     0,
     0},
    {"PickingAnotherNodeWhileDisconnectedConnectsToIt",
     [](HomeTest& t) {
       t.loadPlugin();
       t.openHome();
       // Picking B while disconnected connects directly, without the reconnect steps.
       t.select(t.makeNode("b", "Node B"));
       ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
       EXPECT_FALSE(t.state->isProcessing());
     },
     {"监测到节点变化 (Home): 无, 原因: NodeSelectionReason.automatic", "监测到节点变化 (Home): Node B",
      "用户主动选择了节点，触发连接/重连逻辑...", "EVENT: node_selected, params: {node_code: b, node_name: Node B}",
      "VPN 未连接 (VpnStatus.disconnected)，直接连接到新节点: Node B"},
     {"准备重连"},
     0,
     1},
    {"PickingAnotherNodeWhileConnectedDisconnectsWaitsAndConnects",
     [](HomeTest& t) {
       connectByTap(t);
       // Picking B while connected runs the whole reconnect: disconnect, wait for disconnected,
       // then connect, giving a second start.
       t.select(t.makeNode("b", "Node B"));
       ASSERT_TRUE(t.waitUntil([&] { return t.starts() == 2; }, 100ms));
       ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
       EXPECT_FALSE(t.state->isProcessing());
       // Every node here shares one address, so server_ip only shows that the new start carries
       // parameters.
       EXPECT_EQ(*TolvoVpnKit::startParams()->find("server_ip"), engine::Value("127.0.0.1"));
     },
     {"VPN 已连接/正在断开，执行重连到新节点: Node B", "准备重连 VPN 到: Node B (Home)",
      "当前 VPN 状态为 VpnStatus.connected，开始断开 (Home)...", "等待断开完成 (Home)...",
      "VPN 已成功断开连接 (Home)", "开始连接到目标节点: Node B (Home)"},
     {},
     0,
     2},
    {"ANodeChangeWhileProcessingIsIgnoredAndNotRetried",
     [](HomeTest& t) {
       t.loadPlugin();
       t.setCurrent(t.makeNode("a", "Node A"), NodeSelectionReason::automatic);
       t.openHome();
       t.state->handleVpnToggle();
       // The pick arrives while the tap road is still processing; it is logged and ignored, not
       // treated as a user's choice.
       t.select(t.makeNode("b", "Node B"));
       ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
       // A further second of fake time shows the ignored change is not retried.
       t.advance(1s);
       // Even the ignored change is recorded as the last handled node.
       EXPECT_EQ(t.state->lastHandledNode()->node->code(), "b");
     },
     {"按钮点击：连接 (fastest=true, 初始节点=Node A)", "监测到节点变化 (Home): Node B",
      "正在处理连接变更，忽略此次节点变化"},
     {"用户主动选择了节点"},
     0,
     1},
    {"AListUpdateOfTheChosenNodeConnectsWhenDisconnected",
     [](HomeTest& t) {
       t.loadPlugin();
       const VpnNode a = t.makeNode("a", "Node A");
       kit::nodesSignal().set(HomeTest::rawList({{"JP", {a}}}));
       t.openHome();
       // Selecting A makes it a user's choice, so later list updates of A carry the user-selection
       // reason.
       t.select(a);
       ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
       t.state->handleVpnToggle();
       ASSERT_TRUE(t.waitForStatus(VpnStatus::disconnected));
       // 100 ms lets the disconnect tap's road end, so the list update below is not turned away as
       // processing.
       t.advance(100ms);
       // Same code "a" with a new name: the update replaces the chosen node, and while
       // disconnected the screen connects to it, the second start.
       kit::nodesSignal().set(HomeTest::rawList({{"JP", {t.makeNode("a", "Node A2")}}}));
       ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
     },
     {"按钮点击：断开连接...", "监测到节点变化 (Home): Node A2, 原因: NodeSelectionReason.userSelection",
      "VPN 未连接 (VpnStatus.disconnected)，直接连接到新节点: Node A2"},
     {},
     0,
     2},
    {"AListUpdateOfTheChosenNodeReconnectsWhenConnected",
     [](HomeTest& t) {
       t.loadPlugin();
       const VpnNode a = t.makeNode("a", "Node A");
       kit::nodesSignal().set(HomeTest::rawList({{"JP", {a}}}));
       t.openHome();
       t.select(a);
       ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
       // The same update while connected takes the reconnect path instead, again making two
       // starts.
       kit::nodesSignal().set(HomeTest::rawList({{"JP", {t.makeNode("a", "Node A2")}}}));
       ASSERT_TRUE(t.waitUntil([&] { return t.starts() == 2; }, 100ms));
       ASSERT_TRUE(t.waitForStatus(VpnStatus::connected));
     },
     {"VPN 已连接/正在断开，执行重连到新节点: Node A2", "开始连接到目标节点: Node A2 (Home)"},
     {},
     0,
     2},
    {"AListUpdateOfAnAutomaticNodeOnlyUpdatesIt",
     [](HomeTest& t) {
       t.loadPlugin();
       const VpnNode a = t.makeNode("a", "Node A");
       kit::nodesSignal().set(HomeTest::rawList({{"JP", {a}}}));
       // Set with the automatic reason, A is only tracked, not connected to, when the list changes
       // it.
       t.setCurrent(a, NodeSelectionReason::automatic);
       t.openHome();
       kit::nodesSignal().set(HomeTest::rawList({{"JP", {t.makeNode("a", "Node A2")}}}));
       // lastHandledNode shows the new name right after the signal is set.
       EXPECT_EQ(t.state->lastHandledNode()->node->name(), "Node A2");
     },
     {"监测到节点变化 (Home): Node A2, 原因: NodeSelectionReason.automatic"},
     {"用户主动选择了节点", "直接连接到新节点"},
     0,
     0},
};

// Each test is named after its row, as in Home/HomeBehaviour.Case/TapWhileConnectingIsIgnored.
INSTANTIATE_TEST_SUITE_P(Home, HomeBehaviour, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// ---- The status watcher

TEST_F(HomeTest, NetworkChangeOnlyBetweenDifferentStatusesEndingConnectedOrDisconnected) {
  // Each step sets one status and gives the total notification count expected after it.
  struct Step {
    VpnStatus status;
    int notifications;  // in total, after the step
  };
  openHome();  // first run while disconnected: no previous status
  EXPECT_EQ(console.count(kNetworkChangeLine), 0);
  // Only a change between two different statuses that lands on connected or disconnected notifies:
  // connecting to connected makes 1, disconnecting to disconnected makes 2, disconnected to
  // connected makes 3; every other step lands on an in-between status.
  const Step steps[] = {{VpnStatus::connecting, 0}, {VpnStatus::reasserting, 0}, {VpnStatus::connecting, 0},
                        {VpnStatus::connected, 1},  {VpnStatus::disconnecting, 1}, {VpnStatus::disconnected, 2},
                        {VpnStatus::connected, 3}};
  for (const Step& step : steps) {
    setStatus(step.status);
    EXPECT_EQ(console.count(kNetworkChangeLine), step.notifications) << kit::toString(step.status).toStdString();
  }
  // A change of node alone runs the watcher without a new status.
  setCurrent(makeNode("a", "Node A"), NodeSelectionReason::automatic);
  // The watcher ran with connected both before and after, so no notification was added.
  EXPECT_EQ(console.count(kNetworkChangeLine), 3);
  EXPECT_TRUE(logged("VPN Status Watcher: Prev: null, Curr: VpnStatus.disconnected, Node: null, ErrorType: null"));
  EXPECT_TRUE(logged("VPN Status Watcher: Prev: VpnStatus.connected, Curr: VpnStatus.connected, Node: Node A"));
}

TEST_F(HomeTest, StatusWatcherRecordsTheTunnelInTheApiClientAndRunsTheMonitor) {
  kit::TolvoApi& api = kit::TolvoApi::instance();
  openHome();
  EXPECT_FALSE(api.isVpnConnected());
  // Connected alone is not enough; the API client records the tunnel and the health monitor starts
  // only once a node is also current.
  setStatus(VpnStatus::connected);  // without a node: nothing recorded
  EXPECT_FALSE(api.isVpnConnected());
  EXPECT_FALSE(state->healthMonitor().isRunning());
  setCurrent(makeNode("a", "Node A"), NodeSelectionReason::automatic);
  EXPECT_TRUE(api.isVpnConnected());
  EXPECT_TRUE(state->healthMonitor().isRunning());
  // Disconnecting still counts as connected for the API client; only disconnected clears it and
  // stops the monitor.
  setStatus(VpnStatus::disconnecting);
  EXPECT_TRUE(api.isVpnConnected());
  setStatus(VpnStatus::disconnected);
  EXPECT_FALSE(api.isVpnConnected());
  EXPECT_FALSE(state->healthMonitor().isRunning());
}

TEST_F(HomeTest, AttemptTimerEventsOverThirtySeconds) {
  struct Case {
    const char* name;
    std::function<void(HomeTest&)> after;  // once connecting
    // Expected number of success events in the case's log.
    int successes;
    std::vector<std::string> failures;  // the failure events' parameters
  };
  // No node is current in this test, so every event names the node as unknown.
  const std::string unknownNode = "node_code: unknown, node_name: unknown";
  const Case cases[] = {
      {"ConnectedWithin30s",
       [](HomeTest& t) {
         // 29,999 ms is one millisecond inside the 30 s limit; connected then gives one success,
         // and 5 s more show no late timeout.
         t.advance(29'999ms);
         setStatus(VpnStatus::connected);
         t.advance(5s);
       },
       1,
       {}},
      {"StillConnectingAt30s", [](HomeTest& t) { t.advance(30s); }, 0,
       {"error_type: timeout_unknown_type, error_detail: timeout_no_detail, final_status: VpnStatus.connecting, " +
        unknownNode}},
      {"BackToDisconnectedWithAnError",
       [](HomeTest& t) {
         t.advance(3s);
         // The error is set before the status drops, so the failure event carries its type and
         // detail.
         kit::TolvoVpnKit::vpnErrorSignal().set(
             std::make_shared<const kit::VpnError>(kit::VpnError{QStringLiteral("TunEstablishFailed"), QStringLiteral("node unreachable")}));
         setStatus(VpnStatus::disconnected);
         // The 30 s after the failure show the timer is gone and no timeout follows.
         t.advance(30s);
       },
       0,
       {"error_type: TunEstablishFailed, error_detail: node unreachable, " + unknownNode}},
      {"QuickDisconnectWithoutAnError",
       [](HomeTest& t) {
         // A disconnect straight after connecting, with no error set, is reported with the
         // quick-disconnect types.
         setStatus(VpnStatus::disconnected);
         t.advance(30s);
       },
       0,
       {"error_type: unknown_during_quick_disconnect, error_detail: no_detail_during_quick_disconnect, " +
        unknownNode}},
      // Reasserting ends the attempt without an event; the timer is gone.
      {"ReassertingCancelsTheTimer",
       [](HomeTest& t) {
         setStatus(VpnStatus::reasserting);
         // 31 s pass with no timeout event, and the later connected brings no success event
         // either.
         t.advance(31s);
         setStatus(VpnStatus::connected);
       },
       0,
       {}},
  };
  // One screen serves every case, so each case resets the shared state first.
  openHome();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty error replaces the previous case's, so an old error cannot appear in this case's
    // failure event.
    TolvoVpnKit::vpnErrorSignal().set(std::make_shared<const kit::VpnError>());
    // Back to disconnected first, so the move to connecting is a real change that starts a fresh
    // timer.
    setStatus(VpnStatus::disconnected);
    // Drops the log so far, so the checks below see only this case.
    console.take();
    setStatus(VpnStatus::connecting);
    EXPECT_TRUE(state->connectionAttemptPending());
    c.after(*this);
    // Every case must end with no attempt pending, whether by success, failure, timeout or cancel.
    EXPECT_FALSE(state->connectionAttemptPending());
    const std::string log = console.take();
    // null appears where the node name goes, since no node is current.
    EXPECT_NE(log.find("Connection attempt timer started for null"), std::string::npos);
    int successes = 0;
    for (size_t at = log.find("EVENT: vpn_connection_success"); at != std::string::npos;
         at = log.find("EVENT: vpn_connection_success", at + 1))
      ++successes;
    EXPECT_EQ(successes, c.successes);
    std::vector<std::string> failures;
    const std::string marker = "EVENT: vpn_connection_failed, params: {";
    // For each failure event the text between "params: {" and the next "}" is collected, in log
    // order.
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      const size_t from = at + marker.size();
      failures.push_back(log.substr(from, log.find('}', from) - from));
    }
    EXPECT_EQ(failures, c.failures);
  }
  EXPECT_TRUE(logged("Cancelling connection timer due to status change from connecting to VpnStatus.reasserting"));
}

TEST_F(HomeTest, SuccessEventNamesTheCurrentNode) {
  loadPlugin();
  setCurrent(makeNode("a", "Node A"), NodeSelectionReason::automatic);
  openHome();
  state->handleVpnToggle();
  ASSERT_TRUE(waitForStatus(VpnStatus::connected));
  // With a current node and a real connect through the plugin, the timer and the success event
  // name Node A instead of unknown.
  EXPECT_TRUE(logged("Connection attempt timer started for Node A"));
  EXPECT_EQ(console.count("EVENT: vpn_connection_success, params: {node_code: a, node_name: Node A}"), 1);
  EXPECT_EQ(console.count("EVENT: vpn_connection_failed"), 0);
  EXPECT_TRUE(kit::TolvoApi::instance().isVpnConnected());
}

// The tunnel going up and down makes the service connection start over,
// one second after it was dropped.
TEST_F(HomeTest, ConnectedAndDisconnectedForceANewServiceConnectionOneSecondLater) {
  // Starts the API client against the local service, which must have accepted exactly one
  // connection before the screen opens.
  PendingTask<void> starting(kit::TolvoApi::instance().start(user->secureId()));
  ASSERT_TRUE(starting.wait());
  ASSERT_FALSE(starting.failed());
  ASSERT_EQ(service.connectionsAccepted(), 1);
  openHome();
  setStatus(VpnStatus::connecting);
  // Connecting then connected makes one network change, which drops the service connection.
  setStatus(VpnStatus::connected);
  ASSERT_TRUE(waitUntil([&] { return service.openConnections() == 0; }));
  // At 900 ms no new connection has been made.
  advance(900ms);
  EXPECT_EQ(service.connectionsAccepted(), 1);
  // The next 100 ms reaches the one-second mark, and the client connects again.
  advance(100ms);
  EXPECT_TRUE(waitUntil([&] { return service.connectionsAccepted() == 2; }));
}

// ---- The bound of every wait for "disconnected"

TEST_F(HomeTest, AStopThatNeverEndsFreesTheButtonAfterFifteenSeconds) {
  // In this plugin mode a stop never finishes, so the status never leaves connected.
  loadPlugin("stop-never-ends");
  setCurrent(makeNode("a", "Node A"), NodeSelectionReason::automatic);
  openHome();
  state->handleVpnToggle();
  ASSERT_TRUE(waitForStatus(VpnStatus::connected));
  advance(100ms);
  // Picking B starts a reconnect that sends a stop and waits for disconnected, holding
  // isProcessing.
  select(makeNode("b", "Node B"));
  EXPECT_TRUE(state->isProcessing());
  // 74 steps of 200 ms bring fake time to 14.8 s, still inside the limit.
  for (auto waited = 0ms; waited < 14'800ms; waited += 200ms) advance(200ms);
  EXPECT_TRUE(state->isProcessing());
  // One more step reaches 15 s; the wait gives up and frees the button.
  advance(200ms);
  EXPECT_TRUE(waitUntil([&] { return !state->isProcessing(); }));
  EXPECT_TRUE(logged("[WARN] [APP] [VPN] 等待 VPN 断开超时 (15s)，当前状态=VpnStatus.connected"));
  // Giving up means B is never connected to; the only start is the first tap's.
  EXPECT_FALSE(logged("开始连接到目标节点"));
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connected);
  // The button works again.
  console.take();
  state->handleVpnToggle();
  EXPECT_TRUE(logged("按钮点击：断开连接..."));
  advance(100ms);  // the tap road ends
}

// A tap, then a node picked once the tap road is done but before the plugin
// has reported "Connecting": the second start waits its turn and is dropped.
TEST_F(HomeTest, ATapAndAPickBeforeConnectingGiveOneStart) {
  loadPlugin();
  setCurrent(makeNode("a", "Node A"), NodeSelectionReason::automatic);
  openHome();
  state->handleVpnToggle();
  // Only the fake clock moves, without spinning, so the start the tap queued has not reached the
  // plugin and the status is still disconnected.
  fakeClock.advance(100ms);  // the tap road ends; nothing has reached the plugin yet
  ASSERT_FALSE(state->isProcessing());
  ASSERT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
  // The pick sees a disconnected tunnel and asks for a direct start, which comes after the first
  // one.
  select(makeNode("b", "Node B"));
  ASSERT_TRUE(waitForStatus(VpnStatus::connected));
  advance(1s);
  EXPECT_TRUE(logged("VPN 未连接 (VpnStatus.disconnected)，直接连接到新节点: Node B"));
  // The second request finds nothing to do and is logged as a no-op, so one start remains.
  EXPECT_TRUE(logged("toggleVpn: 无操作 (params=true, status=VpnStatus.disconnected)"));
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(console.count("a tunnel is already"), 0);
}

// ---- Opening and closing

TEST_F(HomeTest, OpeningOrderWithTheEffectsAfterTheFirstFrame) {
  // Counted before opening so the screen's own push listener can be told apart from others.
  const size_t listeners = kit::TolvoApi::chatPushStream().listenerCount();
  setCurrent(makeNode("a", "Node A"), NodeSelectionReason::automatic);
  // Without the first frame only the open-time work has run: the app_started event, the spinner
  // timer and the push listener.
  openHome(false);
  EXPECT_TRUE(logged("[INFO] [APP] [ANALYTICS] EVENT: app_started, params: null"));
  EXPECT_EQ(spinnerStarts, 1);
  EXPECT_EQ(kit::TolvoApi::chatPushStream().listenerCount(), listeners + 1);
  // Effects wait for the first frame, so neither the node effect nor the status watcher has logged
  // yet.
  EXPECT_FALSE(state->effectsInstalled());
  EXPECT_FALSE(logged("监测到节点变化"));
  EXPECT_FALSE(logged("VPN Status Watcher"));
  EXPECT_EQ(frames.size(), 2u);  // the effects, then the title

  // The first frame installs the effects; the node effect runs before the status watcher, as the
  // log positions show.
  drawFrame();
  EXPECT_TRUE(state->effectsInstalled());
  const std::string& log = console.all();
  const size_t node = log.find("监测到节点变化 (Home): Node A");
  const size_t watcher = log.find("VPN Status Watcher: Prev: null");
  ASSERT_NE(node, std::string::npos);
  ASSERT_NE(watcher, std::string::npos);
  EXPECT_LT(node, watcher);
  // After the watcher's first run the screen keeps disconnected as the previous status.
  EXPECT_EQ(state->previousStatus(), VpnStatus::disconnected);

  // A push of any kind refreshes the count, which stays 0 for now.
  ChatPushEvent push;
  kit::TolvoApi::chatPushStream().add(push);
  EXPECT_EQ(state->chatUnreadCount().peek(), 0);
}

TEST_F(HomeTest, PushesDuringACountRequestMakeOneMoreAfterIt) {
  ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient());
  std::vector<PBMessage> held;
  std::int64_t unread = 1;
  // Replies are built but held, not sent, so the test decides when each request is answered.
  service.setHandler(CHAT_REGISTER, [&](const PBMessage& request) -> std::optional<PBMessage> {
    PBMessage reply;
    reply.set_type(request.type());
    reply.set_requestid(request.requestid());
    reply.mutable_chatregisterresponse()->set_alreadyregistered(true);
    // Each held reply keeps the unread value from when its request came in: 1 for the first, 11
    // for the second.
    reply.mutable_chatregisterresponse()->set_privateunreadcount(unread);
    held.push_back(reply);
    return std::nullopt;
  });
  const auto asked = [&] { return service.countReceived(CHAT_REGISTER); };
  openHome();
  ASSERT_TRUE(waitUntil([&] { return asked() == 1; }));
  // Ten pushes while the first request is unanswered make no second request.
  for (int i = 0; i < 10; ++i) kit::TolvoApi::chatPushStream().add(ChatPushEvent());
  spin(20);
  EXPECT_EQ(asked(), 1) << "one in flight";
  // Its answer lets exactly one more go, which counts everything the pushes brought.
  unread = 11;
  // held.at(0) carries unread 1, which is why the count reads 1 before the second answer lands.
  service.sendEnvelope(held.at(0));
  // ...and no sooner than the spacing after the one before.
  spin(20);
  EXPECT_EQ(asked(), 1) << "the spacing";
  // Once the spacing has passed, exactly one more request goes out.
  fakeClock.advance(app::kChatUnreadSpacing);
  ASSERT_TRUE(waitUntil([&] { return asked() == 2; }));
  EXPECT_EQ(state->chatUnreadCount().peek(), 1);
  service.sendEnvelope(held.at(1));
  // The second answer, built when unread was 11, brings the count up to 11.
  ASSERT_TRUE(waitUntil([&] { return state->chatUnreadCount().peek() == 11; }));
  spin(20);
  EXPECT_EQ(asked(), 2);
  // Quiet again: past the spacing, the next push asks at once.
  fakeClock.advance(app::kChatUnreadSpacing);
  kit::TolvoApi::chatPushStream().add(ChatPushEvent());
  ASSERT_TRUE(waitUntil([&] { return asked() == 3; }));
  // The third request is answered so nothing is left waiting when the screen closes.
  service.sendEnvelope(held.at(2));
  spin(20);
}

TEST_F(HomeTest, AStreamOfPushesAsksForTheCountOncePerSpacingAndTheLastAnswerCountsAll) {
  ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient());
  std::int64_t unread = 0;
  service.setHandler(CHAT_REGISTER, [&](const PBMessage& request) -> std::optional<PBMessage> {
    PBMessage reply;
    reply.set_type(request.type());
    reply.set_requestid(request.requestid());
    reply.mutable_chatregisterresponse()->set_alreadyregistered(true);
    reply.mutable_chatregisterresponse()->set_privateunreadcount(unread);
    return reply;  // answered at once, as a quiet service does
  });
  const auto asked = [&] { return service.countReceived(CHAT_REGISTER); };
  openHome();
  ASSERT_TRUE(waitUntil([&] { return asked() == 1; }));
  // 100 pushes over 2 s, each answered before the next comes.
  for (int i = 0; i < 100; ++i) {
    ++unread;
    kit::TolvoApi::chatPushStream().add(ChatPushEvent());
    spin(2);
    fakeClock.advance(20ms);
  }
  // One more spacing lets the last held-back request go out after the stream ends.
  fakeClock.advance(app::kChatUnreadSpacing);
  ASSERT_TRUE(waitUntil([&] { return state->chatUnreadCount().peek() == 100; }));
  // perSpacing is how many spacings fit in the 2 s of pushes; the bound allows the first request,
  // one per spacing, and two more at the edges of the stream.
  const int perSpacing = static_cast<int>(2000ms / app::kChatUnreadSpacing);
  EXPECT_LE(asked(), 1 + perSpacing + 2);
  EXPECT_GE(asked(), 2);
}

TEST_F(HomeTest, NavigationGoesThroughThePageHooks) {
  openHome();
  // Each navigation call goes only to its hook, as the counters show.
  state->showSettingsPopup();
  state->showLocationSelector();
  state->showTelegramSupport();
  EXPECT_EQ(settingsOpens, 1);
  EXPECT_EQ(selectorOpens, 1);
  ASSERT_EQ(supportOpens, 1);
  supportClosed();  // refreshes the count
  // The screen is destroyed while its support-closed callback is still held by the test.
  state.reset();
  supportClosed();  // after the screen closed: nothing
}

TEST_F(HomeTest, ClosingReleasesEveryTimerEffectAndSubscription) {
  const size_t listeners = kit::TolvoApi::chatPushStream().listenerCount();
  setCurrent(makeNode("a", "Node A"), NodeSelectionReason::automatic);
  openHome();
  setStatus(VpnStatus::connecting);
  ASSERT_TRUE(state->connectionAttemptPending());
  // Counted with an attempt pending, so closing is expected to clear exactly two timers.
  const size_t timers = fakeClock.pendingTimers();

  state->close();
  EXPECT_FALSE(state->isOpen());
  EXPECT_FALSE(state->connectionAttemptPending());
  EXPECT_EQ(fakeClock.pendingTimers(), timers - 2);  // the attempt's limit and the first update check
  EXPECT_FALSE(state->healthMonitor().isRunning());
  EXPECT_EQ(kit::TolvoApi::chatPushStream().listenerCount(), listeners);
  console.take();
  // Status, node, 31 s of time, a tap and the settings call all come after close; none may log,
  // send an event or call a hook.
  setStatus(VpnStatus::connected);
  setCurrent(makeNode("b", "Node B"), NodeSelectionReason::userSelection);
  advance(31s);
  state->handleVpnToggle();
  state->showSettingsPopup();
  const std::string after = console.take();
  EXPECT_EQ(after.find("VPN Status Watcher"), std::string::npos);
  EXPECT_EQ(after.find("监测到节点变化"), std::string::npos);
  EXPECT_EQ(after.find("EVENT:"), std::string::npos);
  EXPECT_EQ(after.find("按钮点击"), std::string::npos);
  EXPECT_EQ(settingsOpens, 0);
}

// The reconnect waits for "disconnected" with the screen's task; a screen
// closed meanwhile starts nothing when the wait ends.
TEST_F(HomeTest, AScreenClosedDuringAReconnectStartsNothing) {
  connectByTap(*this);
  // The pick starts a reconnect that is still waiting for the disconnect when the screen goes.
  select(makeNode("b", "Node B"));
  EXPECT_TRUE(state->isProcessing());
  // The screen is destroyed mid-wait; the stop already sent still brings the tunnel down.
  state.reset();
  ASSERT_TRUE(waitForStatus(VpnStatus::disconnected));
  // Two more seconds of fake time show no start follows once the wait ends.
  for (int i = 0; i < 10; ++i) advance(200ms);
  EXPECT_EQ(starts(), 1);
  EXPECT_FALSE(logged("开始连接到目标节点"));
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
}

TEST_F(HomeTest, FramesDrawnAfterClosingTouchNothing) {
  openHome(false);
  state->close();
  // The queued callbacks run after close: the effects stay uninstalled and the host never receives
  // setTitle.
  drawFrame();
  EXPECT_FALSE(state->effectsInstalled());
  EXPECT_TRUE(host.argumentsOf("setTitle").empty());
}

// The tap road redraws when isProcessing changes; the node-change effect does not.
TEST_F(HomeTest, OnlyTheTapRoadAsksForARedraw) {
  connectByTap(*this);
  const int afterTap = redraws;
  EXPECT_GE(afterTap, 2);  // set, then cleared
  select(makeNode("b", "Node B"));
  EXPECT_TRUE(state->isProcessing());
  // The reconnect takes isProcessing through true and back to false without asking for a redraw.
  ASSERT_TRUE(waitUntil([&] { return starts() == 2; }, 100ms));
  ASSERT_TRUE(waitForStatus(VpnStatus::connected));
  EXPECT_FALSE(state->isProcessing());
  EXPECT_EQ(redraws, afterTap);
  // A tap sets isProcessing and asks for one redraw; clearing it 100 ms later asks for another.
  state->handleVpnToggle();
  EXPECT_EQ(redraws, afterTap + 1);
  advance(100ms);
  EXPECT_FALSE(state->isProcessing());
  EXPECT_EQ(redraws, afterTap + 2);
}

}  // namespace
