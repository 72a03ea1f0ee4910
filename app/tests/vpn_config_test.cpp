// The tunnel configuration: the map and its keys, the bypass list with its
// node and service ranges, the service host's look-up off the event loop, and
// the reconnect after a change of mode, against the stand-in plugin and a
// scripted one over real engine channels.
#include "app/config/vpn_config_generator.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QDir>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/host_channels.h"
#include "app/src/user.h"
#include "engine/method_channel.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/src/wire.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/fake_clock.h"
#include "testing/node_lists.h"
#include "testing/standin_plugin.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"

namespace {

using namespace std::chrono_literals;
using app::VpnConfigInputs;
using engine::Map;
using engine::Value;
using kit::TolvoVpnKit;
using kit::VpnStatus;
using testing_support::ConsoleCapture;
using testing_support::FakeClock;
using testing_support::PendingTask;

// Every expected bypass list in these tests starts with this built-in text; node ranges and then
// the service range follow it, each written as an address with "/32" and joined by commas.
const std::string kBuiltIn = app::kBuiltInDirectIpCidrs;

VpnNode node(const char* ip, int port = 443, const char* auth = "tunnel-auth") {
  VpnNode n;
  n.set_ip(ip);
  n.set_code(std::string("code-") + ip);
  n.set_name(std::string("node ") + ip);
  // A negative port leaves the hysteria block unset, which is how the port-zero test builds a node
  // with no tunnel settings; port 0 or more sets both the port and the auth.
  if (port >= 0) {
    n.mutable_hysteria()->set_port(port);
    n.mutable_hysteria()->set_auth(auth);
  }
  return n;
}

using testing_support::nodeList;

// Wraps a client configuration in the shared const pointer the kit passes around; a nullopt leaves
// that field unset, and the fields_unset case expects such a field to come out as 0 rather than as
// the built-in figure.
kit::ConfigValue bandwidth(std::optional<int64_t> down, std::optional<int64_t> up) {
  ClientConfigResponse config;
  if (down) config.set_maxispdownloadbandwidth(*down);
  if (up) config.set_maxuploadbandwidth(*up);
  return std::make_shared<const ClientConfigResponse>(config);
}

// The default service address is an IPv4 literal with a port, so its /32 joins the bypass list;
// tests that want no service range pass an IPv6 literal instead, and the slow-lookup test passes a
// name.
VpnConfigInputs inputs(QString apiDomainPort = QStringLiteral("203.0.113.7:443")) {
  VpnConfigInputs in;
  in.secureId = QStringLiteral("0011AABB");
  in.apiDomainPort = std::move(apiDomainPort);
  return in;
}

// QCoro::waitFor spins the event loop until the coroutine ends, so a host look-up inside
// generation can finish on its worker thread and resume here.
Map generate(const VpnNode& n, VpnConfigInputs in) { return QCoro::waitFor(app::generateVpnConfig(n, std::move(in))); }

// Dereferences the look-up directly, so each generated map is expected to carry the
// direct_ip_cidrs key.
std::string cidrsOf(const Map& config) { return config.find("direct_ip_cidrs")->asString(); }

// Runs the service-host step on its own, without building a whole configuration, and waits for it
// the same way generate does.
QStringList resolve(const QString& baseDomain) {
  return QCoro::waitFor(app::internal::resolveApiServerDirectCidrs(baseDomain));
}

// Restores the system resolver when a test is done with its own.
struct ResolverGuard {
  explicit ResolverGuard(app::internal::HostResolver resolver) { app::internal::setHostResolver(std::move(resolver)); }
  // The destructor hands over an empty HostResolver, after which look-ups go to the system
  // resolver again; scoping a guard in braces lets one test try several resolvers in turn.
  ~ResolverGuard() { app::internal::setHostResolver({}); }
};

// ---- The map

TEST(VpnConfig, SixteenKeysInOrderFromTheNodeTheConfigurationAndTheModes) {
  VpnConfigInputs in = inputs();
  // 50 and 10 megabits per second become 50 × 1,000,000 / 8 = 6,250,000 and 10 × 1,000,000 / 8 =
  // 1,250,000 bytes per second for cc_rx and cc_tx.
  in.clientConfig = bandwidth(50, 10);
  in.nodes = nodeList({{"JP", {node("198.51.100.1")}}});
  // With smartCnVpnMode off the mode key reads "global"; the last step flips only this flag and
  // expects "smart".
  in.smartCnVpnMode = false;
  in.fastestMode = false;
  in.clusterEnabled = false;
  in.compatibilityMode = true;

  // The three flags at the end mirror fastestMode, clusterEnabled and compatibilityMode from the
  // inputs; the DNS servers, log level and proxy ports are not taken from these inputs at all.
  const Map expected{
      {"server_ip", "198.51.100.1"},
      {"server_port", 443},
      {"auth", "tunnel-auth"},
      {"cc_rx", 6250000},
      {"cc_tx", 1250000},
      {"device_id", "0011AABB"},
      {"tolvo_api_domain_port", "203.0.113.7:443"},
      {"remote_dns_servers", "8.8.8.8,1.1.1.1"},
      {"mode", "global"},
      {"log_level", "info"},
      {"http_proxy_port", 1087},
      {"socks_proxy_port", 1086},
      {"direct_ip_cidrs", kBuiltIn + ",198.51.100.1/32,203.0.113.7/32"},
      {"fastest_mode", false},
      {"cluster_enabled", false},
      {"compatibility_mode", true},
  };
  // Map equality includes the order of the keys.
  EXPECT_EQ(generate(node("198.51.100.1"), in), expected);

  in.smartCnVpnMode = true;
  EXPECT_EQ(*generate(node("198.51.100.1"), in).find("mode"), Value("smart"));
}

TEST(VpnConfig, NodeWithoutTunnelSettingsGivesPortZeroAndNoAuth) {
  // Port -1 builds a node without hysteria settings, which is expected to give port 0 and an empty
  // auth rather than a failure.
  const Map config = generate(node("198.51.100.1", -1), inputs());
  EXPECT_EQ(*config.find("server_port"), Value(0));
  EXPECT_EQ(*config.find("auth"), Value(""));
}

// One row of the bandwidth table: name labels the case in test output, config is the client
// configuration handed to the generator (nullptr for none at all), and rx and tx are the expected
// cc_rx and cc_tx.
struct BandwidthCase {
  const char* name;
  kit::ConfigValue config;
  Value rx;
  Value tx;
};
// Lets GoogleTest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const BandwidthCase& c, std::ostream* out) { *out << c.name; }

class BandwidthTest : public ::testing::TestWithParam<BandwidthCase> {};

TEST_P(BandwidthTest, MegabitsBecomeBytesPerSecond) {
  VpnConfigInputs in = inputs();
  in.clientConfig = GetParam().config;
  const Map config = generate(node("198.51.100.1"), in);
  EXPECT_EQ(*config.find("cc_rx"), GetParam().rx);
  EXPECT_EQ(*config.find("cc_tx"), GetParam().tx);
}

// Each megabit per second is 125,000 bytes per second: no configuration gives 37,500,000 and
// 12,500,000, that is 300 and 100 megabits; 40,000 gives 5,000,000,000, past 32 bits; −7 gives
// −875,000; INT64_MAX / 2 times 125,000 overflows 64 bits, so the expected values are clamped to
// INT64_MAX and INT64_MIN. The last argument names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Figures, BandwidthTest,
    ::testing::Values(BandwidthCase{"no_configuration", nullptr, Value(37500000), Value(12500000)},
                      BandwidthCase{"fields_unset", bandwidth(std::nullopt, std::nullopt), Value(0), Value(0)},
                      BandwidthCase{"given", bandwidth(50, 10), Value(6250000), Value(1250000)},
                      // Beyond 32 bits the value crosses as a 64-bit integer.
                      BandwidthCase{"large", bandwidth(40000, 1), Value(int64_t{5000000000}), Value(125000)},
                      BandwidthCase{"negative", bandwidth(-7, 0), Value(-875000), Value(0)},
                      BandwidthCase{"absurd_saturates", bandwidth(INT64_MAX / 2, INT64_MIN / 2),
                                    Value(int64_t{INT64_MAX}), Value(int64_t{INT64_MIN})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The bypass list

TEST(VpnConfig, BuiltInListAloneWithoutNodesOrServiceRange) {
  // The service is an IPv6 literal, which adds no range, and no node list is set, so only the
  // built-in text remains.
  EXPECT_EQ(cidrsOf(generate(node("198.51.100.1"), inputs(QStringLiteral("[2001:db8::1]:443")))), kBuiltIn);
}

TEST(VpnConfig, NodeAddressesInListOrderWithoutRepeatsThenTheServiceRange) {
  VpnConfigInputs in = inputs();
  in.nodes = nodeList({{"JP", {node("198.51.100.1"), node("198.51.100.2")}},
                       {"US", {node("198.51.100.3"), node("198.51.100.1"), node("203.0.113.7")}}});
  // The service address is a node address too: it keeps the node's place.
  EXPECT_EQ(cidrsOf(generate(node("198.51.100.1"), in)),
            kBuiltIn + ",198.51.100.1/32,198.51.100.2/32,198.51.100.3/32,203.0.113.7/32");
}

TEST(VpnConfig, OnlyPlainIpv4NodeAddressesBecomeRanges) {
  // What the service sends is outside input: a list or a range inside an
  // address must not open a route around the tunnel.
  const char* hostile[] = {"1.2.3.4,0.0.0.0/0",
                           "0.0.0.0/0",
                           "10.0.0.0/8",
                           "node.example.com",
                           "2001:db8::1",
                           "",
                           " 1.2.3.4",
                           "1.2.3.4 ",
                           "01.2.3.4",
                           "256.1.1.1",
                           "1.2.3",
                           "1.2.3.4.5",
                           "1..2.3",
                           "+1.2.3.4",
                           "1.2.3.4\n5.6.7.8",
                           "１.２.３.４"};
  // Valid addresses frame the hostile ones, so the expected list also shows that bad entries
  // between them are skipped without ending the walk.
  std::vector<VpnNode> nodes;
  nodes.push_back(node("198.51.100.1"));
  for (const char* ip : hostile) nodes.push_back(node(ip));
  nodes.push_back(node("0.0.0.0"));
  nodes.push_back(node("198.18.0.5"));

  // An IPv6 service address keeps the service range out, leaving only node ranges after the
  // built-in text.
  VpnConfigInputs in = inputs(QStringLiteral("[2001:db8::1]:443"));
  in.nodes = nodeList({{"XX", nodes}});
  EXPECT_EQ(cidrsOf(generate(node("198.51.100.1"), in)), kBuiltIn + ",198.51.100.1/32,0.0.0.0/32,198.18.0.5/32");
}

// One input for host extraction; host is nullopt where no host should come out at all.
struct HostCase {
  const char* input;
  std::optional<QString> host;
};
void PrintTo(const HostCase& c, std::ostream* out) { *out << '"' << c.input << '"'; }

class ExtractHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(ExtractHostTest, TakesTheHostOfHostAndPort) {
  // fromUtf8 turns each C string into the QString the function takes; an empty C string gives an
  // empty QString.
  EXPECT_EQ(app::internal::extractHostFromDomainPort(QString::fromUtf8(GetParam().input)), GetParam().host);
}

// The split is at the last colon, and brackets are stripped only around a non-empty address:
// "a:b:443" gives "a:b", ":443" with nothing before its colon comes back whole, and only empty
// text gives no host.
INSTANTIATE_TEST_SUITE_P(Texts, ExtractHostTest,
                         ::testing::Values(HostCase{"", std::nullopt},
                                           HostCase{"api.example.com:443", QStringLiteral("api.example.com")},
                                           HostCase{"203.0.113.7:8443", QStringLiteral("203.0.113.7")},
                                           HostCase{"[2001:db8::1]:443", QStringLiteral("2001:db8::1")},
                                           HostCase{"[fe80::1]", QStringLiteral("fe80::1")},
                                           HostCase{"[]:443", QStringLiteral("[]")},  // an empty bracket is no address
                                           HostCase{"api.example.com", QStringLiteral("api.example.com")},
                                           HostCase{":443", QStringLiteral(":443")},
                                           HostCase{"a:b:443", QStringLiteral("a:b")}));

TEST(VpnConfig, FakeAddressesAre198Dot18WithAHostPart) {
  // Only 198.18.x.y with a last octet other than 0 and 255 counts; the 198.19 and 198.17
  // neighbours, the IPv4-mapped IPv6 form, a /32 suffix and a zero-padded octet are all rejected.
  const std::pair<const char*, bool> cases[] = {{"198.18.0.5", true},
                                                {"198.18.200.1", true},
                                                {"198.18.0.254", true},
                                                {"198.18.7.0", false},
                                                {"198.18.7.255", false},
                                                {"198.19.0.5", false},
                                                {"198.17.0.5", false},
                                                {"10.0.0.5", false},
                                                {"::ffff:198.18.0.5", false},
                                                {"fake.example", false},
                                                {"198.18.0.5/32", false},
                                                {"198.018.0.5", false},
                                                {"", false}};
  // Streaming the text names the failing input, since every case runs under one test.
  for (const auto& [text, fake] : cases)
    EXPECT_EQ(app::internal::isLeafFakeIpv4(QString::fromUtf8(text)), fake) << text;
}

// ---- The service host

TEST(ApiServerRanges, AddressLiterals) {
  // An IPv4 literal gives its /32 with or without a port; a 198.18 address, an IPv6 literal, an
  // IPv4-mapped IPv6 literal and a null string each give an empty list.
  EXPECT_EQ(resolve(QStringLiteral("203.0.113.7:443")), QStringList{QStringLiteral("203.0.113.7/32")});
  EXPECT_EQ(resolve(QStringLiteral("203.0.113.7")), QStringList{QStringLiteral("203.0.113.7/32")});
  EXPECT_TRUE(resolve(QStringLiteral("198.18.0.5:443")).isEmpty());
  EXPECT_TRUE(resolve(QStringLiteral("[2001:db8::1]:443")).isEmpty());
  EXPECT_TRUE(resolve(QStringLiteral("[::ffff:203.0.113.7]:443")).isEmpty());
  EXPECT_TRUE(resolve(QString()).isEmpty());
}

TEST(ApiServerRanges, NamesAreResolvedOffTheLoopAndOnlyRealIpv4Kept) {
  // Atomics and the mutex are needed because the resolver runs on another thread while this thread
  // reads what it recorded.
  std::atomic<bool> offLoop{false};
  std::atomic<long long> limit{0};
  QString asked;
  std::mutex m;
  // Captured before the call so the resolver can compare its own thread with the one running the
  // event loop.
  QThread* loopThread = QThread::currentThread();
  ResolverGuard guard([&](const QString& host, std::chrono::milliseconds given) {
    offLoop = QThread::currentThread() != loopThread;
    limit = given.count();
    {
      std::lock_guard lock(m);
      asked = host;
    }
    return QStringList{"198.18.0.5", "2001:db8::7", "203.0.113.7", "203.0.113.7", "198.51.100.9"};
  });
  EXPECT_EQ(resolve(QStringLiteral("api.example.com:443")),
            (QStringList{QStringLiteral("203.0.113.7/32"), QStringLiteral("198.51.100.9/32")}));
  EXPECT_TRUE(offLoop);
  // The look-up is handed a 2000 ms limit.
  EXPECT_EQ(limit, 2000);
  std::lock_guard lock(m);
  // The resolver gets the host alone, without the ":443" port.
  EXPECT_EQ(asked, QStringLiteral("api.example.com"));
}

TEST(ApiServerRanges, AFailedLookupGivesNoRange) {
  {
    // An exception thrown by the resolver must not reach the caller; it only turns into an empty
    // list.
    ResolverGuard guard(
        [](const QString&, std::chrono::milliseconds) -> QStringList { throw std::runtime_error("no"); });
    EXPECT_TRUE(resolve(QStringLiteral("api.example.com:443")).isEmpty());
  }
  {
    // Texts that are not addresses are dropped one by one, and with none left the result is empty.
    ResolverGuard guard([](const QString&, std::chrono::milliseconds) { return QStringList{"not an address", ""}; });
    EXPECT_TRUE(resolve(QStringLiteral("api.example.com:443")).isEmpty());
  }
  // The system resolver with a name that cannot exist.
  EXPECT_TRUE(resolve(QStringLiteral("no-such-host.invalid:443")).isEmpty());
}

TEST(ApiServerRanges, ASlowLookupIsNotWaitedForBeyondItsLimit) {
  // The wait for the look-up runs on this clock: advancing it, not real time passing, is what ends
  // the wait below.
  FakeClock clock;
  std::mutex m;
  std::condition_variable released;
  bool release = false;
  // The resolver blocks until released, so only the wait limit can let generation go on.
  ResolverGuard guard([&](const QString&, std::chrono::milliseconds) {
    std::unique_lock lock(m);
    released.wait(lock, [&] { return release; });
    return QStringList{"203.0.113.7"};
  });
  VpnConfigInputs in = inputs(QStringLiteral("api.example.com:443"));
  in.nodes = nodeList({{"JP", {node("198.51.100.1")}}});
  PendingTask<Map> generating(app::generateVpnConfig(node("198.51.100.1"), in));
  // Twenty real milliseconds let the task reach its wait; since the clock has not moved, it must
  // still be pending.
  QTest::qWait(20);
  EXPECT_FALSE(generating.done());
  // Advancing by exactly kApiHostLookupWait is enough for generation to stop waiting for the
  // look-up.
  clock.advance(app::kApiHostLookupWait);
  ASSERT_TRUE(generating.wait());
  // Without an answer in time the service range is left out, and only the node's /32 follows the
  // built-in text.
  EXPECT_EQ(cidrsOf(generating.value()), kBuiltIn + ",198.51.100.1/32");
  {
    // The blocked resolver still holds m, released and release by reference, so it is woken while
    // they are alive and before the guard restores the system resolver.
    std::lock_guard lock(m);
    release = true;
  }
  released.notify_all();
  QTest::qWait(20);  // the late answer lands on nobody
}

// ---- With the user state, the API client and the tunnel control

class WithUserState : public ::testing::Test {
 protected:
  // Storage must be ready before the kit and the user state start; the node and configuration
  // signals are cleared so values set by an earlier test do not leak into this one.
  void SetUp() override {
    QCoro::waitFor(kit::GlobalStorage::init(QDir(engine::supportDirectory()).filePath("TolvoVPN")));
    kit::nodesSignal().set(nullptr);
    kit::configSignal().set(nullptr);
    // The app's host channels and the kit both send through appEnd; whatever is registered on
    // platformEnd, the scripted host or a plugin, answers them.
    app::setHostMessenger(&appEnd);
    TolvoVpnKit::setMessenger(&appEnd);
    QCoro::waitFor(TolvoVpnKit::initialize());
    // User::instance is read only after initialization finished without failure, since the tests
    // below use its secureId and settings.
    PendingTask<void> init(app::User::initialize());
    ASSERT_TRUE(init.wait());
    ASSERT_FALSE(init.failed());
    user = &app::User::instance();
  }
  // Pending work settles first, then the app's messenger pointer is cleared, since appEnd is
  // destroyed with the fixture.
  void TearDown() override {
    testing_support::settleEventLoop();
    app::setHostMessenger(nullptr);
  }

  void loadStandInPlugin() { standInPlugin = testing_support::loadStandInPlugin(platformEnd); }

  // Polls the status signal until it reads the wanted value or ms real milliseconds pass, spinning
  // the event loop between polls.
  bool waitForStatus(VpnStatus status, int ms = 10000) {
    return QTest::qWaitFor([&] { return TolvoVpnKit::vpnStatusSignal().peek() == status; }, ms);
  }

  engine::BinaryMessenger appEnd;
  // Built with appEnd as its peer, so it must be declared after appEnd; members are constructed in
  // declaration order.
  engine::BinaryMessenger platformEnd{appEnd};
  // Declared after platformEnd, on which it registers its handlers.
  testing_support::ScriptedHost host{platformEnd};
  std::unique_ptr<testing_support::StandInPlugin> standInPlugin;
  app::User* user = nullptr;
  // Collects the log output so the tests can search it for exact lines.
  ConsoleCapture console;
};

TEST_F(WithUserState, GenerateReadsTheUserTheServiceAndItsLists) {
  kit::TolvoApi::setInstanceAddress(QStringLiteral("203.0.113.7:8443"), false);
  // 20 and 5 megabits become 2,500,000 and 625,000 bytes per second below.
  kit::configSignal().set(bandwidth(20, 5));
  kit::nodesSignal().set(nodeList({{"JP", {node("198.51.100.1")}}}));
  user->setCompatibilityMode(true);
  user->setSmartCnVpnMode(false);

  // With no inputs given, generation gathers them itself: the device id from the user, the service
  // address from the API client, bandwidth and nodes from the kit signals, and the modes from the
  // user's settings.
  const Map config = QCoro::waitFor(app::generateVpnConfig(node("198.51.100.1")));
  EXPECT_EQ(*config.find("device_id"), Value(user->secureId().toStdString()));
  EXPECT_FALSE(user->secureId().isEmpty());
  EXPECT_EQ(*config.find("tolvo_api_domain_port"), Value("203.0.113.7:8443"));
  EXPECT_EQ(*config.find("cc_rx"), Value(2500000));
  EXPECT_EQ(*config.find("cc_tx"), Value(625000));
  EXPECT_EQ(*config.find("mode"), Value("global"));
  // Neither fastest mode nor cluster was set here, so true is what the user state reports after
  // initialization.
  EXPECT_EQ(*config.find("fastest_mode"), Value(true));
  EXPECT_EQ(*config.find("cluster_enabled"), Value(true));
  EXPECT_EQ(*config.find("compatibility_mode"), Value(true));
  // The service range comes from the address set above, with port 8443 stripped.
  EXPECT_EQ(cidrsOf(config), kBuiltIn + ",198.51.100.1/32,203.0.113.7/32");
}

TEST_F(WithUserState, ReconnectWhileDisconnectedOnlyLogs) {
  // While disconnected the reconnect only logs its skip line, and no start parameters are
  // recorded.
  QCoro::waitFor(app::reconnectVpnIfConnected());
  EXPECT_TRUE(console.contains("[重连] 跳过: 当前已断开"));
  EXPECT_FALSE(TolvoVpnKit::startParams());
}

TEST_F(WithUserState, ReconnectWithoutANodeGivesUp) {
  // The status is forced to connected with no selected node, so the reconnect stops at the node
  // check and never reaches the disconnect step.
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connected);
  QCoro::waitFor(app::reconnectVpnIfConnected());
  EXPECT_TRUE(console.contains("[重连] 无可用节点，放弃重连"));
  EXPECT_FALSE(console.contains("[重连] 开始断开"));
}

TEST_F(WithUserState, ReconnectAfterAModeChangeRestartsWithTheNewMode) {
  kit::TolvoApi::setInstanceAddress(QStringLiteral("203.0.113.7:8443"), false);
  // A real listener on a free local port gives the node an address that accepts connections.
  QTcpServer nodeListener;
  ASSERT_TRUE(nodeListener.listen(QHostAddress::LocalHost, 0));
  const VpnNode chosen = node("127.0.0.1", nodeListener.serverPort());
  kit::nodesSignal().set(nodeList({{"JP", {chosen}}}));
  // The node is selected before the plugin loads; the reconnect later reads the user's selected
  // node.
  QCoro::waitFor(user->selectVpnNode(chosen));
  loadStandInPlugin();

  // Made before the mode change, so compatibility_mode shows the user's starting value.
  auto first = QCoro::waitFor(app::generateVpnConfig(chosen));
  EXPECT_EQ(*first.find("compatibility_mode"), Value(false));
  TolvoVpnKit::toggleVpn(std::move(first));
  ASSERT_TRUE(waitForStatus(VpnStatus::connected));

  std::vector<VpnStatus> seen;
  // The effect runs once on creation and again on each status change, which is why the expected
  // sequence begins with connected.
  kit::Effect watch = kit::effect([&] { seen.push_back(TolvoVpnKit::vpnStatusSignal().get()); });
  // Changing the setting alone leaves the tunnel as it is; the reconnect call is what restarts it.
  user->setCompatibilityMode(true);
  PendingTask<void> reconnecting(app::reconnectVpnIfConnected());
  ASSERT_TRUE(reconnecting.wait());
  ASSERT_FALSE(reconnecting.failed());
  ASSERT_TRUE(waitForStatus(VpnStatus::connected));

  EXPECT_EQ(seen, (std::vector<VpnStatus>{VpnStatus::connected, VpnStatus::disconnecting, VpnStatus::disconnected,
                                          VpnStatus::connecting, VpnStatus::connected}));
  // The new start parameters carry the new mode, so the configuration is generated again on
  // reconnect rather than reused.
  EXPECT_EQ(*TolvoVpnKit::startParams()->find("compatibility_mode"), Value(true));
  EXPECT_TRUE(console.contains("[重连] 开始断开: 当前状态=VpnStatus.connected"));
  EXPECT_TRUE(console.contains("[重连] 开始重新连接"));
}

// The plugin's side, answered as each test scripts it.
struct ScriptedPlugin {
  // Registers on the platform end under the kit's channel name, so the kit's calls land in this
  // handler.
  explicit ScriptedPlugin(engine::BinaryMessenger& end) : channel(end, TolvoVpnKit::kChannelName) {
    // Each call's method name is recorded; all are answered with success except stopVpn while
    // failStop is set, which gets an error reply.
    channel.setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodReply reply) {
      calls.push_back(call.method);
      if (call.method == "stopVpn" && failStop) return reply.error("NATIVE_EXCEPTION", "stuck");
      reply.success();
    });
  }
  // Sends a state report toward the app as a plugin would, and waits until the app's side has
  // taken the call.
  void report(const char* state) {
    Map arguments{{"state", state}};
    QCoro::waitFor(channel.invokeMethod("onVpnStateChanged", std::move(arguments)));
  }
  int count(const std::string& method) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), method));
  }

  engine::MethodChannel channel;
  std::vector<std::string> calls;
  bool failStop = false;
};

TEST_F(WithUserState, ReconnectWhileConnectingStopsWaitsAndStartsAgain) {
  FakeClock clock;
  kit::TolvoApi::setInstanceAddress(QStringLiteral("203.0.113.7:8443"), false);
  QCoro::waitFor(user->selectVpnNode(node("198.51.100.1")));
  ScriptedPlugin plugin(platformEnd);
  // The plugin reports Connecting, so the reconnect must stop a tunnel that is not yet up.
  plugin.report("Connecting");

  PendingTask<void> reconnecting(app::reconnectVpnIfConnected());
  ASSERT_TRUE(QTest::qWaitFor([&] { return plugin.count("stopVpn") == 1; }, 20000));
  // One second of fake time passes in 200 ms steps with no disconnect report.
  for (int i = 0; i < 5; ++i) clock.advance(200ms);
  EXPECT_FALSE(reconnecting.done());  // still connecting: nothing has stopped yet
  plugin.report("Disconnected");
  // The report comes through the channel: the time moves on until the wait sees it.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        clock.advance(200ms);
        return reconnecting.done();
      },
      20000));
  ASSERT_TRUE(reconnecting.wait());
  // The start follows the completed stop and uses the selected node, as server_ip shows.
  ASSERT_TRUE(QTest::qWaitFor([&] { return plugin.count("startVpn") == 1; }, 20000));
  EXPECT_EQ(*TolvoVpnKit::startParams()->find("server_ip"), Value("198.51.100.1"));
}

TEST_F(WithUserState, ReconnectGivesUpWhenTheStopNeverEnds) {
  FakeClock clock;
  QCoro::waitFor(user->selectVpnNode(node("198.51.100.1")));
  ScriptedPlugin plugin(platformEnd);
  // Every stopVpn now gets an error, so the status never leaves connected.
  plugin.failStop = true;
  plugin.report("Connected");

  PendingTask<void> reconnecting(app::reconnectVpnIfConnected());
  ASSERT_TRUE(QTest::qWaitFor([&] { return plugin.count("stopVpn") == 1; }, 20000));
  // Fake time moves in 200 ms steps up to kReconnectDisconnectLimit, with one real millisecond
  // between steps so timers that fire can run; the loop ends early once the task is done.
  for (auto waited = 0ms; waited < app::kReconnectDisconnectLimit && !reconnecting.done(); waited += 200ms) {
    clock.advance(200ms);
    QTest::qWait(1);
  }
  // One real second is allowed for the task to finish once the limit has passed.
  ASSERT_TRUE(reconnecting.wait(1s));
  EXPECT_TRUE(console.contains("[重连] 等待断开超时，放弃重连: 当前状态=VpnStatus.connected"));
  EXPECT_EQ(plugin.count("startVpn"), 0);
  // Giving up leaves the tunnel as it was: no start is sent and the status is untouched.
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connected);
}

}  // namespace
