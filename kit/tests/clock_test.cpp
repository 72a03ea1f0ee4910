/*
 * Tests the process clock seam. A FakeClock replaces kit::clock() while it is alive and restores
 * the earlier clock when destroyed. It runs single-shot timers, periodic timers and coroutine
 * sleeps synchronously inside advance() and set(), ordered by steady time, while jumpWall() moves
 * only the wall time. The real-clock tests instead spin the Qt event loop with QTest::qWaitFor
 * until callbacks land. Timers are held as unique_ptr<kit::Timer> handles, and the tests expect
 * that destroying a handle stops its timer, even from inside the timer's own callback.
 */
#include "kit/src/utils/clock.h"

#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "testing/fake_clock.h"

using namespace std::chrono_literals;

namespace {

using testing_support::FakeClock;

// Whole seconds of fake wall time since start, truncated by duration_cast; the firing-order test
// tags each callback with this number.
qint64 secondsSince(const FakeClock& clock, FakeClock::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
}

TEST(FakeClockTest, InstallsItselfAsTheProcessClock) {
  // Keeps the exact clock object installed before the fake, so the check after the block proves
  // the destructor restores that object and not merely some default.
  kit::Clock* before = &kit::clock();
  {
    FakeClock fake;
    EXPECT_EQ(&kit::clock(), &fake);
  }
  EXPECT_EQ(&kit::clock(), before);
}

TEST(FakeClockTest, FiresTimersInOrderOfDueTimeAtTheirDueTime) {
  FakeClock clock;
  const auto start = clock.now();
  std::vector<std::string> fired;
  // record builds a callback that appends "name@seconds"; name is captured by value because
  // record's own parameter is gone by the time the timer fires.
  const auto record = [&](std::string name) {
    return [&, name] { fired.push_back(name + "@" + std::to_string(secondsSince(clock, start))); };
  };
  std::vector<std::unique_ptr<kit::Timer>> timers;
  timers.push_back(clock.singleShot(30s, record("late")));
  // This callback schedules a 5s timer while advance() is running. It is due at 10+5=15, inside
  // the 25s window, so advance must pick up timers added mid-run and fire this one before
  // middle@20.
  timers.push_back(clock.singleShot(10s, [&] {
    record("first")();
    timers.push_back(clock.singleShot(5s, record("scheduled-inside")));
  }));
  timers.push_back(clock.singleShot(20s, record("middle")));
  timers.push_back(clock.singleShot(10s, record("second")));  // same due time: order of scheduling

  // Each of the four callbacks fires at its own due time (10, 10, 15, 20), not at 25; late, due at
  // 30, stays queued, hence pendingTimers() is 1.
  clock.advance(25s);
  EXPECT_EQ(fired, (std::vector<std::string>{"first@10", "second@10", "scheduled-inside@15", "middle@20"}));
  EXPECT_EQ(secondsSince(clock, start), 25);
  EXPECT_EQ(clock.pendingTimers(), 1u);

  clock.advance(5s);
  EXPECT_EQ(fired.back(), "late@30");
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(FakeClockTest, PeriodicTimerRepeatsUntilCancelled) {
  FakeClock clock;
  const auto start = clock.now();
  std::vector<qint64> at;
  // First fire comes one period in, then once per period: a 35s advance gives 10, 20 and 30, and
  // the next would be 40.
  auto timer = clock.periodic(10s, [&] { at.push_back(secondsSince(clock, start)); });

  clock.advance(35s);
  EXPECT_EQ(at, (std::vector<qint64>{10, 20, 30}));
  EXPECT_TRUE(timer->isActive());

  timer->cancel();
  EXPECT_FALSE(timer->isActive());
  clock.advance(100s);
  EXPECT_EQ(at.size(), 3u);
}

TEST(FakeClockTest, DroppingTheHandleCancelsTheTimer) {
  struct Case {
    const char* kind;
    bool periodic;
  };
  // Both timer kinds must stop when the handle is destroyed, without any call to cancel(), and
  // must leave nothing queued.
  for (const Case c : {Case{"single shot", false}, Case{"periodic", true}}) {
    FakeClock clock;
    int fired = 0;
    auto timer = c.periodic ? clock.periodic(1s, [&] { ++fired; }) : clock.singleShot(1s, [&] { ++fired; });
    timer.reset();
    clock.advance(10s);
    EXPECT_EQ(fired, 0) << c.kind;
    EXPECT_EQ(clock.pendingTimers(), 0u) << c.kind;
  }
}

TEST(FakeClockTest, CallbackMayDropItsOwnHandle) {
  FakeClock clock;
  int fired = 0;
  std::unique_ptr<kit::Timer> timer;
  // The callback destroys the handle that owns its own timer on the first fire. Over 10s the test
  // expects exactly one fire, so the clock must cope with the timer vanishing during its own
  // callback.
  timer = clock.periodic(1s, [&] {
    ++fired;
    timer.reset();
  });
  clock.advance(10s);
  EXPECT_EQ(fired, 1);
}

// Sleeps through the global kit::clock(), not the FakeClock directly, so the wait reaches
// whichever clock is installed. Waits of 5, 10 and 15 land at cumulative seconds 5, 15 and 30.
QCoro::Task<void> reconnectLadder(std::vector<qint64>* attempts, const FakeClock* clock) {
  const auto start = clock->now();
  for (const auto wait : {5s, 10s, 15s}) {
    co_await kit::clock().sleep(wait);
    attempts->push_back(secondsSince(*clock, start));
  }
}

TEST(FakeClockTest, ThirtySecondWaitCompletesOnAdvanceWithoutRealWaiting) {
  FakeClock clock;
  // Nothing here spins an event loop: the waits complete inside advance().
  QCoro::Task<void> sleep = clock.sleep(30s);
  // One millisecond short of 30s leaves the sleep pending; the final 1ms completes it, so the due
  // time must be exact to the millisecond.
  clock.advance(29'999ms);
  EXPECT_FALSE(sleep.isReady());
  clock.advance(1ms);
  EXPECT_TRUE(sleep.isReady());

  std::vector<qint64> attempts;
  QCoro::Task<void> ladder = reconnectLadder(&attempts, &clock);
  // A single 30s advance must resume the coroutine three times, since each new sleep is scheduled
  // inside the advance and falls due within it.
  clock.advance(30s);
  EXPECT_TRUE(ladder.isReady());
  EXPECT_EQ(attempts, (std::vector<qint64>{5, 15, 30}));
}

TEST(FakeClockTest, NowFollowsAdvanceAndSet) {
  // A start of 1,000,000 ms since the epoch lets nowMs be checked as plain numbers: 1,000,000,
  // then 1,000,000 + 1500 = 1,001,500.
  const FakeClock::TimePoint start(std::chrono::milliseconds(1'000'000));
  FakeClock clock(start);
  EXPECT_EQ(clock.nowMs(), 1'000'000);
  clock.advance(1500ms);
  EXPECT_EQ(clock.nowMs(), 1'001'500);
  int fired = 0;
  auto timer = clock.singleShot(1s, [&] { ++fired; });
  // Jumping to an hour past start fires the 1s timer that fell due along the way, then leaves
  // now() at exactly the target.
  clock.set(start + 1h);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.now(), start + 1h);
}

TEST(FakeClockTest, AdvanceMovesBothTimesAndAWallJumpOnlyTheWallTime) {
  FakeClock clock;
  const auto wall = clock.now();
  const auto steady = clock.steadyNow();
  EXPECT_GT(clock.steadyMs(), 0) << "0 stays free for \"never\"";
  std::vector<qint64> firedAtSteadyMs;
  auto timer = clock.singleShot(2s, [&] { firedAtSteadyMs.push_back(clock.steadyMs()); });

  clock.advance(1s);
  EXPECT_EQ(clock.now() - wall, 1s);
  EXPECT_EQ(clock.steadyNow() - steady, 1s);

  struct Case {
    const char* name;
    std::chrono::minutes jump;
  };
  auto expectedWall = wall + 1s;
  for (const Case c : {Case{"forwards", 5min}, Case{"backwards", -30min}}) {
    SCOPED_TRACE(c.name);
    // jumpWall shifts the wall time only. Steady time stays 1s past its start, and the 2s timer,
    // which runs on steady time, does not fire even after the 5-minute forward jump.
    clock.jumpWall(c.jump);
    expectedWall += c.jump;
    EXPECT_EQ(clock.now(), expectedWall);
    EXPECT_EQ(clock.steadyNow() - steady, 1s);
    EXPECT_TRUE(firedAtSteadyMs.empty()) << "timers run on the steady time";
  }
  // The second 1s advance brings steady time to start + 2s, so the timer fires and records that
  // steady millisecond; the wall time moves 1s on from its jumped value.
  clock.advance(1s);
  EXPECT_EQ(firedAtSteadyMs,
            (std::vector<qint64>{std::chrono::duration_cast<std::chrono::milliseconds>(
                                     (steady + 2s).time_since_epoch())
                                     .count()}));
  EXPECT_EQ(clock.now(), expectedWall + 1s);

  // set() moves forwards only, both times together.
  clock.set(expectedWall);
  // expectedWall is 1s behind the clock here, so that set() was backwards and left both times
  // where they were.
  EXPECT_EQ(clock.now(), expectedWall + 1s);
  // expectedWall + 1min is 59s ahead of now. Steady time moves the same 59s, from 2s to 61s past
  // its start.
  clock.set(expectedWall + 1min);
  EXPECT_EQ(clock.now(), expectedWall + 1min);
  EXPECT_EQ(clock.steadyNow() - steady, 61s);
}

// The real clock: timers run on the Qt event loop.

TEST(RealClockTest, SingleShotFiresOnTheEventLoop) {
  struct Case {
    const char* name;
    kit::Clock::Duration delay;
  };
  // Zero and negative delays are included because each must still fire later on the event loop,
  // never synchronously inside singleShot().
  for (const Case c : {Case{"later", 5ms}, Case{"at once", 0ms}, Case{"already overdue", -20ms}}) {
    bool fired = false;
    auto timer = kit::clock().singleShot(c.delay, [&] { fired = true; });
    EXPECT_FALSE(fired) << c.name << ": not inside singleShot()";
    // qWaitFor runs the event loop until the flag is set or 20 seconds pass.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired; }, 20000)) << c.name;
    // Once a single shot has fired, its handle no longer reports itself active.
    EXPECT_FALSE(timer->isActive()) << c.name;
  }
}

TEST(RealClockTest, DroppedTimerNeverFires) {
  bool dropped = false;
  bool sentinel = false;
  auto timer = kit::clock().singleShot(1ms, [&] { dropped = true; });
  timer.reset();
  // The 30ms sentinel gives the dropped 1ms timer time to have fired had it still been live; once
  // the sentinel runs, dropped must still be false.
  auto later = kit::clock().singleShot(30ms, [&] { sentinel = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return sentinel; }, 20000));
  EXPECT_FALSE(dropped);
}

TEST(RealClockTest, PeriodicCallbackMayDropItsOwnHandle) {
  int fired = 0;
  std::unique_ptr<kit::Timer> timer;
  timer = kit::clock().periodic(1ms, [&] {
    // The callback destroys its own handle on the third fire.
    if (++fired == 3) timer.reset();
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return fired >= 3; }, 20000));
  bool sentinel = false;
  // A further 30ms on the loop lets any fourth fire show up before fired is checked.
  auto later = kit::clock().singleShot(30ms, [&] { sentinel = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return sentinel; }, 20000));
  EXPECT_EQ(fired, 3);
}

TEST(RealClockTest, SleepResumesOnTheEventLoop) {
  // Unlike the fake clock's sleep, the real one is not finished on return and completes only once
  // the event loop runs.
  QCoro::Task<void> sleep = kit::clock().sleep(5ms);
  EXPECT_FALSE(sleep.isReady());
  EXPECT_TRUE(QTest::qWaitFor([&] { return sleep.isReady(); }, 20000));
}

}  // namespace
