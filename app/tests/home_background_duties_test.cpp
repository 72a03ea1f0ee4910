// The home screen's background duties without widgets: the lifecycle hooks,
// the update checks against the test service's download site, network
// changes, the runtime-library and environment checks on a scripted tool
// runner, and the support chat's unread count, all on the fake clock.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/pages/vpn_home_state.h"
#include "app/services/connectivity_events.h"
#include "app/services/host_channels.h"
#include "app/src/app_main.h"
#include "app/src/update_checker.h"
#include "app/src/user_statistics_manager.h"
#include "app/tests/app_session.h"
#include "engine/app_context.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/tolvo_api.h"
#include "testing/fake_clock.h"
#include "testing/process_reset.h"
#include "testing/scoped_variable.h"
#include "testing/scripted_host.h"
#include "testing/service/test_certificates.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"

namespace {

using namespace std::chrono_literals;
using app::AppLifecycle;
using app::VpnHomeState;
using engine::AppLifecycleState;
using testing_support::ConsoleCapture;
using testing_support::TestService;

constexpr char kNetworkChangeLine[] = "[ws] network change: clear ping cache + force reconnect";
constexpr char kNotJson[] = "this is no manifest";

const testing_support::TestCertificates& certificates() { return testing_support::trustedTestCertificates(); }

// The tools' calls as the scripted runner saw them, each as the tool followed
// by its arguments. Shared with the runner, which a worker may still call
// after the test.
class ToolCalls {
 public:
  void record(const std::string& tool, const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    calls_.push_back({tool});
    calls_.back().insert(calls_.back().end(), arguments.begin(), arguments.end());
  }
  std::vector<std::vector<std::string>> sorted() {
    std::lock_guard lock(mutex_);
    auto calls = calls_;
    std::sort(calls.begin(), calls.end());
    return calls;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

class Duties : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool once = [] {
      testing_support::addProcessReset(&app::UpdateChecker::resetForTests);
      testing_support::addProcessReset([] { kit::platform::overrideToolRunner({}); });
      return true;
    }();
    (void)once;
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    ASSERT_TRUE(site.listenTls(certificates()));
    app::UpdateChecker::setSiteForTests(site.hostAndPort());
    // Both machine checks find nothing unless a test scripts the tools.
    kit::platform::overrideToolRunner(
        [calls = toolCalls](const std::string& tool, const std::vector<std::string>& arguments) {
          calls->record(tool, arguments);
          kit::platform::ToolResult result;
          result.started = true;
          result.exitCode = 0;
          return result;
        });
  }

  void TearDown() override {
    state.reset();
    testing_support::settleEventLoop();
    app::setHostMessenger(nullptr);
  }

  void manifest(QByteArray body, std::chrono::milliseconds headDelay = 0ms) {
    TestService::ManifestAnswer answer;
    answer.body = std::move(body);
    answer.headDelay = headDelay;
    site.setManifest(answer);
  }

  void openHome() {
    state = std::make_unique<VpnHomeState>();
    VpnHomeState::PageHooks hooks;
    hooks.afterNextFrame = [this](std::function<void()> callback) { frames.push_back(std::move(callback)); };
    hooks.showUpdateDialog = [this](const app::UpdateInfo& info) { offers.push_back(info); };
    hooks.showVCRuntimeDialog = [this] { ++runtimeDialogs; };
    hooks.showEnvironmentWarnings = [this](const QList<app::WindowsEnvironmentWarning>& warnings) {
      environmentDialogs.push_back(warnings);
    };
    state->setHooks(std::move(hooks));
    QObject::connect(state.get(), &VpnHomeState::redrawRequested, [this] { ++redraws; });
    state->open();
  }
  void drawFrame() {
    auto pending = std::move(frames);
    frames.clear();
    for (auto& callback : pending) callback();
  }

  void spin(int rounds = 5) {
    for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    spin();
  }
  // Real time: the TLS handshake, the workers of the tool calls.
  static bool waitUntil(const std::function<bool()>& done) { return QTest::qWaitFor(done, 20000); }
  // The lookup under way has ended (its manifest answered).
  bool lookupEnded() {
    return waitUntil([&] { return !state->isCheckingUpdate(); });
  }

  testing_support::FakeClock clock;
  TestService service;
  TestService site;  // the download site, over TLS
  QTcpServer nodeListener;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  ConsoleCapture console;
  std::shared_ptr<ToolCalls> toolCalls = std::make_shared<ToolCalls>();
  std::unique_ptr<VpnHomeState> state;
  std::vector<std::function<void()>> frames;
  std::vector<app::UpdateInfo> offers;
  int runtimeDialogs = 0;
  std::vector<QList<app::WindowsEnvironmentWarning>> environmentDialogs;
  int redraws = 0;
};

// ---- The lifecycle road

// Stands in for the engine's view controller: keeps the listeners the
// application adds and reports states to them.
class RecordingContext final : public engine::AppContext {
 public:
  engine::BinaryMessenger& messenger() override { return messenger_; }
  QWidget* rootView() override { return nullptr; }
  int addLifecycleListener(std::function<void(AppLifecycleState)> listener) override {
    listeners_.push_back(std::move(listener));
    return static_cast<int>(listeners_.size());
  }
  void removeLifecycleListener(int id) override { listeners_.at(id - 1) = nullptr; }
  QString assetsPath() const override { return {}; }
  QStringList entryArguments() const override { return {}; }

  void report(AppLifecycleState state) {
    for (auto& listener : listeners_) {
      if (listener) listener(state);
    }
  }
  size_t listeners() const { return listeners_.size(); }

 private:
  engine::BinaryMessenger messenger_;
  std::vector<std::function<void(AppLifecycleState)>> listeners_;
};

TEST(AppLifecycleRoad, TheContextsStatesReachEveryListenerUntilItCancels) {
  RecordingContext context;
  app::internal::followLifecycle(context);
  ASSERT_EQ(context.listeners(), 1u);
  std::vector<std::string> seen;
  auto first = AppLifecycle::listen([&](AppLifecycleState s) { seen.push_back(std::string("a:") + engine::toString(s)); });
  auto second = AppLifecycle::listen([&](AppLifecycleState s) {
    seen.push_back(std::string("b:") + engine::toString(s));
    throw std::runtime_error("a listener that throws stops nobody");
  });
  context.report(AppLifecycleState::resumed);
  first.cancel();
  context.report(AppLifecycleState::paused);
  AppLifecycle::Subscription moved = std::move(second);
  EXPECT_FALSE(second.isActive());
  EXPECT_TRUE(moved.isActive());
  moved = {};
  context.report(AppLifecycleState::detached);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:resumed", "b:resumed", "b:paused"}));
  EXPECT_EQ(AppLifecycle::listenerCount(), 0u);
}

// Resume and pause each send one report; "detached" ends the service
// connection for good; the states in between do nothing; a closed screen
// follows nothing.
TEST_F(Duties, LifecycleHooksSendStatisticsAndDetachEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient());
  testing_support::PendingTask<void> init(app::UserStatisticsManager::initialize());
  ASSERT_TRUE(init.wait());
  const auto reports = [&] { return service.countReceived(USER_STATISTICS); };
  ASSERT_TRUE(waitUntil([&] { return reports() == 1; }));
  const size_t listenersBefore = AppLifecycle::listenerCount();
  openHome();
  EXPECT_EQ(AppLifecycle::listenerCount(), listenersBefore + 1);

  AppLifecycle::deliver(AppLifecycleState::paused);
  EXPECT_TRUE(waitUntil([&] { return reports() == 2; }));
  AppLifecycle::deliver(AppLifecycleState::resumed);
  EXPECT_TRUE(waitUntil([&] { return reports() == 3; }));
  AppLifecycle::deliver(AppLifecycleState::inactive);
  AppLifecycle::deliver(AppLifecycleState::hidden);
  spin(20);
  EXPECT_EQ(reports(), 3);
  EXPECT_EQ(console.count("已发送一次用户统计"), 3);
  std::set<std::string> ids;
  for (const PBMessage& m : service.receivedOfType(USER_STATISTICS)) ids.insert(m.requestid());
  EXPECT_EQ(ids.size(), 3u) << "request ids repeat";

  const int accepted = service.connectionsAccepted();
  AppLifecycle::deliver(AppLifecycleState::detached);
  EXPECT_TRUE(waitUntil([&] { return service.openConnections() == 0; }));
  for (int i = 0; i < 10; ++i) advance(1s);
  EXPECT_EQ(service.connectionsAccepted(), accepted);

  state->close();
  EXPECT_EQ(AppLifecycle::listenerCount(), listenersBefore);
  AppLifecycle::deliver(AppLifecycleState::paused);
  AppLifecycle::deliver(AppLifecycleState::resumed);
  spin(20);
  EXPECT_EQ(console.count("已发送一次用户统计"), 3);
}

// ---- Update checks

TEST_F(Duties, TheFirstLookupComesTwoSecondsAfterOpeningAndASuccessEndsTheChecks) {
  openHome();
  drawFrame();
  advance(1999ms);
  spin(20);
  EXPECT_EQ(site.manifestRequests(), 0);
  advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return state->updateCheckCompleted(); }));
  EXPECT_EQ(site.manifestRequests(), 1);
  EXPECT_TRUE(console.contains("[INFO] [APP] [UPDATE] 开始通过 HTTPS 检查更新，触发原因: startup，剩余最多尝试 5 次"));
  // The site's version is older than ours: no offer, and no more lookups.
  EXPECT_TRUE(console.contains("[INFO] [APP] [UPDATE] 当前已是最新版本，远端版本: 0.0.1"));
  EXPECT_TRUE(offers.empty());
  AppLifecycle::deliver(AppLifecycleState::resumed);
  EXPECT_FALSE(state->updateCheckPending());
  advance(5s);
  spin(20);
  EXPECT_EQ(site.manifestRequests(), 1);
}

TEST_F(Duties, AResumeAfterAFailedLookupChecksAgainOneSecondLater) {
  manifest(kNotJson);  // a format error: one attempt, not retried
  openHome();
  advance(2s);
  ASSERT_TRUE(waitUntil([&] { return site.manifestRequests() == 1; }));
  ASSERT_TRUE(lookupEnded());
  EXPECT_EQ(state->updateAttemptsUsed(), 1);
  EXPECT_FALSE(state->updateCheckCompleted());

  AppLifecycle::deliver(AppLifecycleState::resumed);
  EXPECT_TRUE(state->updateCheckPending());
  advance(999ms);
  spin(20);
  EXPECT_EQ(site.manifestRequests(), 1);
  advance(1ms);
  EXPECT_TRUE(waitUntil([&] { return site.manifestRequests() == 2; }));
  EXPECT_TRUE(console.contains("开始通过 HTTPS 检查更新，触发原因: resume，剩余最多尝试 4 次"));
  ASSERT_TRUE(lookupEnded());
}

TEST_F(Duties, AResumeDuringALookupSchedulesNothing) {
  manifest(R"({"version":"0.0.2"})", 60s);  // the head waits for releaseDelayed
  openHome();
  advance(2s);
  ASSERT_TRUE(waitUntil([&] { return site.manifestRequests() == 1; }));
  ASSERT_TRUE(state->isCheckingUpdate());
  AppLifecycle::deliver(AppLifecycleState::resumed);
  EXPECT_FALSE(state->updateCheckPending());
  site.releaseDelayed();
  ASSERT_TRUE(lookupEnded());
  advance(2s);
  spin(20);
  EXPECT_EQ(site.manifestRequests(), 1);
  EXPECT_TRUE(console.contains("当前已是最新版本，远端版本: 0.0.2"));
}

// Failed lookups add their attempts up; with five used the screen stops
// checking, and says so at the next resume.
TEST_F(Duties, FiveFailedAttemptsEndTheChecksAndTheNextResumeSaysWhy) {
  manifest(kNotJson);
  openHome();
  advance(2s);
  ASSERT_TRUE(waitUntil([&] { return site.manifestRequests() == 1; }));
  ASSERT_TRUE(lookupEnded());
  for (int attempt = 2; attempt <= 5; ++attempt) {
    AppLifecycle::deliver(AppLifecycleState::resumed);
    advance(1s);
    ASSERT_TRUE(waitUntil([&] { return site.manifestRequests() == attempt; })) << attempt;
    ASSERT_TRUE(lookupEnded());
  }
  EXPECT_EQ(state->updateAttemptsUsed(), 5);
  const std::string log = console.all();
  size_t at = 0;
  for (const char* line : {"触发原因: startup，剩余最多尝试 5 次", "触发原因: resume，剩余最多尝试 4 次",
                           "触发原因: resume，剩余最多尝试 3 次", "触发原因: resume，剩余最多尝试 2 次",
                           "触发原因: resume，剩余最多尝试 1 次",
                           "[WARN] [APP] [UPDATE] 检查更新已达到最大尝试次数 5，本次会话不再重试。"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << line;
  }
  EXPECT_EQ(console.count("检查更新已达到最大尝试次数 5"), 1);

  AppLifecycle::deliver(AppLifecycleState::resumed);
  EXPECT_FALSE(state->updateCheckPending());
  EXPECT_TRUE(console.contains("[INFO] [APP] [UPDATE] 跳过更新检查：已达到最大尝试次数 5。触发原因: resume"));
  advance(5s);
  spin(20);
  EXPECT_EQ(site.manifestRequests(), 5);
}

// A newer version is offered once, with its force flag; a screen closed
// during the lookup offers nothing.
TEST_F(Duties, ANewerVersionIsOfferedWhileTheScreenIsOpen) {
  const struct {
    const char* body;
    const char* line;
    bool forced;
  } rows[] = {
      {R"({"version":"99.0.0","force_update":true})", "发现新版本 99.0.0，强制更新: true", true},
      {R"({"version":"99.1.0"})", "发现新版本 99.1.0，强制更新: false", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    offers.clear();
    manifest(row.body);
    openHome();
    advance(2s);
    ASSERT_TRUE(waitUntil([&] { return state->updateCheckCompleted(); }));
    EXPECT_TRUE(console.contains(row.line));
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].forceUpdate, row.forced);
    state.reset();
  }

  offers.clear();
  manifest(R"({"version":"99.2.0"})", 60s);
  openHome();
  advance(2s);
  ASSERT_TRUE(waitUntil([&] { return site.manifestRequests() == 3; }));
  state->close();
  site.releaseDelayed();
  EXPECT_TRUE(waitUntil([&] { return console.contains("发现新版本 99.2.0"); }));
  spin(20);
  EXPECT_TRUE(offers.empty());
}

TEST_F(Duties, AManifestWithoutAVersionReadsUnknown) {
  manifest(R"({"changelog":"nothing"})");
  openHome();
  advance(2s);
  ASSERT_TRUE(waitUntil([&] { return state->updateCheckCompleted(); }));
  EXPECT_TRUE(console.contains("当前已是最新版本，远端版本: unknown"));
}

// ---- Network changes

TEST_F(Duties, NetworkEventsSkipTheFirstDebounceBurstsAndIgnoreNone) {
  openHome();
  const auto notified = [&] { return console.count(kNetworkChangeLine); };
  app::ConnectivityEvents::injectForTests({"wifi"});  // the state at subscription
  advance(2s);
  EXPECT_EQ(notified(), 0);
  EXPECT_FALSE(state->networkChangePending());

  for (const QStringList& nothing : {QStringList{"none"}, QStringList{}, QStringList{"none", "none"}}) {
    app::ConnectivityEvents::injectForTests(nothing);
    EXPECT_FALSE(state->networkChangePending());
  }
  advance(2s);
  EXPECT_EQ(notified(), 0);

  // A burst: one notification, 1 s after its last event.
  app::ConnectivityEvents::injectForTests({"wifi"});
  advance(600ms);
  app::ConnectivityEvents::injectForTests({"none", "ethernet"});
  advance(600ms);
  app::ConnectivityEvents::injectForTests({"satellite"});  // an unknown kind counts as a connection
  advance(999ms);
  EXPECT_EQ(notified(), 0);
  advance(1ms);
  EXPECT_EQ(notified(), 1);
  advance(3s);
  EXPECT_EQ(notified(), 1);

  // "none" does not stop a pending notification.
  app::ConnectivityEvents::injectForTests({"vpn"});
  advance(500ms);
  app::ConnectivityEvents::injectForTests({"none"});
  advance(500ms);
  EXPECT_EQ(notified(), 2);

  app::ConnectivityEvents::injectForTests({"mobile"});
  state->close();
  advance(2s);
  app::ConnectivityEvents::injectForTests({"wifi"});
  advance(2s);
  EXPECT_EQ(notified(), 2);
}

// ---- The machine checks after the first frame

// reg answers as scripted; PowerShell names two adapters; calls are counted
// from the worker thread.
struct ScriptedTools {
  explicit ScriptedTools(int regExit) {
    kit::platform::overrideToolRunner([this, regExit](const std::string& tool, const std::vector<std::string>&) {
      kit::platform::ToolResult result;
      result.started = true;
      result.exitCode = 0;
      if (tool == "reg") {
        ++regCalls;
        result.exitCode = regExit;
      } else if (tool == "powershell") {
        ++powershellCalls;
        result.output = "WireGuard Tunnel\r\n\r\nOpenVPN TAP-Windows6\r\n";
      }
      return result;
    });
  }
  ~ScriptedTools() { kit::platform::overrideToolRunner({}); }
  std::atomic<int> regCalls{0};
  std::atomic<int> powershellCalls{0};
};

TEST_F(Duties, TheDialogsComeFiveHundredAndEightHundredMillisecondsAfterTheirChecks) {
  ScriptedTools tools(1);
  openHome();
  spin(10);
  EXPECT_EQ(tools.regCalls + tools.powershellCalls, 0) << "the checks wait for the first frame";
  drawFrame();
  ASSERT_TRUE(waitUntil([&] { return state->vcRuntimeDialogPending() && state->environmentDialogPending(); }));
  advance(499ms);
  EXPECT_EQ(runtimeDialogs, 0);
  advance(1ms);
  EXPECT_EQ(runtimeDialogs, 1);
  advance(299ms);
  EXPECT_TRUE(environmentDialogs.empty());
  advance(1ms);
  ASSERT_EQ(environmentDialogs.size(), 1u);
  const QList<app::WindowsEnvironmentWarning>& warnings = environmentDialogs[0];
  ASSERT_FALSE(warnings.isEmpty());
  EXPECT_EQ(warnings.back().args.value("adapters").toString(), "WireGuard Tunnel, OpenVPN TAP-Windows6");
  advance(5s);
  EXPECT_EQ(runtimeDialogs, 1);
  EXPECT_EQ(environmentDialogs.size(), 1u);
}

TEST_F(Duties, AScreenClosedBeforeTheDialogsShowsNone) {
  for (const bool answeredFirst : {true, false}) {
    SCOPED_TRACE(answeredFirst ? "closed with the dialogs due" : "closed before the checks answered");
    ScriptedTools tools(1);
    const size_t timers = clock.pendingTimers();
    openHome();
    drawFrame();
    if (answeredFirst) {
      ASSERT_TRUE(waitUntil([&] { return state->vcRuntimeDialogPending() && state->environmentDialogPending(); }));
    }
    state->close();
    ASSERT_TRUE(waitUntil([&] { return tools.regCalls == 1 && tools.powershellCalls == 1; }));
    spin(20);
    EXPECT_EQ(clock.pendingTimers(), timers);
    advance(2s);
    EXPECT_EQ(runtimeDialogs, 0);
    EXPECT_TRUE(environmentDialogs.empty());
    state.reset();
  }
}

TEST_F(Duties, AnInstalledRuntimeAndACleanMachineShowNothing) {
  testing_support::ScopedVariable arch("PROCESSOR_ARCHITECTURE", "AMD64");
  openHome();  // the fixture's tools: reg finds the key, PowerShell names nothing
  drawFrame();
  // Nothing shown only counts when both checks asked.
  ASSERT_TRUE(waitUntil([&] { return toolCalls->size() == 2; })) << "the checks did not start";
  spin(50);
  advance(2s);
  const std::vector<std::vector<std::string>> expected = {
      {"powershell", "-NoProfile", "-Command",
       "Get-NetAdapter | Where-Object { $_.Status -eq 'Up' -and $_.Virtual -eq $true -and $_.InterfaceDescription "
       "-match 'TUN|TAP|WireGuard|Wintun|tun2socks|Sangfor|OpenVPN|Clash|VNIC' -and $_.Name -ne 'TolvoVPN' } | "
       "Select-Object -ExpandProperty Name"},
      {"reg", "query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64"},
  };
  EXPECT_EQ(toolCalls->sorted(), expected);
  EXPECT_FALSE(state->vcRuntimeDialogPending());
  EXPECT_EQ(runtimeDialogs, 0);
  EXPECT_TRUE(environmentDialogs.empty());
}

TEST_F(Duties, AFailedRuntimeCheckIsLoggedAndShowsNothing) {
  kit::platform::overrideToolRunner(
      [](const std::string& tool, const std::vector<std::string>&) -> kit::platform::ToolResult {
        if (tool == "reg") throw std::runtime_error("registry unavailable");
        kit::platform::ToolResult result;
        result.started = true;
        result.exitCode = 0;
        return result;
      });
  openHome();
  drawFrame();
  EXPECT_TRUE(waitUntil([&] { return console.contains("[WARN] [APP] [VCRUNTIME] VC runtime check failed: "); }));
  EXPECT_TRUE(console.contains("registry unavailable"));
  advance(2s);
  EXPECT_FALSE(state->vcRuntimeDialogPending());
  EXPECT_EQ(runtimeDialogs, 0);
}

// ---- The unread count

TEST_F(Duties, TheUnreadCountFollowsTheRegistrationCheck) {
  std::function<std::optional<PBMessage>()> answer;
  service.setHandler(CHAT_REGISTER, [&](const PBMessage& request) {
    EXPECT_EQ(request.chatregisterrequest().userid(), "") << "a registration check only";
    return answer();
  });
  const auto registered = [](bool yes, std::int64_t privateCount, std::int64_t replies) {
    return [=] {
      PBMessage reply;
      auto* r = reply.mutable_chatregisterresponse();
      r->set_alreadyregistered(yes);
      r->set_privateunreadcount(privateCount);
      r->set_replyunreadcount(replies);
      return std::optional<PBMessage>(reply);
    };
  };
  ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient());
  const auto asked = [&] { return service.countReceived(CHAT_REGISTER); };
  answer = registered(true, 3, 4);
  openHome();
  ASSERT_TRUE(waitUntil([&] { return state->chatUnreadCount().peek() == 7; }));
  EXPECT_EQ(redraws, 1);

  const auto afterPush = [&](std::function<std::optional<PBMessage>()> next) {
    answer = std::move(next);
    const int before = asked();
    clock.advance(app::kChatUnreadSpacing);  // past the spacing, a push asks at once
    ChatPushEvent push;  // any kind
    service.pushChat(push);
    EXPECT_TRUE(waitUntil([&] { return asked() == before + 1; }));
    spin(20);
    return state->chatUnreadCount().peek();
  };
  EXPECT_EQ(afterPush(registered(true, 60, 40)), 100);
  EXPECT_EQ(redraws, 2);
  EXPECT_EQ(afterPush(registered(true, 60, 40)), 100);
  EXPECT_EQ(redraws, 2) << "an unchanged count draws nothing";
  EXPECT_EQ(afterPush(registered(false, 1, 1)), 100) << "not registered leaves the badge";
  console.take();
  EXPECT_EQ(afterPush([] {
              PBMessage reply;
              reply.set_error("maintenance");
              return std::optional<PBMessage>(reply);
            }),
            100);
  EXPECT_EQ(afterPush(registered(true, 0, 0)), 0);
  EXPECT_EQ(console.count("[UI]"), 0) << console.all();

  // A closed screen asks nothing and keeps its count.
  state->close();
  answer = registered(true, 5, 5);
  const int before = asked();
  service.pushChat(ChatPushEvent());
  spin(30);
  EXPECT_EQ(asked(), before);
  EXPECT_EQ(state->chatUnreadCount().peek(), 0);
}

TEST_F(Duties, TheCountOfAClientNotStartedStaysZero) {
  openHome();
  spin(20);
  EXPECT_EQ(state->chatUnreadCount().peek(), 0);
  EXPECT_EQ(redraws, 0);
}

// ---- Closing

TEST_F(Duties, ClosingReleasesTheDutiesTimersAndSubscriptions) {
  manifest(kNotJson);
  const size_t timers = clock.pendingTimers();
  const size_t lifecycle = AppLifecycle::listenerCount();
  openHome();
  app::ConnectivityEvents::injectForTests({"wifi"});
  app::ConnectivityEvents::injectForTests({"wifi"});
  EXPECT_TRUE(state->updateCheckPending());
  EXPECT_TRUE(state->networkChangePending());
  EXPECT_EQ(clock.pendingTimers(), timers + 2);
  state->close();
  EXPECT_EQ(clock.pendingTimers(), timers);
  EXPECT_EQ(AppLifecycle::listenerCount(), lifecycle);
  AppLifecycle::deliver(AppLifecycleState::resumed);
  app::ConnectivityEvents::injectForTests({"ethernet"});
  EXPECT_EQ(clock.pendingTimers(), timers);
  advance(5s);
  spin(20);
  EXPECT_EQ(site.manifestRequests(), 0);
  EXPECT_EQ(console.count(kNetworkChangeLine), 0);
}

}  // namespace
