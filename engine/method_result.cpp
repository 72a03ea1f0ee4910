/*
 * Builds the three kinds of MethodResult through factories that set kind_ and fill only the
 * matching member, and formats results as debug text for logs and stream output.
 */
#include "engine/method_result.h"

#include <ostream>
#include <stdexcept>

namespace engine {

MethodResult MethodResult::success(Value value) {
  MethodResult r;
  r.kind_ = Kind::success;
  r.value_ = std::move(value);
  return r;
}

MethodResult MethodResult::error(MethodError error) {
  MethodResult r;
  r.kind_ = Kind::error;
  r.error_ = std::move(error);
  return r;
}

MethodResult MethodResult::error(std::string code, std::string message, Value details) {
  return error(MethodError{std::move(code), std::move(message), std::move(details)});
}

const Value& MethodResult::value() const {
  // Asking for the wrong kind throws, with the whole result in the message, for example "method
  // result is not a success: not implemented".
  if (kind_ != Kind::success) throw std::logic_error("method result is not a success: " + toDebugString(*this));
  return value_;
}

const MethodError& MethodResult::error() const {
  if (kind_ != Kind::error) throw std::logic_error("method result is not an error: " + toDebugString(*this));
  return error_;
}

std::string toDebugString(const MethodResult& result) {
  switch (result.kind()) {
    case MethodResult::Kind::success: return "success(" + toDebugString(result.value()) + ")";
    case MethodResult::Kind::error: {
      const MethodError& e = result.error();
      // An error prints as error(code, "message", details): the message in quotes and the details
      // in Value's own debug form.
      return "error(" + e.code + ", \"" + e.message + "\", " + toDebugString(e.details) + ")";
    }
    case MethodResult::Kind::notImplemented: return "not implemented";
  }
  // Reached only for a Kind value outside the three enumerators.
  return "?";
}

std::ostream& operator<<(std::ostream& out, const MethodResult& result) { return out << toDebugString(result); }

}  // namespace engine
