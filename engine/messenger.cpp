#include "engine/messenger.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <stdexcept>

#include "engine/errors.h"
#include "engine/messenger_internal.h"

Q_LOGGING_CATEGORY(lcMessenger, "tolvo.engine.messenger")

namespace engine {
namespace internal {
namespace {

QObject* loopContext() {
  QObject* app = QCoreApplication::instance();
  if (!app) throw std::logic_error("channels need a running Qt application");
  return app;
}

// Queued, so the sender learns the answer in a later step than the one that
// gave it, and on the application's thread whoever answered.
void postResult(std::shared_ptr<PendingReply> pending, std::optional<Bytes> result) {
  QObject* context = QCoreApplication::instance();
  if (!context) return;  // the loop is gone; nobody is left to wait
  QMetaObject::invokeMethod(
      context,
      [pending = std::move(pending), result = std::move(result)]() mutable {
        pending->done = true;
        pending->result = std::move(result);
        if (auto waiter = std::exchange(pending->waiter, {})) waiter.resume();
      },
      Qt::QueuedConnection);
}

// Used as a named local only: GCC 12 destroys the members of a braced
// temporary awaiter twice.
class ReplyAwaiter {
 public:
  explicit ReplyAwaiter(PendingReply* pending) : pending_(pending) {}
  bool await_ready() const noexcept { return pending_->done; }
  void await_suspend(std::coroutine_handle<> waiter) noexcept { pending_->waiter = waiter; }
  std::optional<Bytes> await_resume() { return std::move(pending_->result); }

 private:
  PendingReply* pending_;
};

}  // namespace

Responder::Responder(std::shared_ptr<PendingReply> pending, std::string channel)
    : pending_(std::move(pending)), channel_(std::move(channel)) {}

Responder::~Responder() {
  if (!answered_.exchange(true)) postResult(std::move(pending_), std::nullopt);
}

void Responder::answer(std::optional<Bytes> reply) {
  if (answered_.exchange(true)) {
    qCWarning(lcMessenger, "a second reply on channel \"%s\" was ignored", channel_.c_str());
    return;
  }
  postResult(pending_, std::move(reply));
}

uint64_t MessengerCore::setHandler(int end, const std::string& channel, BinaryMessageHandler handler) {
  auto& handlers = handlers_[end];
  if (!handler) {
    handlers.erase(channel);
    return 0;
  }
  const uint64_t token = nextToken_++;
  handlers[channel] = Entry{token, std::move(handler)};
  return token;
}

void MessengerCore::clearHandler(int end, const std::string& channel, uint64_t token) {
  auto& handlers = handlers_[end];
  const auto it = handlers.find(channel);
  if (it != handlers.end() && it->second.token == token) handlers.erase(it);
}

void MessengerCore::dispatch(const std::weak_ptr<MessengerCore>& weakCore, int end, const std::string& channel,
                             Bytes message, std::shared_ptr<PendingReply> pending) {
  auto responder = std::make_shared<Responder>(std::move(pending), channel);
  BinaryMessageHandler handler;
  if (const auto core = weakCore.lock()) {
    // Never back to the sender once there is another end: a call the other
    // side does not serve must fail, not reach the sender's own handler.
    const int target = core->paired_ ? 1 - end : end;
    const auto it = core->handlers_[target].find(channel);
    if (it != core->handlers_[target].end()) handler = it->second.handler;  // a copy: the handler may replace itself
  }
  if (!handler) {
    responder->answer(std::nullopt);
    return;
  }
  try {
    handler(std::move(message), BinaryReply(std::move(responder)));
  } catch (...) {
    reportUncaughtError(std::current_exception());
  }
}

QCoro::Task<std::optional<Bytes>> MessengerCore::send(std::weak_ptr<MessengerCore> core, int end,
                                                      std::string channel, Bytes message) {
  auto pending = std::make_shared<PendingReply>();
  QMetaObject::invokeMethod(
      loopContext(),
      [core = std::move(core), end, channel = std::move(channel), message = std::move(message), pending]() mutable {
        dispatch(core, end, channel, std::move(message), std::move(pending));
      },
      Qt::QueuedConnection);
  ReplyAwaiter answer(pending.get());  // `pending` lives in this frame until the answer came
  co_return co_await answer;
}

}  // namespace internal

BinaryReply::BinaryReply(std::shared_ptr<internal::Responder> responder) : responder_(std::move(responder)) {}

void BinaryReply::operator()(std::optional<Bytes> reply) const {
  if (responder_) responder_->answer(std::move(reply));
}

BinaryMessenger::BinaryMessenger() : core_(std::make_shared<internal::MessengerCore>()) {}

BinaryMessenger::BinaryMessenger(BinaryMessenger& peer) : core_(peer.core_), end_(1 - peer.end_) {
  core_->markPaired();
}

BinaryMessenger::~BinaryMessenger() = default;

QCoro::Task<std::optional<Bytes>> BinaryMessenger::send(std::string channel, Bytes message) {
  return internal::MessengerCore::send(core_, end_, std::move(channel), std::move(message));
}

void BinaryMessenger::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  core_->setHandler(end_, channel, std::move(handler));
}

}  // namespace engine
