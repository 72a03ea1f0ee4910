// The stand-in connectivity plugin, loaded as the host loads it and heard from
// the application's end of its channel. The backend's reports are injected;
// the machine's own backend (if it has one) only answers the check.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QLibrary>
#include <QNetworkInformation>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "plugins/connectivity_plugin/connectivity_plugin.h"

namespace {

using engine::List;
using engine::MethodResult;
using engine::Value;
using R = QNetworkInformation::Reachability;
using M = QNetworkInformation::TransportMedium;

constexpr char kChannel[] = "tolvo/connectivity";

const std::vector<std::string> kKnownKinds{"wifi", "ethernet", "mobile", "vpn", "other", "none"};

class ConnectivityPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library itself stays loaded after this QLibrary goes out of scope, so the plugin's
    // single object and its state carry over from test to test.
    QLibrary library(QStringLiteral(CONNECTIVITY_PLUGIN_PATH));
    registerPlugin =
        reinterpret_cast<engine::PluginRegisterFunction>(library.resolve("ConnectivityPluginRegisterWithRegistrar"));
    ASSERT_NE(registerPlugin, nullptr) << library.errorString().toStdString();
    report = reinterpret_cast<decltype(&ConnectivityPluginReportForTests)>(
        library.resolve("ConnectivityPluginReportForTests"));
    reset = reinterpret_cast<decltype(&ConnectivityPluginResetForTests)>(
        library.resolve("ConnectivityPluginResetForTests"));
    ASSERT_NE(report, nullptr);
    ASSERT_NE(reset, nullptr);
    // The application end records each call from the plugin and acknowledges it, so the plugin's
    // detached invocations complete.
    app.setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodReply reply) {
      calls.push_back(call);
      reply.success();
    });
    registerPlugin(&registrar);
    // Lets the plugin's deferred watch() run before the test starts.
    QCoreApplication::processEvents();  // the backend, if any, is loaded after registration
    // Clears the state that watch() took from the machine, so a first injected report equal to it
    // is still heard.
    reset();
  }
  // Undone here too, in case the no-backend test fails before its own unset.
  void TearDown() override { ::unsetenv("TOLVO_PLUGIN_TEST_MODES"); }

  void report_(R reachability, M medium) { report(static_cast<int>(reachability), static_cast<int>(medium)); }

  // The kinds of every change heard so far, after the calls in flight arrived.
  std::vector<List> heard(size_t atLeast) {
    // Waits for the expected count, then 50 ms more, so an extra report (a repeat that should have
    // been dropped) would also show up in the result.
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls.size() >= atLeast; })) << calls.size() << " calls";
    QTest::qWait(50);  // nothing more comes
    std::vector<List> out;
    for (const auto& call : calls) {
      EXPECT_EQ(call.method, "onConnectivityChanged");
      EXPECT_TRUE(call.arguments.isList()) << engine::toDebugString(call.arguments);
      if (call.arguments.isList()) out.push_back(call.arguments.asList());
    }
    return out;
  }

  // Blocks in a nested event loop until the plugin answers.
  MethodResult check() { return QCoro::waitFor(app.invokeMethod("check")); }

  engine::PluginRegisterFunction registerPlugin = nullptr;
  decltype(&ConnectivityPluginReportForTests) report = nullptr;
  decltype(&ConnectivityPluginResetForTests) reset = nullptr;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  engine::PluginRegistrar registrar{platformEnd, QStringLiteral("ConnectivityPlugin")};
  engine::MethodChannel app{appEnd, kChannel};
  std::vector<engine::MethodCall> calls;
};

TEST_F(ConnectivityPlugin, EachStateIsReportedAsItsKind) {
  // In a row, each unlike the one before it.
  const struct {
    R reachability;
    M medium;
    const char* kind;
  } rows[] = {
      {R::Online, M::WiFi, "wifi"},          {R::Online, M::Ethernet, "ethernet"}, {R::Online, M::Cellular, "mobile"},
      {R::Online, M::Bluetooth, "other"},    {R::Disconnected, M::WiFi, "none"},   {R::Local, M::WiFi, "wifi"},
      {R::Online, M::Unknown, "other"},      {R::Site, M::Ethernet, "ethernet"},   {R::Unknown, M::Cellular, "mobile"},
      {R::Disconnected, M::Unknown, "none"},
  };
  std::vector<List> expected;
  for (const auto& row : rows) {
    report_(row.reachability, row.medium);
    expected.push_back(List{row.kind});
  }
  EXPECT_EQ(heard(expected.size()), expected);
}

TEST_F(ConnectivityPlugin, ABurstGoesOutInOrderWithoutRepeats) {
  // Six reports give four calls: the second and fifth repeat the one before and are dropped. The
  // last "wifi" differs from "ethernet" just before it and goes out.
  report_(R::Online, M::WiFi);
  report_(R::Online, M::WiFi);
  report_(R::Disconnected, M::WiFi);
  report_(R::Online, M::Ethernet);
  report_(R::Online, M::Ethernet);
  report_(R::Online, M::WiFi);
  EXPECT_EQ(heard(4), (std::vector<List>{List{"wifi"}, List{"none"}, List{"ethernet"}, List{"wifi"}}));
}

TEST_F(ConnectivityPlugin, CheckAnswersTheMachinesStateOrThatThereIsNoBackend) {
  const MethodResult answer = check();
  // Depends on the machine, so both outcomes are accepted.
  if (QNetworkInformation::instance()) {
    ASSERT_TRUE(answer.isSuccess()) << engine::toDebugString(answer.value());
    ASSERT_TRUE(answer.value().isList());
    ASSERT_EQ(answer.value().asList().size(), 1u);
    const Value& kind = answer.value().asList()[0];
    ASSERT_TRUE(kind.isString());
    EXPECT_NE(std::find(kKnownKinds.begin(), kKnownKinds.end(), kind.asString()), kKnownKinds.end())
        << kind.asString();
  } else {
    ASSERT_TRUE(answer.isError());
    EXPECT_EQ(answer.error().code, "UNAVAILABLE");
  }
  // Any method other than check is answered as not implemented.
  EXPECT_TRUE(QCoro::waitFor(app.invokeMethod("listen")).isNotImplemented());
}

// As on a machine without NetworkManager or a GLib monitor, as CI is.
TEST_F(ConnectivityPlugin, WithoutABackendNothingIsReportedAndCheckSaysSo) {
  ::setenv("TOLVO_PLUGIN_TEST_MODES", "no-network-backend", 1);
  // Deletes any watcher from earlier registrations, so neither check nor the machine's own changes
  // produce calls.
  registerPlugin(&registrar);
  const MethodResult answer = check();
  ASSERT_TRUE(answer.isError());
  EXPECT_EQ(answer.error().code, "UNAVAILABLE");
  EXPECT_EQ(answer.error().message, "no network-information backend");
  // Gives any stray change time to arrive.
  QTest::qWait(200);
  EXPECT_TRUE(calls.empty());
  // A check in this mode does not retry loading, since tried_ is already set.
  check();
  EXPECT_TRUE(calls.empty());

  // Registered again with a backend allowed, it watches as before.
  ::unsetenv("TOLVO_PLUGIN_TEST_MODES");
  // Without a live watcher, tried_ comes back false, and this check's watch() attaches to the
  // machine's backend if one exists.
  registerPlugin(&registrar);
  EXPECT_EQ(check().isSuccess(), QNetworkInformation::instance() != nullptr);
}

}  // namespace
