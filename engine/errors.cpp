/*
 * Keeps one process-wide uncaught-error handler behind a mutex and reports exceptions to it,
 * falling back to a line on stderr when no handler is set or the handler itself throws.
 */
#include "engine/errors.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace engine {
namespace {

std::mutex& handlerMutex() {
  static std::mutex m;
  return m;
}

UncaughtErrorHandler& handlerSlot() {
  static UncaughtErrorHandler h;
  return h;
}

}  // namespace

void setUncaughtErrorHandler(UncaughtErrorHandler handler) {
  std::lock_guard lock(handlerMutex());
  handlerSlot() = std::move(handler);
}

const char* describe(std::exception_ptr error) noexcept {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void reportUncaughtError(std::exception_ptr error) noexcept {
  UncaughtErrorHandler handler;
  {
    std::lock_guard lock(handlerMutex());
    // The handler is copied under the lock and called after the lock is released, so a handler may
    // call setUncaughtErrorHandler itself without deadlocking.
    handler = handlerSlot();
  }
  if (handler) {
    try {
      handler(error);
      return;
    } catch (...) {
      std::fprintf(stderr, "uncaught-error handler threw: %s\n", describe(std::current_exception()));
    }
  }
  std::fprintf(stderr, "uncaught error: %s\n", describe(error));
}

}  // namespace engine
