#pragma once
// Runs a QCoro task to its end on a nested event loop, for tests only.
// QCoro::waitFor in QCoro 0.8 never returns when the task throws; this does,
// and rethrows the task's exception. Gives up with a test failure after `limit`.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <qcoro/qcorotask.h>

namespace testing_support {

namespace internal {

template <class T>
struct TaskOutcome {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
  bool done = false;
};

template <class T>
QCoro::Task<void> collect(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value.emplace();
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

}  // namespace internal

class TaskStillRunning : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto out = std::make_shared<internal::TaskOutcome<T>>();
  internal::collect(std::move(task), out);
  QElapsedTimer timer;
  timer.start();
  while (!out->done && timer.elapsed() < limit.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  if (!out->done) throw TaskStillRunning("task still running after the test's limit");
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// Spins the event loop until `done()` is true or the limit passes. `done()` runs
// once per round and its last answer is returned: a predicate that itself
// paints or spins may answer differently when asked again.
template <class F>
bool spinUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  bool ok = done();
  while (!ok && timer.elapsed() < limit.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    ok = done();
  }
  return ok;
}

// Spins until `reading()` has kept one value for `quiet` of real time; false
// when it is still changing after the limit. For work that reports from
// another thread, where "nothing moves any more" has no event of its own.
template <class F>
bool spinUntilSteady(F reading, std::chrono::milliseconds quiet,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer steady;
  steady.start();
  auto last = reading();
  return spinUntil(
      [&] {
        auto now = reading();
        if (now != last) {
          last = std::move(now);
          steady.restart();
        }
        return steady.elapsed() >= quiet.count();
      },
      limit);
}

}  // namespace testing_support
