#pragma once
// The clock seam: every behaviour that depends on time (reconnect ladder,
// cool-downs, trims, debounce, time stamps) asks this instead of QTimer or the
// system clock, so tests can run a 30-second wait in milliseconds.
#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace kit {

class Timer {
 public:
  virtual ~Timer() = default;  // destroying the handle cancels the timer
  virtual void cancel() = 0;
  virtual bool isActive() const = 0;
};

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::milliseconds;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  // Callbacks run on the event loop (real clock) or inside FakeClock::advance.
  virtual std::unique_ptr<Timer> singleShot(Duration delay, std::function<void()> callback) = 0;
  virtual std::unique_ptr<Timer> periodic(Duration interval, std::function<void()> callback) = 0;

  // Completes after `delay` on this clock.
  QCoro::Task<void> sleep(Duration delay);

  qint64 nowMs() const;  // milliseconds since the epoch

  // The process-wide clock: the real one unless a test installed another.
  static Clock& instance();
  static void setInstance(Clock* clock);  // nullptr restores the real clock
};

inline Clock& clock() { return Clock::instance(); }

}  // namespace kit
