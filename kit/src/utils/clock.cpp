#include "kit/src/utils/clock.h"

#include <QTimer>
#include <algorithm>
#include <coroutine>

namespace kit {
namespace {

class QtTimer final : public Timer {
 public:
  QtTimer(Clock::Duration interval, bool repeat, std::function<void()> callback) : timer_(new QTimer) {
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setSingleShot(!repeat);
    timer_->setInterval(interval);
    QObject::connect(timer_, &QTimer::timeout, timer_, std::move(callback));
    timer_->start();
  }
  ~QtTimer() override {
    // The timer may be firing right now (a callback that drops its own handle).
    timer_->stop();
    timer_->deleteLater();
  }
  void cancel() override { timer_->stop(); }
  bool isActive() const override { return timer_->isActive(); }

 private:
  QTimer* timer_;
};

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  SteadyTimePoint steadyNow() const override { return std::chrono::steady_clock::now(); }
  // Qt's timers count on the monotonic clock, so a wall-clock jump moves no
  // deadline.
  // QTimer refuses a negative interval and never fires: a deadline already
  // passed fires at once, as on the fake clock, and a periodic timer ticks at
  // most once a millisecond.
  std::unique_ptr<Timer> singleShot(Duration delay, std::function<void()> callback) override {
    return std::make_unique<QtTimer>(std::max(delay, Duration(0)), false, std::move(callback));
  }
  std::unique_ptr<Timer> periodic(Duration interval, std::function<void()> callback) override {
    return std::make_unique<QtTimer>(std::max(interval, Duration(1)), true, std::move(callback));
  }
};

Clock* g_override = nullptr;

// Holds nothing that owns: GCC 12 copies awaiters and destroys the copies
// more than once, so the timer lives in the coroutine frame instead.
struct SleepAwaiter {
  Clock* clock;
  Clock::Duration delay;
  std::unique_ptr<Timer>* timer;  // a destroyed task cancels it

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    *timer = clock->singleShot(delay, [handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<void> Clock::sleep(Duration delay) {
  std::unique_ptr<Timer> timer;
  co_await SleepAwaiter{this, delay, &timer};
}

qint64 Clock::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

qint64 Clock::steadyMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow().time_since_epoch()).count();
}

Clock& Clock::instance() {
  static RealClock real;
  return g_override ? *g_override : real;
}

void Clock::setInstance(Clock* clock) { g_override = clock; }

}  // namespace kit
