#pragma once
// A clock for tests: time stands still until advance() moves it, firing every
// timer that falls due on the way, in order of due time. Timers run on the
// steady time; jumpWall() moves the wall time alone, as a time sync does.
#include <map>
#include <memory>
#include <vector>

#include "kit/src/utils/clock.h"

namespace testing_support {

class FakeClock final : public kit::Clock {
 public:
  // Installs itself as the process clock for its lifetime.
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::milliseconds(1'750'000'000'000)));
  ~FakeClock() override;

  TimePoint now() const override { return wall_; }
  SteadyTimePoint steadyNow() const override { return steady_; }
  std::unique_ptr<kit::Timer> singleShot(Duration delay, std::function<void()> callback) override;
  std::unique_ptr<kit::Timer> periodic(Duration interval, std::function<void()> callback) override;

  // Moves both times forward, running due timers (and anything they schedule
  // within the span).
  void advance(Duration by);
  // advance() up to the wall time `to`; an earlier `to` changes nothing.
  void set(TimePoint to);
  // Moves the wall time alone, forwards or backwards; no timer fires.
  void jumpWall(Duration by);
  size_t pendingTimers() const;
  // Every one-shot delay asked for, in order: tells a test which deadline the
  // code under test is waiting on before it moves the time.
  const std::vector<Duration>& oneShotDelays() const { return oneShotDelays_; }

  struct Entry;

 private:
  std::unique_ptr<kit::Timer> add(Duration delay, Duration interval, std::function<void()> callback);

  void runUntil(SteadyTimePoint to);

  TimePoint wall_;
  // Any start above zero: code may keep 0 for "never".
  SteadyTimePoint steady_{std::chrono::hours(1)};
  std::multimap<SteadyTimePoint, std::shared_ptr<Entry>> queue_;
  unsigned long long seq_ = 0;
  std::vector<Duration> oneShotDelays_;
};

}  // namespace testing_support
