#pragma once
// Runs a task that nobody awaits. A QCoro task keeps its exception until it is
// awaited, so an unawaited failure would vanish; this reports it to the
// uncaught-error handler instead. For the host and plugins, which do not link
// the kit.
#include <qcoro/qcorotask.h>

#include <exception>
#include <utility>

#include "engine/errors.h"

namespace engine {

namespace internal {

template <typename T>
QCoro::Task<void> awaitAndReport(QCoro::Task<T> task) {
  try {
    co_await task;
  } catch (...) {
    reportUncaughtError(std::current_exception());
  }
}

}  // namespace internal

template <typename T>
void detached(QCoro::Task<T>&& task) {
  // The runner's frame outlives its discarded handle until the task ends.
  internal::awaitAndReport(std::move(task));
}

}  // namespace engine
