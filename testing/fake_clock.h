#pragma once
// A clock for tests: time stands still until advance() moves it, firing every
// timer that falls due on the way, in order of due time.
#include <map>
#include <memory>

#include "kit/src/utils/clock.h"

namespace testing_support {

class FakeClock final : public kit::Clock {
 public:
  // Installs itself as the process clock for its lifetime.
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::milliseconds(1'750'000'000'000)));
  ~FakeClock() override;

  TimePoint now() const override { return now_; }
  std::unique_ptr<kit::Timer> singleShot(Duration delay, std::function<void()> callback) override;
  std::unique_ptr<kit::Timer> periodic(Duration interval, std::function<void()> callback) override;

  // Moves time forward, running due timers (and anything they schedule within the span).
  void advance(Duration by);
  void set(TimePoint to);
  size_t pendingTimers() const;

  struct Entry;

 private:
  std::unique_ptr<kit::Timer> add(Duration delay, Duration interval, std::function<void()> callback);

  TimePoint now_;
  std::multimap<TimePoint, std::shared_ptr<Entry>> queue_;
  unsigned long long seq_ = 0;
};

}  // namespace testing_support
