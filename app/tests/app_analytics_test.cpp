// Usage events: the event line, and the start-up's first-configuration event.
#include "app/src/app_analytics.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QDir>
#include <memory>
#include <string>

#include "app/services/host_channels.h"
#include "app/src/bootstrap.h"
#include "engine/errors.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"

namespace {

using engine::List;
using engine::Map;
using engine::Value;
using testing_support::ConsoleCapture;

// Each case checks the same text twice: once from analyticsParametersText directly, and once
// inside the INFO line that logEvent prints, so the two cannot drift apart.
TEST(AppAnalytics, EventLineShowsTheParametersInTheirOrder) {
  struct Case {
    const char* name;
    std::optional<Map> parameters;
    std::string text;
  };
  // A missing map prints as null while an empty one prints as {}; 5'000'000'000 needs more than 32
  // bits, so its full value in the text shows it was not truncated.
  const Case cases[] = {
      {"app_started", std::nullopt, "null"},
      {"empty", Map{}, "{}"},
      {"vpn_connect_attempt", Map{{"node_code", "jp-1"}, {"node_name", "东京 1"}},
       "{node_code: jp-1, node_name: 东京 1}"},
      // Insertion order, not sorted.
      {"ordered", Map{{"z", 1}, {"a", Value::integer(5'000'000'000)}, {"m", true}}, "{z: 1, a: 5000000000, m: true}"},
      {"kinds", Map{{"none", Value()}, {"ratio", 0.5}, {"list", List{"a", 2}}, {"map", Map{{"k", "v"}}}},
       "{none: null, ratio: 0.5, list: [a, 2], map: {k: v}}"},
      {"vpn_connection_failed", Map{{"final_status", "VpnStatus.connecting"}}, "{final_status: VpnStatus.connecting}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::internal::analyticsParametersText(c.parameters).toStdString(), c.text);
    // A fresh capture for each case, so contains() sees only this case's line.
    ConsoleCapture console;
    app::AppAnalytics::instance().logEvent(QString::fromUtf8(c.name), c.parameters);
    EXPECT_TRUE(console.contains(std::string("[INFO] [APP] [ANALYTICS] EVENT: ") + c.name + ", params: " + c.text));
  }
}

TEST(AppAnalytics, FirstConfigurationEventIsLoggedOnce) {
  const std::string line = "EVENT: config_loaded_successfully, params: null";
  // Each call builds a new object, so successive sets never hand the signal the same pointer.
  auto config = [] { return std::make_shared<const ClientConfigResponse>(); };
  {
    // Not there yet: logged at the first configuration, not at the next.
    kit::configSignal().set(nullptr);
    ConsoleCapture console;
    app::internal::watchFirstClientConfig();
    EXPECT_EQ(console.count(line), 0);
    kit::configSignal().set(config());
    EXPECT_EQ(console.count(line), 1);
    // A second configuration, a reset to null and a third configuration must all leave the count
    // at one.
    kit::configSignal().set(config());
    kit::configSignal().set(nullptr);
    kit::configSignal().set(config());
    EXPECT_EQ(console.count(line), 1);
  }
  {
    // There already: logged at once, and never again.
    ConsoleCapture console;
    // The signal still holds the configuration set at the end of the block above, so this watch
    // finds it present at once.
    app::internal::watchFirstClientConfig();
    EXPECT_EQ(console.count(line), 1);
    kit::configSignal().set(config());
    EXPECT_EQ(console.count(line), 1);
  }
}

// In the start-up order: after the tunnel channel, before the end.
TEST(AppAnalytics, StartUpLogsTheFirstConfigurationAtItsPlace) {
  engine::BinaryMessenger messenger;
  testing_support::ScriptedHost host(messenger);
  app::setHostMessenger(&messenger);
  kit::TolvoVpnKit::setMessenger(&messenger);
  testing_support::TestService service;
  ASSERT_TRUE(service.listen());
  kit::TolvoApi::setInstanceAddress(service.hostAndPort(), false);
  // As after an earlier run, the cached configuration is there from the start.
  kit::configSignal().set(std::make_shared<const ClientConfigResponse>());
  ConsoleCapture console;
  // The scripted host answers the host channels and the test service answers the API, so the whole
  // start-up sequence can run to its end.
  testing_support::PendingTask<void> sequence(app::bootstrapApp());
  ASSERT_TRUE(sequence.wait());
  ASSERT_FALSE(sequence.failed()) << engine::describe(sequence.error());
  const std::string& log = console.all();
  // Offsets of the first occurrence of each line in the captured log; the order checks below
  // compare these positions.
  const size_t kit = log.find("启动步骤完成: init_tolvo_vpn_kit");
  const size_t event = log.find("EVENT: config_loaded_successfully");
  const size_t done = log.find("应用启动引导完成");
  ASSERT_NE(kit, std::string::npos);
  ASSERT_NE(event, std::string::npos);
  ASSERT_NE(done, std::string::npos);
  EXPECT_LT(kit, event);
  EXPECT_LT(event, done);
  EXPECT_EQ(console.count("EVENT: config_loaded_successfully"), 1);
  // A configuration pushed by the service after start-up must not log the event a second time.
  service.pushClientConfig(ClientConfigResponse());
  testing_support::settleEventLoop();
  EXPECT_EQ(console.count("EVENT: config_loaded_successfully"), 1);
  // Both messengers are cleared so later tests do not reach this stack-local messenger after it is
  // destroyed.
  app::setHostMessenger(nullptr);
  kit::TolvoVpnKit::setMessenger(nullptr);
}

}  // namespace
