#pragma once
// Small helpers for tests that drive the client against the local test service.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace testing_support {

// A task started now whose outcome the test looks at later, while it moves the
// fake clock and spins the event loop.
template <class T>
class PendingTask {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit PendingTask(QCoro::Task<T> task) : state_(std::make_shared<State>()) { run(std::move(task), state_); }

  bool done() const { return state_->done; }
  // Spins the event loop until the task ends; false when it did not in time.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto state = state_;
    return QTest::qWaitFor([state] { return state->done; }, static_cast<int>(limit.count()));
  }
  bool failed() const { return state_->error != nullptr; }
  std::exception_ptr error() const { return state_->error; }
  // Rethrows the task's exception.
  Value& value() {
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }

 private:
  struct State {
    std::optional<Value> value;
    std::exception_ptr error;
    bool done = false;
  };
  static QCoro::Task<void> run(QCoro::Task<T> task, std::shared_ptr<State> state) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task;
        state->value.emplace();
      } else {
        state->value.emplace(co_await task);
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
  }
  std::shared_ptr<State> state_;
};

// Lets work that was handed to the event loop (resumed senders, deferred
// deletes) finish, so that a test ends with nothing left hanging.
inline void settleEventLoop() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Captures what the process writes to stdout (the application log's console
// lines) while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() { ::testing::internal::CaptureStdout(); }
  ~ConsoleCapture() {
    std::fflush(stdout);
    const std::string rest = ::testing::internal::GetCapturedStdout();
    // Failure messages went into the capture too: show everything then.
    if (::testing::Test::HasFailure()) {
      std::fwrite(all_.data(), 1, all_.size(), stdout);
      std::fwrite(rest.data(), 1, rest.size(), stdout);
      std::fflush(stdout);
    }
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything printed since the capture began or since the last take().
  std::string take() {
    std::fflush(stdout);
    std::string text = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    all_ += text;
    return text;
  }
  // Everything printed since the capture began.
  const std::string& all() {
    take();
    return all_;
  }
  bool contains(const std::string& piece) { return all().find(piece) != std::string::npos; }
  int count(const std::string& piece) {
    const std::string& text = all();
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
  }

 private:
  std::string all_;
};

}  // namespace testing_support
