#pragma once
// Method calls over a named channel of a messenger, in the standard method
// codec. A caller awaits one of three outcomes (success, error reply, not
// implemented); a handler answers through a one-shot MethodReply, now or after
// awaiting something.
//
// GCC 12 cannot compile a braced list inside a co_await expression ("array
// used as initializer"): build Map{...} or List{...} arguments in a local
// variable first, then co_await the call.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/messenger.h"
#include "engine/method_result.h"
#include "engine/value.h"

namespace engine {

// Error codes the engine itself answers with.
inline constexpr char kErrorCodeHandlerFailed[] = "error";   // the handler threw; message: what()
inline constexpr char kErrorCodeNoReply[] = "no-reply";      // the reply was dropped unanswered
inline constexpr char kErrorCodeBadCall[] = "bad-call";      // the call's bytes did not decode
inline constexpr char kErrorCodeBadReply[] = "bad-reply";    // the reply's bytes did not decode or encode

namespace internal {
class MessengerCore;
class MethodReplyState;
}  // namespace internal

// Answers one call, once. A second answer is ignored and logged. A reply
// destroyed without an answer answers the error kErrorCodeNoReply, "no reply".
class MethodReply {
 public:
  MethodReply(MethodReply&&) noexcept;
  MethodReply& operator=(MethodReply&&) noexcept;
  MethodReply(const MethodReply&) = delete;
  MethodReply& operator=(const MethodReply&) = delete;
  ~MethodReply();

  void success(Value value = {});
  void error(std::string code, std::string message = {}, Value details = {});
  void notImplemented();
  void answer(const MethodResult& result);

 private:
  friend class MethodChannel;
  explicit MethodReply(std::shared_ptr<internal::MethodReplyState> state);
  std::shared_ptr<internal::MethodReplyState> state_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodReply reply)>;
// The handler's own copy is kept for the whole call, so whatever it captures
// outlives its suspensions.
using AsyncMethodCallHandler = std::function<QCoro::Task<MethodResult>(MethodCall call)>;

// A handle on one channel name. It does not keep the messenger alive: once the
// messenger is gone, calls answer not implemented and handlers are no-ops.
// A handler installed through this object is removed when the object goes,
// unless another object has replaced it meanwhile.
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, std::string name);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }

  // Never throws for the other side's doing: a malformed answer is the error
  // kErrorCodeBadReply. Arguments that cannot be encoded (invalid UTF-8, too
  // deep) make the task throw CodecError.
  QCoro::Task<MethodResult> invokeMethod(std::string method, Value arguments = {});

  // A handler that throws answers kErrorCodeHandlerFailed with the
  // exception's text, and the exception goes to the uncaught-error handler.
  void setMethodCallHandler(MethodCallHandler handler);
  void setAsyncMethodCallHandler(AsyncMethodCallHandler handler);
  void clearMethodCallHandler();

 private:
  std::weak_ptr<internal::MessengerCore> core_;
  int end_ = 0;
  std::string name_;
  uint64_t token_ = 0;
};

}  // namespace engine
