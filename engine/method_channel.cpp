/*
 * Carries method calls over a messenger channel as encoded bytes. invokeMethod encodes a
 * MethodCall, sends it through MessengerCore and decodes the reply into a MethodResult. On the
 * handling side, a registered byte handler decodes the call and passes the user handler a
 * MethodReply. Every answer goes through one shared MethodReplyState, which sends a single encoded
 * envelope, or an error if the call is dropped unanswered. The stored token lets a channel clear
 * only its own registration.
 */
#include "engine/method_channel.h"

#include <QLoggingCategory>
#include <atomic>

#include "engine/errors.h"
#include "engine/messenger_internal.h"
#include "engine/standard_codec.h"

Q_LOGGING_CATEGORY(lcChannel, "tolvo.engine.channel")

namespace engine {
namespace internal {

// One answer slot per call, shared by the MethodReply the handler gets and by the wrapper lambda;
// answered_ is atomic, so only the first answer from any thread is sent.
class MethodReplyState {
 public:
  MethodReplyState(BinaryReply reply, std::string channel, std::string method)
      : reply_(std::move(reply)), channel_(std::move(channel)), method_(std::move(method)) {}

  ~MethodReplyState() {
    if (!answered_.exchange(true)) {
      qCWarning(lcChannel, "%s on \"%s\" was never answered", method_.c_str(), channel_.c_str());
      // A call dropped unanswered still gets an error envelope, so the caller's task ends with
      // kErrorCodeNoReply rather than not implemented.
      reply_(StandardCodec::encodeErrorEnvelope(kErrorCodeNoReply, "no reply", Value()));
    }
  }

  // `quiet`: the engine's own fallback answer, which is no news when the
  // handler has answered already.
  void answer(const MethodResult& result, bool quiet = false) {
    if (answered_.exchange(true)) {
      if (!quiet) {
        qCWarning(lcChannel, "a second reply to %s on \"%s\" was ignored", method_.c_str(), channel_.c_str());
      }
      return;
    }
    Bytes bytes;
    try {
      bytes = StandardCodec::encodeEnvelope(result);
    } catch (const std::exception& e) {
      qCWarning(lcChannel, "the reply to %s on \"%s\" cannot be encoded: %s", method_.c_str(), channel_.c_str(),
                e.what());
      // An unencodable result still produces an answer: the caller receives kErrorCodeBadReply
      // with the codec's text.
      bytes = StandardCodec::encodeErrorEnvelope(kErrorCodeBadReply, std::string("reply not encodable: ") + e.what(),
                                                 Value());
    }
    reply_(std::move(bytes));
  }

 private:
  BinaryReply reply_;
  std::string channel_;
  std::string method_;
  std::atomic<bool> answered_{false};
};

}  // namespace internal

namespace {

MethodResult decodeReply(const std::string& channel, const std::string& method, const std::optional<Bytes>& reply) {
  // Missing or empty bytes mean no handler answered, or the core was already gone; the caller sees
  // this as not implemented.
  if (!reply || reply->empty()) return MethodResult::notImplemented();
  try {
    return StandardCodec::decodeEnvelope(*reply);
  } catch (const CodecError& e) {
    qCWarning(lcChannel, "malformed reply to %s on \"%s\": %s", method.c_str(), channel.c_str(), e.what());
    return MethodResult::error(kErrorCodeBadReply, e.what());
  }
}

// Parameters by value: they live in the coroutine frame across suspensions.
QCoro::Task<void> runAsyncHandler(AsyncMethodCallHandler handler, MethodCall call, MethodReply reply) {
  // If the awaited handler throws, the call is answered with kErrorCodeHandlerFailed and the
  // exception is still reported; if it had already answered, the error answer is ignored with a
  // warning.
  std::exception_ptr failure;
  try {
    const MethodResult result = co_await handler(std::move(call));
    reply.answer(result);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  reply.error(kErrorCodeHandlerFailed, describe(failure));
  reportUncaughtError(failure);
}

}  // namespace

MethodReply::MethodReply(std::shared_ptr<internal::MethodReplyState> state) : state_(std::move(state)) {}
MethodReply::MethodReply(MethodReply&&) noexcept = default;
MethodReply& MethodReply::operator=(MethodReply&&) noexcept = default;
MethodReply::~MethodReply() = default;

void MethodReply::answer(const MethodResult& result) {
  if (!state_) {
    qCWarning(lcChannel, "answer through a moved-from reply ignored");
    return;
  }
  state_->answer(result);
}

void MethodReply::success(Value value) { answer(MethodResult::success(std::move(value))); }

void MethodReply::error(std::string code, std::string message, Value details) {
  answer(MethodResult::error(std::move(code), std::move(message), std::move(details)));
}

void MethodReply::notImplemented() { answer(MethodResult::notImplemented()); }

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : core_(messenger.core_), end_(messenger.end_), name_(std::move(name)) {}

MethodChannel::~MethodChannel() { clearMethodCallHandler(); }

QCoro::Task<MethodResult> MethodChannel::invokeMethod(std::string method, Value arguments) {
  // Everything needed after the suspension is copied first: the channel
  // object may be gone by the time the answer comes.
  std::string channel = name_;
  // Encoding runs inside the coroutine, so a CodecError for bad arguments surfaces when the task
  // is awaited.
  Bytes call = StandardCodec::encodeMethodCall(MethodCall{method, std::move(arguments)});
  // Once the messenger is destroyed, core_ has expired and send answers std::nullopt, which
  // decodeReply turns into not implemented.
  const std::optional<Bytes> reply = co_await internal::MessengerCore::send(core_, end_, channel, std::move(call));
  co_return decodeReply(channel, method, reply);
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    clearMethodCallHandler();
    return;
  }
  const auto core = core_.lock();
  if (!core) return;
  // The lambda holds its own copies of the name and handler, so it stays usable after this
  // MethodChannel is gone; the new token replaces any earlier registration for this end and name.
  token_ = core->setHandler(end_, name_, [channel = name_, handler = std::move(handler)](Bytes message, BinaryReply reply) {
    MethodCall call;
    try {
      call = StandardCodec::decodeMethodCall(message);
    } catch (const CodecError& e) {
      qCWarning(lcChannel, "malformed call on \"%s\": %s", channel.c_str(), e.what());
      // A call that fails to decode never reaches the user handler; the caller receives
      // kErrorCodeBadCall.
      reply(StandardCodec::encodeErrorEnvelope(kErrorCodeBadCall, e.what(), Value()));
      return;
    }
    // Held here as well, so that a throwing handler is answered with its
    // error rather than with "no reply" when its MethodReply unwinds.
    auto state = std::make_shared<internal::MethodReplyState>(std::move(reply), channel, call.method);
    try {
      handler(call, MethodReply(state));
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // quiet: when the handler answered before throwing, this fallback is dropped without a
      // warning; the exception is reported either way.
      state->answer(MethodResult::error(kErrorCodeHandlerFailed, describe(error)), true);
      reportUncaughtError(error);
    }
  });
}

void MethodChannel::setAsyncMethodCallHandler(AsyncMethodCallHandler handler) {
  if (!handler) {
    clearMethodCallHandler();
    return;
  }
  setMethodCallHandler([handler = std::move(handler)](const MethodCall& call, MethodReply reply) {
    // The returned task is not kept, because runAsyncHandler catches everything and answers by
    // itself; call is copied into its frame as a by-value parameter.
    runAsyncHandler(handler, call, std::move(reply));
  });
}

void MethodChannel::clearMethodCallHandler() {
  // Zero means this object holds no registration: one was never set, was already cleared, or
  // setHandler was given an empty handler.
  if (token_ == 0) return;
  if (const auto core = core_.lock()) core->clearHandler(end_, name_, token_);
  token_ = 0;
}

}  // namespace engine
