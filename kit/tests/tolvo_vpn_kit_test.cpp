// Tunnel control over real engine channels: against the stand-in plugin
// library loaded as the host loads it, and against a scripted plugin for the
// answers the stand-in never gives.
#include "kit/tolvo_vpn_kit.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/method_channel.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"
#include "testing/fake_clock.h"
#include "testing/standin_plugin.h"
#include "testing/tunnel_fixtures.h"
#include "testing/service/test_helpers.h"

namespace {

using namespace std::chrono_literals;
using engine::List;
using engine::Map;
using engine::MethodCall;
using engine::MethodReply;
using engine::MethodResult;
using engine::Value;
using kit::TolvoVpnKit;
using kit::VpnStatus;
using testing_support::ConsoleCapture;
using testing_support::FakeClock;

// The error state as the tests see it: a type and a detail, each optional. Defaulted equality lets
// whole vectors of writes be compared in one EXPECT_EQ.
struct Pair {
  std::optional<QString> type;
  std::optional<QString> detail;
  bool operator==(const Pair&) const = default;
};

// Lets gtest print a Pair in failure messages, with "none" for an absent part. For example, a
// StartError with no detail prints as (StartError, none).
void PrintTo(const Pair& p, std::ostream* out) {
  *out << "(" << (p.type ? p.type->toStdString() : "none") << ", " << (p.detail ? p.detail->toStdString() : "none")
       << ")";
}

// Both parts absent. The watcher records this value when the kit clears its error, for example on
// a Connected report.
const Pair kNoError{std::nullopt, std::nullopt};

// Converts the QString host for sampleTunnelConfig. Tests then spoil or compare the map it
// returns.
Map configFor(const QString& host, int port) {
  return testing_support::sampleTunnelConfig(host.toStdString(), port);
}

// Collects the keys in the map's iteration order, so comparing two results checks order as well as
// membership. asString assumes every key is a string.
std::vector<std::string> keysOf(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key.asString());
  return keys;
}

// A port on loopback that nothing listens on.
using testing_support::closedPort;

// The plugin's side of the channel, answered as each test scripts it.
class ScriptedPlugin {
 public:
  using Script = std::function<void(const MethodCall&, MethodReply&)>;

  // Registers on the platform end under the kit's own channel name. Each call is recorded before
  // the script runs, so count() sees calls whose reply a script holds back. With no script set,
  // every call gets an empty success.
  explicit ScriptedPlugin(engine::BinaryMessenger& end) : channel_(end, TolvoVpnKit::kChannelName) {
    // The reply is passed to the script by reference. This lets a script move it out and answer
    // later, as the tests that hold replies do.
    channel_.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) {
      calls.push_back(call);
      if (script) {
        script(call, reply);
      } else {
        reply.success();
      }
    });
  }

  // A callback to the application, waited for.
  MethodResult send(std::string method, Value arguments = {}) {
    // Blocks in a nested event loop until the application's handler answers. The MethodResult is
    // returned so tests can compare it with MethodResult::success() or check isError().
    return QCoro::waitFor(channel_.invokeMethod(std::move(method), std::move(arguments)));
  }
  // Builds the map the application reads for a state change. Default-constructed Values for the
  // error fields cross as null.
  MethodResult reportState(const char* state, Value errorType = {}, Value errorDetail = {}) {
    Map report{{"state", state}, {"errorType", errorType}, {"errorDetail", errorDetail}};
    return send("onVpnStateChanged", std::move(report));
  }
  // Not waited for: usable inside a script, ahead of the answer it gives.
  void post(std::string method, Value arguments = {}) {
    // Launches the call without waiting for it. Inside a script, this puts the callback on the
    // channel before the script gives its own reply.
    kit::detached(channel_.invokeMethod(std::move(method), std::move(arguments)));
  }
  // From here on, calls from the application find no handler on this channel. The plugin_gone case
  // relies on this.
  void unregister() { channel_.clearMethodCallHandler(); }

  // Counts recorded calls by method name only; arguments are ignored.
  int count(const std::string& method) const {
    int n = 0;
    for (const auto& call : calls) n += call.method == method ? 1 : 0;
    return n;
  }
  // Returns false after 20 s instead of hanging, so ASSERT_TRUE stops the test when an expected
  // call never arrives.
  bool waitFor(const std::string& method, int times = 1) {
    return QTest::qWaitFor([&] { return count(method) >= times; }, 20000);
  }

  // Every call from the application, in order of arrival. Tests read back() for the arguments of
  // the latest call.
  std::vector<MethodCall> calls;
  // A script may answer at once, keep the reply to answer later, or never answer at all.
  Script script;

 private:
  engine::MethodChannel channel_;
};

// Joins the kit to one end of an in-process channel and lets a plugin sit on the other. Three
// effects record every value the kit publishes for status, error and set-up phase, so tests can
// check the sequence of changes and not only the final state.
class TunnelControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The messenger must be set before initialize. The test without a fixture shows that
    // initialize fails when none is set.
    TolvoVpnKit::setMessenger(&appEnd);
    QCoro::waitFor(TolvoVpnKit::initialize());
    // An effect runs once at creation and again on each change of the signals it reads with get().
    // Each vector therefore starts with the current value.
    watchers.add(kit::effect([this] { statuses.push_back(TolvoVpnKit::vpnStatusSignal().get()); }));
    watchers.add(kit::effect([this] {
      // get() subscribes this effect to the error signal; the pointed-to error is copied into a
      // Pair.
      const auto& error = *TolvoVpnKit::vpnErrorSignal().get();
      pairs.push_back(Pair{error.type, error.detail});
    }));
    watchers.add(kit::effect([this] { phases.push_back(TolvoVpnKit::setupPhaseSignal().get()); }));
    // Drops the values recorded when the effects first ran, so the vectors hold only changes
    // caused by the test.
    clearRecords();
  }

  // Drains pending replies and timers, so nothing from one test lands after its fixture is gone.
  void TearDown() override { testing_support::settleEventLoop(); }

  // Tests that preset a status call this again, so that their own set() is not counted as a change
  // under test.
  void clearRecords() {
    statuses.clear();
    pairs.clear();
    phases.clear();
  }

  // Loads the plugin library onto the platform end. The returned handle keeps it registered until
  // the fixture is destroyed.
  void loadStandInPlugin() { standInPlugin = testing_support::loadStandInPlugin(platformEnd); }

  bool waitForStatus(VpnStatus status) {
    // peek() reads without subscribing, so waiting here adds no watcher. The limit is 20 s.
    return QTest::qWaitFor([&] { return TolvoVpnKit::vpnStatusSignal().peek() == status; }, 20000);
  }
  // True once at least n error writes have been recorded, counting writes that repeat a value.
  bool waitForPairs(size_t n) {
    return QTest::qWaitFor([&] { return pairs.size() >= n; }, 20000);
  }
  // The error as it stands now, read without subscribing. The pairs vector instead holds the
  // history of writes.
  Pair currentPair() const {
    const auto& error = *TolvoVpnKit::vpnErrorSignal().peek();
    return Pair{error.type, error.detail};
  }

  // Kit timers fire only when a test advances this clock, for example the 500 ms delay before
  // Disconnected applies and the poll period.
  FakeClock fakeClock;
  engine::BinaryMessenger appEnd;
  // Built from appEnd as the other end of the same channel. It is declared after appEnd because
  // members are constructed in declaration order.
  engine::BinaryMessenger platformEnd{appEnd};
  std::unique_ptr<testing_support::StandInPlugin> standInPlugin;
  std::vector<VpnStatus> statuses;
  std::vector<Pair> pairs;
  std::vector<std::optional<QString>> phases;
  // Declared last, so it is destroyed first. The effects therefore stop before the vectors they
  // write to are destroyed.
  kit::EffectScope watchers;
};

// ---- Against the stand-in plugin

TEST_F(TunnelControlTest, FullConnectAndDisconnectThroughTheStandInPlugin) {
  // The temporary directory holds the shared log file whose content is checked at the end.
  QTemporaryDir logDir;
  kit::Logger::init(logDir.path());
  // Port 0 lets the system choose a free port. A listening server makes the node reachable, unlike
  // closedPort().
  QTcpServer node;
  ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
  loadStandInPlugin();
  // Captures console output from here on, after the plugin has loaded.
  ConsoleCapture console;

  // The config is kept so startParams() can be compared against exactly what was toggled.
  Map config = configFor(QStringLiteral("127.0.0.1"), node.serverPort());
  TolvoVpnKit::toggleVpn(config);
  ASSERT_TRUE(waitForStatus(VpnStatus::connected));
  EXPECT_EQ(TolvoVpnKit::startParams(), config);
  EXPECT_EQ(currentPair(), kNoError);
  // The set-up phase is cleared once connected, yet the phases history still holds
  // configuring_vpn.
  EXPECT_EQ(TolvoVpnKit::setupPhaseSignal().peek(), std::nullopt);
  // Set-up phase first, then the states, each change seen by the watchers.
  EXPECT_NE(std::find(phases.begin(), phases.end(), std::optional<QString>(QStringLiteral("configuring_vpn"))),
            phases.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), VpnStatus::connecting), statuses.end());

  // A null argument while connected asks for a stop.
  TolvoVpnKit::toggleVpn(std::nullopt);
  // Waits until the kit has logged its handling of the Disconnected report. The status still reads
  // disconnecting then, because Disconnected only takes effect after a delay on the fake clock.
  ASSERT_TRUE(QTest::qWaitFor([&] { return console.contains("[连接流程] onVpnStateChanged: -> Disconnected"); }, 20000));
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnecting);
  // 499 ms and then 1 ms pins the delay at exactly 500 ms: not applied one millisecond early,
  // applied on the mark.
  fakeClock.advance(499ms);
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnecting);
  fakeClock.advance(1ms);
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
  EXPECT_EQ(statuses.back(), VpnStatus::disconnected);

  // The plugin's lines reach the console through onNativeLog and the shared
  // file directly; the node's credential appears in neither.
  EXPECT_TRUE(console.contains("[NATIVE] [VpnKitPlugin]"));
  // The file path exists because Logger::init ran at the start of this test.
  QFile shared(kit::Logger::logFilePath());
  ASSERT_TRUE(shared.open(QIODevice::ReadOnly));
  const QString content = QString::fromUtf8(shared.readAll());
  EXPECT_TRUE(content.contains(QStringLiteral("[NATIVE] [VpnKitPlugin]")));
  EXPECT_TRUE(content.contains(QStringLiteral("no real tunnel")));
  EXPECT_FALSE(content.contains(QStringLiteral("secret-auth")));
  EXPECT_FALSE(console.contains("secret-auth"));
}

TEST_F(TunnelControlTest, UnreachableNodeEndsWithTunEstablishFailed) {
  loadStandInPlugin();
  // Nothing listens on the closed port, so the plugin cannot reach the node.
  TolvoVpnKit::toggleVpn(configFor(QStringLiteral("127.0.0.1"), closedPort()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return currentPair().type == QStringLiteral("TunEstablishFailed"); }, 20000));
  EXPECT_TRUE(currentPair().detail.value_or(QString()).startsWith(QStringLiteral("node unreachable")));
  // The error is published while the status is still connecting. The move to disconnected waits
  // for the same 500 ms delay.
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connecting);
  fakeClock.advance(500ms);
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
  // The status change does not clear the error pair.
  EXPECT_EQ(currentPair().type, QStringLiteral("TunEstablishFailed"));
}

// One case per spoiled config. spoil edits a valid map, type is the first error type expected, and
// codeInText is the error code expected inside the StartError detail.
struct RefusedConfig {
  const char* name;
  std::function<void(Map&)> spoil;
  const char* type;
  const char* codeInText;
};

void PrintTo(const RefusedConfig& c, std::ostream* out) { *out << c.name; }

class RefusedConfigTest : public TunnelControlTest, public ::testing::WithParamInterface<RefusedConfig> {};

// A refused config gives two error writes: the specific type from the plugin's code, then
// StartError, whose detail begins with "PlatformException(" and that code.
TEST_P(RefusedConfigTest, StandInRefusalBecomesTheSpecificPairThenStartError) {
  loadStandInPlugin();
  // Port 443 keeps the unspoiled config valid, so any refusal comes from the spoil step alone.
  Map config = configFor(QStringLiteral("127.0.0.1"), 443);
  GetParam().spoil(config);
  TolvoVpnKit::toggleVpn(config);
  ASSERT_TRUE(waitForPairs(2));
  EXPECT_EQ(pairs[0].type, QString::fromLatin1(GetParam().type));
  EXPECT_EQ(pairs[1].type, QStringLiteral("StartError"));
  // On failure the full detail is printed, to show which code the plugin gave.
  EXPECT_TRUE(pairs[1].detail->startsWith(QStringLiteral("PlatformException(") + GetParam().codeInText))
      << pairs[1].detail->toStdString();
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
}

// Missing, zero or empty values map to VpnConfigMissing with INVALID_CONFIG. Values of the wrong
// kind, or a port above the 16-bit range such as 70000, map to VpnConfigParseFailed with
// INVALID_ARGS. Each test is named after its name field.
INSTANTIATE_TEST_SUITE_P(
    Plugin, RefusedConfigTest,
    ::testing::Values(
        RefusedConfig{"missing_key", [](Map& m) { m.erase(Value("mode")); }, "VpnConfigMissing", "INVALID_CONFIG"},
        RefusedConfig{"no_port", [](Map& m) { m["server_port"] = 0; }, "VpnConfigMissing", "INVALID_CONFIG"},
        RefusedConfig{"empty_address", [](Map& m) { m["server_ip"] = ""; }, "VpnConfigMissing", "INVALID_CONFIG"},
        RefusedConfig{"text_port", [](Map& m) { m["server_port"] = "443"; }, "VpnConfigParseFailed", "INVALID_ARGS"},
        RefusedConfig{"text_bool", [](Map& m) { m["fastest_mode"] = "yes"; }, "VpnConfigParseFailed", "INVALID_ARGS"},
        RefusedConfig{"port_too_big", [](Map& m) { m["server_port"] = 70000; }, "VpnConfigParseFailed",
                      "INVALID_ARGS"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Start and stop against a scripted plugin

TEST_F(TunnelControlTest, StartSendsTheConfigurationWithTheSharedLogPathLast) {
  // No script is set, so every call, startVpn included, gets an empty success.
  ScriptedPlugin plugin(platformEnd);
  Map config = configFor(QStringLiteral("203.0.113.9"), 443);
  // The stray key is inserted first and the real entries after it. The test thus checks that the
  // kit both replaces the value and moves the key to the end.
  Map withStrayPath{{"shared_log_path", "/elsewhere"}};
  for (const auto& [key, value] : config) withStrayPath.insertOrAssign(key, value);

  TolvoVpnKit::toggleVpn(withStrayPath);
  ASSERT_TRUE(plugin.waitFor("startVpn"));
  // Settling delivers the success answer. Without it, the next start would still count as
  // overlapping and be ignored.
  testing_support::settleEventLoop();  // the answer arrives: one start at a time
  std::vector<std::string> expectedKeys = keysOf(config);
  expectedKeys.push_back("shared_log_path");
  // The latest recorded call is the startVpn just waited for.
  const Map& sent = plugin.calls.back().arguments.asMap();
  EXPECT_EQ(keysOf(sent), expectedKeys);
  // Before Logger::init there is no log file, and the path sent is the empty string.
  EXPECT_EQ(*sent.find("shared_log_path"), Value(""));  // no log file yet
  EXPECT_EQ(*sent.find("server_port"), Value(443));

  QTemporaryDir logDir;
  kit::Logger::init(logDir.path());
  // Guards the next check: an empty path here would make the two starts indistinguishable.
  ASSERT_FALSE(kit::Logger::logFilePath().isEmpty());
  TolvoVpnKit::toggleVpn(config);
  ASSERT_TRUE(plugin.waitFor("startVpn", 2));
  const Map& second = plugin.calls.back().arguments.asMap();
  EXPECT_EQ(keysOf(second), expectedKeys);
  EXPECT_EQ(*second.find("shared_log_path"), Value(kit::Logger::logFilePath().toStdString()));
  EXPECT_EQ(currentPair(), kNoError);  // a start that succeeds sets nothing
  // The status stays disconnected because only state reports move it, and this plugin sends none.
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
}

struct StartRefusal {
  const char* name;
  const char* code;
  const char* message;  // "" crosses as null
  const char* type;
  const char* detail;
};

void PrintTo(const StartRefusal& c, std::ostream* out) { *out << c.name; }

// Each case scripts one refusal code and expects the error type it maps to, then StartError.
class StartRefusalTest : public TunnelControlTest, public ::testing::WithParamInterface<StartRefusal> {};

TEST_P(StartRefusalTest, ErrorCodeMapsToItsTypeAndStartErrorStays) {
  const StartRefusal& c = GetParam();
  ScriptedPlugin plugin(platformEnd);
  // Only startVpn is refused; any other call succeeds. The posted Connecting report reaches the
  // application ahead of the refusal.
  plugin.script = [&](const MethodCall& call, MethodReply& reply) {
    if (call.method != "startVpn") return reply.success();
    // A state report that comes before the refusal does not keep the tunnel "connecting".
    plugin.post("onVpnStateChanged", Value(Map{{"state", "Connecting"}}));
    reply.error(c.code, c.message, Value("details"));
  };
  TolvoVpnKit::toggleVpn(configFor(QStringLiteral("203.0.113.9"), 443));
  // StartError is the last write, so waiting for it means both writes have happened.
  ASSERT_TRUE(QTest::qWaitFor([&] { return currentPair().type == QStringLiteral("StartError"); }, 20000));

  // An empty message crosses as null and is printed as null in the exception text.
  const std::string message = *c.message ? c.message : "null";
  // Expected text for the "config" case: PlatformException(INVALID_CONFIG, missing, "details",
  // null).
  const QString text =
      QString::fromStdString("PlatformException(" + std::string(c.code) + ", " + message + ", \"details\", null)");
  ASSERT_GE(pairs.size(), 2u);
  // Only the last two writes are checked, because the Connecting report may add a kNoError write
  // before them.
  EXPECT_EQ(pairs[pairs.size() - 2], (Pair{QString::fromLatin1(c.type), QString::fromUtf8(c.detail)}));
  EXPECT_EQ(pairs.back(), (Pair{QStringLiteral("StartError"), text}));
  // The refusal leaves the status disconnected even though a Connecting report arrived first.
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
}

// A null message yields the detail "Unknown error", and an unrecognised code maps to Unknown.
INSTANTIATE_TEST_SUITE_P(
    Codes, StartRefusalTest,
    ::testing::Values(StartRefusal{"admin", "ADMIN_REQUIRED", "需要管理员权限", "AdminRequired", "需要管理员权限"},
                      StartRefusal{"config", "INVALID_CONFIG", "missing", "VpnConfigMissing", "missing"},
                      StartRefusal{"args", "INVALID_ARGS", "bad", "VpnConfigParseFailed", "bad"},
                      StartRefusal{"native", "NATIVE_EXCEPTION", "tun", "GenericCreateTunError", "tun"},
                      StartRefusal{"other", "SOMETHING_ELSE", "x", "Unknown", "x"},
                      StartRefusal{"no_message", "ADMIN_REQUIRED", "", "AdminRequired", "Unknown error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelControlTest, StartWithoutAPluginFailsAsAMissingPlugin) {
  // No plugin is registered on the platform end, so the channel answers startVpn with a no-handler
  // error.
  ConsoleCapture console;
  TolvoVpnKit::toggleVpn(configFor(QStringLiteral("203.0.113.9"), 443));
  ASSERT_TRUE(waitForPairs(2));
  const QString missing = QStringLiteral("no handler for method startVpn on channel tech.quorvane.tolvovpn_kit/method");
  // The same no-handler text becomes the detail of both writes.
  EXPECT_EQ(pairs, (std::vector<Pair>{{QStringLiteral("WindowsStartError"), missing},
                                      {QStringLiteral("StartError"), missing}}));
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
  EXPECT_TRUE(console.contains("Windows VPN启动失败: no handler for method startVpn"));
  EXPECT_TRUE(console.contains("[连接流程] _startVpn: 失败: no handler for method startVpn"));
  // The call never came back to the application's own handler, which would log the configuration.
  EXPECT_FALSE(console.contains("收到原生回调 method=startVpn"));
  EXPECT_FALSE(console.contains("secret-auth"));
}

TEST_F(TunnelControlTest, AStartWhileAnEarlierOneIsUnansweredIsIgnored) {
  ScriptedPlugin plugin(platformEnd);
  // Holds the first startVpn reply unanswered, so the kit's first start stays in flight.
  std::optional<MethodReply> held;
  plugin.script = [&](const MethodCall& call, MethodReply& reply) {
    if (call.method == "startVpn" && !held) {
      held.emplace(std::move(reply));
      return;
    }
    reply.success();
  };
  ConsoleCapture console;
  const Map first = configFor(QStringLiteral("203.0.113.9"), 443);
  TolvoVpnKit::toggleVpn(first);
  ASSERT_TRUE(plugin.waitFor("startVpn"));

  // Auto-connect and a node change at once: the status still reads disconnected.
  TolvoVpnKit::toggleVpn(configFor(QStringLiteral("203.0.113.10"), 443));
  // Settling and a short wait give a second start the chance to go out, so the count of 1 is
  // meaningful.
  testing_support::settleEventLoop();
  QTest::qWait(20);
  EXPECT_EQ(plugin.count("startVpn"), 1);
  // The ignored start logs a no-op with the status still disconnected.
  EXPECT_TRUE(console.contains("[连接流程] toggleVpn: 无操作 (params=true, status=VpnStatus.disconnected)"));
  // The second toggle did not replace the stored parameters.
  EXPECT_EQ(TolvoVpnKit::startParams(), first);

  // Once the first start is answered (here a refusal), the next one goes out.
  held->error("NATIVE_EXCEPTION", "tun");
  // The refusal has been handled once StartError is published.
  ASSERT_TRUE(QTest::qWaitFor([&] { return currentPair().type == QStringLiteral("StartError"); }, 20000));
  TolvoVpnKit::toggleVpn(first);
  ASSERT_TRUE(plugin.waitFor("startVpn", 2));

  // A start that succeeded frees the way as well.
  testing_support::settleEventLoop();
  TolvoVpnKit::toggleVpn(first);
  ASSERT_TRUE(plugin.waitFor("startVpn", 3));
}

// sent names the one call expected on the channel, or is empty when the toggle should send
// nothing.
struct ToggleRule {
  const char* name;
  VpnStatus status;
  bool withMap;
  const char* sent;  // "" for nothing
};

void PrintTo(const ToggleRule& c, std::ostream* out) { *out << c.name; }

class ToggleRuleTest : public TunnelControlTest, public ::testing::WithParamInterface<ToggleRule> {};

// Each case presets a status and toggles with or without a config, then checks what reached the
// plugin and what was logged.
TEST_P(ToggleRuleTest, StartsOnlyFromDisconnectedAndStopsFromEveryOtherState) {
  const ToggleRule& rule = GetParam();
  ScriptedPlugin plugin(platformEnd);
  // The status is set directly, with no state report involved.
  TolvoVpnKit::vpnStatusSignal().set(rule.status);
  ConsoleCapture console;

  TolvoVpnKit::toggleVpn(rule.withMap ? std::optional<Map>(configFor(QStringLiteral("203.0.113.9"), 443))
                                      : std::nullopt);
  // Settling plus a short wait lets any call the toggle makes reach the plugin before the checks.
  testing_support::settleEventLoop();
  QTest::qWait(20);
  // A non-empty sent means exactly one call of that method.
  if (*rule.sent) {
    ASSERT_EQ(plugin.calls.size(), 1u);
    EXPECT_EQ(plugin.calls[0].method, rule.sent);
  } else {
    EXPECT_TRUE(plugin.calls.empty());
    // With map_while_connected, for example, the logged no-op reads params=true,
    // status=VpnStatus.connected.
    EXPECT_TRUE(
        console.contains("[连接流程] toggleVpn: 无操作 (params=" + std::string(rule.withMap ? "true" : "false") +
                         ", status=" + kit::toString(rule.status).toStdString() + ")"));
  }
  // Every toggle logs the current state and whether parameters were given, whether or not it acts.
  EXPECT_TRUE(console.contains("[连接流程] toggleVpn: 当前状态=" + kit::toString(rule.status).toStdString() +
                               ", params=" + (rule.withMap ? "有" : "null")));
}

// A config starts a tunnel only from disconnected. A null argument sends stopVpn from every status
// except disconnected, disconnecting included.
INSTANTIATE_TEST_SUITE_P(
    Rules, ToggleRuleTest,
    ::testing::Values(ToggleRule{"start_when_disconnected", VpnStatus::disconnected, true, "startVpn"},
                      ToggleRule{"map_while_connecting", VpnStatus::connecting, true, ""},
                      ToggleRule{"map_while_connected", VpnStatus::connected, true, ""},
                      ToggleRule{"none_while_disconnected", VpnStatus::disconnected, false, ""},
                      ToggleRule{"stop_when_connecting", VpnStatus::connecting, false, "stopVpn"},
                      ToggleRule{"stop_when_reasserting", VpnStatus::reasserting, false, "stopVpn"},
                      ToggleRule{"stop_when_connected", VpnStatus::connected, false, "stopVpn"},
                      ToggleRule{"stop_again_when_disconnecting", VpnStatus::disconnecting, false, "stopVpn"}),
    [](const auto& info) { return std::string(info.param.name); });

// plugin false leaves no handler on the channel. specific is the error write expected before
// StopError, if any. stopErrorPrefix is how StopError's detail must begin.
struct StopFailure {
  const char* name;
  bool plugin;
  const char* code;
  const char* message;
  std::optional<Pair> specific;
  const char* stopErrorPrefix;
};

void PrintTo(const StopFailure& c, std::ostream* out) { *out << c.name; }

class StopFailureTest : public TunnelControlTest, public ::testing::WithParamInterface<StopFailure> {};

TEST_P(StopFailureTest, LeavesStopErrorAndKeepsTheStatus) {
  const StopFailure& c = GetParam();
  std::unique_ptr<ScriptedPlugin> plugin;
  if (c.plugin) {
    plugin = std::make_unique<ScriptedPlugin>(platformEnd);
    // Every call from the application is refused with the case's code and message.
    plugin->script = [&](const MethodCall&, MethodReply& reply) { reply.error(c.code, c.message); };
  }
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connected);
  // Clears the write from presetting connected, so the sizes checked below count only writes
  // caused by the stop.
  clearRecords();
  TolvoVpnKit::toggleVpn(std::nullopt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return currentPair().type == QStringLiteral("StopError"); }, 20000));
  // A refusal from a plugin gives a specific pair and then StopError. A missing handler gives
  // StopError alone.
  if (c.specific) {
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], *c.specific);
  } else {
    ASSERT_EQ(pairs.size(), 1u);
  }
  EXPECT_TRUE(pairs.back().detail->startsWith(QString::fromUtf8(c.stopErrorPrefix)))
      << pairs.back().detail->toStdString();
  // A failed stop leaves the status as it was.
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connected);
}

// An unrecognised code maps to Unknown. With no message, the detail falls back to "Unknown error
// during stop" and the exception text shows null.
INSTANTIATE_TEST_SUITE_P(
    Failures, StopFailureTest,
    ::testing::Values(StopFailure{"native", true, "NATIVE_EXCEPTION", "boom",
                                  Pair{QStringLiteral("GenericCreateTunError"), QStringLiteral("boom")},
                                  "PlatformException(NATIVE_EXCEPTION, boom"},
                      StopFailure{"other_without_message", true, "BUSY", "",
                                  Pair{QStringLiteral("Unknown"), QStringLiteral("Unknown error during stop")},
                                  "PlatformException(BUSY, null"},
                      StopFailure{"no_plugin", false, "", "", std::nullopt,
                                  "no handler for method stopVpn on channel tech.quorvane.tolvovpn_kit/method"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The plugin's callbacks

struct StateReport {
  // pairWrites is the exact sequence of error writes expected for one report. Empty Values in
  // errorType and errorDetail cross as null.
  const char* name;
  const char* state;
  Value errorType;
  Value errorDetail;
  VpnStatus before;
  VpnStatus after;
  std::vector<Pair> pairWrites;
};

void PrintTo(const StateReport& c, std::ostream* out) { *out << c.name; }

class StateReportTest : public TunnelControlTest, public ::testing::WithParamInterface<StateReport> {};

// reportState waits for the application's answer, so handling is complete before status and pairs
// are checked.
TEST_P(StateReportTest, SetsTheErrorPairThenTheStatus) {
  const StateReport& c = GetParam();
  ScriptedPlugin plugin(platformEnd);
  TolvoVpnKit::vpnStatusSignal().set(c.before);
  // Clears the write caused by presetting the status.
  clearRecords();
  EXPECT_EQ(plugin.reportState(c.state, c.errorType, c.errorDetail), MethodResult::success());
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), c.after);
  EXPECT_EQ(pairs, c.pairWrites);
}

// Shared by the cases below; each case builds the same values from the literal strings it sends.
const QString kType = QStringLiteral("DnsSetupFailed");
const QString kDetail = QStringLiteral("dns");

// Every report writes the error pair, as kNoError when no type is given. Disconnected waits for
// the delay, while PreDisconnected and unknown states leave the status unchanged.
INSTANTIATE_TEST_SUITE_P(
    States, StateReportTest,
    ::testing::Values(
        StateReport{"connecting", "Connecting", {}, {}, VpnStatus::disconnected, VpnStatus::connecting, {kNoError}},
        StateReport{"reasserting", "Reasserting", {}, {}, VpnStatus::connected, VpnStatus::reasserting, {kNoError}},
        StateReport{
            "disconnecting", "Disconnecting", {}, {}, VpnStatus::connected, VpnStatus::disconnecting, {kNoError}},
        // The pair is set from the report first, then cleared by "Connected".
        StateReport{"connected_clears_error",
                    "Connected",
                    "DnsSetupFailed",
                    "dns",
                    VpnStatus::connecting,
                    VpnStatus::connected,
                    {Pair{kType, kDetail}, kNoError}},
        StateReport{"type_only",
                    "Connecting",
                    "DnsSetupFailed",
                    {},
                    VpnStatus::disconnected,
                    VpnStatus::connecting,
                    {Pair{kType, std::nullopt}}},
        StateReport{"disconnected_waits",
                    "Disconnected",
                    "TunEstablishFailed",
                    "t",
                    VpnStatus::connecting,
                    VpnStatus::connecting,
                    {Pair{QStringLiteral("TunEstablishFailed"), QStringLiteral("t")}}},
        StateReport{"unknown_state",
                    "Sleeping",
                    "DnsSetupFailed",
                    "dns",
                    VpnStatus::connected,
                    VpnStatus::connected,
                    {Pair{kType, kDetail}}},
        StateReport{
            "predisconnected", "PreDisconnected", {}, {}, VpnStatus::connected, VpnStatus::connected, {kNoError}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelControlTest, DisconnectedIsAppliedHalfASecondLaterConnectedAtOnce) {
  ScriptedPlugin plugin(platformEnd);
  // Connected applies before the answer returns, with no delay.
  plugin.reportState("Connected");
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connected);

  plugin.reportState("Disconnected");
  // Disconnected has not applied yet at this point.
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connected);
  fakeClock.advance(499ms);
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connected);
  fakeClock.advance(1ms);
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
}

TEST_F(TunnelControlTest, AReportWithinTheDelayIsNotOverwrittenByTheDelayedDisconnected) {
  ScriptedPlugin plugin(platformEnd);
  plugin.reportState("Disconnected");
  // A Connecting report 300 ms into the delay wins. The pending Disconnected does not override it,
  // even a full second later.
  fakeClock.advance(300ms);
  plugin.reportState("Connecting");
  fakeClock.advance(1s);
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connecting);

  // A report that changes no status leaves the pending change in place.
  plugin.reportState("Disconnected");
  // 300 ms plus 200 ms reaches the 500 ms mark, so the pending Disconnected applies despite the
  // PreDisconnected report in between.
  fakeClock.advance(300ms);
  plugin.reportState("PreDisconnected");
  fakeClock.advance(200ms);
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
}

// Moves the fake clock one poll period at a time, letting answers arrive.
void pollTicks(FakeClock& clock, int ticks) {
  for (int i = 0; i < ticks; ++i) {
    // Advances exactly one poll period, read from the kit itself.
    clock.advance(TolvoVpnKit::kPredisconnectPollInterval);
    QTest::qWait(5);
  }
}

TEST_F(TunnelControlTest, PredisconnectPollingRunsOnceAndStopsAtTheNextState) {
  ScriptedPlugin plugin(platformEnd);
  int answered = 0;
  plugin.script = [&](const MethodCall& call, MethodReply& reply) {
    if (call.method != "queryPredisconnectedProgress") return reply.success();
    // The first two answers are PreDisconnected and the third is Disconnecting, after which no
    // further query is sent.
    reply.success(++answered < 3 ? "PreDisconnected" : "Disconnecting");
  };
  plugin.reportState("PreDisconnected");
  plugin.reportState("PreDisconnected");                       // no second polling
  EXPECT_EQ(plugin.count("queryPredisconnectedProgress"), 0);  // the first query comes after one period

  // Ten periods pass but only three queries go out, because the third answer ended the polling.
  pollTicks(fakeClock, 10);
  EXPECT_EQ(plugin.count("queryPredisconnectedProgress"), 3);
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);  // polling never sets a status
}

TEST_F(TunnelControlTest, PredisconnectPollingWaitsForAnAnswerBeforeTheNextQuery) {
  ScriptedPlugin plugin(platformEnd);
  std::vector<MethodReply> held;
  plugin.script = [&](const MethodCall& call, MethodReply& reply) {
    // Query replies are kept and never answered here, so each stays pending until the test answers
    // it.
    if (call.method == "queryPredisconnectedProgress") held.push_back(std::move(reply));
  };
  plugin.reportState("PreDisconnected");
  pollTicks(fakeClock, 6);
  // Six periods with the first query unanswered still give a single query.
  EXPECT_EQ(plugin.count("queryPredisconnectedProgress"), 1);

  held.front().success("PreDisconnected");
  QTest::qWait(5);
  pollTicks(fakeClock, 1);
  EXPECT_EQ(plugin.count("queryPredisconnectedProgress"), 2);
  // A Disconnected answer also ends the polling, so five more periods send nothing.
  held.back().success("Disconnected");
  QTest::qWait(5);
  pollTicks(fakeClock, 5);
  EXPECT_EQ(plugin.count("queryPredisconnectedProgress"), 2);
}

struct FailingQuery {
  const char* name;
  bool pluginGone;
};

void PrintTo(const FailingQuery& c, std::ostream* out) { *out << c.name; }

class FailingQueryTest : public TunnelControlTest, public ::testing::WithParamInterface<FailingQuery> {};

// Whether the query is refused or finds no handler, polling stops after at most one query.
TEST_P(FailingQueryTest, EndsThePolling) {
  ScriptedPlugin plugin(platformEnd);
  // Only calls from the application reach this script, so only the queries are refused; the state
  // report is answered by the application.
  plugin.script = [&](const MethodCall&, MethodReply& reply) { reply.error("QUERY_FAILED", "no state"); };
  plugin.reportState("PreDisconnected");
  // Unregistering before the first period means the first query finds no handler. This is why at
  // most one query is allowed.
  if (GetParam().pluginGone) plugin.unregister();
  pollTicks(fakeClock, 3);
  const int queries = plugin.count("queryPredisconnectedProgress");
  EXPECT_LE(queries, 1);
  pollTicks(fakeClock, 10);
  EXPECT_EQ(plugin.count("queryPredisconnectedProgress"), queries);
  // No timer is left, so the polling was cancelled, not merely idle.
  EXPECT_EQ(fakeClock.pendingTimers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Polling, FailingQueryTest,
                         ::testing::Values(FailingQuery{"error_answer", false}, FailingQuery{"plugin_gone", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A method the application knows, sent with arguments of the wrong shape or kind.
struct BadCallCase {
  const char* name;
  const char* method;
  Value arguments;
};

void PrintTo(const BadCallCase& c, std::ostream* out) { *out << c.name; }

class BadCallTest : public TunnelControlTest, public ::testing::WithParamInterface<BadCallCase> {};

// A malformed callback is answered with an error and touches none of the published state.
TEST_P(BadCallTest, GetsAnErrorAnswerAndChangesNothing) {
  ScriptedPlugin plugin(platformEnd);
  // Presetting connected lets the test see that a bad call does not move the status.
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connected);
  clearRecords();
  const MethodResult result = plugin.send(GetParam().method, GetParam().arguments);
  // On failure the result is printed, to show what came back instead of an error.
  ASSERT_TRUE(result.isError()) << result;
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connected);
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(TolvoVpnKit::nativeLibLoadErrorSignal().peek(), nullptr);
  EXPECT_EQ(TolvoVpnKit::setupPhaseSignal().peek(), std::nullopt);
  // The application sent no call to the plugin in response.
  EXPECT_TRUE(plugin.calls.empty());  // nothing was sent back to the plugin
}

// Covers a non-map argument, a missing state, wrong value types, a list instead of a map, bytes as
// a message, and a null or text screen-lock flag.
INSTANTIATE_TEST_SUITE_P(
    Shapes, BadCallTest,
    ::testing::Values(BadCallCase{"state_not_a_map", "onVpnStateChanged", Value("Connected")},
                      BadCallCase{"state_missing", "onVpnStateChanged", Value(Map{{"errorType", "x"}})},
                      BadCallCase{"state_a_number", "onVpnStateChanged", Value(Map{{"state", 3}})},
                      BadCallCase{"error_type_a_number", "onVpnStateChanged",
                                  Value(Map{{"state", "Disconnecting"}, {"errorType", 7}})},
                      BadCallCase{"load_error_not_a_map", "onNativeLibLoadError", Value(List{Value("x")})},
                      BadCallCase{"load_error_message_bytes", "onNativeLibLoadError",
                                  Value(Map{{"message", engine::Bytes{1, 2}}})},
                      BadCallCase{"screen_lock_text", "onScreenLockChanged", Value("true")},
                      BadCallCase{"screen_lock_null", "onScreenLockChanged", Value()},
                      BadCallCase{"native_log_a_map", "onNativeLog", Value(Map{{"line", "x"}})},
                      BadCallCase{"setup_progress_a_number", "onSetupProgress", Value(int64_t{5})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelControlTest, UnknownMethodsGetAnEmptySuccessAndAreNotLoggedWithTheirArguments) {
  ScriptedPlugin plugin(platformEnd);
  ConsoleCapture console;
  // A method the application does not know gets an empty success, even with a valid-looking state
  // map.
  EXPECT_EQ(plugin.send("onSomethingNew", Value(Map{{"state", "Connected"}})), MethodResult::success());
  // startVpn is a call to the plugin, not one the application handles, so arriving from the plugin
  // it is treated as unknown.
  EXPECT_EQ(plugin.send("startVpn", Value(configFor(QStringLiteral("x"), 1))), MethodResult::success());
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);
  EXPECT_TRUE(statuses.empty());
  EXPECT_TRUE(pairs.empty());
  EXPECT_TRUE(plugin.calls.empty());
  EXPECT_TRUE(console.contains("收到原生回调 method=startVpn"));
  EXPECT_FALSE(console.contains("secret-auth"));
  // Unknown calls are logged by method name only, never with their arguments.
  EXPECT_FALSE(console.contains("args="));
}

TEST_F(TunnelControlTest, ACredentialInAKnownCallbackIsNotLogged) {
  ScriptedPlugin plugin(platformEnd);
  ConsoleCapture console;
  // Credentials under "auth" appear at the top level, inside a nested map and inside a list
  // element. None of them may be logged.
  Map report{{"state", "Connecting"},
             {"auth", "secret-auth-top"},
             {"node", Map{{"auth", Map{{"token", "secret-auth-nested"}}}, {"name", "jp-1"}}},
             {"history", List{Value(Map{{"auth", "secret-auth-listed"}})}}};
  EXPECT_EQ(plugin.send("onVpnStateChanged", Value(report)), MethodResult::success());
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connecting);
  EXPECT_TRUE(console.contains("收到原生回调 method=onVpnStateChanged, args="));
  EXPECT_TRUE(console.contains("jp-1"));  // the rest of the argument is still there
  EXPECT_FALSE(console.contains("secret-auth"));
}

TEST_F(TunnelControlTest, NativeLibLoadErrorIsPublishedAsANewObjectEachTime) {
  ScriptedPlugin plugin(platformEnd);
  int notified = 0;
  // The effect runs once when created and once per publish. Two identical reports therefore give
  // 3, which shows each publish is a new object that notifies again.
  kit::Effect count = kit::effect([&] {
    (void)TolvoVpnKit::nativeLibLoadErrorSignal().get();
    ++notified;
  });
  ConsoleCapture console;
  const Value report(Map{{"type", "DllNotFound"}, {"message", Value()}, {"stackTrace", "at load"}});
  EXPECT_EQ(plugin.send("onNativeLibLoadError", report), MethodResult::success());
  const auto error = TolvoVpnKit::nativeLibLoadErrorSignal().peek();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->type, QStringLiteral("DllNotFound"));
  // A null message becomes an empty string, and the log shows "No details" in its place.
  EXPECT_EQ(error->message, QString());
  EXPECT_EQ(error->stackTrace, QStringLiteral("at load"));
  EXPECT_TRUE(console.contains("Native library load error: DllNotFound - No details"));

  plugin.send("onNativeLibLoadError", report);
  EXPECT_EQ(notified, 3);
  // An empty map still succeeds, with the type falling back to Unknown.
  plugin.send("onNativeLibLoadError", Value(Map{}));
  EXPECT_TRUE(console.contains("Native library load error: Unknown - No details"));
}

TEST_F(TunnelControlTest, ScreenLockChangeIsSentBackToThePlugin) {
  ScriptedPlugin plugin(platformEnd);
  ConsoleCapture console;
  // The plugin reports a lock change, and the application passes it back through setScreenLocked
  // with a map {"locked": true}.
  EXPECT_EQ(plugin.send("onScreenLockChanged", Value(true)), MethodResult::success());
  ASSERT_TRUE(plugin.waitFor("setScreenLocked"));
  EXPECT_EQ(plugin.calls.back().arguments, Value(Map{{"locked", true}}));
  EXPECT_TRUE(console.contains("收到锁屏状态变化: true"));

  // The answer is not waited for: a refusal changes nothing.
  plugin.script = [](const MethodCall&, MethodReply& reply) { reply.error("NO", "no"); };
  // The application calls setScreenLocked on its own initiative this time, and still does not wait
  // for the answer.
  TolvoVpnKit::setScreenLocked(false);
  ASSERT_TRUE(plugin.waitFor("setScreenLocked", 2));
  EXPECT_EQ(plugin.calls.back().arguments, Value(Map{{"locked", false}}));
  EXPECT_EQ(currentPair(), kNoError);
}

TEST_F(TunnelControlTest, SetupProgressAndNativeLogLines) {
  ScriptedPlugin plugin(platformEnd);
  ConsoleCapture console;
  plugin.send("onSetupProgress", Value("waiting_system_extension"));
  EXPECT_EQ(TolvoVpnKit::setupPhaseSignal().peek(), QStringLiteral("waiting_system_extension"));
  // A null phase clears the set-up phase.
  plugin.send("onSetupProgress", Value());
  EXPECT_EQ(TolvoVpnKit::setupPhaseSignal().peek(), std::nullopt);
  plugin.send("onSetupProgress", Value("configuring_vpn"));
  // A Disconnected report clears the phase at once, although the status itself waits for the
  // delay.
  plugin.reportState("Disconnected");
  EXPECT_EQ(TolvoVpnKit::setupPhaseSignal().peek(), std::nullopt);

  EXPECT_EQ(plugin.send("onNativeLog", Value("2026-01-01 00:00:00.000 [INFO] [NATIVE] plugin line")),
            MethodResult::success());
  // The line is printed as given, on a line of its own.
  EXPECT_TRUE(console.contains("\n2026-01-01 00:00:00.000 [INFO] [NATIVE] plugin line\n"));
  // A null log line is also answered with success.
  EXPECT_EQ(plugin.send("onNativeLog", Value()), MethodResult::success());
}

TEST_F(TunnelControlTest, NetworkChangeMakesTheServiceConnectionReconnect) {
  // Points the service connection at a port with no listener, so the reconnect it starts cannot
  // succeed.
  kit::TolvoApi::setInstanceAddress(QStringLiteral("127.0.0.1:%1").arg(closedPort()), false);
  ScriptedPlugin plugin(platformEnd);
  ConsoleCapture console;
  EXPECT_EQ(plugin.send("onNetworkChanged"), MethodResult::success());
  EXPECT_TRUE(console.contains("收到原生层网络变化通知，触发 api-client 重连"));
  EXPECT_TRUE(console.contains("[ws] network change: clear ping cache + force reconnect"));
  // Disposes the instance so its reconnect attempts stop with this test.
  kit::TolvoApi::instance().dispose();
}

TEST_F(TunnelControlTest, EveryIncomingCallIsLogged) {
  ScriptedPlugin plugin(platformEnd);
  ConsoleCapture console;
  // An empty Value as the detail shows up as null in both log lines.
  plugin.reportState("Connecting", "DnsSetupFailed", Value());
  EXPECT_TRUE(console.contains("[连接流程] _handleMethodCall: 收到原生回调 method=onVpnStateChanged, args="));
  EXPECT_TRUE(
      console.contains("[连接流程] onVpnStateChanged: state=Connecting, errorType=DnsSetupFailed, "
                       "errorDetail=null"));
  EXPECT_TRUE(console.contains("VPN Error: Type=DnsSetupFailed, Detail=null"));
  EXPECT_TRUE(console.contains("[VPN] [连接流程] onVpnStateChanged: -> Connecting"));
}

// A plain test without the fixture, so the kit has no messenger at all.
TEST(TunnelControl, InitializeWithoutAMessengerFails) {
  ConsoleCapture console;
  TolvoVpnKit::setMessenger(nullptr);
  // PendingTask lets the test wait for initialize and then ask whether it failed.
  testing_support::PendingTask<void> initializing(TolvoVpnKit::initialize());
  ASSERT_TRUE(initializing.wait());
  EXPECT_TRUE(initializing.failed());
  EXPECT_TRUE(console.contains("TolvoVpnKit初始化失败: "));

  // Without a messenger, setScreenLocked logs the failure instead of throwing.
  TolvoVpnKit::setScreenLocked(true);
  EXPECT_TRUE(console.contains("设置锁屏状态失败: no handler for method setScreenLocked"));
}

// The numbers cross to the host.
TEST(TunnelControl, StatusNumbersAndTexts) {
  // The enum values are fixed numbers. toString gives "VpnStatus." followed by the lower-case
  // status name.
  EXPECT_EQ(static_cast<int>(VpnStatus::disconnected), 0);
  EXPECT_EQ(static_cast<int>(VpnStatus::connecting), 1);
  EXPECT_EQ(static_cast<int>(VpnStatus::reasserting), 2);
  EXPECT_EQ(static_cast<int>(VpnStatus::connected), 3);
  EXPECT_EQ(static_cast<int>(VpnStatus::disconnecting), 4);
  EXPECT_EQ(kit::toString(VpnStatus::reasserting), QStringLiteral("VpnStatus.reasserting"));
}

}  // namespace
