// Exceptions never escape the event loop: from slots, queued calls and
// detached tasks they reach the uncaught-error handler.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/detached.h"
#include "engine/errors.h"
#include "testing/task_runner.h"

namespace {

using namespace std::chrono_literals;

class UncaughtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::setUncaughtErrorHandler([this](std::exception_ptr e) { uncaught.emplace_back(engine::describe(e)); });
  }
  void TearDown() override { engine::setUncaughtErrorHandler({}); }

  // Waits for the loop's events, not a number of empty rounds: those can all
  // pass before a 1 ms timer is due.
  void spinUntil(size_t count) {
    testing_support::spinUntil([&] { return uncaught.size() >= count; });
  }

  std::vector<std::string> uncaught;
};

QCoro::Task<int> failsAfterASuspension() {
  co_await QCoro::sleepFor(1ms);
  throw std::runtime_error("detached failure");
}

QCoro::Task<void> succeeds(bool& done) {
  co_await QCoro::sleepFor(1ms);
  done = true;
}

TEST_F(UncaughtTest, DetachedTaskFailureIsReported) {
  bool done = false;
  engine::detached(failsAfterASuspension());
  engine::detached(succeeds(done));
  spinUntil(1);
  EXPECT_TRUE(testing_support::spinUntil([&] { return done; }));
  EXPECT_EQ(uncaught, std::vector<std::string>{"detached failure"});
}

TEST_F(UncaughtTest, SlotAndQueuedCallExceptionsAreReportedAndTheLoopGoesOn) {
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, [] { throw std::runtime_error("from a slot"); });
  timer.start(0);
  QMetaObject::invokeMethod(
      qApp, [] { throw std::logic_error("from a queued call"); }, Qt::QueuedConnection);
  spinUntil(2);
  std::sort(uncaught.begin(), uncaught.end());
  EXPECT_EQ(uncaught, (std::vector<std::string>{"from a queued call", "from a slot"}));
}

TEST_F(UncaughtTest, AThrowingHandlerStillEndsQuietly) {
  engine::setUncaughtErrorHandler([](std::exception_ptr) { throw std::runtime_error("handler broke"); });
  engine::reportUncaughtError(std::make_exception_ptr(std::runtime_error("x")));  // must not throw
  SUCCEED();
}

}  // namespace
