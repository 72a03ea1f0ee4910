#pragma once
// Helpers for QCoro tasks. A QCoro task starts at once and keeps its exception
// until somebody awaits it, so a task that nobody awaits goes through detached(),
// which reports its failure instead of dropping it.
//
// Coroutine lambdas must capture nothing (the captures die at the first
// suspension): write a coroutine function and pass what it needs as parameters.
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <qcoro/qcorotask.h>

#include "engine/detached.h"
#include "engine/errors.h"
#include "kit/src/utils/clock.h"

namespace kit {

namespace internal {

// Shared by the inner task's watcher and the waiting side of withTimeout.
template <class T>
struct Race : std::enable_shared_from_this<Race<T>> {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
  bool finished = false;
  bool abandoned = false;  // timed out: nobody collects the result any more
  std::coroutine_handle<> waiter;
  std::unique_ptr<Timer> timer;
};

template <class T>
QCoro::Task<void> watch(QCoro::Task<T> task, std::shared_ptr<Race<T>> race) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      race->value.emplace();
    } else {
      race->value.emplace(co_await task);
    }
  } catch (...) {
    race->error = std::current_exception();
  }
  race->finished = true;
  if (race->abandoned) {
    if (race->error) engine::reportUncaughtError(race->error);
    co_return;
  }
  if (auto waiter = std::exchange(race->waiter, {})) waiter.resume();
}

template <class T>
std::shared_ptr<Race<T>> startRace(QCoro::Task<T> task) {
  auto race = std::make_shared<Race<T>>();
  watch(std::move(task), race);  // the watcher keeps itself and the task alive until it ends
  return race;
}

// Resumes the awaiting coroutine when the task ends or the timer fires,
// whichever is first. Holds only plain pointers: GCC 12 may destroy an awaiter
// temporary more than once, so the awaiting frame keeps the race alive.
template <class T>
struct FirstOf {
  Race<T>* race;
  Clock* clock;
  std::chrono::milliseconds timeout;

  bool await_ready() const noexcept { return race->finished; }
  void await_suspend(std::coroutine_handle<> handle) {
    race->waiter = handle;
    race->timer = clock->singleShot(timeout, [weak = race->weak_from_this()] {
      auto state = weak.lock();
      if (!state) return;
      state->abandoned = true;
      if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
    });
  }
  void await_resume() { race->timer.reset(); }
};

}  // namespace internal

// Keeps the task running until it ends; a failure goes to engine::reportUncaughtError.
template <class T>
void detached(QCoro::Task<T> task) {
  engine::detached(std::move(task));
}

// Waits for the task at most `timeout` on the given clock: its value, or an
// empty optional when time ran out. An exception from the task before the
// time-out reaches the caller. Only the waiting stops: the task keeps running,
// detached, and a failure after the time-out goes to engine::reportUncaughtError.
template <class T>
  requires(!std::is_void_v<T>)
QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds timeout,
                                          Clock& clock = kit::clock()) {
  auto race = internal::startRace(std::move(task));
  co_await internal::FirstOf<T>{race.get(), &clock, timeout};
  if (!race->finished) co_return std::nullopt;
  if (race->error) std::rethrow_exception(race->error);
  co_return std::move(*race->value);
}

// The same for a task without a value: true when it ended in time.
QCoro::Task<bool> withTimeout(QCoro::Task<void> task, std::chrono::milliseconds timeout,
                              Clock& clock = kit::clock());

}  // namespace kit
