// The waits every GUI and channel test is built on: a wait that answers
// differently from what it saw fails a test by chance, on a busy machine.
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>

#include "testing/task_runner.h"

namespace {

using namespace std::chrono_literals;
using testing_support::spinUntil;
using testing_support::spinUntilSteady;

// A predicate with a side effect of its own (it draws, and drawing starts
// more work) may say yes once and no when asked again.
TEST(SpinUntil, ReturnsTheAnswerItStoppedOn) {
  int asked = 0;
  EXPECT_TRUE(spinUntil([&] { return ++asked % 2 == 0; }));
  EXPECT_EQ(asked, 2);

  asked = 0;
  EXPECT_FALSE(spinUntil([&] { return ++asked < 0; }, 50ms));
  EXPECT_GT(asked, 1) << "asked again after each round";
}

TEST(SpinUntilSteady, WaitsForTheReadingToGoQuiet) {
  // A reading that moves with a timer for 150 ms, then stops; and one that never stops.
  int moved = 0;
  QTimer mover;
  QObject::connect(&mover, &QTimer::timeout, [&] { ++moved; });
  mover.start(10);
  QTimer::singleShot(150, &mover, &QTimer::stop);
  EXPECT_TRUE(spinUntilSteady([&] { return moved; }, 300ms));
  EXPECT_FALSE(mover.isActive()) << "not steady before the reading stopped";
  const int stoppedAt = moved;
  EXPECT_GE(stoppedAt, 2);

  mover.start(10);
  EXPECT_FALSE(spinUntilSteady([&] { return moved; }, 300ms, 600ms));
  EXPECT_GT(moved, stoppedAt);
}

}  // namespace
