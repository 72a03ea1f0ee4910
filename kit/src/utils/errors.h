#pragma once
// Error types shared across the kit and the application.
#include <stdexcept>
#include <string>

namespace kit {

// A service call failed: carries the service's error text or "no response".
// Its text form is "Exception: " followed by that text.
class ServiceError : public std::runtime_error {
 public:
  explicit ServiceError(const std::string& text) : std::runtime_error("Exception: " + text), text_(text) {}
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// A time limit ran out while waiting for something.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kit
