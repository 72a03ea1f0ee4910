#pragma once
// The one place where exceptions that nobody caught end up: slots, channel
// handlers, effects and detached tasks all report here instead of letting an
// exception unwind through the event loop.
#include <exception>
#include <functional>

namespace engine {

using UncaughtErrorHandler = std::function<void(std::exception_ptr)>;

// Replaces the handler; an empty handler restores the default (a warning on stderr).
void setUncaughtErrorHandler(UncaughtErrorHandler handler);

// Never throws, whatever the handler does.
void reportUncaughtError(std::exception_ptr error) noexcept;

// what() of an exception_ptr, or a fixed text for non-std exceptions.
const char* describe(std::exception_ptr error) noexcept;

}  // namespace engine
