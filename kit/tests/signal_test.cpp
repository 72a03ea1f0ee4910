/*
 * Exercises the reactive library: a Signal holds a value that set() or update() changes, a
 * Computed derives a value lazily from what its function reads, and effect() runs a function once
 * at creation and again, before the change call returns, whenever something read on its last run
 * changes. Each test counts runs and records seen values around each change, so the order of
 * statements against the assertions carries the meaning. Exceptions thrown inside effects end up
 * in the fixture's error list, not at the set() call. Effect and EffectScope handles decide how
 * long an effect keeps running.
 */
#include "kit/src/utils/signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/errors.h"

namespace {

// Collects what reaches the uncaught-error handler.
class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures this, so each error lands in this fixture's own list. TearDown clears
    // it because this fixture is destroyed after the test and no later test may write into it.
    engine::setUncaughtErrorHandler([this](std::exception_ptr e) { errors.push_back(engine::describe(e)); });
  }
  void TearDown() override { engine::setUncaughtErrorHandler({}); }

  std::vector<std::string> errors;
};

TEST_F(SignalTest, SetNotifiesOnlyWhenTheValueDiffers) {
  struct Step {
    std::string value;
    bool notifies;
  };
  // Starting from "a": setting "a" again is no change, "b" is one, a second "b" is not, and the
  // empty string counts as a value of its own, so it changes from "b". Each step notifies just
  // when the new value differs from the current one.
  const Step steps[] = {{"a", false}, {"b", true}, {"b", false}, {"", true}, {"", false}, {"a", true}};

  kit::Signal<std::string> text{"a"};
  int runs = 0;
  std::string seen;
  kit::Effect watch = kit::effect([&] {
    seen = text();
    ++runs;
  });
  ASSERT_EQ(runs, 1);  // an effect runs once at creation

  for (const auto& step : steps) {
    const int before = runs;
    text.set(step.value);
    EXPECT_EQ(runs - before, step.notifies ? 1 : 0) << "set(\"" << step.value << "\")";
    // Comparing with peek() right after set() shows the effect ran inside set(), not at some later
    // point.
    EXPECT_EQ(seen, text.peek()) << "the effect ran before set() returned";
  }
}

TEST_F(SignalTest, SharedPointerValuesNotifyOnEveryNewObject) {
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  using Ptr = std::shared_ptr<const Message>;
  // first is kept so the later set(first) passes the very same object again.
  const Ptr first = std::make_shared<const Message>(Message{"hello"});

  // Default-constructed, the signal holds a null pointer. The equal copy set below still notifies,
  // which shows the comparison is on the pointers, not on the Message values they point to.
  kit::Signal<Ptr> message;
  int runs = 0;
  kit::Effect watch = kit::effect([&] {
    message();
    ++runs;
  });

  message.set(nullptr);
  EXPECT_EQ(runs, 1) << "null to null is no change";
  message.set(first);
  EXPECT_EQ(runs, 2);
  message.set(first);
  EXPECT_EQ(runs, 2) << "the same object again is no change";
  message.set(std::make_shared<const Message>(*first));
  EXPECT_EQ(runs, 3) << "an equal but new object is a change";
}

TEST_F(SignalTest, UpdateChangesInPlaceAndAlwaysNotifies) {
  kit::Signal<std::vector<int>> list;
  std::vector<int> seen;
  int runs = 0;
  kit::Effect watch = kit::effect([&] {
    seen = list();
    ++runs;
  });

  // update() hands the stored vector to the callback by reference, so the push changes the value
  // in place and the effect sees {7}.
  list.update([](std::vector<int>& v) { v.push_back(7); });
  EXPECT_EQ(seen, std::vector<int>{7});
  // A callback that changes nothing still notifies: one run at creation and one per update make
  // three.
  list.update([](std::vector<int>&) {});
  EXPECT_EQ(runs, 3);
}

TEST_F(SignalTest, DependenciesAreCollectedAfreshOnEveryRun) {
  kit::Signal<bool> showB{false};
  kit::Signal<int> b{0};
  int runs = 0;
  kit::Effect watch = kit::effect([&] {
    ++runs;
    // b is read only while showB is true, so whether the effect depends on b changes from run to
    // run.
    if (showB()) b();
  });

  struct Step {
    const char* what;
    std::function<void()> act;
    int runsAfter;
  };
  // Traced: b.set(1) while showB is false reaches nothing (1 run). Turning showB on reruns it, and
  // now b is read (2). b.set(2) reruns it (3). Turning showB off reruns it without reading b (4),
  // so b.set(3) leaves the count at 4.
  const Step steps[] = {
      {"b while not read", [&] { b.set(1); }, 1},
      {"turn b on", [&] { showB.set(true); }, 2},
      {"b while read", [&] { b.set(2); }, 3},
      {"turn b off", [&] { showB.set(false); }, 4},
      {"b after it stopped being read", [&] { b.set(3); }, 4},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(runs, step.runsAfter) << step.what;
  }
}

TEST_F(SignalTest, EffectThatNormalisesWhatItReadsSettles) {
  kit::Signal<int> percent{50};
  int normaliserRuns = 0;
  kit::Effect normalise = kit::effect([&] {
    ++normaliserRuns;
    const int v = percent();
    // The effect writes back to the signal it just read. When the clamp leaves the value alone,
    // set() sees no change, so the initial 50 settles at once.
    percent.set(std::clamp(v, 0, 100));
  });
  int lastSeen = -1;
  kit::Effect watch = kit::effect([&] { lastSeen = percent(); });

  // 150 reruns the normaliser once, and it sets 100. That write during its own run does not run it
  // a third time, and the watcher ends up seeing 100 rather than 150.
  percent.set(150);
  EXPECT_EQ(percent.peek(), 100);
  EXPECT_EQ(lastSeen, 100);
  EXPECT_EQ(normaliserRuns, 2) << "one run per outside change";

  percent.set(-4);
  EXPECT_EQ(percent.peek(), 0);
  EXPECT_EQ(lastSeen, 0);
  EXPECT_EQ(normaliserRuns, 3);
  EXPECT_TRUE(errors.empty());
}

TEST_F(SignalTest, ChangeMadeByAnotherEffectReRunsTheRunningOne) {
  // The first effect derives b from a; the second resets a when b grows too big,
  // while the first is still running. The first must see that reset.
  kit::Signal<int> a{0};
  kit::Signal<int> b{0};
  kit::Effect derive = kit::effect([&] { b.set(a() + 1); });
  kit::Effect limit = kit::effect([&] {
    if (b() > 5) a.set(0);
  });

  // Traced: a becomes 10 and derive sets b to 11 inside its run. limit sees 11 and resets a to 0
  // while derive is still running. derive then runs again and sets b to 1, and limit, seeing 1,
  // leaves a alone.
  a.set(10);
  EXPECT_EQ(a.peek(), 0);
  EXPECT_EQ(b.peek(), 1) << "b must follow the final value of a";
  EXPECT_TRUE(errors.empty());
}

TEST_F(SignalTest, EffectsFeedingEachOtherForEverAreStoppedWithAnError) {
  kit::Signal<int> a{0};
  kit::Signal<int> b{0};
  kit::Effect first = kit::effect([&] { b.set(a() + 1); });
  kit::Effect second = kit::effect([&] { a.set(b() + 1); });  // returns only because the cycle is cut

  // Each effect's write changes what the other read, so the runs would never settle. A single
  // error is reported, and its description contains "stopped".
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("stopped"), std::string::npos) << errors[0];
}

TEST_F(SignalTest, EffectMayDisposeItselfWhileItRuns) {
  kit::Signal<int> value{0};
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> captured = capture;
  int runs = 0;
  // self is declared before it is assigned so the lambda can capture it by reference and dispose
  // it from inside its own run.
  kit::Effect self;
  self = kit::effect([&, capture] {
    ++runs;
    if (value() == 2) self.dispose();
  });
  // After this reset the lambda's copy of capture is the only owner of the int, so captured
  // expiring shows the effect's function was destroyed.
  capture.reset();

  value.set(1);
  value.set(2);
  // The runs are creation, value 1, and value 2, and the last of these disposed the effect during
  // that run.
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(self.isActive());
  EXPECT_TRUE(captured.expired()) << "a disposed effect releases its function";
  value.set(3);
  EXPECT_EQ(runs, 3);
}

TEST_F(SignalTest, EffectMayDisposeItsWholeScopeWhileItRuns) {
  kit::Signal<int> value{0};
  kit::EffectScope scope;
  int firstRuns = 0;
  int secondRuns = 0;
  scope.add(kit::effect([&] {
    ++firstRuns;
    if (value() == 1) scope.dispose();
  }));
  scope.add(kit::effect([&] {
    value();
    ++secondRuns;
  }));

  value.set(1);  // the second effect was due to run next and is already gone
  EXPECT_EQ(firstRuns, 2);
  EXPECT_EQ(secondRuns, 1);
  // After dispose() the scope holds no effects, and the later set(2) reaches none of them.
  EXPECT_TRUE(scope.empty());
  value.set(2);
  EXPECT_EQ(firstRuns, 2);
  EXPECT_EQ(secondRuns, 1);
}

TEST_F(SignalTest, ExceptionInAnEffectReachesTheHandlerAndTheOthersStillRun) {
  kit::Signal<int> value{0};
  std::vector<int> before, after;
  int throwerRuns = 0;
  kit::Effect first = kit::effect([&] { before.push_back(value()); });
  kit::Effect thrower = kit::effect([&] {
    ++throwerRuns;
    if (value() == 1) throw std::runtime_error("bad value");
  });
  kit::Effect last = kit::effect([&] { after.push_back(value()); });

  // set() itself does not throw. The error goes to the handler, and the effects created before and
  // after the thrower both still record 1.
  EXPECT_NO_THROW(value.set(1));
  EXPECT_EQ(errors, std::vector<std::string>{"bad value"});
  EXPECT_EQ(before, (std::vector<int>{0, 1}));
  EXPECT_EQ(after, (std::vector<int>{0, 1}));

  // set(2) runs the thrower a third time, so the run that threw still recorded value as its
  // dependency. No new error is added because 2 does not throw.
  value.set(2);
  EXPECT_EQ(throwerRuns, 3) << "a failed run keeps what it had read";
  EXPECT_TRUE(thrower.isActive());
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(SignalTest, ExceptionInTheFirstRunIsReportedAndTheEffectKeepsWatching) {
  kit::Signal<int> value{0};
  int runs = 0;
  kit::Effect watch = kit::effect([&] {
    ++runs;
    // The very first run, during effect() itself, throws, yet value was already read and tracked,
    // so set(1) reruns the effect.
    if (value() == 0) throw std::runtime_error("not yet");
  });
  EXPECT_EQ(errors, std::vector<std::string>{"not yet"});
  value.set(1);
  EXPECT_EQ(runs, 2);

  // An empty function is refused at creation with std::invalid_argument.
  EXPECT_THROW((void)kit::effect(std::function<void()>{}), std::invalid_argument);
}

TEST_F(SignalTest, ComputedIsLazyAndRecomputesOnlyWhenReadAfterAChange) {
  kit::Signal<int> a{1};
  int computes = 0;
  kit::Computed<int> doubled([&] {
    ++computes;
    return a() * 2;
  });
  EXPECT_EQ(computes, 0) << "nothing read it yet";

  EXPECT_EQ(doubled(), 2);
  EXPECT_EQ(doubled(), 2);
  EXPECT_EQ(computes, 1);

  // Two changes only mark the value stale. The next read, here through peek(), computes once with
  // a equal to 3 and gives 6.
  a.set(2);
  a.set(3);
  EXPECT_EQ(computes, 1) << "changes alone do not recompute";
  EXPECT_EQ(doubled.peek(), 6);
  EXPECT_EQ(computes, 2);

  // Setting the same 3 is no change, so the cached 6 is returned without computing again.
  a.set(3);
  EXPECT_EQ(doubled(), 6);
  EXPECT_EQ(computes, 2);
}

TEST_F(SignalTest, ComputedNotifiesItsReadersOnlyWhenItsValueChanges) {
  kit::Signal<int> a{1};
  int computes = 0;
  kit::Computed<bool> odd([&] {
    ++computes;
    return a() % 2 == 1;
  });
  kit::Computed<std::string> label([&] { return std::string(odd() ? "odd" : "even"); });
  int runs = 0;
  std::string seen;
  kit::Effect watch = kit::effect([&] {
    seen = label();
    ++runs;
  });

  // a going from 1 to 3 makes odd recompute, but it is still true, so label stays "odd" and the
  // effect is not rerun. Then 4 turns odd false and label to "even".
  a.set(3);
  EXPECT_EQ(computes, 2) << "the watched value was checked";
  EXPECT_EQ(runs, 1) << "but it did not change";
  a.set(4);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(seen, "even");
}

TEST_F(SignalTest, DiamondRunsTheEffectOnceWithConsistentValues) {
  kit::Signal<int> a{1};
  kit::Computed<int> doubled([&] { return a() * 2; });
  kit::Computed<int> plusOne([&] { return a() + 1; });
  std::vector<std::pair<int, int>> seen;
  kit::Effect watch = kit::effect([&] { seen.emplace_back(doubled(), plusOne()); });

  // Both computeds depend on a. The effect runs once for the change and reads 10 and 6 together,
  // not a mix of new and old values such as 10 and 2.
  a.set(5);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{2, 2}, {10, 6}}));
}

TEST_F(SignalTest, ComputedDependsOnlyOnWhatItReadLastTime) {
  kit::Signal<bool> useX{true};
  kit::Signal<int> x{1};
  kit::Signal<int> y{2};
  int computes = 0;
  kit::Computed<int> chosen([&] {
    ++computes;
    // Only the branch taken is read, so while useX is true the value depends on useX and x, not y.
    return useX() ? x() : y();
  });

  EXPECT_EQ(chosen(), 1);
  // Traced: y changes while unread, so 1 comes from the cache. After useX turns false, the
  // recompute reads y and gives 20. Then x changes while unread, so the count stays at 2.
  y.set(20);
  EXPECT_EQ(chosen(), 1);
  EXPECT_EQ(computes, 1);
  useX.set(false);
  EXPECT_EQ(chosen(), 20);
  x.set(10);
  EXPECT_EQ(chosen(), 20);
  EXPECT_EQ(computes, 2);
}

TEST_F(SignalTest, ComputedErrorReachesTheReaderAndTheNextReadRetries) {
  kit::Signal<int> a{-1};
  kit::Computed<int> root([&] {
    if (a() < 0) throw std::domain_error("negative");
    return a() * 10;
  });
  // Read outside any effect, the exception reaches the caller.
  EXPECT_THROW(root(), std::domain_error);

  std::vector<int> seen;
  kit::Effect watch = kit::effect([&] { seen.push_back(root()); });
  // Inside an effect the same exception goes to the handler, and the failed run pushed nothing.
  EXPECT_EQ(errors, std::vector<std::string>{"negative"});

  a.set(4);  // the effect still depends on the value that failed
  EXPECT_EQ(seen, std::vector<int>{40});
  EXPECT_EQ(root(), 40);
}

TEST_F(SignalTest, ComputedThatReadsItselfFailsInsteadOfRecursing) {
  kit::Computed<int>* self = nullptr;
  kit::Computed<int> loop([&] { return self->get() + 1; });
  self = &loop;
  // Reading itself during its own computation throws std::logic_error, and a second read throws
  // the same way.
  EXPECT_THROW(loop(), std::logic_error);
  EXPECT_THROW(loop(), std::logic_error);
}

TEST_F(SignalTest, UntrackedReadsAreNotDependencies) {
  kit::Signal<int> a{0};
  kit::Signal<int> b{0};
  kit::Signal<int> c{0};
  int runs = 0;
  int seenB = -1;
  int seenC = -1;
  kit::Effect watch = kit::effect([&] {
    a();
    // untracked() and peek() both read the current value without making it a dependency. So only a
    // reruns the effect, and that run sees the latest b and c.
    seenB = kit::untracked([&] { return b(); });
    seenC = c.peek();
    ++runs;
  });

  b.set(1);
  c.set(1);
  EXPECT_EQ(runs, 1);
  a.set(1);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(seenB, 1);
  EXPECT_EQ(seenC, 1);
}

TEST_F(SignalTest, StoppedEffectNoLongerRuns) {
  struct Case {
    const char* how;
    // Each case receives the handle by value, so whatever the function does not move elsewhere is
    // destroyed when it returns.
    void (*stop)(kit::Effect, kit::EffectScope& keep);
    bool stillRuns;
  };
  const Case cases[] = {
      {"dispose()", [](kit::Effect e, kit::EffectScope&) { e.dispose(); }, false},
      {"handle dropped", [](kit::Effect, kit::EffectScope&) {}, false},
      {"handle overwritten", [](kit::Effect e, kit::EffectScope&) { e = kit::Effect(); }, false},
      {"scope destroyed", [](kit::Effect e, kit::EffectScope&) {
         // The scope is local to this case function, so it is destroyed on return, together with
         // the effect added to it.
         kit::EffectScope scope;
         scope.add(std::move(e));
       }, false},
      {"scope disposed", [](kit::Effect e, kit::EffectScope& keep) {
         keep.add(std::move(e));
         keep.dispose();
       }, false},
      {"moved into a kept scope", [](kit::Effect e, kit::EffectScope& keep) { keep.add(std::move(e)); }, true},
  };
  for (const auto& c : cases) {
    kit::Signal<int> value{0};
    // keep is fresh for each case and lives to the end of the loop iteration, past the set()
    // below.
    kit::EffectScope keep;
    int runs = 0;
    kit::Effect e = kit::effect([&] {
      value();
      ++runs;
    });
    kit::Effect movedFrom = std::move(e);
    e.dispose();  // a moved-from handle owns nothing
    EXPECT_FALSE(e.isActive());
    c.stop(std::move(movedFrom), keep);
    value.set(1);
    // value.set(1) is the only change, so 2 runs mean the effect survived the stop, and 1 means
    // only its creation run happened.
    EXPECT_EQ(runs, c.stillRuns ? 2 : 1) << c.how;
  }
}

TEST_F(SignalTest, NestedEffectTracksItsOwnReads) {
  kit::Signal<bool> showDetail{true};
  kit::Signal<int> detail{0};
  kit::EffectScope inner;
  int outerRuns = 0;
  int innerRuns = 0;
  kit::Effect outer = kit::effect([&] {
    ++outerRuns;
    // Each outer run first disposes the inner effect from its previous run before possibly making
    // a new one, so at most one inner effect exists at a time.
    inner.dispose();
    if (!showDetail()) return;
    inner.add(kit::effect([&] {
      detail();
      ++innerRuns;
    }));
  });
  ASSERT_EQ(innerRuns, 1);

  detail.set(1);
  EXPECT_EQ(outerRuns, 1) << "the inner effect's read is not the outer's";
  EXPECT_EQ(innerRuns, 2);

  // Turning showDetail off reruns the outer effect. It disposes the inner one and returns before
  // making another.
  showDetail.set(false);
  EXPECT_EQ(outerRuns, 2);
  detail.set(2);
  EXPECT_EQ(innerRuns, 2) << "the outer run disposed the inner effect";
}

TEST_F(SignalTest, SetInsideAnEffectRunsDependentEffectsBeforeItReturns) {
  kit::Signal<int> a{0};
  kit::Signal<int> b{0};
  int seenB = 0;
  bool inStep = true;
  kit::Effect follower = kit::effect([&] { seenB = b(); });
  kit::Effect leader = kit::effect([&] {
    b.set(a() * 3);
    // inStep stays true only if, on every leader run, follower had already run with the new b by
    // the time b.set() returned inside leader.
    inStep = inStep && seenB == b.peek();
  });

  a.set(2);
  EXPECT_EQ(seenB, 6);
  EXPECT_TRUE(inStep);
}

TEST_F(SignalTest, ValuesMayDieBeforeTheEffectsThatReadThem) {
  kit::Signal<int> a{0};
  auto b = std::make_unique<kit::Signal<int>>(1);
  auto sum = std::make_unique<kit::Computed<int>>([&] { return a() + (b ? b->get() : 0); });
  int seen = -1;
  kit::Effect watch = kit::effect([&] {
    const int base = a();
    seen = sum ? sum->get() : base;
  });
  // At first a is 0 and b is 1, so sum reads 1.
  ASSERT_EQ(seen, 1);

  // Destroying b while sum still lists it as a dependency must not break later changes. The
  // lambdas check the pointers and skip destroyed objects, so seen then follows a alone.
  b.reset();
  a.set(5);
  EXPECT_EQ(seen, 5);
  sum.reset();
  a.set(6);
  EXPECT_EQ(seen, 6);
}

}  // namespace
