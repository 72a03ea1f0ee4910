/*
 * Stands in for the process clock in tests, with every timer as a shared entry queued by its
 * steady due time. A timer handle and the queue share one entry, so cancel() only marks it
 * inactive and runUntil() drops it when it comes due. runUntil() pops due entries in time order,
 * with ties in scheduling order, moves both times to each one, and re-queues periodic entries
 * before their callback runs.
 */
#include "testing/fake_clock.h"

namespace testing_support {

struct FakeClock::Entry {
  std::function<void()> callback;
  Duration interval{0};  // zero: one-shot
  bool active = true;
};

namespace {

class FakeTimer final : public kit::Timer {
 public:
  explicit FakeTimer(std::shared_ptr<FakeClock::Entry> entry) : entry_(std::move(entry)) {}
  ~FakeTimer() override { cancel(); }
  void cancel() override { entry_->active = false; }
  bool isActive() const override { return entry_->active; }

 private:
  std::shared_ptr<FakeClock::Entry> entry_;
};

}  // namespace

FakeClock::FakeClock(TimePoint start) : wall_(start) { kit::Clock::setInstance(this); }

FakeClock::~FakeClock() { kit::Clock::setInstance(nullptr); }

std::unique_ptr<kit::Timer> FakeClock::add(Duration delay, Duration interval, std::function<void()> callback) {
  auto entry = std::make_shared<Entry>();
  entry->callback = std::move(callback);
  entry->interval = interval;
  // A negative delay counts as zero, so it fires at the next advance, even advance(0).
  queue_.emplace(steady_ + std::max(delay, Duration(0)), entry);
  return std::make_unique<FakeTimer>(entry);
}

std::unique_ptr<kit::Timer> FakeClock::singleShot(Duration delay, std::function<void()> callback) {
  oneShotDelays_.push_back(delay);
  return add(delay, Duration(0), std::move(callback));
}

std::unique_ptr<kit::Timer> FakeClock::periodic(Duration interval, std::function<void()> callback) {
  // At least one tick, so a zero interval still repeats instead of being taken for a one-shot.
  return add(interval, std::max(interval, Duration(1)), std::move(callback));
}

void FakeClock::advance(Duration by) { runUntil(steady_ + std::max(by, Duration(0))); }

void FakeClock::set(TimePoint to) {
  // Wall distance becomes a steady span: wall 100s, to 130s runs 30s of timers.
  if (to > wall_) runUntil(steady_ + (to - wall_));
}

void FakeClock::jumpWall(Duration by) { wall_ += by; }

void FakeClock::runUntil(SteadyTimePoint to) {
  // The wall time moves with the steady time while timers fire on the way.
  const auto moveTo = [this](SteadyTimePoint at) {
    wall_ += at - steady_;
    steady_ = at;
  };
  while (!queue_.empty() && queue_.begin()->first <= to) {
    auto it = queue_.begin();
    const SteadyTimePoint due = it->first;
    auto entry = it->second;
    queue_.erase(it);
    if (!entry->active) continue;
    moveTo(due);
    if (entry->interval.count() > 0) {
      // Re-queued from the due time, not from now, so periods never drift.
      queue_.emplace(due + entry->interval, entry);
    } else {
      // Inactive before its callback, so isActive() already reads false inside it.
      entry->active = false;
    }
    auto callback = entry->callback;  // the callback may drop the last handle
    callback();
  }
  if (to > steady_) moveTo(to);
}

size_t FakeClock::pendingTimers() const {
  size_t n = 0;
  for (const auto& [due, entry] : queue_) n += entry->active ? 1 : 0;
  return n;
}

}  // namespace testing_support
