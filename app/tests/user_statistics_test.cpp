// Usage statistics against the local test service: what reaches the wire at
// start-up and for each later send, and how each missing piece is handled.
#include "app/src/user_statistics_manager.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QJsonValue>
#include <QTcpServer>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/host_channels.h"
#include "app/src/user.h"
#include "app/tests/app_session.h"
#include "engine/platform.h"
#include "kit/src/platform/device_info.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "testing/fake_clock.h"
#include "testing/process_reset.h"
#include "testing/scoped_variable.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"

namespace {

using namespace std::chrono_literals;
using app::UserStatisticsManager;
using testing_support::ConsoleCapture;
using testing_support::PendingTask;

// Runs once during static initialization. It registers a process reset that calls
// UserStatisticsManager::resetForTests and clears any package-info loader override. The bool
// exists only so the registration can run as a namespace-scope initializer.
[[maybe_unused]] const bool registered = [] {
  testing_support::addProcessReset([] {
    UserStatisticsManager::resetForTests();
    engine::overridePackageInfoLoaderForTests({});
  });
  return true;
}();

// The locale variables as a test sets them, put back afterwards.
class LocaleEnvironment {
 public:
  // Saves each of the three variables, recording nullopt when unset, then unsets them all before
  // setting LANG. LC_ALL and LC_MESSAGES take precedence over LANG under POSIX, so a value left in
  // either would hide the test's locale.
  explicit LocaleEnvironment(const char* lang) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("LANG", lang, 1);
  }
  // Restores by index. A variable that was unset before the test is unset again rather than set to
  // an empty string.
  ~LocaleEnvironment() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

 private:
  // The order matters: saved_[i] belongs to kNames[i] in both the constructor and the destructor.
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

// SetUp serves a client configuration before the session starts, so the configuration the manager
// reads already carries the country code and IP that later checks expect.
class UserStatistics : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientConfigResponse config;
    config.set_countrycode("CN");
    config.set_myip("203.0.113.7");
    service.setClientConfig(config);
    // The app session starts first, then the API client with its own device id. The start-up test
    // checks that this id is not the one sent.
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient(QStringLiteral("device-7f3a")));
  }

  void TearDown() override {
    // Lets queued work finish while the host messenger is still attached, then detaches it.
    testing_support::settleEventLoop();
    app::setHostMessenger(nullptr);
  }

  // Waits for the n-th statistics envelope and answers them all.
  std::vector<PBMessage> waitForStatistics(int count) {
    // Polls for up to 20000 ms. On a timeout, only an EXPECT failure is recorded and whatever
    // arrived is still returned, so callers ASSERT on the size. The settle afterwards lets any
    // surplus envelopes land first; for example, waiting for 1 when 2 were sent still returns
    // both, and the size check catches it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.countReceived(USER_STATISTICS) >= count; }, 20000))
        << "statistics received: " << service.countReceived(USER_STATISTICS);
    testing_support::settleEventLoop();
    return service.receivedOfType(USER_STATISTICS);
  }

  // Lets whatever was sent arrive, then says how many there are.
  int statisticsAfterAWhile() {
    // A fixed wait used to prove that nothing more arrived. It cannot tell "not sent" from "slower
    // than 200 ms".
    QTest::qWait(200);
    return service.countReceived(USER_STATISTICS);
  }

  // wait() reports that the task finished; failed() reports that it ended with an exception. A
  // start-up step counts as successful only when both checks pass.
  void initialize() {
    PendingTask<void> init(UserStatisticsManager::initialize());
    ASSERT_TRUE(init.wait());
    ASSERT_FALSE(init.failed());
  }

  // The members are built in declaration order. platformEnd is constructed from appEnd, so it must
  // follow appEnd, and host drives platformEnd, so it comes last.
  testing_support::TestService service;
  QTcpServer nodeListener;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
};

TEST_F(UserStatistics, StartUpSendsTheFieldTableOnce) {
  LocaleEnvironment locale("en_US.UTF-8");
  // A stored value of 2 comes back as UNSATISFIED in the request.
  kit::GlobalStorage::storage().write(app::User::kSatisfactionKey, QJsonValue(2));
  // A time with a fraction of a second sends the whole seconds before it.
  testing_support::FakeClock clock(kit::Clock::TimePoint(1'750'000'123'999ms));
  // Known machine values, so a field that is never filled cannot pass as
  // "the same as the system's".
  kit::platform::overrideDeviceInfoReader([] { return kit::platform::DeviceInfo{"23H2", "OFFICE-PC-07"}; });
  // A fixed zone name, so the time-zone field does not depend on the machine running the test.
  UserStatisticsManager::overrideTimeZoneReaderForTests([] { return QStringLiteral("CST"); });
  // Created before initialize so that the lines written during start-up are captured.
  ConsoleCapture console;
  ASSERT_NO_FATAL_FAILURE(initialize());
  const std::vector<PBMessage> sent = waitForStatistics(1);
  ASSERT_EQ(sent.size(), 1u);

  const UserStatisticsRequest& request = sent[0].userstatisticsrequest();
  // The user's identity from the host, not the one the API client started with.
  EXPECT_EQ(QString::fromStdString(request.deviceid()), app::User::instance().secureId());
  EXPECT_FALSE(request.deviceid().empty());
  // 1'750'000'123'999 ms becomes 1'750'000'123 s. The .999 is dropped, not rounded up.
  EXPECT_EQ(request.statisticstimestamp(), 1'750'000'123);
  EXPECT_EQ(request.devicename(), "OFFICE-PC-07");
  // No override in this test sets the OS type or the device model. Both are expected as fixed
  // values.
  EXPECT_EQ(request.ostype(), "windows");
  EXPECT_EQ(request.osversion(), "23H2");
  EXPECT_EQ(request.devicemodel(), "Unknown");
  // Comes from the package-info loader, which the process reset leaves at its default.
  EXPECT_EQ(request.clientversion(), "4.6.4+186");
  // The first underscore cuts "en_US.UTF-8" down to "en".
  EXPECT_EQ(request.language(), "en");
  EXPECT_EQ(request.timezone(), "CST");
  // Both countrycode and storefrontcountry take the served configuration's country code.
  EXPECT_EQ(request.countrycode(), "CN");
  EXPECT_EQ(request.clientip(), "203.0.113.7");
  EXPECT_EQ(request.satisfactionstatus(), UNSATISFIED);
  EXPECT_EQ(request.storefrontcountry(), "CN");
  // The API client's own part: no tunnel.
  EXPECT_FALSE(request.isvpnconnected());
  EXPECT_TRUE(request.connectednodeip().empty());

  const std::string& log = console.all();
  // The send line must come before the line saying initialization is done. The first snapshot goes
  // out inside initialize, not after it.
  const size_t sendLine = log.find("[APP] [STATS_MANAGER] 已发送一次用户统计");
  const size_t doneLine = log.find("[APP] [STATS_MANAGER] UserStatisticsManager initialized");
  ASSERT_NE(sendLine, std::string::npos) << log;
  ASSERT_NE(doneLine, std::string::npos) << log;
  EXPECT_LT(sendLine, doneLine);
  EXPECT_FALSE(console.contains("发送统计数据失败"));

  // A second start-up step is refused and sends nothing.
  ASSERT_NO_FATAL_FAILURE(initialize());
  // The second initialize still finishes without failing. It only logs the warning, and the
  // "initialized" line stays at one.
  EXPECT_TRUE(console.contains("[WARN] [APP] [STATS_MANAGER] UserStatisticsManager already initialized")) << log;
  EXPECT_EQ(console.count("UserStatisticsManager initialized"), 1);
  EXPECT_EQ(statisticsAfterAWhile(), 1);
}

// A pause and a resume in quick succession: two snapshots, each its own request.
TEST_F(UserStatistics, QuickSendsGoOutWithTheirOwnRequestIds) {
  ASSERT_NO_FATAL_FAILURE(initialize());
  ConsoleCapture console;
  // Two sends in a row. Each one logs its own line synchronously, before anything reaches the
  // wire.
  UserStatisticsManager::sendOnce();
  UserStatisticsManager::sendOnce();
  EXPECT_EQ(console.count("已发送一次用户统计"), 2);
  // Three envelopes: one from start-up and one for each sendOnce call. Three distinct request ids
  // show that no send reused another's.
  const std::vector<PBMessage> sent = waitForStatistics(3);
  ASSERT_EQ(sent.size(), 3u);
  std::set<std::string> ids;
  for (const PBMessage& message : sent) ids.insert(message.requestid());
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(sent[2].userstatisticsrequest().countrycode(), "CN");
}

TEST_F(UserStatistics, NoConfigurationYetSendsEmptyConfigurationFields) {
  // No configuration published, so every field taken from it is sent as an empty string.
  kit::configSignal().set(nullptr);
  ASSERT_NO_FATAL_FAILURE(initialize());
  const std::vector<PBMessage> sent = waitForStatistics(1);
  ASSERT_EQ(sent.size(), 1u);
  const UserStatisticsRequest& request = sent[0].userstatisticsrequest();
  EXPECT_EQ(request.countrycode(), "");
  EXPECT_EQ(request.clientip(), "");
  EXPECT_EQ(request.storefrontcountry(), "");
  EXPECT_EQ(QString::fromStdString(request.deviceid()), app::User::instance().secureId());
}

TEST_F(UserStatistics, MissingPackageInformationSendsUnknownVersionAndTheRest) {
  // The loader throws. The version becomes "Unknown", the rest of the request is still filled, and
  // start-up still completes.
  engine::overridePackageInfoLoaderForTests(
      []() -> engine::PackageInfo { throw std::runtime_error("version resource unreadable"); });
  ConsoleCapture console;
  ASSERT_NO_FATAL_FAILURE(initialize());
  const std::vector<PBMessage> sent = waitForStatistics(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].userstatisticsrequest().clientversion(), "Unknown");
  EXPECT_EQ(sent[0].userstatisticsrequest().countrycode(), "CN");
  // The error line carries the exception's message.
  EXPECT_TRUE(console.contains("[ERROR] [APP] [STATS_MANAGER] 加载应用信息失败")) << console.all();
  EXPECT_TRUE(console.contains("version resource unreadable")) << console.all();
  EXPECT_TRUE(console.contains("UserStatisticsManager initialized"));

  // Loaded once: later sends keep the state of the start, even with a loader
  // that would now succeed.
  engine::overridePackageInfoLoaderForTests([] { return engine::PackageInfo{"c", "p", "9.9.9+1"}; });
  // The second envelope still says "Unknown", showing that the loader's result from start-up is
  // kept and not asked for again.
  UserStatisticsManager::sendOnce();
  const std::vector<PBMessage> later = waitForStatistics(2);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].userstatisticsrequest().clientversion(), "Unknown");
}

TEST_F(UserStatistics, VersionWithoutBuildNumberIsSentAlone) {
  engine::overridePackageInfoLoaderForTests([] { return engine::PackageInfo{"c", "p", "5.0.1"}; });
  ASSERT_NO_FATAL_FAILURE(initialize());
  const std::vector<PBMessage> sent = waitForStatistics(1);
  ASSERT_EQ(sent.size(), 1u);
  // A version with no build part is sent exactly as the loader gives it.
  EXPECT_EQ(sent[0].userstatisticsrequest().clientversion(), "5.0.1");
}

TEST_F(UserStatistics, LocaleWithoutUnderscoreIsSentWhole) {
  LocaleEnvironment locale("zh");
  ASSERT_NO_FATAL_FAILURE(initialize());
  const std::vector<PBMessage> sent = waitForStatistics(1);
  ASSERT_EQ(sent.size(), 1u);
  // A locale without an underscore is sent whole.
  EXPECT_EQ(sent[0].userstatisticsrequest().language(), "zh");
}

TEST(UserStatisticsLanguage, CutAtTheFirstUnderscoreOnly) {
  const struct {
    const char* name;
    const char* language;
  } cases[] = {
      {"en_US", "en"}, {"zh-CN", "zh-CN"}, {"zh_Hant_HK", "zh"}, {"zh", "zh"}, {"", ""}, {"_US", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::internal::statisticsLanguage(QString::fromUtf8(c.name)).toStdString(), c.language) << c.name;
  }
}

// The system's reader names the zone in force at the clock seam's time, not
// the wall clock's: winter and summer give their own names.
TEST_F(UserStatistics, TheZoneIsNamedAtTheClocksTime) {
  // TZ is set for the scope of the test, so the system zone reader resolves the Berlin rules.
  testing_support::ScopedVariable zone("TZ", QByteArray("Europe/Berlin"));
  const struct {
    std::chrono::seconds at;
    const char* name;
  } cases[] = {{std::chrono::seconds(1'736'935'200), "CET"}, {std::chrono::seconds(1'752'580'800), "CEST"}};
  ASSERT_NO_FATAL_FAILURE(initialize());
  // Each FakeClock lives for one loop iteration only, so each sendOnce runs under its own case's
  // time.
  for (const auto& c : cases) {
    testing_support::FakeClock clock{kit::Clock::TimePoint(c.at)};
    UserStatisticsManager::sendOnce();
  }
  // Envelope 0 is start-up's, sent before any fake clock, so only envelopes 1 and 2 are checked.
  const std::vector<PBMessage> sent = waitForStatistics(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].userstatisticsrequest().timezone(), cases[0].name);
  EXPECT_EQ(sent[2].userstatisticsrequest().timezone(), cases[1].name);
}

TEST_F(UserStatistics, TimeZoneReadFailingOnceIsReadAgain) {
  int reads = 0;
  // Throws on the first read only. reads == 2 then proves there was exactly one retry.
  UserStatisticsManager::overrideTimeZoneReaderForTests([&reads] {
    if (++reads == 1) throw std::runtime_error("zone database busy");
    return QStringLiteral("CST");
  });
  ConsoleCapture console;
  ASSERT_NO_FATAL_FAILURE(initialize());
  const std::vector<PBMessage> sent = waitForStatistics(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].userstatisticsrequest().timezone(), "CST");
  EXPECT_EQ(reads, 2);
  // The retried failure logs a warning with the exception's message and does not fail the send.
  EXPECT_TRUE(console.contains("[WARN] [APP] [USER_STATS] 获取时区失败: zone database busy")) << console.all();
  EXPECT_FALSE(console.contains("发送统计数据失败"));
}

// Read once more only: a second failure loses this snapshot, not the next.
TEST_F(UserStatistics, TimeZoneReadFailingTwiceLosesThatSnapshotOnly) {
  int reads = 0;
  UserStatisticsManager::overrideTimeZoneReaderForTests([&reads]() -> QString {
    // Reads 1 and 2 throw and read 3 returns UTC. Start-up's snapshot uses the first two reads;
    // the later sendOnce uses the third.
    if (++reads <= 2) throw std::runtime_error("no zone");
    return QStringLiteral("UTC");
  });
  ConsoleCapture console;
  ASSERT_NO_FATAL_FAILURE(initialize());
  EXPECT_TRUE(QTest::qWaitFor([&] { return console.contains("发送统计数据失败"); }, 20000)) << console.all();
  EXPECT_TRUE(console.contains("[ERROR] [APP] [STATS_MANAGER] 发送统计数据失败")) << console.all();
  // Only the first failure gets the warning line. The second ends the snapshot with the
  // send-failure error line.
  EXPECT_EQ(console.count("获取时区失败: "), 1);
  EXPECT_TRUE(console.contains("UserStatisticsManager initialized"));
  // Start-up still finishes, but nothing reaches the wire for that snapshot.
  EXPECT_EQ(statisticsAfterAWhile(), 0);

  UserStatisticsManager::sendOnce();
  const std::vector<PBMessage> sent = waitForStatistics(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].userstatisticsrequest().timezone(), "UTC");
}

TEST_F(UserStatistics, SendBeforeInitializeWarnsAndSendsNothing) {
  ConsoleCapture console;
  // Called before initialize: it warns and neither logs a send nor puts anything on the wire.
  UserStatisticsManager::sendOnce();
  EXPECT_TRUE(console.contains("[WARN] [APP] [STATS_MANAGER] UserStatisticsManager not initialized")) << console.all();
  EXPECT_FALSE(console.contains("已发送一次用户统计"));
  EXPECT_EQ(statisticsAfterAWhile(), 0);
}

// The service connection down: the snapshot is dropped, only the two lines remain.
TEST_F(UserStatistics, ServiceDownDropsTheSnapshotQuietly) {
  // Stops new connections, drops the open ones, and waits until none remain, so the snapshot has
  // no connection to travel on.
  service.stopListening();
  service.killConnections();
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.openConnections() == 0; }, 20000));
  testing_support::settleEventLoop();
  // Taken as a baseline, so the check below compares against whatever arrived before the
  // connection went down.
  const int before = service.countReceived(USER_STATISTICS);
  ConsoleCapture console;
  ASSERT_NO_FATAL_FAILURE(initialize());
  // The send line is still logged and no failure line appears. The dropped snapshot leaves no
  // trace beyond the two normal lines.
  EXPECT_TRUE(console.contains("已发送一次用户统计"));
  EXPECT_TRUE(console.contains("UserStatisticsManager initialized"));
  EXPECT_FALSE(console.contains("发送统计数据失败"));
  EXPECT_EQ(statisticsAfterAWhile(), before);
}

}  // namespace
