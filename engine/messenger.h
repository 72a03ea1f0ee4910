#pragma once
// Named channels carrying bytes. Host, application and plugins meet only here:
// every call crosses as encoded bytes, even within one process, so no C++
// object is shared between them.
//
// Delivery is always asynchronous on the event loop: a message reaches its
// handler, and a reply reaches its sender, in a later step than the one that
// sent it. Replies may be given from any thread; they are delivered on the
// thread of the Qt application.
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/value.h"

namespace engine {

namespace internal {
class MessengerCore;
struct PendingReply;
class Responder;
}  // namespace internal

// The answer side of one message. Copies share one answer: the first call
// answers, later calls are ignored with a warning. When the last copy goes
// without an answer, the sender receives "no answer" (std::nullopt), so a
// sender never waits forever.
class BinaryReply {
 public:
  void operator()(std::optional<Bytes> reply) const;

 private:
  friend class internal::MessengerCore;
  explicit BinaryReply(std::shared_ptr<internal::Responder> responder);
  std::shared_ptr<internal::Responder> responder_;
};

using BinaryMessageHandler = std::function<void(Bytes message, BinaryReply reply)>;

class MethodChannel;

// A messenger has two ends, the application's and the platform's (host and
// plugins), so that both sides can answer calls on one channel name, as a
// two-way plugin channel needs. Once the other end exists, a message goes
// only to the handler that the other end set for its channel, never back to
// the sender's own: a channel the other end does not serve answers "no
// answer" (not implemented), even when the sender's end has a handler for
// it, and even after the other end is gone. A messenger that never had a
// second end is both ends at once.
class BinaryMessenger {
 public:
  BinaryMessenger();
  // The other end of `peer`'s channels. The ends share them, so either may
  // be destroyed first.
  explicit BinaryMessenger(BinaryMessenger& peer);
  ~BinaryMessenger();
  BinaryMessenger(const BinaryMessenger&) = delete;
  BinaryMessenger& operator=(const BinaryMessenger&) = delete;

  // The handler's answer, or std::nullopt when the channel has no handler or
  // the handler gave no answer.
  QCoro::Task<std::optional<Bytes>> send(std::string channel, Bytes message);

  // An empty handler clears the channel. An exception thrown by a handler goes
  // to the uncaught-error handler.
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler);

 private:
  friend class MethodChannel;
  std::shared_ptr<internal::MessengerCore> core_;
  int end_ = 0;
};

}  // namespace engine
