// The update check against the download site of the in-process test service
// over HTTPS (its authority trusted in this process only), on the fake clock.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <atomic>

#include "app/src/update_checker.h"
#include "kit/src/platform/signature_check.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/clock.h"
#include "testing/fake_clock.h"
#include "testing/process_reset.h"
#include "testing/scoped_variable.h"
#include "testing/service/test_certificates.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/test_installers.h"

using namespace std::chrono_literals;
using app::UpdateChecker;
using app::UpdateCheckResult;
using testing_support::ConsoleCapture;
using testing_support::PendingTask;
using testing_support::ScopedVariable;
using testing_support::TestService;

namespace {

// The fake clock, with a record of every one-shot timer asked of it: the
// retry waits are the ones shorter than the shortest deadline (10 s).
class RecordingClock final : public kit::Clock {
 public:
  // Installed as the kit's clock for the instance's lifetime. Time and timers come from the fake
  // clock.
  RecordingClock() { kit::Clock::setInstance(this); }
  ~RecordingClock() override { kit::Clock::setInstance(nullptr); }

  TimePoint now() const override { return fake.now(); }
  SteadyTimePoint steadyNow() const override { return fake.steadyNow(); }
  std::unique_ptr<kit::Timer> singleShot(Duration delay, std::function<void()> callback) override {
    // Every one-shot delay is recorded, both attempt deadlines and retry waits.
    delays.push_back(delay);
    return fake.singleShot(delay, std::move(callback));
  }
  std::unique_ptr<kit::Timer> periodic(Duration interval, std::function<void()> callback) override {
    return fake.periodic(interval, std::move(callback));
  }

  std::vector<Duration> waits() const {
    std::vector<Duration> out;
    for (const Duration d : delays) {
      // Retry waits are told apart by being shorter than 10 s, the shortest deadline.
      if (d < 10s) out.push_back(d);
    }
    return out;
  }

  testing_support::FakeClock fake;
  std::vector<Duration> delays;
};

const testing_support::TestCertificates& certificates() { return testing_support::trustedTestCertificates(); }

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs once per process, although SetUp runs for every test.
    static const bool once = [] {
      testing_support::addProcessReset(&UpdateChecker::resetForTests);
      return true;
    }();
    (void)once;
    // The service speaks TLS with the trusted test authority, and the checker is pointed at it.
    ASSERT_TRUE(service.listenTls(certificates()));
    UpdateChecker::setSiteForTests(service.hostAndPort());
  }
  void TearDown() override { UpdateChecker::resetForTests(); }

  void answer(int status, QByteArray body) {
    TestService::ManifestAnswer manifest;
    manifest.status = status;
    manifest.body = std::move(body);
    service.setManifest(manifest);
  }

  // Runs the check to its end, moving the clock through each retry wait as
  // soon as the attempt before it has ended.
  UpdateCheckResult run(int maxAttempts) {
    PendingTask<UpdateCheckResult> check(UpdateChecker::checkUpdate(maxAttempts));
    size_t waited = 0;
    const bool ended = QTest::qWaitFor(
        [&] {
          const auto waits = clock.waits();
          // A retry wait is advanced only when it is the sole pending timer, which means the
          // attempt before it has ended and its deadlines are gone. `waited` ensures each wait is
          // advanced once. qWaitFor gives up after 20 s of real time.
          if (waits.size() > waited && clock.fake.pendingTimers() == 1) clock.fake.advance(waits[waited++]);
          return check.done();
        },
        20000);
    EXPECT_TRUE(ended);
    return ended ? check.value() : UpdateCheckResult{};
  }

  RecordingClock clock;
  TestService service;
};

TEST_F(UpdateCheck, AServiceThatAnswers500IsAskedFiveTimesWithGrowingWaits) {
  testing_support::ConsoleCapture console;
  answer(500, "internal trouble");
  const UpdateCheckResult result = run(5);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.attemptsUsed, 5);
  EXPECT_FALSE(result.updateInfo);
  EXPECT_EQ(service.manifestRequests(), 5);
  // Five attempts leave four gaps, and each wait is 800 ms longer than the one before. Only the
  // final failure is logged.
  EXPECT_EQ(clock.waits(), (std::vector<kit::Clock::Duration>{800ms, 1600ms, 2400ms, 3200ms}));
  EXPECT_EQ(console.count("检查更新失败: update lookup returned HTTP 500: internal trouble"), 1);
}

// A site that cannot be reached is tried again like one that answers 500:
// the connection refused, and the handshake failed on a certificate that
// nobody here trusts.
TEST_F(UpdateCheck, ARefusedConnectionAndAFailedHandshakeAreTriedAgain) {
  // A listener on a free port is closed at once, so connecting to that port is refused.
  QTcpServer gone;
  ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
  const QString refusing = QStringLiteral("127.0.0.1:") + QString::number(gone.serverPort());
  gone.close();
  TestService untrusted;
  // makeTestCertificates makes an authority that this process does not trust, so the handshake
  // fails.
  ASSERT_TRUE(untrusted.listenTls(testing_support::makeTestCertificates()));
  const struct {
    QString site;
    const char* why;
  } cases[] = {
      {refusing, "a refused connection"},
      {untrusted.hostAndPort(), "a failed handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing_support::ConsoleCapture console;
    UpdateChecker::setSiteForTests(c.site);
    // Cleared for each case, so waits() holds only this case's delays.
    clock.delays.clear();
    const UpdateCheckResult result = run(3);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.attemptsUsed, 3);
    EXPECT_EQ(clock.waits(), (std::vector<kit::Clock::Duration>{800ms, 1600ms}));
    EXPECT_EQ(console.count("检查更新失败: update lookup failed: "), 1) << console.all();
  }
}

TEST_F(UpdateCheck, AManifestThatIsNoObjectOrHasAWrongTypeEndsAfterOneAttempt) {
  const struct {
    QByteArray body;
    std::string logged;
  } cases[] = {
      {"[1, 2, 3]", "update lookup 响应不是 JSON 对象"},
      {"<html>no json</html>", "update lookup 响应不是 JSON 对象"},
      {R"({"version": 5})", "update lookup 字段类型错误: version"},
      {R"({"version": "4.6.5", "force_update": "yes"})", "update lookup 字段类型错误: force_update"},
      {"{\"version\": \"4.6.5\xff\"}", "update lookup 响应不是有效的 UTF-8"},
      {"{\"changelog\": \"" + QByteArray(1100 * 1024, 'x') + "\"}", "update lookup 响应超过 1 MB"},
  };
  for (const auto& c : cases) {
    // The service is shared by all cases, so requests are counted from this baseline.
    const int before = service.manifestRequests();
    testing_support::ConsoleCapture console;
    answer(200, c.body);
    const UpdateCheckResult result = run(5);
    EXPECT_FALSE(result.succeeded) << c.logged;
    EXPECT_EQ(result.attemptsUsed, 1) << c.logged;
    EXPECT_EQ(service.manifestRequests() - before, 1) << c.logged;
    EXPECT_TRUE(console.contains("检查更新失败: " + c.logged)) << c.logged;
  }
  EXPECT_TRUE(clock.waits().empty());
}

TEST_F(UpdateCheck, NoAttemptsMakesNoRequestAndLogsAnUnknownError) {
  // Zero and negative counts both make no request and log the unknown-error text.
  for (const int attempts : {0, -1}) {
    testing_support::ConsoleCapture console;
    const UpdateCheckResult result = run(attempts);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.attemptsUsed, 0);
    EXPECT_TRUE(console.contains("检查更新失败: 未知错误"));
  }
  EXPECT_EQ(service.manifestRequests(), 0);
}

TEST_F(UpdateCheck, AnErrorBodyIsQuotedCutTo512Characters) {
  testing_support::ConsoleCapture console;
  // 600 'b' characters followed by "TAIL": the quote keeps exactly 512 of them, ends before TAIL
  // and is followed by " (".
  answer(503, QByteArray(600, 'b') + "TAIL");
  EXPECT_EQ(run(1).attemptsUsed, 1);
  EXPECT_TRUE(console.contains("update lookup returned HTTP 503: " + std::string(512, 'b') + " ("));
  EXPECT_FALSE(console.contains(std::string(513, 'b')));
  EXPECT_FALSE(console.contains("TAIL"));
}

TEST_F(UpdateCheck, TheManifestIsReadWithItsDefaultsAndComparedWithTheRunningVersion) {
  // The running version of the tests is 4.6.4+186.
  answer(200, R"({"version": "4.6.5", "changelog": "Faster connects", "url": "https://x.example/a.exe",
                 "force_update": true, "extra": [1, {"deep": null}]})");
  UpdateCheckResult result = run(5);
  ASSERT_TRUE(result.succeeded);
  EXPECT_EQ(result.attemptsUsed, 1);
  EXPECT_EQ(result.remoteVersion, QStringLiteral("4.6.5"));
  ASSERT_TRUE(result.updateInfo);
  EXPECT_EQ(result.updateInfo->changelog, QStringLiteral("Faster connects"));
  EXPECT_EQ(result.updateInfo->url, QStringLiteral("https://x.example/a.exe"));
  EXPECT_TRUE(result.updateInfo->forceUpdate);

  // The same version with null fields succeeds and yields no update.
  answer(200, R"({"version": "4.6.4+186", "changelog": null, "url": null, "force_update": null})");
  result = run(5);
  ASSERT_TRUE(result.succeeded);
  EXPECT_EQ(result.remoteVersion, QStringLiteral("4.6.4+186"));
  EXPECT_FALSE(result.updateInfo);

  // An empty object succeeds with an empty version.
  answer(200, R"({})");
  result = run(5);
  ASSERT_TRUE(result.succeeded);
  EXPECT_EQ(result.remoteVersion, QString());
  EXPECT_FALSE(result.updateInfo);
}

// Qt never asks a proxy about a loopback address, so the site is named
// 0.0.0.0 here: no loopback address to Qt's proxy rules, while Linux delivers
// a connection to it on the loopback, where the site listens.
TEST_F(UpdateCheck, TheRequestAsksForJsonClosesAndGoesPastAnyProxy) {
  // A proxy that records who comes and answers nothing, set for the whole
  // application: what a proxy from the environment or the system would be.
  QTcpServer proxy;
  ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost, 0));
  int proxied = 0;
  // Every connection the proxy receives is counted and closed.
  QObject::connect(&proxy, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = proxy.nextPendingConnection()) {
      ++proxied;
      socket->close();
    }
  });
  class RecordingFactory final : public QNetworkProxyFactory {
   public:
    RecordingFactory(quint16 port, std::atomic<int>* asked) : port_(port), asked_(asked) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery&) override {
      // Each proxy query is counted and answered with the local proxy.
      ++*asked_;
      return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port_)};
    }

   private:
    quint16 port_;
    std::atomic<int>* asked_;
  };
  std::atomic<int> asked = 0;
  // The factory is set for the whole application, and the scope guard clears it again.
  QNetworkProxyFactory::setApplicationProxyFactory(new RecordingFactory(proxy.serverPort(), &asked));
  const auto unset = qScopeGuard([] { QNetworkProxyFactory::setApplicationProxyFactory(nullptr); });
  UpdateChecker::setSiteForTests(QStringLiteral("0.0.0.0:") + QString::number(service.port()));

  answer(200, R"({"version": "1.0.0"})");
  const UpdateCheckResult result = run(1);
  EXPECT_TRUE(result.succeeded);
  // The request neither asked the factory nor connected to the proxy.
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(proxied, 0);
  ASSERT_EQ(service.getRequests().size(), 1u);
  const auto& headers = service.getRequests().front().headers;
  // Header names are compared in lower case.
  EXPECT_EQ(headers.at("connection"), "close");
  EXPECT_EQ(headers.at("accept"), "application/json");
  EXPECT_EQ(service.getRequests().front().path, TestService::kManifestPath);
}

TEST_F(UpdateCheck, AHeadLaterThan30sAfterTheRequestIsARetriedTimeout) {
  testing_support::ConsoleCapture console;
  TestService::ManifestAnswer late;
  late.body = R"({"version": "9.0.0"})";
  late.headDelay = 1h;  // until released
  service.setManifest(late);
  PendingTask<UpdateCheckResult> check(UpdateChecker::checkUpdate(2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.manifestRequests() == 1; }, 20000));
  // The request has gone out once its head deadline is set.
  ASSERT_TRUE(QTest::qWaitFor([&] { return clock.delays.size() == 2; }, 20000));
  // At 29 s the head deadline has not passed, and nothing is retried.
  clock.fake.advance(29s);
  QTest::qWait(20);
  EXPECT_FALSE(check.done());
  EXPECT_EQ(service.manifestRequests(), 1);
  clock.fake.advance(2s);  // 31 s: the first attempt has timed out
  ASSERT_TRUE(QTest::qWaitFor([&] { return clock.waits().size() == 1; }, 20000));
  EXPECT_EQ(clock.waits().front(), 800ms);
  // The second answer is late too, but within its 30 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return clock.fake.pendingTimers() == 1; }, 20000));
  clock.fake.advance(800ms);
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.manifestRequests() == 2; }, 20000));
  // Five delays: two from the first attempt, the 800 ms wait, and the second attempt's connect and
  // head deadlines.
  ASSERT_TRUE(QTest::qWaitFor([&] { return clock.delays.size() == 5; }, 20000));
  // At 20 s the second attempt is still within its 30 s, so releasing the answer lets it succeed.
  clock.fake.advance(20s);
  service.releaseDelayed();
  ASSERT_TRUE(check.wait());
  EXPECT_TRUE(check.value().succeeded);
  EXPECT_EQ(check.value().attemptsUsed, 2);
  EXPECT_EQ(check.value().remoteVersion, QStringLiteral("9.0.0"));
  EXPECT_FALSE(console.contains("update lookup 等待响应超时"));  // a retried failure is not logged
}

TEST_F(UpdateCheck, ABodyThatStallsPast30sAfterItsHeadIsATimeout) {
  testing_support::ConsoleCapture console;
  TestService::ManifestAnswer stalled;
  stalled.body = R"({"version": "9.0.0", "changelog": "a long enough change log"})";
  stalled.midBodyDelay = 1h;
  service.setManifest(stalled);
  PendingTask<UpdateCheckResult> check(UpdateChecker::checkUpdate(1));
  // connect, head, then body deadline: the head has come.
  ASSERT_TRUE(QTest::qWaitFor([&] { return clock.delays.size() == 3; }, 20000));
  // 31 s passes the body deadline. With one attempt allowed, the check fails.
  clock.fake.advance(31s);
  ASSERT_TRUE(check.wait());
  EXPECT_FALSE(check.value().succeeded);
  EXPECT_EQ(check.value().attemptsUsed, 1);
  EXPECT_TRUE(console.contains("检查更新失败: update lookup 读取响应超时"));
}

TEST(LocalDownloadSite, OnlyABuildForTheLocalServiceTakesItAndOnlyOnLoopback) {
  const struct {
    bool localServiceBuild;
    const char* value;
    const char* site;  // none: refused
    bool warned;
  } cases[] = {
      {true, "127.0.0.1:40001", "127.0.0.1:40001", false},
      {true, "localhost:8080", "localhost:8080", false},
      {true, "[::1]:443", "[::1]:443", false},
      {true, "", nullptr, false},
      {true, "10.1.2.3:80", nullptr, true},
      {true, "downloads.tolvovpn.example:443", nullptr, true},
      {true, "127.0.0.1", nullptr, true},
      {true, "127.0.0.1:0", nullptr, true},
      {true, "127.0.0.1:80/evil", nullptr, true},
      {false, "127.0.0.1:40001", nullptr, false},
  };
  ConsoleCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.localServiceBuild ? " (local build)" : " (other build)"));
    // Clears the captured log, so each case sees only its own lines.
    log.take();
    const std::optional<QString> site = app::internal::localDownloadSite(c.localServiceBuild, QString::fromUtf8(c.value));
    if (c.site) {
      EXPECT_EQ(site, QString::fromUtf8(c.site));
    } else {
      EXPECT_FALSE(site.has_value()) << site->toStdString();
    }
    const std::string lines = log.take();
    EXPECT_EQ(lines.find(std::string("[UPDATE] TOLVO_LOCAL_DOWNLOAD_SITE ignored: \"") + c.value +
                         "\" is not a loopback host:port") != std::string::npos,
              c.warned)
        << lines;
  }
}

// The run command's way of offering an update: the service's own plain
// listener as the download site, its installers' authority trusted with it.
TEST(LocalDownloadSite, ABuildForTheLocalServiceChecksTheSiteGivenAtRunTimeAndTrustsItsSigner) {
  if (!kit::TolvoApi::useLocalServer) GTEST_SKIP() << "needs a build with LOCAL_SERVER (and no TEST_SERVER)";
  static const bool once = [] {
    testing_support::addProcessReset(&UpdateChecker::resetForTests);
    return true;
  }();
  (void)once;
  const testing_support::TestInstallers installers = testing_support::testInstallers();
  const std::string signer = kit::platform::expectedInstallerSigner();
  // Before the variables are set, the maker-signed installer is not trusted.
  ASSERT_FALSE(kit::platform::checkFileSignature(installers.makerSigned.toStdString(), signer).trusted);

  TestService service;
  ASSERT_TRUE(service.listen());
  TestService::ManifestAnswer manifest;
  manifest.body = R"({"version": "4.6.4+187", "url": "http://127.0.0.1/a.exe"})";
  service.setManifest(manifest);
  const ScopedVariable site(UpdateChecker::kLocalDownloadSiteVariable, service.hostAndPort().toUtf8());
  const ScopedVariable authority(UpdateChecker::kLocalSigningAuthorityVariable, installers.authority.toUtf8());
  // Clears the checker's state, so the site and authority are read again from the variables.
  UpdateChecker::resetForTests();

  // Plain-HTTP URLs on the service's own listener.
  EXPECT_EQ(UpdateChecker::manifestUrl(), "http://" + service.hostAndPort() + "/downloads/windows_latest.json");
  EXPECT_EQ(UpdateChecker::installerUrl(), "http://" + service.hostAndPort() + "/downloads/TolvoVPN_X64_latest.exe");
  PendingTask<UpdateCheckResult> check(UpdateChecker::checkUpdate(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return check.done(); }, 20000));
  const UpdateCheckResult result = check.value();
  EXPECT_TRUE(result.succeeded);
  ASSERT_TRUE(result.updateInfo.has_value());
  EXPECT_EQ(result.updateInfo->version, QStringLiteral("4.6.4+187"));
  EXPECT_TRUE(kit::platform::checkFileSignature(installers.makerSigned.toStdString(), signer).trusted);
  // Trusted for the authority, not for anything signed by the right name.
  EXPECT_FALSE(kit::platform::checkFileSignature(installers.otherSigner.toStdString(), signer).trusted);

  // The trust goes with the site.
  UpdateChecker::resetForTests();
  // After the reset, a site that is not loopback is refused. The default HTTPS site is used, and
  // the trust in the test authority is gone.
  const ScopedVariable remote(UpdateChecker::kLocalDownloadSiteVariable, QByteArray("10.1.2.3:80"));
  EXPECT_TRUE(UpdateChecker::manifestUrl().startsWith(QStringLiteral("https://")))
      << UpdateChecker::manifestUrl().toStdString();
  EXPECT_FALSE(UpdateChecker::manifestUrl().contains(QStringLiteral("10.1.2.3")));
  EXPECT_FALSE(kit::platform::checkFileSignature(installers.makerSigned.toStdString(), signer).trusted);
}

TEST(UpdateVersions, RemoteVersionsAreComparedBySemanticPrecedenceAndBuildNumber) {
  const struct {
    const char* remote;
    const char* running;
    bool newer;
  } cases[] = {
      {"4.6.4+187", "4.6.4+186", true},
      {"4.6.5", "4.6.4+186", true},
      {"4.6.4+186", "4.6.4+186", false},
      {"4.6.4", "4.6.4+186", false},
      {"4.6.3+999", "4.6.4+186", false},
      {"", "4.6.4+186", false},
      {"4.6", "4.6.4+186", false},
      {"4.6.4+1", "4.6.4", true},
      {"4.6.4 (187)", "4.6.4+186", true},
      {"v4.6.5", "4.6.4+186", false},
      {"04.6.5", "4.6.4+186", false},
      {"4.6.5-beta.1", "4.6.4+186", true},
      {"4.6.4-beta.1", "4.6.4+186", false},
      {"4.6.5-beta.2", "4.6.5-beta.1", true},
      {"4.6.5-beta.11", "4.6.5-beta.2", true},
      {"4.6.5-beta", "4.6.5-alpha.9", true},
      {"4.6.5-1", "4.6.5-alpha", false},
      {"4.6.5-alpha.1", "4.6.5-alpha", true},
      {"4.6.5", "4.6.5-rc.1", true},
      {"4.6.5+abc", "4.6.4+186", true},
      {"4.6.4+abc", "4.6.4", false},
      {"99999999999999999999.0.0", "4.6.4+186", true},
      {"4.6.4+186", "99999999999999999999.0.0", false},
      {"100000000000000000000.0.0", "99999999999999999999.0.0", true},
      {"4.6.4", "", false},
      {"4.6.5", "garbage", false},
  };
  // Precedence follows semantic versioning. When the cores are equal, a numeric build after "+" or
  // in parentheses decides. Prerelease identifiers are compared numerically when numeric, numeric
  // ones rank below text ones, and a longer set ranks higher. Leading "v" or leading zeros make a
  // version invalid, as does an empty or unparsable version on either side, and an invalid one is
  // never newer. Very large parts are compared without overflow.
  for (const auto& c : cases) {
    EXPECT_EQ(app::internal::isNewerVersion(QString::fromUtf8(c.remote), QString::fromUtf8(c.running)), c.newer)
        << c.remote << " against " << c.running;
  }
}

}  // namespace
