#pragma once
// Runs a blocking call (a child process, the shell's open call) on a worker
// and resumes the awaiting coroutine on the event loop with its value. The
// call shares nothing with the loop: it gets its inputs by value and only
// hands back a result.
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kit {

namespace internal {

template <class T>
struct OffLoopState {
  std::optional<T> value;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;
};

// Non-owning members only: GCC 12 copies awaiters and destroys the copies
// more than once.
template <class T>
struct OffLoopAwaiter {
  std::shared_ptr<OffLoopState<T>>* state;
  std::function<T()>* work;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    (*state)->waiter = handle;
    QThreadPool::globalInstance()->start([state = *state, work = std::move(*work)] {
      try {
        state->value.emplace(work());
      } catch (...) {
        state->error = std::current_exception();
      }
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [state] {
            if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
          },
          Qt::QueuedConnection);
    });
  }
  void await_resume() const noexcept {}
};

// A frame destroyed while it waits is not resumed.
template <class T>
struct ForgetWaiter {
  std::shared_ptr<OffLoopState<T>>* state;
  ~ForgetWaiter() { (*state)->waiter = {}; }
};

}  // namespace internal

template <class T>
QCoro::Task<T> runOffLoop(std::function<T()> work) {
  auto state = std::make_shared<internal::OffLoopState<T>>();
  internal::ForgetWaiter<T> forget{&state};
  co_await internal::OffLoopAwaiter<T>{&state, &work};
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->value);
}

}  // namespace kit
