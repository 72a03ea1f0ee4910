#pragma once
// The messenger's machinery, shared with MethodChannel only. Not part of the
// engine's public surface.
#include <qcoro/qcorotask.h>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/messenger.h"

namespace engine::internal {

// The sender's side of one message: the answer once it arrived and the
// coroutine waiting for it. Touched only on the application's thread.
struct PendingReply {
  bool done = false;
  std::optional<Bytes> result;
  std::coroutine_handle<> waiter;
};

// The handler's side: answers once; an answer never given becomes std::nullopt
// when the last BinaryReply copy goes.
class Responder {
 public:
  Responder(std::shared_ptr<PendingReply> pending, std::string channel);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void answer(std::optional<Bytes> reply);

 private:
  std::shared_ptr<PendingReply> pending_;
  std::string channel_;
  std::atomic<bool> answered_{false};
};

class MessengerCore {
 public:
  // `end` is 0 or 1, the end of the messenger that sets, clears or sends.
  // Returns a token naming this registration; 0 when the handler was empty.
  uint64_t setHandler(int end, const std::string& channel, BinaryMessageHandler handler);
  // Clears the channel only while `token` is still its registration.
  void clearHandler(int end, const std::string& channel, uint64_t token);

  // Sends through `core` to the other end's handler, or to the sender's own
  // while the core never had a second end; a core that is gone answers
  // std::nullopt, like a channel without a handler.
  static QCoro::Task<std::optional<Bytes>> send(std::weak_ptr<MessengerCore> core, int end, std::string channel,
                                                Bytes message);

  // Called when a second end is made on this core; never undone.
  void markPaired() { paired_ = true; }

  static BinaryReply makeReply(std::shared_ptr<Responder> responder) { return BinaryReply(std::move(responder)); }

 private:
  struct Entry {
    uint64_t token = 0;
    BinaryMessageHandler handler;
  };

  static void dispatch(const std::weak_ptr<MessengerCore>& core, int end, const std::string& channel, Bytes message,
                       std::shared_ptr<PendingReply> pending);

  std::unordered_map<std::string, Entry> handlers_[2];
  uint64_t nextToken_ = 1;
  bool paired_ = false;
};

}  // namespace engine::internal
