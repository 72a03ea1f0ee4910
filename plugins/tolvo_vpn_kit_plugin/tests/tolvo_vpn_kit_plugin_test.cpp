// The stand-in tunnel plugin, loaded as the host loads it and driven over the
// engine's channel from the application's end, with the application's side
// recording every callback.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "testing/tunnel_fixtures.h"

namespace {

using engine::List;
using engine::Map;
using engine::MethodCall;
using engine::MethodResult;
using engine::Value;

// The plugin registers its handler under this name; the application end sends on it and receives
// the callbacks on it.
constexpr char kChannel[] = "tech.quorvane.tolvovpn_kit/method";

// Every call sets shared_log_path, so each config carries that key. EveryKeyIsRequiredWithItsType
// depends on this when it drops keys one at a time.
Map configFor(const std::string& host, int port, const std::string& logPath = "") {
  Map config = testing_support::sampleTunnelConfig(host, port);
  config["shared_log_path"] = logPath;
  return config;
}

using testing_support::closedPort;

class StandInPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application end answers each callback with success and keeps it in arrival order. It is
    // set before registration, so no early callback is lost.
    app.setMethodCallHandler([this](const MethodCall& call, engine::MethodReply reply) {
      received.push_back(call);
      reply.success();
    });
    QLibrary library(QStringLiteral(TOLVO_VPN_KIT_PLUGIN_PATH));
    auto registerPlugin =
        reinterpret_cast<engine::PluginRegisterFunction>(library.resolve("TolvoVpnKitPluginCApiRegisterWithRegistrar"));
    ASSERT_NE(registerPlugin, nullptr) << library.errorString().toStdString();
    // Registration happens after the handler is in place. It runs on the platform end, as the host
    // would run it.
    registerPlugin(&registrar);
  }

  // Lets the callbacks still on their way arrive before the ends go.
  void TearDown() override {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  MethodResult call(std::string method, Value arguments = {}) {
    return QCoro::waitFor(app.invokeMethod(std::move(method), std::move(arguments)));
  }

  // The state reports received so far, as "state" or "state/errorType".
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& c : received) {
      if (c.method != "onVpnStateChanged") continue;
      const Map& report = c.arguments.asMap();
      std::string text = report.find("state")->asString();
      // errorType is appended only when it is text. The null errorType of a Connected report
      // leaves the plain state.
      if (const Value* type = report.find("errorType"); type && type->isString()) text += "/" + type->asString();
      out.push_back(text);
    }
    return out;
  }
  // Waits until at least n reports have come, not exactly n. Callers then compare the full list,
  // which catches extra ones.
  bool waitForStates(size_t n) {
    return QTest::qWaitFor([&] { return states().size() >= n; }, 10000);
  }
  // Each onNativeLog callback carries one bare string. They are joined with newlines so that a
  // single find covers them all.
  std::string nativeLog() const {
    std::string out;
    for (const auto& c : received) {
      if (c.method == "onNativeLog") out += c.arguments.asString() + "\n";
    }
    return out;
  }

  // Declaration order builds both ends before the registrar and the channel that take them, and
  // destroys them after.
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  engine::PluginRegistrar registrar{platformEnd, QStringLiteral("TolvoVpnKitPluginCApi")};
  engine::MethodChannel app{appEnd, kChannel};
  std::vector<MethodCall> received;
};

TEST_F(StandInPlugin, ConnectsWhenTheNodeAnswersAndDisconnectsOnStop) {
  QTcpServer node;
  // Port 0 picks a free port. The listening server is what lets the plugin reach Connected.
  ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
  QTemporaryDir dir;
  const QString logPath = dir.filePath(QStringLiteral("tolvovpn.log"));
  {
    // The log file is made beforehand: the plugin writes only to an existing file, and its lines
    // are checked to come after this first one.
    QFile file(logPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("2026-01-01 00:00:00.000 [INFO] [APP] app line\n");
  }

  // Before any start, the plugin reports Disconnected.
  EXPECT_EQ(call("queryPredisconnectedProgress"), MethodResult::success(Value("Disconnected")));
  const MethodResult started = call("startVpn", configFor("127.0.0.1", node.serverPort(), logPath.toStdString()));
  EXPECT_EQ(started, MethodResult::success());
  // The set-up phase reached the application before the start was answered.
  auto progress =
      std::find_if(received.begin(), received.end(), [](const MethodCall& c) { return c.method == "onSetupProgress"; });
  ASSERT_NE(progress, received.end());
  EXPECT_EQ(progress->arguments, Value("configuring_vpn"));

  ASSERT_TRUE(waitForStates(2));
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  const auto connected = std::find_if(received.rbegin(), received.rend(),
                                      [](const MethodCall& c) { return c.method == "onVpnStateChanged"; });
  // A Connected report still carries errorType and errorDetail, both null.
  EXPECT_EQ(connected->arguments, Value(Map{{"state", "Connected"}, {"errorType", Value()}, {"errorDetail", Value()}}));
  EXPECT_EQ(call("queryPredisconnectedProgress"), MethodResult::success(Value("Connected")));
  // A start while connected is refused, whatever its config.
  EXPECT_EQ(call("startVpn", configFor("127.0.0.1", node.serverPort())).error().code, "ALREADY_RUNNING");

  EXPECT_EQ(call("stopVpn"), MethodResult::success());
  ASSERT_TRUE(waitForStates(4));
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected", "Disconnecting", "Disconnected"}));

  // Its own lines: to the application and appended to the shared file, after
  // the application's; no credential and no address in them.
  EXPECT_NE(nativeLog().find("no real tunnel"), std::string::npos);
  QFile file(logPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString content = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(content.startsWith(QStringLiteral("2026-01-01 00:00:00.000 [INFO] [APP] app line\n")));
  EXPECT_TRUE(content.contains(QStringLiteral("[INFO] [NATIVE] [VpnKitPlugin] startVpn accepted")));
  EXPECT_TRUE(content.contains(QStringLiteral("[NATIVE] [VpnKitPlugin] stopVpn")));
  // Neither the auth value from the sample config nor the node's address may reach the file or the
  // application.
  EXPECT_FALSE(content.contains(QStringLiteral("secret-auth")));
  EXPECT_FALSE(content.contains(QStringLiteral("127.0.0.1")));
  EXPECT_EQ(nativeLog().find("secret-auth"), std::string::npos);
}

TEST_F(StandInPlugin, UnreachableNodeReportsTunEstablishFailed) {
  // Nothing listens on this port, so the connection fails. The error type rides on the
  // Disconnected report, and no Connected comes before it.
  EXPECT_EQ(call("startVpn", configFor("127.0.0.1", closedPort())), MethodResult::success());
  ASSERT_TRUE(waitForStates(2));
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Disconnected/TunEstablishFailed"}));
  EXPECT_EQ(call("queryPredisconnectedProgress"), MethodResult::success(Value("Disconnected")));
}

TEST_F(StandInPlugin, AStopRightAfterTheStartEndsItBeforeItConnects) {
  QTcpServer node;
  ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
  // Both calls are sent before either is awaited, so the stop arrives while the start is still in
  // its set-up.
  auto starting = app.invokeMethod("startVpn", configFor("127.0.0.1", node.serverPort()));
  auto stopping = app.invokeMethod("stopVpn");
  EXPECT_EQ(QCoro::waitFor(std::move(stopping)), MethodResult::success());
  EXPECT_EQ(QCoro::waitFor(std::move(starting)), MethodResult::success());
  // Gives a start that went on anyway 100 ms to report. Only the single Disconnected may be there.
  QTest::qWait(100);
  EXPECT_EQ(states(), (std::vector<std::string>{"Disconnected"}));
}

TEST_F(StandInPlugin, ASecondStartWhileTheFirstIsInItsSetUpIsAlreadyRunning) {
  QTcpServer node;
  ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
  // The application holds its answer to the set-up phase, so the first start stays unanswered.
  std::optional<engine::MethodReply> heldProgress;
  app.setMethodCallHandler([this, &heldProgress](const MethodCall& call, engine::MethodReply reply) {
    received.push_back(call);
    // Only the first set-up callback is held; any later one would be answered at once.
    if (call.method == "onSetupProgress" && !heldProgress) {
      heldProgress.emplace(std::move(reply));
      return;
    }
    reply.success();
  });
  auto first = app.invokeMethod("startVpn", configFor("127.0.0.1", node.serverPort()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return heldProgress.has_value(); }, 5000));

  // The first start is still waiting on its set-up answer, so this one is refused.
  const MethodResult second = call("startVpn", configFor("127.0.0.1", node.serverPort()));
  ASSERT_TRUE(second.isError()) << second;
  EXPECT_EQ(second.error().code, "ALREADY_RUNNING");

  // Releasing the held reply lets the first start finish and go on to connect.
  heldProgress->success();
  EXPECT_EQ(QCoro::waitFor(std::move(first)), MethodResult::success());
  ASSERT_TRUE(waitForStates(2));
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  // Exactly one set-up callback: the refused start never reached its set-up.
  EXPECT_EQ(std::count_if(received.begin(), received.end(),
                          [](const MethodCall& c) { return c.method == "onSetupProgress"; }),
            1);
  // Stopped here, so the next test does not inherit a live tunnel.
  EXPECT_EQ(call("stopVpn"), MethodResult::success());
  ASSERT_TRUE(waitForStates(4));
}

TEST_F(StandInPlugin, StopWhileDisconnectedReportsDisconnected) {
  // A stop with nothing running still succeeds, and reports Disconnected once.
  EXPECT_EQ(call("stopVpn"), MethodResult::success());
  ASSERT_TRUE(waitForStates(1));
  EXPECT_EQ(states(), (std::vector<std::string>{"Disconnected"}));
}

// One malformed call: a readable name, the method, its arguments, and the error code expected
// back.
struct BadCall {
  const char* name;
  const char* method;
  Value arguments;
  const char* code;
};
// gtest prints the case by its name in failure output, instead of as a dump of its bytes.
void PrintTo(const BadCall& c, std::ostream* out) { *out << c.name; }

class StandInPluginBadCall : public StandInPlugin, public ::testing::WithParamInterface<BadCall> {};

// Each malformed call must fail with a message and leave the plugin disconnected. The 20 ms wait
// gives a connection started by mistake time to report.
TEST_P(StandInPluginBadCall, IsAnsweredWithAnErrorAndStartsNothing) {
  const MethodResult result = call(GetParam().method, GetParam().arguments);
  ASSERT_TRUE(result.isError()) << result;
  EXPECT_EQ(result.error().code, GetParam().code);
  EXPECT_FALSE(result.error().message.empty());
  QTest::qWait(20);
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(call("queryPredisconnectedProgress"), MethodResult::success(Value("Disconnected")));
}

// Built on port 443, which is never reached because each of these configs is refused first.
Map with(const char* key, Value value) {
  Map config = configFor("127.0.0.1", 443);
  config[key] = std::move(value);
  return config;
}

// INVALID_ARGS marks the wrong shape or the wrong kind of value. INVALID_CONFIG marks a value of
// the right kind that cannot be used: a null auth, a blank address, port 0. A port below zero, at
// 1 << 40, or given as a double counts as the wrong kind.
INSTANTIATE_TEST_SUITE_P(
    Shapes, StandInPluginBadCall,
    ::testing::Values(
        BadCall{"start_text", "startVpn", Value("config"), "INVALID_ARGS"},
        BadCall{"start_null", "startVpn", Value(), "INVALID_ARGS"},
        BadCall{"start_list", "startVpn", Value(List{Value(configFor("127.0.0.1", 443))}), "INVALID_ARGS"},
        BadCall{"start_null_value", "startVpn", Value(with("auth", Value())), "INVALID_CONFIG"},
        BadCall{"start_empty_address", "startVpn", Value(with("server_ip", "  ")), "INVALID_CONFIG"},
        BadCall{"start_port_zero", "startVpn", Value(with("server_port", 0)), "INVALID_CONFIG"},
        BadCall{"start_port_negative", "startVpn", Value(with("server_port", -1)), "INVALID_ARGS"},
        BadCall{"start_port_too_big", "startVpn", Value(with("server_port", int64_t{1} << 40)), "INVALID_ARGS"},
        BadCall{"start_port_double", "startVpn", Value(with("server_port", 443.0)), "INVALID_ARGS"},
        BadCall{"lock_text", "setScreenLocked", Value("true"), "INVALID_ARGS"},
        BadCall{"lock_empty_map", "setScreenLocked", Value(Map{}), "INVALID_ARGS"},
        BadCall{"lock_number", "setScreenLocked", Value(Map{{"locked", 1}}), "INVALID_ARGS"},
        BadCall{"stop_with_argument", "stopVpn", Value(5), "INVALID_ARGS"},
        BadCall{"query_with_argument", "queryPredisconnectedProgress", Value(Map{}), "INVALID_ARGS"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandInPlugin, EveryKeyIsRequiredWithItsType) {
  const Map complete = configFor("127.0.0.1", 443);
  // Each key of the sample config is tried twice, once absent and once of another kind, and each
  // try must fail on its own.
  for (const auto& [key, value] : complete) {
    const std::string name = key.asString();
    Map missing;
    for (const auto& [k, v] : complete) {
      // Rebuilds the config with every key except the one under test.
      if (!(k == key)) missing.insertOrAssign(k, v);
    }
    const MethodResult absent = call("startVpn", missing);
    ASSERT_TRUE(absent.isError()) << name;
    EXPECT_EQ(absent.error().code, "INVALID_CONFIG") << name;
    // details names the missing key.
    EXPECT_EQ(absent.error().details, Value(name));

    // A value of another kind: texts become numbers, numbers and bools texts.
    Map wrong = complete;
    // A text key gets the number 7; any other key gets the text "7". Both must give INVALID_ARGS,
    // unlike the INVALID_CONFIG of an absent key.
    wrong[name] = value.isString() ? Value(7) : Value("7");
    const MethodResult mistyped = call("startVpn", wrong);
    ASSERT_TRUE(mistyped.isError()) << name;
    EXPECT_EQ(mistyped.error().code, "INVALID_ARGS") << name;
    EXPECT_EQ(mistyped.error().details, Value(name));
  }
  EXPECT_TRUE(states().empty());
}

TEST_F(StandInPlugin, UnknownMethodsAreNotImplementedAndScreenLockIsTaken) {
  EXPECT_TRUE(call("reboot").isNotImplemented());
  // The application's callbacks are not the plugin's to answer.
  EXPECT_TRUE(call("onVpnStateChanged", Value(Map{{"state", "Connected"}})).isNotImplemented());
  // Locking the screen is accepted and logged back to the application as a native line.
  EXPECT_EQ(call("setScreenLocked", Value(Map{{"locked", true}})), MethodResult::success());
  EXPECT_NE(nativeLog().find("screen locked: true"), std::string::npos);
}

TEST_F(StandInPlugin, WritesOnlyToAnExistingFileGivenByAnAbsolutePath) {
  QTemporaryDir dir;
  QTcpServer node;
  ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
  const std::string relative = "tolvo-relative.log";
  const std::string missing = dir.filePath(QStringLiteral("missing.log")).toStdString();
  const std::string folder = dir.path().toStdString();
  // Three paths: relative, missing, and a folder. Each start still connects and stops; only the
  // writes are refused.
  for (const std::string& path : {relative, missing, folder}) {
    received.clear();
    EXPECT_EQ(call("startVpn", configFor("127.0.0.1", node.serverPort(), path)), MethodResult::success()) << path;
    ASSERT_TRUE(waitForStates(2)) << path;
    EXPECT_EQ(call("stopVpn"), MethodResult::success());
    ASSERT_TRUE(waitForStates(4)) << path;
  }
  EXPECT_FALSE(QFile::exists(QString::fromStdString(relative)));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(missing)));
  // Nothing was created inside the folder either.
  EXPECT_TRUE(QDir(QString::fromStdString(folder)).isEmpty());
}

// Test modes are read when the plugin registers, and only then.
TEST_F(StandInPlugin, StopNeverEndsModeHoldsTheTunnelUntilTheNextRegistration) {
  QTcpServer node;
  ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
  // The spaces and the unknown mode are part of the list; stop-never-ends must still be picked out
  // of it.
  qputenv("TOLVO_PLUGIN_TEST_MODES", " bogus,stop-never-ends ");
  // A second registrar on the same platform end. Registering on it reads the modes again.
  engine::PluginRegistrar again{platformEnd, QStringLiteral("TolvoVpnKitPluginCApi")};
  QLibrary library(QStringLiteral(TOLVO_VPN_KIT_PLUGIN_PATH));
  auto registerPlugin =
      reinterpret_cast<engine::PluginRegisterFunction>(library.resolve("TolvoVpnKitPluginCApiRegisterWithRegistrar"));
  registerPlugin(&again);
  qunsetenv("TOLVO_PLUGIN_TEST_MODES");  // changes nothing until the next registration

  EXPECT_EQ(call("startVpn", configFor("127.0.0.1", node.serverPort())), MethodResult::success());
  ASSERT_TRUE(waitForStates(2));
  EXPECT_EQ(call("stopVpn"), MethodResult::success());
  // Gives a Disconnecting that must not come 50 ms to show up.
  QTest::qWait(50);
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(call("queryPredisconnectedProgress"), MethodResult::success(Value("Connected")));
  EXPECT_NE(nativeLog().find("stop-never-ends"), std::string::npos);

  // Registering again with the variable gone clears the mode. The tunnel started before is still
  // held, and this stop now ends it.
  registerPlugin(&registrar);
  EXPECT_EQ(call("stopVpn"), MethodResult::success());
  ASSERT_TRUE(waitForStates(4));
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected", "Disconnecting", "Disconnected"}));
}

}  // namespace
