/*
 * Tests kit::detached and kit::withTimeout with coroutines that sleep on kit::clock(), so under
 * the fixture nothing finishes until the test calls clock.advance(). resultOf reads the outcome of
 * a task that has already finished by awaiting it inside capture. The fixture sends every uncaught
 * error to `errors`, so each test can check whether a failure that has no caller left is reported,
 * and that it is reported once. The last test runs withTimeout on the real clock through
 * QCoro::waitFor.
 */
#include "kit/src/utils/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "engine/errors.h"
#include "testing/fake_clock.h"

using namespace std::chrono_literals;

namespace {

// Work that takes a while on the process clock.
QCoro::Task<int> valueAfter(kit::Clock::Duration delay, int value, bool* done) {
  // Under the fixture's FakeClock, this sleep ends only when the test advances the clock by at
  // least `delay`.
  co_await kit::clock().sleep(delay);
  // The flag is set only after the sleep, so a test can tell whether the work went on after its
  // waiter gave up.
  if (done) *done = true;
  co_return value;
}

QCoro::Task<int> failAfter(kit::Clock::Duration delay, std::string message) {
  // With a zero delay the throw happens before the first suspension, while the task is still being
  // started by the caller's call. This is the first case of DetachedFailureIsReported.
  if (delay > 0ms) co_await kit::clock().sleep(delay);
  throw std::runtime_error(message);
}

QCoro::Task<void> finishAfter(kit::Clock::Duration delay, bool* done) {
  // Like valueAfter, but with no value, for the withTimeout overload that returns bool.
  co_await kit::clock().sleep(delay);
  *done = true;
}

QCoro::Task<void> failVoidAfter(kit::Clock::Duration delay, std::string message) {
  co_await kit::clock().sleep(delay);
  // The void counterpart of failAfter. It always sleeps first, so the failure comes from a resumed
  // coroutine.
  throw std::runtime_error(message);
}

// Already finished when it returns. It is used to show that withTimeout with a zero limit still
// yields the value.
QCoro::Task<int> readyValue(int value) { co_return value; }

template <class T>
QCoro::Task<void> capture(QCoro::Task<T>* task, std::optional<T>* value, std::exception_ptr* error) {
  // The task given here is already ready, so this co_await completes without suspending, and the
  // value or the exception is stored before capture returns.
  try {
    value->emplace(co_await *task);
  } catch (...) {
    *error = std::current_exception();
  }
}

// The outcome of a finished task. QCoro::waitFor would never return for a task
// that failed: its nested loop is only told to quit on success.
template <class T>
T resultOf(QCoro::Task<T>& task) {
  // Precondition: awaiting an unfinished task inside capture would suspend, and resultOf would
  // then read an empty value.
  if (!task.isReady()) throw std::logic_error("the task has not finished");
  std::optional<T> value;
  std::exception_ptr error;
  // QCoro tasks start at once, so this call runs capture to its end here. The Task<void> it
  // returns is discarded.
  capture(&task, &value, &error);
  // The original exception is rethrown, so EXPECT_THROW sees its own type (std::runtime_error) and
  // not a wrapper.
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

class AsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each error that reaches the handler is stored as its description text. The tests compare
    // these texts, e.g. {"lost connection"}.
    engine::setUncaughtErrorHandler([this](std::exception_ptr e) { errors.push_back(engine::describe(e)); });
  }
  // The handler captures `this`, so it is removed before the fixture is destroyed.
  void TearDown() override { engine::setUncaughtErrorHandler({}); }

  testing_support::FakeClock clock;
  std::vector<std::string> errors;
};

TEST_F(AsyncTest, DetachedFailureIsReported) {
  struct Case {
    const char* when;
    kit::Clock::Duration delay;
  };
  // With 0ms the error is thrown during the kit::detached call itself. With 10s it is thrown once
  // the clock is advanced. Both must be reported exactly once.
  for (const Case c : {Case{"before the first suspension", 0ms}, Case{"after a wait", 10s}}) {
    // The vector is cleared, so each case sees only its own report.
    errors.clear();
    kit::detached(failAfter(c.delay, "lost connection"));
    // Ten seconds is enough to finish the 10s case. For the 0ms case no timer is left.
    clock.advance(10s);
    EXPECT_EQ(errors, std::vector<std::string>{"lost connection"}) << c.when;
  }
}

TEST_F(AsyncTest, DetachedTaskRunsToItsEnd) {
  bool done = false;
  kit::detached(finishAfter(30s, &done));
  // A detached task whose value is dropped must not report anything.
  kit::detached(valueAfter(30s, 1, nullptr));
  // At 29s the 30s sleep is still pending; one more second finishes it.
  clock.advance(29s);
  EXPECT_FALSE(done);
  clock.advance(1s);
  EXPECT_TRUE(done);
  EXPECT_TRUE(errors.empty());
}

TEST_F(AsyncTest, WithTimeoutPassesTheValueThrough) {
  // The work ends at 10s, well within the 30s limit.
  QCoro::Task<std::optional<int>> waiting = kit::withTimeout(valueAfter(10s, 42, nullptr), 30s);
  EXPECT_FALSE(waiting.isReady());
  clock.advance(10s);
  ASSERT_TRUE(waiting.isReady());
  EXPECT_EQ(resultOf(waiting), 42);
  // Once the work finishes first, no timer may remain queued on the fake clock.
  EXPECT_EQ(clock.pendingTimers(), 0u) << "the time-out timer is cancelled";

  // A zero limit on a task that is already ready must still give its value and not a time-out.
  QCoro::Task<std::optional<int>> ready = kit::withTimeout(readyValue(7), 0ms);
  ASSERT_TRUE(ready.isReady()) << "a finished task needs no wait";
  EXPECT_EQ(resultOf(ready), 7);
}

TEST_F(AsyncTest, WithTimeoutStopsTheWaitingButNotTheWork) {
  bool done = false;
  // The work takes 60s against a 30s limit, so the waiter times out at 30s.
  QCoro::Task<std::optional<int>> waiting = kit::withTimeout(valueAfter(60s, 42, &done), 30s);
  clock.advance(30s);
  ASSERT_TRUE(waiting.isReady());
  // A time-out shows up as nullopt, not as an exception.
  EXPECT_EQ(resultOf(waiting), std::nullopt);
  // The work itself goes on: it is still running at 30s and done at 60s, and nothing is reported.
  EXPECT_FALSE(done);

  clock.advance(30s);
  EXPECT_TRUE(done);
  EXPECT_TRUE(errors.empty());
}

TEST_F(AsyncTest, WithTimeoutFailureBeforeTheTimeOutReachesTheCaller) {
  // The failure at 10s comes before the 30s limit, so it reaches the caller as a throw from
  // resultOf.
  QCoro::Task<std::optional<int>> waiting = kit::withTimeout(failAfter(10s, "refused"), 30s);
  clock.advance(10s);
  ASSERT_TRUE(waiting.isReady());
  EXPECT_THROW(resultOf(waiting), std::runtime_error);
  // Advancing past the limit must not report the same failure a second time through the handler.
  clock.advance(60s);
  EXPECT_TRUE(errors.empty()) << "the caller got it; it is not reported twice";
}

TEST_F(AsyncTest, WithTimeoutFailureAfterTheTimeOutIsReported) {
  // The failure at 60s comes after the caller has already received nullopt at 30s, so it can only
  // go to the uncaught-error handler.
  QCoro::Task<std::optional<int>> waiting = kit::withTimeout(failAfter(60s, "too late"), 30s);
  clock.advance(30s);
  EXPECT_EQ(resultOf(waiting), std::nullopt);
  EXPECT_TRUE(errors.empty());
  clock.advance(30s);
  EXPECT_EQ(errors, std::vector<std::string>{"too late"});
}

TEST_F(AsyncTest, WithTimeoutOnATaskWithoutValue) {
  bool quick = false;
  bool slow = false;
  // For a task with no value, withTimeout yields true when the task finished in time and false
  // when the limit was reached.
  QCoro::Task<bool> inTime = kit::withTimeout(finishAfter(10s, &quick), 30s);
  QCoro::Task<bool> tooSlow = kit::withTimeout(finishAfter(60s, &slow), 30s);
  QCoro::Task<bool> failing = kit::withTimeout(failVoidAfter(10s, "refused"), 30s);

  // A single 30s advance settles all three: inTime and failing at 10s, and tooSlow by the time-out
  // at 30s.
  clock.advance(30s);
  EXPECT_TRUE(resultOf(inTime));
  EXPECT_FALSE(resultOf(tooSlow));
  EXPECT_THROW(resultOf(failing), std::runtime_error);
  EXPECT_FALSE(slow);
  clock.advance(30s);
  // The slow work still runs to its end at 60s after its waiter has gone.
  EXPECT_TRUE(slow);
  EXPECT_TRUE(errors.empty());
}

// The same on the real clock and the Qt event loop.
TEST(AsyncRealClockTest, WithTimeoutOnTheEventLoop) {
  // waitFor runs the Qt event loop; both tasks here succeed or time out, never fail (see
  // resultOf).
  EXPECT_EQ(QCoro::waitFor(kit::withTimeout(valueAfter(1ms, 5, nullptr), 10s)), 5);
  // The 1h sleep cannot finish within the test, so the 5ms limit has to end the wait with false.
  EXPECT_FALSE(QCoro::waitFor(kit::withTimeout(kit::clock().sleep(1h), 5ms)));
}

}  // namespace
