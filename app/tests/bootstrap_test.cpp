/*
 * Tests the start-up sequence under a fake clock. Single steps run through app::runBootstrapStep,
 * which has a 5-second limit unless given std::nullopt. app::RootState::bootstrap wraps a whole
 * sequence in a 20-second limit and publishes either ready or a failure. app::bootstrapApp is also
 * run for real against a scripted host and an in-process test service. Each task is started
 * detached through start(), which records its end and any exception in a shared Outcome that the
 * test reads after advancing the clock, and failures are unpacked as app::BootstrapStepFailure.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <qcoro/qcorotask.h>

#include "app/services/host_channels.h"
#include "app/src/bootstrap.h"
#include "app/src/tolvo_app.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/errors.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/storage.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/fake_clock.h"
#include "testing/scripted_host.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

using namespace std::chrono_literals;

namespace {

// Runs a task to its end, or reports how it failed; the fake clock moves in between.
struct Outcome {
  // Set only after the awaited task has ended, by return or by throw, so a false value means the
  // task is still suspended somewhere.
  bool done = false;
  // Null when the task returned normally; otherwise the exact exception it threw, kept for
  // failureOf to rethrow and inspect.
  std::exception_ptr error;
};

// Catches everything, so no exception escapes the detached coroutine. done is written after error,
// so a reader who sees done true also sees any error.
QCoro::Task<void> capture(QCoro::Task<void> task, std::shared_ptr<Outcome> out) {
  try {
    co_await task;
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// The Outcome is shared between the test and the detached coroutine, so it lives as long as either
// of them needs it. The returned pointer is how a test watches a task it never awaits.
std::shared_ptr<Outcome> start(QCoro::Task<void> task) {
  auto out = std::make_shared<Outcome>();
  kit::detached(capture(std::move(task), out));
  return out;
}

// The sleep ends only when the test advances the FakeClock, which is how every test here controls
// how long a step takes.
QCoro::Task<void> sleepFor(std::chrono::milliseconds d) { co_await kit::clock().sleep(d); }
// The co_return makes this a coroutine, so the throw is caught into the task and reaches whoever
// awaits it, not the caller of failWith.
QCoro::Task<void> failWith(std::string text) {
  throw std::runtime_error(text);
  co_return;
}
// Throws the kit's own time-out error type, which runBootstrapStep reports as a time-out even when
// the step has no limit of its own.
QCoro::Task<void> failWithTimeout() {
  throw kit::TimeoutError("connect timed out");
  co_return;
}

// Rethrows the stored exception only to catch it as BootstrapStepFailure. Any other exception, or
// none at all, records a test failure and returns an empty failure, so the caller's field checks
// fail rather than crash.
app::BootstrapStepFailure failureOf(const Outcome& out) {
  EXPECT_TRUE(out.done);
  try {
    if (out.error) std::rethrow_exception(out.error);
  } catch (const app::BootstrapStepFailure& f) {
    return f;
  } catch (...) {
  }
  ADD_FAILURE() << "no step failure";
  return {"", "", "", "", false};
}

// Known step ids map to their labels, and an unknown id comes back as given. screenshotText puts
// id, label, reason and detail one per line, and what() carries the same text in UTF-8.
TEST(BootstrapStep, LabelsAndScreenshotText) {
  EXPECT_EQ(app::bootstrapStepLabel("init_user"), "初始化用户标识");
  EXPECT_EQ(app::bootstrapStepLabel("start_tolvo_api"), "初始化远程 API 连接");
  EXPECT_EQ(app::bootstrapStepLabel("bootstrap_total"), "应用启动总流程");
  EXPECT_EQ(app::bootstrapStepLabel("something_else"), "something_else");

  const app::BootstrapStepFailure f("init_user", app::bootstrapStepLabel("init_user"), "步骤异常", "no id", false);
  EXPECT_EQ(f.screenshotText(), "步骤: init_user\n名称: 初始化用户标识\n原因: 步骤异常\n详情: no id");
  EXPECT_EQ(QString::fromUtf8(f.what()), f.screenshotText());
}

// A step that takes 4.9 s finishes, while 5 s and 7 s both fail. At exactly 5000 ms the limit and
// the sleep end together, and the limit wins.
TEST(BootstrapStep, LimitDecidesBetweenSuccessAndTimeout) {
  struct Case {
    std::chrono::milliseconds takes;
    bool fails;
  };
  for (const Case c : {Case{4900ms, false}, Case{5000ms, true}, Case{7000ms, true}}) {
    testing_support::FakeClock clock;
    auto out = start(app::runBootstrapStep("init_storage", [d = c.takes] { return sleepFor(d); }));
    // First the step's own duration passes, then 3 s more. By then both the step and any 5-second
    // limit have had their time, so done must be true in every case.
    clock.advance(c.takes);
    clock.advance(3s);
    ASSERT_TRUE(out->done) << c.takes.count();
    if (!c.fails) {
      EXPECT_FALSE(out->error) << c.takes.count();
      continue;
    }
    // Each failing case reports the 5-second time-out reason with the timed-out flag set, and the
    // label is looked up from the id.
    const auto f = failureOf(*out);
    EXPECT_EQ(f.stepId(), "init_storage");
    EXPECT_EQ(f.stepLabel(), "初始化本地存储");
    EXPECT_EQ(f.reason(), "步骤超时 (5s)");
    EXPECT_TRUE(f.timedOut());
  }
}

// A time sync at log-on can move the wall clock by minutes either way: the
// limit counts only the time that passed.
TEST(BootstrapStep, WallClockJumpsNeitherFailAStepNorStretchItsLimit) {
  // Each case moves the wall clock ten minutes forward or back inside the action, then sleeps for
  // its duration on the FakeClock.
  struct Case {
    const char* name;
    std::chrono::minutes jump;
    std::chrono::milliseconds takes;
    bool fails;
  };
  for (const Case c : {Case{"forward, quick step", 10min, 1s, false}, Case{"back, quick step", -10min, 1s, false},
                       Case{"forward, slow step", 10min, 7s, true}, Case{"back, slow step", -10min, 7s, true}}) {
    SCOPED_TRACE(c.name);
    testing_support::FakeClock clock;
    // The jump happens when the step calls its action, so any limit that would read the wall clock
    // would see it.
    auto out = start(app::runBootstrapStep("init_storage", [&clock, c] {
      clock.jumpWall(c.jump);
      return sleepFor(c.takes);
    }));
    // Only 5 s pass. The 1-second step is done by then, and the 7-second step has reached its
    // limit.
    clock.advance(5s);
    ASSERT_TRUE(out->done) << "decided by the step's own 5 s";
    if (!c.fails) {
      EXPECT_FALSE(out->error) << engine::describe(out->error);
      continue;
    }
    EXPECT_EQ(failureOf(*out).reason(), "步骤超时 (5s)");
    // Moves the clock past the abandoned action's 7-second sleep within this case's clock.
    clock.advance(3s);
  }
}

// A thrown ordinary exception gives the generic step-error reason, with its message as detail and
// no time-out flag. No advance is needed because nothing sleeps.
TEST(BootstrapStep, ErrorsBecomeFailures) {
  testing_support::FakeClock clock;
  auto failed = start(app::runBootstrapStep("init_user", [] { return failWith("host gave no id"); }));
  const auto f = failureOf(*failed);
  EXPECT_EQ(f.reason(), "步骤异常");
  EXPECT_EQ(f.detail(), "host gave no id");
  EXPECT_FALSE(f.timedOut());

  // A step without a limit whose action fails by its own time-out reports 0 seconds.
  auto timedOut = start(app::runBootstrapStep("start_tolvo_api", [] { return failWithTimeout(); }, std::nullopt));
  // The kit time-out error is recognised by its type: the reason is the time-out one and timedOut
  // is set, just as if a limit had fired.
  const auto t = failureOf(*timedOut);
  EXPECT_EQ(t.reason(), "步骤超时 (0s)");
  EXPECT_EQ(t.detail(), "connect timed out");
  EXPECT_TRUE(t.timedOut());

  // Without a limit a long step is fine.
  auto slow = start(app::runBootstrapStep("start_tolvo_api", [] { return sleepFor(60s); }, std::nullopt));
  // Sixty seconds is twelve times the usual limit. With std::nullopt the step ends only when its
  // own sleep does.
  clock.advance(60s);
  EXPECT_TRUE(slow->done);
  EXPECT_FALSE(slow->error);
}

// A sequence whose step fails. It shows that RootState passes on the step's own failure instead of
// replacing it with a total one.
QCoro::Task<void> sequenceThatFailsInStep() {
  co_await app::runBootstrapStep("init_user", [] { return failWith("boom"); });
}

// RootState::bootstrap publishes its result through peekable signals. It sets ready after a
// sequence ending within 20 s, and a bootstrap_total time-out at 20 s. A step's own failure passes
// through as is, and any other exception becomes a bootstrap_total uncategorised failure.
TEST(RootState, OutcomesOfTheWholeRun) {
  testing_support::FakeClock clock;
  {
    auto state = std::make_shared<app::RootState>();
    kit::detached(app::RootState::bootstrap(state, [] { return sleepFor(19s); }));
    clock.advance(19s);
    EXPECT_TRUE(state->ready.peek());
    EXPECT_FALSE(state->failure.peek());
  }
  {
    // Still running at 20 seconds: the time-out failure, even though it completes a moment later.
    auto state = std::make_shared<app::RootState>();
    // At 20 s the 21-second sequence is still sleeping, so the total limit fires. The later 2 s
    // let it finish, yet ready must stay false once a failure is published.
    kit::detached(app::RootState::bootstrap(state, [] { return sleepFor(21s); }));
    clock.advance(20s);
    ASSERT_TRUE(state->failure.peek());
    EXPECT_EQ(state->failure.peek()->stepId(), "bootstrap_total");
    EXPECT_EQ(state->failure.peek()->reason(), "启动总流程超时");
    EXPECT_TRUE(state->failure.peek()->timedOut());
    clock.advance(2s);
    EXPECT_FALSE(state->ready.peek());
  }
  {
    auto state = std::make_shared<app::RootState>();
    kit::detached(app::RootState::bootstrap(state, [] { return sequenceThatFailsInStep(); }));
    // Checked without advancing the clock, since nothing in this sequence sleeps.
    ASSERT_TRUE(state->failure.peek());
    EXPECT_EQ(state->failure.peek()->stepId(), "init_user");
    EXPECT_EQ(state->failure.peek()->reason(), "步骤异常");
  }
  {
    auto state = std::make_shared<app::RootState>();
    // A plain exception outside any step is wrapped under the bootstrap_total id, with its message
    // kept as the detail.
    kit::detached(app::RootState::bootstrap(state, [] { return failWith("GlobalStorage 未初始化"); }));
    ASSERT_TRUE(state->failure.peek());
    EXPECT_EQ(state->failure.peek()->stepId(), "bootstrap_total");
    EXPECT_EQ(state->failure.peek()->reason(), "发生未分类异常");
    EXPECT_EQ(state->failure.peek()->detail(), "GlobalStorage 未初始化");
    EXPECT_FALSE(state->failure.peek()->timedOut());
  }
}

// Both runs share one FakeClock. The quick run jumps the wall clock and still becomes ready at 19
// s. The slow run is not failed at 19 s but is failed at 20 s, for both jump directions.
TEST(RootState, WallClockJumpsLeaveTheTwentySecondsAlone) {
  for (const auto jump : {10min, -10min}) {
    SCOPED_TRACE(jump.count());
    testing_support::FakeClock clock;
    auto quick = std::make_shared<app::RootState>();
    kit::detached(app::RootState::bootstrap(quick, [&clock, jump] {
      clock.jumpWall(jump);
      return sleepFor(19s);
    }));
    auto slow = std::make_shared<app::RootState>();
    kit::detached(app::RootState::bootstrap(slow, [] { return sleepFor(21s); }));
    clock.advance(19s);
    EXPECT_TRUE(quick->ready.peek());
    EXPECT_FALSE(slow->failure.peek());
    clock.advance(1s);
    ASSERT_TRUE(slow->failure.peek()) << "still 20 s after a jump back";
    EXPECT_EQ(slow->failure.peek()->reason(), "启动总流程超时");
    // Lets the 21-second sequence finish inside this iteration's clock.
    clock.advance(2s);
  }
}

// The custom deleter flips destroyed, so dropping the test's only pointer shows whether bootstrap
// kept the state alive.
TEST(RootState, ScreenGoneBeforeTheEndIsLeftAlone) {
  testing_support::FakeClock clock;
  // The screen's state tells when it is destroyed; the run does not keep it.
  bool destroyed = false;
  std::shared_ptr<app::RootState> state(new app::RootState, [&destroyed](app::RootState* s) {
    destroyed = true;
    delete s;
  });
  auto sequenceDone = std::make_shared<bool>(false);
  // The sequence records its end in a flag of its own, because the state it would report into is
  // gone by then.
  auto run = start(app::RootState::bootstrap(state, [sequenceDone]() -> QCoro::Task<void> {
    co_await sleepFor(1s);
    *sequenceDone = true;
  }));
  state.reset();
  EXPECT_TRUE(destroyed) << "the run held on to the screen's state";
  EXPECT_FALSE(run->done);
  // The sequence finishes after one second, and the run must then end without error even though
  // there is no state left to publish ready into.
  clock.advance(1s);
  // The sequence ran to its end and the run ended quietly without the screen.
  EXPECT_TRUE(*sequenceDone);
  EXPECT_TRUE(run->done);
  EXPECT_FALSE(run->error);
}

// The real sequence, against the real folders of this test process.
QStringList stepLines(const QString& log) {
  QStringList out;
  for (const QString& line : log.split('\n')) {
    const qsizetype at = line.indexOf(QStringLiteral("启动步骤"));
    if (at >= 0) out << line.mid(at).section(' ', 0, 1).replace(QStringLiteral("启动步骤"), QString());
  }
  return out;
}

// Wires one messenger to the scripted host, the app and the kit, and points the API client at a
// fresh test service. It can write a stored flag first, then runs bootstrapApp to its end and
// returns the whole log.
QString runSequence(bool logCollection) {
  // The sequence takes the device identity from the host and connects to the service.
  engine::BinaryMessenger messenger;
  testing_support::ScriptedHost host(messenger);
  app::setHostMessenger(&messenger);
  kit::TolvoVpnKit::setMessenger(&messenger);
  testing_support::TestService service;
  EXPECT_TRUE(service.listen());
  kit::TolvoApi::setInstanceAddress(service.hostAndPort(), false);

  const QString storageDir = QDir(engine::supportDirectory()).filePath("TolvoVPN");
  // The flag goes into the main container's file before the sequence opens storage, so that
  // init_storage finds it.
  if (logCollection) {
    QDir().mkpath(storageDir);
    QFile file(storageDir + "/TolvoVPNMain.gs");
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"log_collection_enabled": true})");
  }
  auto out = start(app::bootstrapApp());
  // spinUntil drives the event loop until the detached run records its end. No FakeClock is
  // created in this function.
  EXPECT_TRUE(testing_support::spinUntil([&] { return out->done; }));
  EXPECT_FALSE(out->error) << engine::describe(out->error);
  QString content;
  // The log is read by a coroutine that writes into content through a pointer. content stays valid
  // because the spin below waits for the read to end.
  auto read = [](QString* into) -> QCoro::Task<void> { *into = co_await kit::Logger::getLogContent(); };
  auto done = start(read(&content));
  EXPECT_TRUE(testing_support::spinUntil([&] { return done->done; }));
  // The messenger is a local of this function, so the app and the kit must stop pointing at it
  // before it goes out of scope.
  app::setHostMessenger(nullptr);
  kit::TolvoVpnKit::setMessenger(nullptr);
  return content;
}

TEST(BootstrapApp, RunsTheStepsInOrderWithoutLogCollection) {
  const QString log = runSequence(false);
  // The file opens during init_logger: that step's start reaches the console only.
  EXPECT_EQ(stepLines(log), (QStringList{"完成: init_logger", "开始: init_date_formatting",
                                         "完成: init_date_formatting", "开始: init_storage", "完成: init_storage",
                                         "开始: init_user", "完成: init_user", "开始: start_tolvo_api",
                                         "完成: start_tolvo_api", "开始: complete_startup_manager_initialization",
                                         "完成: complete_startup_manager_initialization",
                                         "开始: init_tolvo_vpn_kit", "完成: init_tolvo_vpn_kit",
                                         "开始: init_user_statistics_manager", "完成: init_user_statistics_manager",
                                         "开始: init_system_tray", "完成: init_system_tray",
                                         "开始: init_startup_manager", "完成: init_startup_manager"}));
  // Storage logs its container and path, and the sequence ends with its completion line.
  EXPECT_TRUE(log.contains("已初始化存储，容器: TolvoVPNMain，路径: "));
  EXPECT_TRUE(log.contains("应用启动引导完成"));
  // Step 8 runs before the manager is initialised: nothing is cached then.
  EXPECT_FALSE(log.contains("任务计划状态已缓存")) << log.toStdString();
  // The check after start-up begins between step 12 and the last line, not awaited.
  const qsizetype step12 = log.indexOf("启动步骤完成: init_startup_manager");
  const qsizetype check = log.indexOf("[STARTUP] 检查启动条件...");
  ASSERT_GE(step12, 0);
  EXPECT_GT(check, step12);
  EXPECT_LT(check, log.indexOf("应用启动引导完成"));
}

// With the flag stored as true, the extra step starts and ends right after init_storage and before
// init_user starts.
TEST(BootstrapApp, StoredFlagAddsTheLogCollectionStep) {
  const QString log = runSequence(true);
  const QStringList lines = stepLines(log);
  const qsizetype storageDone = lines.indexOf("完成: init_storage");
  ASSERT_GE(storageDone, 0);
  EXPECT_EQ(lines.mid(storageDone + 1, 3),
            (QStringList{"开始: enable_log_collection", "完成: enable_log_collection", "开始: init_user"}));
  EXPECT_TRUE(log.contains("Log collection auto-enabled from persisted setting"));
}

// A flag stored as a string rather than a boolean skips the log-collection step and logs a
// warning, and the run still completes.
TEST(BootstrapApp, StoredFlagOfAnotherTypeCountsAsOffWithAWarning) {
  const QString storageDir = QDir(engine::supportDirectory()).filePath("TolvoVPN");
  ASSERT_TRUE(QDir().mkpath(storageDir));
  {
    QFile file(storageDir + "/TolvoVPNMain.gs");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"log_collection_enabled": "yes"})");
  }
  // Passing false keeps runSequence from overwriting the string flag written above.
  const QString log = runSequence(false);  // expects the run to complete
  EXPECT_FALSE(stepLines(log).contains("开始: enable_log_collection"));
  EXPECT_TRUE(log.contains("[MAIN] 存储的 log_collection_enabled 不是布尔值，按 false 处理: "))
      << log.toStdString();
  EXPECT_TRUE(log.contains("应用启动引导完成"));
}

}  // namespace
