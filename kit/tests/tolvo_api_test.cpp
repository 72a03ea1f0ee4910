// The API client against the local test service: the start, the two signals
// and their storage caches, pushes, reconnects and the statistics report.
#include "kit/src/tolvo_api.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>

#include "engine/errors.h"
#include "kit/src/platform/device_info.h"
#include "kit/src/utils/storage.h"
#include "kit/src/utils/version.h"
#include "kit/src/wire.h"
#include "testing/fake_clock.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"

namespace {

using namespace std::chrono_literals;
using kit::TolvoApi;
using testing_support::ConsoleCapture;
using testing_support::FakeClock;
using testing_support::PendingTask;
using testing_support::TestService;

VpnNodesResponse nodesOf(std::initializer_list<std::pair<const char*, std::vector<VpnNode>>> countries) {
  VpnNodesResponse list;
  for (const auto& [code, nodes] : countries) {
    CountryNodes group;
    for (const auto& node : nodes) *group.add_nodes() = node;
    kit::putCountryNodes(list, code, group);
  }
  return list;
}

VpnNode node(const char* ip, const char* name, const char* result = "", const char* ownCountry = "") {
  VpnNode n;
  n.set_ip(ip);
  n.set_name(name);
  n.set_speedtestresult(result);
  n.set_countrycode(ownCountry);
  return n;
}

// Each test gets a fresh temporary storage directory, a listening TestService and a TolvoApi
// client aimed at it. Tests move time with clock.advance to fire the client's reconnect and
// timeout delays, and they check the client's log lines through log.
class TolvoApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storageDir.isValid());
    // QCoro::waitFor blocks until storage is set up. This has to come before the signals are reset
    // and the client is built, since both caches live in this storage.
    QCoro::waitFor(kit::GlobalStorage::init(storageDir.path()));
    // Signals live for the whole process: start every test from none.
    kit::nodesSignal().set(nullptr);
    kit::configSignal().set(nullptr);
    // The service must be listening before hostAndPort() can give the client a usable address.
    ASSERT_TRUE(service.listen());
    api = std::make_unique<TolvoApi>(service.hostAndPort(), false);
  }

  void TearDown() override {
    // The client is destroyed first and the event loop is then settled. Work it queued on the way
    // out runs while service and storage, which outlive TearDown, still exist.
    api.reset();
    testing_support::settleEventLoop();
  }

  // Runs api->start to the end and fails fatally on a timeout or an error, printing the described
  // error. Callers wrap it in ASSERT_NO_FATAL_FAILURE because a fatal assertion in a helper only
  // returns from the helper.
  void start(const QString& secureId = QStringLiteral("0123456789abcdef")) {
    PendingTask<void> task(api->start(secureId));
    ASSERT_TRUE(task.wait());
    ASSERT_FALSE(task.failed()) << engine::describe(task.error());
  }

  // start() plus the reply to its client-configuration request.
  void startAndWaitForConfig() {
    // start() finishing does not mean the configuration reply has arrived. The reply is handled
    // asynchronously, so this waits up to 20 s for configSignal to be set.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(QTest::qWaitFor([] { return kit::configSignal().peek() != nullptr; }, 20000));
  }

  // Reads a storage key that holds bytes as a JSON array of numbers, rebuilds the byte string and
  // decodes it as M. For example, a stored [1, 2] becomes the two bytes 0x01 0x02. It returns
  // nullopt when the key is absent.
  template <class M>
  std::optional<M> cached(const QString& key) {
    const auto list = kit::GlobalStorage::storage().read<QJsonArray>(key);
    if (!list) return std::nullopt;
    std::string bytes;
    for (const auto& value : *list) bytes.push_back(static_cast<char>(value.toInt()));
    return kit::decode<M>(bytes);
  }

  void advanceAlive(std::chrono::milliseconds total) {
    while (total.count() > 0) {
      const auto step = std::min<std::chrono::milliseconds>(total, 1s);
      clock.advance(step);
      total -= step;
      ASSERT_TRUE(QTest::qWaitFor([&] { return !api->bridge().awaitingPong(); }, 20000));
    }
  }

  // Members are destroyed in reverse order, so api goes before service and storageDir.
  FakeClock clock;
  // Collects console log lines for contains, count and take; take also empties what was collected.
  ConsoleCapture log;
  // A new directory per test, so nothing cached by one test is seen by the next.
  QTemporaryDir storageDir;
  TestService service;
  std::unique_ptr<TolvoApi> api;
};

// ---- Start

TEST_F(TolvoApiTest, FirstStartAnnouncesTheDeviceAndFillsSignalsAndCaches) {
  EXPECT_EQ(kit::internal::readNodesCache(), nullptr);  // empty storage: both start as none
  EXPECT_EQ(kit::internal::readConfigCache(), nullptr);
  // The locale is zh_Hant_HK, which should come out as language "zh-Hant" (script kept, region
  // dropped), as checked below.
  qputenv("LC_ALL", "zh_Hant_HK.UTF-8");
  int nodeUpdates = 0;
  // The effect runs once when created and again on each change of nodesSignal. So nodeUpdates == 2
  // means one update, which came from the configuration reply.
  kit::Effect watcher = kit::effect([&] {
    kit::nodesSignal().get();
    ++nodeUpdates;
  });

  ASSERT_NO_FATAL_FAILURE(startAndWaitForConfig());
  ASSERT_EQ(service.countReceived(CLIENT_CONFIG), 1);
  const auto sent = service.receivedOfType(CLIENT_CONFIG)[0];
  // The first request of a client carries id "1"; the resend after a reconnect carries "2".
  EXPECT_EQ(sent.requestid(), "1");
  const auto& request = sent.clientconfigrequest();
  const auto device = kit::platform::deviceInfo();
  EXPECT_EQ(request.deviceid(), "0123456789abcdef");
  EXPECT_EQ(request.ostype(), "Windows");
  EXPECT_EQ(request.osversion(), device.displayVersion);
  EXPECT_EQ(request.devicemodel(), device.computerName);
  EXPECT_EQ(request.appversion(), kit::AppVersion::fromPlatform().canonical().toStdString());
  EXPECT_EQ(request.appversion(), "4.6.4+186");
  EXPECT_EQ(request.language(), "zh-Hant");

  EXPECT_TRUE(kit::equals(*kit::configSignal().peek(), service.clientConfig()));
  ASSERT_NE(kit::nodesSignal().peek(), nullptr);
  EXPECT_TRUE(kit::equals(*kit::nodesSignal().peek(), testing_support::demoNodes()));
  EXPECT_EQ(nodeUpdates, 2);
  EXPECT_TRUE(kit::equals(*cached<VpnNodesResponse>(QStringLiteral("nodesCache")), testing_support::demoNodes()));
  EXPECT_TRUE(kit::equals(*cached<ClientConfigResponse>(QStringLiteral("configCache")), service.clientConfig()));

  // The start line shows the id cut to eight characters and followed by "...", then the OS and
  // language.
  const std::string os = "os=Windows " + device.displayVersion + ", lang=zh-Hant";
  EXPECT_TRUE(log.contains("[API] [TolvoAPI] start: secureId=01234567..., " + os));
  // The expected env line is built from the same static values the client reads, so it matches
  // whatever servers the build has. Empty values print as <empty>, others in double quotes.
  const QString env =
      QStringLiteral("[TolvoAPI] env: TEST_SERVER=") +
      (TolvoApi::kTestServer.isEmpty() ? QStringLiteral("<empty>") : '"' + TolvoApi::kTestServer + '"') +
      QStringLiteral(", LOCAL_SERVER=") +
      (TolvoApi::kLocalServer.isEmpty() ? QStringLiteral("<empty>") : '"' + TolvoApi::kLocalServer + '"') +
      QStringLiteral(", useTestServer=") + (TolvoApi::useTestServer ? "true" : "false") +
      QStringLiteral(", useLocalServer=") + (TolvoApi::useLocalServer ? "true" : "false") +
      QStringLiteral(", baseDomain=") + TolvoApi::baseDomain() + QStringLiteral(", baseUrl=") + TolvoApi::baseUrl();
  EXPECT_TRUE(log.contains(env.toStdString()));
}

// "abc" and "12345678" are shown whole and "123456789" loses its ninth character; "..." follows in
// every case.
TEST_F(TolvoApiTest, StartLineShowsAtMostEightCharactersOfTheId) {
  const struct {
    const char* id;
    const char* shown;
  } cases[] = {
      {"abc", "secureId=abc..., os="},
      {"12345678", "secureId=12345678..., os="},
      {"123456789", "secureId=12345678..., os="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A separate client for each case, so every start makes its own connection; the fixture's api
    // is not used here.
    TolvoApi client(service.hostAndPort(), false);
    PendingTask<void> task(client.start(QString::fromLatin1(c.id)));
    ASSERT_TRUE(task.wait());
    EXPECT_TRUE(log.contains(c.shown));
  }
}

// Tests and demos point the process's client at a service of their own.
TEST(TolvoApiInstance, TakesItsAddressFromTheOverrideBeforeFirstUse) {
  // The address can only be set before the first instance() call: once the instance exists, a
  // second call throws std::logic_error.
  TolvoApi::setInstanceAddress(QStringLiteral("127.0.0.1:1"), false);
  EXPECT_EQ(TolvoApi::baseDomain(), "127.0.0.1:1");
  EXPECT_EQ(TolvoApi::baseUrl(), "http://127.0.0.1:1");
  // The same host:port feeds the HTTP base URL and the WebSocket URL, which adds the /ws path.
  EXPECT_EQ(TolvoApi::instance().bridge().url(), "ws://127.0.0.1:1/ws");
  EXPECT_EQ(&TolvoApi::instance(), &TolvoApi::instance());
  EXPECT_THROW(TolvoApi::setInstanceAddress(QStringLiteral("127.0.0.1:2"), false), std::logic_error);
}

// The run command, tests and benchmarks hand down the port their service got;
// nothing but a loopback address may replace the built-in one.
TEST(TolvoApiLocalServer, OnlyALoopbackAddressReplacesTheBuiltInOne) {
  // Accepted: 127.x.x.x dotted quads, localhost and bracketed [::1], with a port from 1 to 65535;
  // leading zeros in the port are dropped. Refused: other hosts, short or integer IPv4 forms,
  // mapped or link-local IPv6, unbracketed IPv6, a missing, zero or too large port, and any extra
  // path, user part, fragment, whitespace or scheme.
  const struct {
    const char* value;
    const char* address;  // null: refused
  } cases[] = {
      {"127.0.0.1:40123", "127.0.0.1:40123"},
      {"127.10.20.30:1", "127.10.20.30:1"},
      {"localhost:65535", "localhost:65535"},
      {"[::1]:8080", "[::1]:8080"},
      {"127.0.0.1:0080", "127.0.0.1:80"},
      {"10.0.0.1:18443", nullptr},
      {"192.168.1.2:80", nullptr},
      {"example.com:80", nullptr},
      {"localhost.example.com:80", nullptr},
      {"127.1:80", nullptr},
      {"2130706433:80", nullptr},
      {"[::ffff:10.0.0.1]:80", nullptr},
      {"[fe80::1]:80", nullptr},
      {"::1:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:0", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:99999999999", nullptr},
      {"127.0.0.1:80/ws", nullptr},
      {"127.0.0.1:80@evil.example", nullptr},
      {"evil.example#@127.0.0.1:80", nullptr},
      {" 127.0.0.1:80", nullptr},
      {"127.0.0.1:80\n", nullptr},
      {"ws://127.0.0.1:80", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<QString> address = kit::internal::loopbackServer(QString::fromLatin1(c.value));
    if (c.address == nullptr) {
      // gtest builds the streamed message only when the expectation fails, that is when address
      // holds a value, so the dereference only happens then.
      EXPECT_FALSE(address.has_value()) << c.value << " gave " << address->toStdString();
    } else {
      EXPECT_EQ(address, QString::fromLatin1(c.address)) << c.value;
    }
  }

  ConsoleCapture log;
  const QString builtIn = QStringLiteral("127.0.0.1:18443");
  // An empty override keeps the built-in address, and a loopback override is taken without any log
  // line. A non-loopback override keeps the built-in address and logs a warning that names both.
  EXPECT_EQ(kit::internal::localServerAddress(builtIn, QString()), builtIn);
  EXPECT_EQ(kit::internal::localServerAddress(builtIn, QStringLiteral("127.0.0.1:40001")), "127.0.0.1:40001");
  EXPECT_FALSE(log.contains("TOLVO_LOCAL_SERVER"));
  EXPECT_EQ(kit::internal::localServerAddress(builtIn, QStringLiteral("10.1.2.3:80")), builtIn);
  EXPECT_TRUE(log.contains("[WARN] [APP] [API] [TolvoAPI] TOLVO_LOCAL_SERVER ignored: \"10.1.2.3:80\" is not a "
                           "loopback host:port; using 127.0.0.1:18443"));
}

TEST(TolvoApiLanguage, LanguageAndScriptOnlyAsTheSystemNamesThem) {
  // Only language and script are kept, and the script only when the locale names one. zh_TW gives
  // plain "zh", and an empty locale gives an empty text.
  const struct {
    const char* locale;
    const char* language;
  } cases[] = {
      {"en_US", "en"},           {"en", "en"},
      {"zh_CN", "zh"},           {"zh_TW", "zh"},
      {"zh_Hans", "zh-Hans"},    {"zh_Hant_HK", "zh-Hant"},
      {"sr_Latn_RS", "sr-Latn"}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::internal::languageText(QString::fromLatin1(c.locale)), QString::fromLatin1(c.language)) << c.locale;
  }
}

TEST_F(TolvoApiTest, StartFailsWhenTheFirstConnectFails) {
  // A refused first connect fails start with ConnectError, yet the secureId is still recorded.
  // With 60 s of fake time passed, no second connection or reconnect log follows.
  service.setRefuseConnections(true);
  PendingTask<void> task(api->start(QStringLiteral("device-1")));
  ASSERT_TRUE(task.wait());
  ASSERT_TRUE(task.failed());
  EXPECT_THROW(std::rethrow_exception(task.error()), kit::ConnectError);
  EXPECT_EQ(api->secureId(), QStringLiteral("device-1"));
  clock.advance(60s);  // nothing retries
  EXPECT_EQ(service.connectionsAccepted(), 1);
  EXPECT_FALSE(log.contains("reconnect in"));
}

TEST_F(TolvoApiTest, StartThatRunsOutOfTheConnectLimitFailsWithATimeout) {
  service.setStallConnections(true);
  PendingTask<void> task(api->start(QStringLiteral("device-1")));
  // The wait holds until the service has accepted the stalled connection, so the timeout counts
  // from a connect that is really in progress. Then 10 s of fake time runs past the connect limit.
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.connectionsAccepted() == 1; }, 20000));
  clock.advance(10s);
  ASSERT_TRUE(task.wait());
  ASSERT_TRUE(task.failed());
  EXPECT_THROW(std::rethrow_exception(task.error()), kit::TimeoutError);
}

// Stopped or disposed before the connection was up: no connection, no success.
TEST_F(TolvoApiTest, StartCutShortFailsAndSendsNothing) {
  service.setStallConnections(true);
  // Each cut happens after the service accepted the stalled connection, so start is still
  // connecting. Both a network change and dispose end it with ConnectError.
  const struct {
    const char* name;
    void (*cut)(TolvoApi&);
  } cases[] = {
      {"network change", [](TolvoApi& a) { a.notifyNetworkChange(); }},
      {"dispose", [](TolvoApi& a) { a.dispose(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing api destroys the previous case's client.
    api = std::make_unique<TolvoApi>(service.hostAndPort(), false);
    const int accepted = service.connectionsAccepted();
    PendingTask<void> task(api->start(QStringLiteral("device-1")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.connectionsAccepted() == accepted + 1; }, 20000));
    c.cut(*api);
    ASSERT_TRUE(task.wait());
    ASSERT_TRUE(task.failed());
    EXPECT_THROW(std::rethrow_exception(task.error()), kit::ConnectError);
  }

  // Started after its dispose: nothing to connect, so it fails too.
  service.setStallConnections(false);
  PendingTask<void> late(api->start(QStringLiteral("device-1")));
  ASSERT_TRUE(late.wait());
  EXPECT_TRUE(late.failed());
  EXPECT_EQ(service.countReceived(CLIENT_CONFIG), 0);
}

TEST(DeviceInfo, PrettyNameOfAnOsReleaseText) {
  // The expected results show double or single quotes stripped, a trailing CR dropped, backslash
  // escapes resolved and the last PRETTY_NAME winning. A key must match exactly; none found gives
  // "".
  const struct {
    const char* name;
    const char* text;
    const char* pretty;
  } cases[] = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"unquoted", "ID=arch\nPRETTY_NAME=Arch\n", "Arch"},
      {"single quotes and CRLF", "PRETTY_NAME='Fedora Linux 39'\r\n", "Fedora Linux 39"},
      {"escapes", "PRETTY_NAME=\"My \\\"quoted\\\" OS\"\n", "My \"quoted\" OS"},
      {"the last one wins", "PRETTY_NAME=\"old\"\nPRETTY_NAME=\"new\"", "new"},
      {"absent", "NAME=\"Debian\"\n", ""},
      {"a key that only starts the same", "PRETTY_NAMES=\"x\"\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::platform::internal::prettyNameFromOsRelease(c.text), c.pretty) << c.name;
  }
  // The machine running the test must report a non-empty computer name.
  EXPECT_FALSE(kit::platform::deviceInfo().computerName.empty());
}

// ---- Replies to the client-configuration request

TEST_F(TolvoApiTest, ConfigurationWithoutNodesChangesOnlyTheConfiguration) {
  ClientConfigResponse config = testing_support::demoClientConfig();
  config.clear_nodesresponse();
  service.setClientConfig(config);
  const auto before = std::make_shared<const VpnNodesResponse>(nodesOf({{"DE", {node("10.0.0.1", "Berlin")}}}));
  kit::nodesSignal().set(before);

  ASSERT_NO_FATAL_FAILURE(startAndWaitForConfig());
  EXPECT_TRUE(kit::equals(*kit::configSignal().peek(), config));
  EXPECT_EQ(kit::nodesSignal().peek(), before);
  // With no node list in the reply, nodesCache is never written, while configCache is.
  EXPECT_FALSE(kit::GlobalStorage::storage().hasData(QStringLiteral("nodesCache")));
  EXPECT_TRUE(kit::GlobalStorage::storage().hasData(QStringLiteral("configCache")));
}

TEST_F(TolvoApiTest, UnusableRepliesLeaveSignalsAndCachesAlone) {
  // Each case must leave both signals null and neither cache written.
  const struct {
    const char* name;
    std::function<std::optional<PBMessage>()> reply;  // none: never answered
  } cases[] = {
      {"error text",
       [] {
         PBMessage r;
         r.set_error("unsupported client");
         *r.mutable_clientconfigresponse() = testing_support::demoClientConfig();
         return std::optional<PBMessage>(r);
       }},
      {"payload of another kind",
       [] {
         PBMessage r;
         *r.mutable_vpnnodesresponse() = testing_support::demoNodes();
         return std::optional<PBMessage>(r);
       }},
      {"no payload", [] { return std::optional<PBMessage>(PBMessage()); }},
      {"no reply at all", [] { return std::optional<PBMessage>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures c by reference; that is valid because each case finishes before the
    // loop moves on.
    service.setHandler(CLIENT_CONFIG, [&](const PBMessage&) { return c.reply(); });
    TolvoApi client(service.hostAndPort(), false);
    const int before = service.countReceived(CLIENT_CONFIG);
    // The task only waits for start; the configuration reply (or its absence) is checked after it.
    PendingTask<void> task(client.start(QStringLiteral("device-1")));
    ASSERT_TRUE(task.wait());
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.countReceived(CLIENT_CONFIG) == before + 1; }, 20000));
    // c.reply() is called again only to tell whether this case answers at all.
    if (!c.reply()) {
      // With no reply, sixteen one-second steps of fake time pass, and after each one the test
      // waits until the bridge is no longer awaiting a pong. The unanswered request must then
      // leave the pending count.
      for (int s = 0; s < 16; ++s) {
        clock.advance(1s);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !client.bridge().awaitingPong(); }, 20000));
      }
      ASSERT_TRUE(QTest::qWaitFor([&] { return client.bridge().pendingCount() == 0; }, 20000));
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return client.bridge().pendingCount() == 0; }, 20000));
      QTest::qWait(10);  // the reply's handling resumes from the event loop
    }
    EXPECT_EQ(kit::configSignal().peek(), nullptr);
    EXPECT_EQ(kit::nodesSignal().peek(), nullptr);
    EXPECT_FALSE(kit::GlobalStorage::storage().hasData(QStringLiteral("configCache")));
    EXPECT_FALSE(kit::GlobalStorage::storage().hasData(QStringLiteral("nodesCache")));
  }
}

// ---- Pushes, reconnects, network changes

TEST_F(TolvoApiTest, PushesReplaceSignalsAndCaches) {
  ASSERT_NO_FATAL_FAILURE(startAndWaitForConfig());
  int nodeUpdates = 0;
  kit::Effect watcher = kit::effect([&] {
    kit::nodesSignal().get();
    ++nodeUpdates;
  });

  const VpnNodesResponse pushed = nodesOf({{"KR", {node("127.0.0.90", "Seoul")}}});
  // Pushing an equal list twice still gives two updates, because each push sets a new object and
  // the effect runs on every set.
  for (int round = 1; round <= 2; ++round) {  // the same list twice: two new objects
    service.pushNodes(pushed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return nodeUpdates == 1 + round; }, 20000));
  }
  EXPECT_TRUE(kit::equals(*kit::nodesSignal().peek(), pushed));
  EXPECT_TRUE(kit::equals(*cached<VpnNodesResponse>(QStringLiteral("nodesCache")), pushed));

  // A pushed configuration's own node list is not taken.
  const auto nodesBefore = kit::nodesSignal().peek();
  ClientConfigResponse config = testing_support::demoClientConfig();
  config.set_country("Korea");
  service.pushClientConfig(config);
  // Waiting for the country change shows the pushed configuration arrived. The node pointer stays
  // the same, and only configCache changes.
  ASSERT_TRUE(QTest::qWaitFor([] { return kit::configSignal().peek()->country() == "Korea"; }, 20000));
  EXPECT_EQ(kit::nodesSignal().peek(), nodesBefore);
  EXPECT_EQ(cached<ClientConfigResponse>(QStringLiteral("configCache"))->country(), "Korea");
  EXPECT_TRUE(kit::equals(*cached<VpnNodesResponse>(QStringLiteral("nodesCache")), pushed));
}

TEST_F(TolvoApiTest, NodeListTakesCachedProbeResultsForNodesWithout) {
  ASSERT_NO_FATAL_FAILURE(startAndWaitForConfig());
  // pingCache is keyed by node IP and holds result texts in the same form as speedtestresult.
  api->pingCache()["127.0.0.10"] = "success,10,40";
  api->pingCache()["127.0.0.11"] = "success,9,50";
  // Node a has no text and a cached entry, b has its own text and an entry, and c has neither.
  service.pushNodes(
      nodesOf({{"HK", {node("127.0.0.10", "a"), node("127.0.0.11", "b", "success,2,300"), node("127.0.0.12", "c")}}}));
  // The wait is for the pushed three-node list, which replaces the list set by the configuration
  // reply.
  ASSERT_TRUE(QTest::qWaitFor([] { return kit::nodesSignal().peek()->nodesbycountry(0).value().nodes_size() == 3; }, 20000));
  const auto& nodes = kit::nodesSignal().peek()->nodesbycountry(0).value().nodes();
  EXPECT_EQ(nodes[0].speedtestresult(), "success,10,40");
  EXPECT_EQ(nodes[1].speedtestresult(), "success,2,300");  // the service's own text stays
  EXPECT_EQ(nodes[2].speedtestresult(), "");
}

TEST_F(TolvoApiTest, ReconnectResendsTheClientConfiguration) {
  ASSERT_NO_FATAL_FAILURE(startAndWaitForConfig());
  service.killConnections();
  // After the dropped connection the first reconnect is scheduled 1 s out, so advancing 1 s lets
  // it run.
  ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("[ws] reconnect in 1s (attempt 1)"); }, 20000));
  clock.advance(1s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.countReceived(CLIENT_CONFIG) == 2; }, 20000));
  EXPECT_TRUE(log.contains("[API] [ws] reconnected, re-associating device"));
  const auto resent = service.receivedOfType(CLIENT_CONFIG)[1];
  // The resent request takes the next id, 2, and keeps the same device id.
  EXPECT_EQ(resent.requestid(), "2");
  EXPECT_EQ(resent.clientconfigrequest().deviceid(), "0123456789abcdef");
}

TEST_F(TolvoApiTest, NetworkChangeReconnectsAndKeepsProbeResults) {
  ASSERT_NO_FATAL_FAILURE(startAndWaitForConfig());
  api->pingCache()["127.0.0.10"] = "success,10,40";
  // A network change drops the connection at once and schedules attempt 1 after 1 s. It also
  // resets lastPingEndMs to 0, while the cached probe result stays (size 1).
  api->notifyNetworkChange();
  EXPECT_TRUE(log.contains("[API] [ws] network change: clear ping cache + force reconnect"));
  EXPECT_FALSE(api->bridge().isConnected());
  EXPECT_TRUE(log.contains("[ws] reconnect in 1s (attempt 1)"));
  EXPECT_EQ(api->lastPingEndMs(), 0);
  EXPECT_EQ(api->pingCache().size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.countReceived(CLIENT_CONFIG) == 2; }, 20000));
}

TEST_F(TolvoApiTest, ForegroundReconnectsOnlyWhileDown) {
  ASSERT_NO_FATAL_FAILURE(startAndWaitForConfig());
  // While connected, going to foreground neither disconnects nor schedules a reconnect.
  api->onForeground();
  EXPECT_TRUE(api->bridge().isConnected());
  EXPECT_FALSE(log.contains("reconnect in"));

  service.setRefuseConnections(true);
  service.killConnections();
  ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("[ws] reconnect in 1s (attempt 1)"); }, 20000));
  clock.advance(1s);
  // With connections refused, the second delay is 2 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("[ws] reconnect in 2s (attempt 2)"); }, 20000));
  service.setRefuseConnections(false);
  // Going to foreground while down starts over: the 1 s attempt 1 line appears a second time. With
  // connections accepted again, that attempt connects.
  api->onForeground();
  EXPECT_EQ(log.count("[ws] reconnect in 1s (attempt 1)"), 2);
  clock.advance(1s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return api->bridge().isConnected(); }, 20000));
}

// ---- Statistics

TEST_F(TolvoApiTest, StatisticsCarryTheTunnelStateAndSortedNodeSpeeds) {
  ASSERT_NO_FATAL_FAILURE(startAndWaitForConfig());
  // Five nodes with varied result texts, including one whose own country code differs from its map
  // key.
  kit::nodesSignal().set(std::make_shared<const VpnNodesResponse>(nodesOf({
      {"HK", {node("1.1.1.1", "hk-1", "failed"), node("1.1.1.2", "hk-2", "")}},
      {"JP", {node("2.2.2.1", "jp-1", "success,10,40", "XX"), node("2.2.2.2", "jp-2", "success,1,abc")}},
      {"US", {node("3.3.3.1", "us-1", "success,4,120")}},
  })));
  // The tunnel state given here is what the statistics request carries as connected node ip,
  // country and name.
  api->updateVpnStatus(true, QStringLiteral("2.2.2.1"), QStringLiteral("JP"), QStringLiteral("jp-1"));

  UserStatisticsRequest request;
  request.set_deviceid("device-1");
  // The caller's own "stale" speed entry should not lead the sent list once a node list is
  // present.
  request.add_nodespeeds()->set_nodeip("stale");
  PendingTask<void> sent(api->sendUserStatistics(request));
  ASSERT_TRUE(sent.wait());
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.countReceived(USER_STATISTICS) == 1; }, 20000));

  const UserStatisticsRequest got = service.receivedOfType(USER_STATISTICS)[0].userstatisticsrequest();
  EXPECT_EQ(got.deviceid(), "device-1");
  EXPECT_TRUE(got.isvpnconnected());
  EXPECT_EQ(got.connectednodeip(), "2.2.2.1");
  EXPECT_EQ(got.connectednodecountry(), "JP");
  EXPECT_EQ(got.connectednodename(), "jp-1");
  // Five nodes give four entries, sorted by milliseconds: 40 (jp-1), 120 (us-1), then two at 999.
  ASSERT_EQ(got.nodespeeds_size(), 4);
  EXPECT_EQ(got.nodespeeds(0).nodeip(), "2.2.2.1");
  EXPECT_EQ(got.nodespeeds(0).pingms(), 40);
  EXPECT_EQ(got.nodespeeds(0).countrycode(), "JP");  // the map's key, not the node's field
  EXPECT_EQ(got.nodespeeds(0).nodename(), "jp-1");
  EXPECT_EQ(got.nodespeeds(1).pingms(), 120);
  // "failed" and an unreadable number both count as 999 and come last.
  EXPECT_EQ(got.nodespeeds(2).pingms(), 999);
  EXPECT_EQ(got.nodespeeds(3).pingms(), 999);
}

TEST_F(TolvoApiTest, StatisticsWithoutNodesKeepTheCallersSpeedsAndAreLostOffline) {
  ASSERT_NO_FATAL_FAILURE(start());
  // With no node list, the caller's speeds are sent as given and the VPN state stays not
  // connected.
  kit::nodesSignal().set(nullptr);
  UserStatisticsRequest request;
  request.add_nodespeeds()->set_nodeip("9.9.9.9");
  PendingTask<void> sent(api->sendUserStatistics(request));
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.countReceived(USER_STATISTICS) == 1; }, 20000));
  const UserStatisticsRequest got = service.receivedOfType(USER_STATISTICS)[0].userstatisticsrequest();
  ASSERT_EQ(got.nodespeeds_size(), 1);
  EXPECT_EQ(got.nodespeeds(0).nodeip(), "9.9.9.9");
  EXPECT_FALSE(got.isvpnconnected());

  // After dispose, sending still finishes but nothing reaches the service; the short wait leaves
  // time for any late send.
  api->dispose();
  PendingTask<void> lost(api->sendUserStatistics(request));
  ASSERT_TRUE(lost.wait());
  QTest::qWait(20);
  EXPECT_EQ(service.countReceived(USER_STATISTICS), 1);
}

TEST(TolvoApiStatistics, MillisecondsOfAResultText) {
  const struct {
    const char* text;
    int ms;
  } cases[] = {
      {"success,10,40", 40},  {"success,1,2,3", 2}, {"success,7", 999}, {"success,a,12", 12},
      {"success,5,abc", 999}, {"failed", 999},      {"", 999},          {"Success,5,40", 999},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::internal::resultMilliseconds(c.text), c.ms) << c.text;
}

// ---- Caches in storage

TEST_F(TolvoApiTest, CacheThatDoesNotDecodeSeedsNone) {
  // nodesCache must be a JSON array of integers from 0 to 255 that decodes as a node list. Any
  // other form makes the read return null and log a failure.
  auto& storage = kit::GlobalStorage::storage();
  const struct {
    const char* name;
    QJsonValue stored;
  } cases[] = {
      {"not a list", QJsonValue(QStringLiteral("CgQKAkhL"))},
      {"a text element", QJsonArray{10, QStringLiteral("4")}},
      {"a value above a byte", QJsonArray{10, 300}},
      {"a negative value", QJsonArray{10, -2}},
      {"a fraction", QJsonArray{10, 2.5}},
      {"bytes that are no node list", QJsonArray{0xff, 0xff, 0xff, 0xff}},
      {"a truncated node list", QJsonArray{10, 20, 10, 2, 72}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the log before each case makes the failure check match only that case's read.
    log.take();
    storage.write(QStringLiteral("nodesCache"), c.stored);
    EXPECT_EQ(kit::internal::readNodesCache(), nullptr);
    EXPECT_TRUE(log.take().find("[Storage] read nodesCache from storage failed") != std::string::npos);
  }
  // The good form for comparison: bytes as a list of numbers.
  QJsonArray good;
  // Each byte is stored through unsigned char so values above 127 appear as 128–255 and not as
  // negatives.
  for (char byte : kit::encode(testing_support::demoNodes())) good.append(static_cast<unsigned char>(byte));
  storage.write(QStringLiteral("nodesCache"), good);
  ASSERT_NE(kit::internal::readNodesCache(), nullptr);
  EXPECT_TRUE(kit::equals(*kit::internal::readNodesCache(), testing_support::demoNodes()));
}

// A second start in a new process shows the cached node list before any
// connection: the child below reads what this run stored.
TEST_F(TolvoApiTest, SecondStartShowsTheCachedNodeListAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startAndWaitForConfig());
  const QString file = storageDir.filePath(QStringLiteral("TolvoVPNMain.gs"));
  // Storage reaches its file asynchronously, so the test waits until the file on disk mentions
  // nodesCache.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains("nodesCache");
  }, 20000));
  // With the service no longer listening, the child can get the node list only from storage.
  service.stopListening();

  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The child gets the storage directory and the hex of the demo node list it should find.
  env.insert(QStringLiteral("TOLVO_SECOND_START_DIR"), storageDir.path());
  env.insert(QStringLiteral("TOLVO_SECOND_START_NODES"),
             QString::fromLatin1(QByteArray::fromStdString(kit::encode(testing_support::demoNodes())).toHex()));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // Runs this same test binary, filtered to the child test.
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=TolvoApiSecondStart.ChildReadsTheCache")});
  ASSERT_TRUE(child.waitForFinished(60000));
  const QByteArray output = child.readAll();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  // A skipped test also exits with 0, so the output must show one passed test and no skip.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
}

TEST(TolvoApiSecondStart, ChildReadsTheCache) {
  const QString dir = qEnvironmentVariable("TOLVO_SECOND_START_DIR");
  // Normal runs skip this test; it only does work as the child started above.
  if (dir.isEmpty()) GTEST_SKIP() << "runs as the second process of SecondStartShowsTheCachedNodeListAtOnce";
  QCoro::waitFor(kit::GlobalStorage::init(dir));
  const kit::NodesValue nodes = kit::nodesSignal().peek();  // first access: seeded from storage
  ASSERT_NE(nodes, nullptr);
  EXPECT_EQ(QByteArray::fromStdString(kit::encode(*nodes)).toHex(),
            qEnvironmentVariable("TOLVO_SECOND_START_NODES").toLatin1());
  ASSERT_NE(kit::configSignal().peek(), nullptr);
  // The configuration cache is seeded too and returns with the node list that the stored
  // configuration carried.
  EXPECT_EQ(kit::configSignal().peek()->nodesresponse().nodesbycountry_size(), 4);
}

}  // namespace
