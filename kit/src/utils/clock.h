#pragma once
// The clock seam: every behaviour that depends on time (reconnect ladder,
// cool-downs, trims, debounce, time stamps) asks this instead of QTimer or the
// system clock, so tests can run a 30-second wait in milliseconds.
//
// Two times: the wall time (now) for what is shown or stored, and the steady
// time (steadyNow) for limits and elapsed spans. A time sync can move the wall
// time by minutes either way; the steady time only goes forward. Timers run on
// the steady time.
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
  using SteadyTimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::milliseconds;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  virtual SteadyTimePoint steadyNow() const = 0;
  // Callbacks run on the event loop (real clock) or inside FakeClock::advance.
  virtual std::unique_ptr<Timer> singleShot(Duration delay, std::function<void()> callback) = 0;
  virtual std::unique_ptr<Timer> periodic(Duration interval, std::function<void()> callback) = 0;

  // Completes after `delay` on this clock.
  QCoro::Task<void> sleep(Duration delay);

  qint64 nowMs() const;  // wall time: milliseconds since the epoch
  // Steady milliseconds from an arbitrary start (always above zero): only
  // differences mean anything.
  qint64 steadyMs() const;

  // The process-wide clock: the real one unless a test installed another.
  static Clock& instance();
  static void setInstance(Clock* clock);  // nullptr restores the real clock
};

inline Clock& clock() { return Clock::instance(); }

}  // namespace kit
