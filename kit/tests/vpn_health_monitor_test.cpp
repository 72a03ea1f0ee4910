// The health monitor on the fake clock, with the tools' answers scripted in
// the form Windows prints them and a real loopback listener for the port.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/src/platform/system_tools.h"
#include "kit/src/utils/vpn_health_monitor.h"
#include "testing/fake_clock.h"
#include "testing/service/test_helpers.h"
#include "testing/task_runner.h"

using namespace std::chrono_literals;
using kit::VpnHealthMonitor;
using kit::platform::ToolResult;
using kit::platform::ToolTimeLimit;
namespace health = kit::health;

namespace {

// ---- What the tools print (CR LF line ends, as on Windows)

const char kKey[] = R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

// Builds the reg query output for one value: a blank line, the key, then the name, type and value
// separated by four spaces, with CR LF line ends.
std::string regValue(const std::string& name, const std::string& type, const std::string& value) {
  return std::string("\r\n") + kKey + "\r\n    " + name + "    " + type + "    " + value + "\r\n\r\n";
}
// The scripted runner returns this as error output with exit code 1 when no proxy server is set.
const char kRegMissing[] = "ERROR: The system was unable to find the specified registry key or value.\r\n";

// Builds route print output with a default route through the LAN gateway. With split set, it adds
// the two half routes through 100.64.0.1. With chinese set, the headings are localised, so the
// parser cannot rely on English headings.
std::string routeTable(bool split, bool chinese = false) {
  std::string text =
      "===========================================================================\r\n" +
      std::string(chinese ? "接口列表\r\n" : "Interface List\r\n") +
      " 12...00 15 5d 01 02 03 ......Ethernet Adapter\r\n"
      " 25...........................TolvoVPN Tunnel\r\n"
      "  1...........................Software Loopback Interface 1\r\n"
      "===========================================================================\r\n\r\n" +
      std::string(chinese ? "IPv4 路由表\r\n" : "IPv4 Route Table\r\n") +
      "===========================================================================\r\n" +
      std::string(chinese ? "活动路由:\r\n网络目标        网络掩码          网关       接口   跃点数\r\n"
                          : "Active Routes:\r\nNetwork Destination        Netmask          Gateway       Interface  "
                            "Metric\r\n") +
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     25\r\n";
  // The two halves sit on either side of the loopback line, so the parser must find them anywhere
  // in the table, not only as adjacent lines.
  if (split) text += "          0.0.0.0        128.0.0.0      100.64.0.1     100.64.0.2      5\r\n";
  text += "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n";
  if (split) text += "        128.0.0.0        128.0.0.0      100.64.0.1     100.64.0.2      5\r\n";
  text += "===========================================================================\r\n" +
          std::string(chinese ? "永久路由:\r\n  无\r\n" : "Persistent Routes:\r\n  None\r\n");
  return text;
}

// proxyServerOf takes the value after REG_SZ whether the fields are split by spaces or tabs, and
// drops trailing whitespace. A missing key, empty or binary output, or a REG_DWORD line all give
// an empty string.
TEST(HealthParsers, ProxyServer) {
  struct Case {
    std::string output;
    QString server;
  };
  const Case cases[] = {
      {regValue("ProxyServer", "REG_SZ", "127.0.0.1:1087"), "127.0.0.1:1087"},
      {regValue("ProxyServer", "REG_SZ", "http=127.0.0.1:1087;https=127.0.0.1:1087"),
       "http=127.0.0.1:1087;https=127.0.0.1:1087"},
      {"\r\n" + std::string(kKey) + "\r\n\tProxyServer\tREG_SZ\t10.0.0.1:8080  \r\n", "10.0.0.1:8080"},
      {kRegMissing, ""},
      {"", ""},
      {"ProxyServer REG_DWORD 0x1\r\n", ""},
      {std::string("\x00\xff\xfe garbage \x01", 14), ""},
      // Bytes outside UTF-8 in the value are kept as replacement characters.
      {regValue("ProxyServer", "REG_SZ", "h\xe9st:1"), QStringLiteral("h\uFFFDst:1")},
  };
  for (const Case& c : cases) EXPECT_EQ(health::proxyServerOf(c.output), c.server) << c.output;
}

// proxyEnabledOf accepts only REG_DWORD lines. "0xf" has no leading digit and reads as 0, and an
// overlong run of digits must still count as enabled rather than overflow to zero.
TEST(HealthParsers, ProxyEnabled) {
  struct Case {
    std::string output;
    bool enabled;
  };
  const Case cases[] = {
      {regValue("ProxyEnable", "REG_DWORD", "0x0"), false},
      {regValue("ProxyEnable", "REG_DWORD", "0x1"), true},
      // The digits after 0x are read as a decimal number: "0x1f" is 1.
      {regValue("ProxyEnable", "REG_DWORD", "0x1f"), true},
      {regValue("ProxyEnable", "REG_DWORD", "0x10"), true},
      {regValue("ProxyEnable", "REG_DWORD", "0x000"), false},
      {regValue("ProxyEnable", "REG_DWORD", "0x99999999999999999999999"), true},
      {regValue("ProxyEnable", "REG_DWORD", "0xf"), false},
      {regValue("ProxyEnable", "REG_SZ", "1"), false},
      {"\tProxyEnable\tREG_DWORD\t0x1\r\n", true},
      {kRegMissing, false},
      {"", false},
      {std::string("\x00\x01\x02", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(health::proxyEnabledOf(c.output), c.enabled) << c.output;
}

TEST(HealthParsers, SplitRoutes) {
  EXPECT_TRUE(health::splitRoutesIn(routeTable(true)));
  EXPECT_TRUE(health::splitRoutesIn(routeTable(true, true)));
  EXPECT_FALSE(health::splitRoutesIn(routeTable(false)));
  EXPECT_FALSE(health::splitRoutesIn(routeTable(false, true)));
  // One half alone is not enough.
  EXPECT_FALSE(health::splitRoutesIn("0.0.0.0  128.0.0.0  100.64.0.1  100.64.0.2  5\r\n"));
  EXPECT_FALSE(health::splitRoutesIn("128.0.0.0\t128.0.0.0\t100.64.0.1\r\n"));
  EXPECT_TRUE(health::splitRoutesIn("0.0.0.0\t128.0.0.0\t100.64.9.9\r\n128.0.0.0 128.0.0.0 100.64.1.1\r\n"));
  // The gateway must be in 100.64.
  EXPECT_FALSE(health::splitRoutesIn("0.0.0.0 128.0.0.0 10.64.0.1\r\n128.0.0.0 128.0.0.0 10.64.0.1\r\n"));
  EXPECT_FALSE(health::splitRoutesIn(""));
  // Three million 0xff bytes must give false: large non-text input holds no routes.
  EXPECT_FALSE(health::splitRoutesIn(std::string(3000000, '\xff')));
}

TEST(HealthParsers, LocalProxyPort) {
  struct Case {
    QString proxy;
    std::optional<quint16> port;
  };
  const Case cases[] = {
      {"127.0.0.1:1087", 1087},
      {"http=127.0.0.1:1087;https=127.0.0.1:2000", 1087},
      {"10.0.0.1:8080", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:70000", std::nullopt},
      {"127.0.0.1:99999999999", std::nullopt},
      {"127.0.0.1:99999999999999999999999999", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65535", 65535},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(health::localProxyPortOf(c.proxy), c.port) << c.proxy.toStdString();
}

// ---- The monitor

// The tools' answers, changed by the test while the monitor runs; the runner
// is called on a worker.
class ScriptedTools {
 public:
  // Every tool call the monitor makes goes to answer. The lambda captures this, so the object must
  // stay alive while any monitor can still call the runner.
  ScriptedTools() {
    kit::platform::overrideToolRunner(
        [this](const std::string& tool, const std::vector<std::string>& arguments, ToolTimeLimit limit) {
          return answer(tool, arguments, limit);
        });
  }
  // Clears the override by passing an empty function.
  ~ScriptedTools() { kit::platform::overrideToolRunner({}); }

  // Setters lock because answer runs on a worker thread at the same time.
  void setProxy(std::optional<std::string> server, std::optional<bool> enabled) {
    std::lock_guard lock(mutex_);
    server_ = std::move(server);
    enabled_ = enabled;
  }
  void setRoutes(std::optional<bool> split) {
    std::lock_guard lock(mutex_);
    split_ = split;
  }
  void setThrows(bool on) {
    std::lock_guard lock(mutex_);
    throws_ = on;
  }
  // Returns a copy under the lock so the test can inspect it while the worker appends.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Records each call as the tool, its arguments and the limit's count after "@", or @-1 without a
  // limit, then builds a scripted answer. The first test shows 5000 for reg and 10000 for route.
  ToolResult answer(const std::string& tool, const std::vector<std::string>& arguments, ToolTimeLimit limit) {
    std::lock_guard lock(mutex_);
    std::string call = tool;
    for (const auto& a : arguments) call += " " + a;
    call += " @" + std::to_string(limit ? limit->count() : -1);
    calls_.push_back(call);
    // Throwing after recording lets a test see that the call was made while the check itself
    // fails.
    if (throws_) throw std::runtime_error("runner broke");
    ToolResult result;
    result.started = true;
    result.exitCode = 0;
    if (tool == "route") {
      if (!split_) return ToolResult{};  // the tool is missing
      result.output = routeTable(*split_);
    } else if (arguments.size() == 4 && arguments[3] == "ProxyServer") {
      if (!server_) {
        result.exitCode = 1;
        result.errorOutput = kRegMissing;
      } else {
        result.output = regValue("ProxyServer", "REG_SZ", *server_);
      }
    } else if (arguments.size() == 4 && arguments[3] == "ProxyEnable") {
      if (!enabled_) {
        result.timedOut = true;  // what a reg that hangs gives
        result.exitCode = -1;
        // Giving "0x1" together with the timeout checks that the monitor ignores the output of a
        // run that timed out.
        result.output = regValue("ProxyEnable", "REG_DWORD", "0x1");
      } else {
        result.output = regValue("ProxyEnable", "REG_DWORD", *enabled_ ? "0x1" : "0x0");
      }
    }
    // Any other call gets a started run with exit code 0 and no output.
    return result;
  }

  mutable std::mutex mutex_;
  std::optional<std::string> server_;
  // Without a setter call, reg reports the proxy as not enabled, route shows no split and the
  // server value is missing.
  std::optional<bool> enabled_ = false;
  std::optional<bool> split_ = false;
  bool throws_ = false;
  std::vector<std::string> calls_;
};

// Each test gets a loopback listener whose address is the scripted proxy value, so the port check
// reaches a real socket until closeListener. Members are destroyed in reverse order, so the
// monitor goes before the tools runner and the clock.
class HealthMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port.
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    proxy = "127.0.0.1:" + std::to_string(listener.serverPort());
    // Accepted connections are deleted so they do not pile up across checks.
    QObject::connect(&listener, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = listener.nextPendingConnection()) socket->deleteLater();
    });
  }
  // The anomaly signal is reached through the class, not the instance, so it is cleared here to
  // keep one test's anomaly out of the next.
  void TearDown() override { kit::VpnHealthMonitor::anomalySignal().set(nullptr); }

  // Starts and lets the baseline be taken.
  void startWithBaseline() {
    monitor.start();
    // 8 s is the baseline delay; the first test shows nothing runs at 7999 ms.
    clock.advance(8s);
    // The periodic timer is the one left once the baseline is in.
    ASSERT_TRUE(testing_support::spinUntil([&] { return clock.pendingTimers() == 1; }));
  }
  // Runs the next check to its end.
  void check() {
    // 15 s is the check interval. The wait is on completedChecks because the tools run on a
    // worker, so the check ends some time after the timer fires.
    const int before = monitor.completedChecks();
    clock.advance(15s);
    ASSERT_TRUE(testing_support::spinUntil([&] { return monitor.completedChecks() > before; }));
  }
  QStringList reasons() const {
    const auto value = VpnHealthMonitor::anomalySignal().peek();
    return value ? value->reasons : QStringList{QStringLiteral("<none>")};
  }
  void closeListener() { listener.close(); }

  testing_support::FakeClock clock;
  ScriptedTools tools;
  QTcpServer listener;
  std::string proxy;
  VpnHealthMonitor monitor;
};

// The baseline at 8 s reads the proxy server and then the routes. Each check, first at 23 s, reads
// the routes, ProxyEnable and the proxy server.
TEST_F(HealthMonitor, BaselineAfterEightSecondsThenAChecksEveryFifteen) {
  testing_support::ConsoleCapture console;
  tools.setProxy(proxy, true);
  tools.setRoutes(true);
  monitor.start();
  clock.advance(7999ms);
  testing_support::settleEventLoop();
  EXPECT_TRUE(tools.calls().empty());
  clock.advance(1ms);
  ASSERT_TRUE(testing_support::spinUntil([&] { return clock.pendingTimers() == 1; }));
  const std::string key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
  // The baseline asks only for the server value and the route table, with different time limits.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"reg query " + key + " /v ProxyServer @5000", "route print @10000"}));
  EXPECT_NE(console.take().find("[HEALTH] VPN health monitor started: proxy=" + proxy + ", splitRoutes=true"),
            std::string::npos);
  EXPECT_EQ(monitor.baselineProxy().toStdString(), proxy);

  clock.advance(14999ms);  // 23 s less 1 ms
  testing_support::settleEventLoop();
  EXPECT_EQ(tools.calls().size(), 2u);
  clock.advance(1ms);
  ASSERT_TRUE(testing_support::spinUntil([&] { return monitor.completedChecks() == 1; }));
  EXPECT_EQ(tools.calls().size(), 5u);  // routes, enabled, server
  EXPECT_EQ(tools.calls()[3], "reg query " + key + " /v ProxyEnable @5000");
  check();  // 38 s
  EXPECT_EQ(monitor.completedChecks(), 2);
  // A healthy check leaves the signal unset and logs no anomaly.
  EXPECT_EQ(reasons(), QStringList{"<none>"});
  EXPECT_EQ(console.take().find("anomaly"), std::string::npos);
}

TEST_F(HealthMonitor, RemovedRoutesCountUpAndRestore) {
  testing_support::ConsoleCapture console;
  tools.setRoutes(true);
  startWithBaseline();
  EXPECT_TRUE(monitor.baselineSplitRoutes());
  tools.setRoutes(false);
  check();
  EXPECT_EQ(reasons(), QStringList{"routes_removed"});
  const auto first = VpnHealthMonitor::anomalySignal().peek();
  // A tool that cannot run reads as routes gone, as the baseline had them.
  tools.setRoutes(std::nullopt);
  check();
  EXPECT_NE(VpnHealthMonitor::anomalySignal().peek(), first);  // a new object for the same names
  // Every anomalous check adds one to the count, even when the reasons repeat.
  EXPECT_EQ(monitor.anomalyCount(), 2);
  tools.setRoutes(true);
  check();
  EXPECT_EQ(reasons(), QStringList{"<none>"});
  const std::string log = console.take();
  EXPECT_NE(log.find("[HEALTH] VPN health anomaly (1x): routes_removed"), std::string::npos) << log;
  EXPECT_NE(log.find("[HEALTH] VPN health anomaly (2x): routes_removed"), std::string::npos) << log;
  // The restore message reports how many anomalous checks came before it.
  EXPECT_NE(log.find("[HEALTH] VPN health restored after 2 check(s)"), std::string::npos) << log;
}

TEST_F(HealthMonitor, ProxyDisabledThenItsPortDead) {
  testing_support::ConsoleCapture console;
  tools.setProxy(proxy, true);
  startWithBaseline();
  tools.setProxy(proxy, false);
  check();
  EXPECT_EQ(reasons(), QStringList{"proxy_disabled"});
  // With the listener closed, a connection to the baseline port fails, so proxy_port_dead follows
  // proxy_disabled.
  closeListener();
  check();
  EXPECT_EQ(reasons(), (QStringList{"proxy_disabled", "proxy_port_dead"}));
  const std::string log = console.take();
  EXPECT_NE(log.find("VPN health anomaly (2x): proxy_disabled, proxy_port_dead"), std::string::npos) << log;
  // A reg that hangs gives "not enabled".
  tools.setProxy(proxy, std::nullopt);
  check();
  EXPECT_EQ(reasons(), (QStringList{"proxy_disabled", "proxy_port_dead"}));
  // Three anomalous checks in a row give a count of 3.
  EXPECT_EQ(monitor.anomalyCount(), 3);
}

// After the proxy value changes, the port check still targets the baseline's port, so closing the
// listener is noticed.
TEST_F(HealthMonitor, ProxyChangedStillChecksTheBaselinePort) {
  tools.setProxy(proxy, true);
  startWithBaseline();
  tools.setProxy("10.1.2.3:3128", true);
  check();
  EXPECT_EQ(reasons(), QStringList{"proxy_changed"});
  closeListener();
  check();
  EXPECT_EQ(reasons(), (QStringList{"proxy_changed", "proxy_port_dead"}));
  // A proxy value that went missing is a changed one too.
  tools.setProxy(std::nullopt, true);
  check();
  EXPECT_EQ(reasons(), (QStringList{"proxy_changed", "proxy_port_dead"}));
}

// A proxy value without a usable local port skips the port check instead of reporting the port
// dead.
TEST_F(HealthMonitor, PortsThatAreNoPortsCountAsAlive) {
  for (const std::string server : {"127.0.0.1:70000", "127.0.0.1:99999999999", "proxy.example:8080"}) {
    SCOPED_TRACE(server);
    tools.setProxy(server, true);
    startWithBaseline();
    check();
    EXPECT_EQ(reasons(), QStringList{"<none>"});
  }
}

TEST_F(HealthMonitor, AnEmptyBaselineNeverReports) {
  tools.setProxy(std::nullopt, false);
  tools.setRoutes(false);
  startWithBaseline();
  EXPECT_EQ(monitor.baselineProxy(), "");
  EXPECT_FALSE(monitor.baselineSplitRoutes());
  // A proxy that appears later is not reported, because the baseline has nothing to compare it
  // with.
  tools.setProxy("127.0.0.1:1", false);
  for (int i = 0; i < 3; ++i) check();
  EXPECT_EQ(reasons(), QStringList{"<none>"});
  // Nothing is asked beyond the baseline's two reads.
  EXPECT_EQ(tools.calls().size(), 2u);
}

TEST_F(HealthMonitor, StopBeforeTheBaselineOrBeforeTheFirstCheckLeavesNoCheck) {
  tools.setRoutes(true);
  monitor.start();
  // Stopping at 5 s, before the 8 s delay, cancels the baseline timer, so no tool ever runs.
  clock.advance(5s);
  monitor.stop();
  clock.advance(60s);
  testing_support::settleEventLoop();
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_FALSE(monitor.isRunning());

  // Stopped while the baseline is being read: the capture goes no further and
  // no periodic check starts.
  monitor.start();
  clock.advance(8s);
  monitor.stop();
  // The baseline's first tool call still runs on the worker. The test waits for it, then spins the
  // event loop to show that no second call follows.
  ASSERT_TRUE(testing_support::spinUntil([&] { return !tools.calls().empty(); }));
  for (int i = 0; i < 20; ++i) testing_support::settleEventLoop();
  EXPECT_EQ(tools.calls().size(), 1u);
  // No periodic timer was armed after that stop.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  // Routes that are now gone would show up as an anomaly if any check ran.
  tools.setRoutes(false);
  clock.advance(60s);
  testing_support::settleEventLoop();
  EXPECT_EQ(monitor.completedChecks(), 0);
  EXPECT_EQ(reasons(), QStringList{"<none>"});
}

TEST_F(HealthMonitor, AStopDropsRunningChecksAndStartsCountingAfresh) {
  tools.setRoutes(true);
  startWithBaseline();
  tools.setRoutes(false);
  check();
  check();
  EXPECT_EQ(monitor.anomalyCount(), 2);
  // A check running when the monitor stops never sets the signal.
  clock.advance(15s);
  // Stopping clears the signal and resets the count at once, before the running check ends.
  monitor.stop();
  EXPECT_EQ(reasons(), QStringList{"<none>"});
  EXPECT_EQ(monitor.anomalyCount(), 0);
  testing_support::settleEventLoop();
  // The dropped check's three tool calls still finish on the worker, after the baseline's two, but
  // their result is discarded.
  ASSERT_TRUE(testing_support::spinUntil([&] { return tools.calls().size() == 5; }));
  testing_support::settleEventLoop();
  EXPECT_EQ(reasons(), QStringList{"<none>"});
  EXPECT_TRUE(monitor.baselineSplitRoutes());  // the baseline stays

  testing_support::ConsoleCapture console;
  tools.setRoutes(true);
  // Restarting takes a new baseline, and the count starts again at 1x.
  startWithBaseline();
  tools.setRoutes(false);
  check();
  EXPECT_NE(console.take().find("VPN health anomaly (1x): routes_removed"), std::string::npos);
}

TEST_F(HealthMonitor, AFailedCheckLeavesCountAndSignal) {
  testing_support::ConsoleCapture console;
  tools.setRoutes(true);
  startWithBaseline();
  tools.setRoutes(false);
  check();
  const auto before = VpnHealthMonitor::anomalySignal().peek();
  // A runner that throws ends the check with an error log. The previous signal object and the
  // count stay as they were.
  tools.setThrows(true);
  check();
  EXPECT_EQ(VpnHealthMonitor::anomalySignal().peek(), before);
  EXPECT_EQ(monitor.anomalyCount(), 1);
  EXPECT_NE(console.take().find("[HEALTH] VPN health check error: runner broke"), std::string::npos);
}

// The monitor is destroyed just after the baseline timer fires. Its tool call still happens on the
// worker, and afterwards no timer is left to call into the destroyed monitor.
TEST(HealthMonitorLife, AMonitorDestroyedMidCheckIsNeverCalledBack) {
  testing_support::FakeClock clock;
  ScriptedTools tools;
  tools.setRoutes(true);
  {
    VpnHealthMonitor monitor;
    monitor.start();
    clock.advance(8s);
  }
  ASSERT_TRUE(testing_support::spinUntil([&] { return tools.calls().size() >= 1; }));
  testing_support::settleEventLoop();
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
