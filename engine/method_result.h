#pragma once
// A method call and its three possible outcomes. Plain C++ so that the codec,
// which encodes them, builds without Qt.
#include <iosfwd>
#include <string>
#include <utility>

#include "engine/value.h"

namespace engine {

struct MethodCall {
  std::string method;
  Value arguments;
  bool operator==(const MethodCall&) const = default;
};

struct MethodError {
  std::string code;
  std::string message;  // empty crosses as null
  Value details;
  bool operator==(const MethodError&) const = default;
};

// Success with a value, an error reply, or not implemented (also the answer of
// a channel without a handler). Default-constructed: not implemented.
class MethodResult {
 public:
  enum class Kind { success, error, notImplemented };

  MethodResult() = default;
  static MethodResult success(Value value = {});
  static MethodResult error(MethodError error);
  static MethodResult error(std::string code, std::string message = {}, Value details = {});
  static MethodResult notImplemented() { return MethodResult(); }

  Kind kind() const { return kind_; }
  bool isSuccess() const { return kind_ == Kind::success; }
  bool isError() const { return kind_ == Kind::error; }
  bool isNotImplemented() const { return kind_ == Kind::notImplemented; }

  // Each throws std::logic_error when the result is of another kind.
  const Value& value() const;
  const MethodError& error() const;

  bool operator==(const MethodResult&) const = default;

 private:
  Kind kind_ = Kind::notImplemented;
  Value value_;
  MethodError error_;
};

std::string toDebugString(const MethodResult& result);
std::ostream& operator<<(std::ostream& out, const MethodResult& result);

}  // namespace engine
