#include "kit/src/ws_bridge.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>
#include <QWebSocket>
#include <algorithm>
#include <coroutine>
#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "engine/errors.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/log.h"
#include "kit/src/wire.h"

namespace kit {
namespace internal {
namespace {

using namespace std::chrono_literals;

constexpr Clock::Duration kConnectLimit = 10s;
constexpr Clock::Duration kConnectionWait = 5s;
constexpr Clock::Duration kReplyLimit = 15s;
constexpr Clock::Duration kPingInterval = 3s;
// A socket closed by us that the server never answers is torn down after this.
constexpr Clock::Duration kCloseLimit = 10s;

const QString kTag = QStringLiteral("API");

void info(const QString& message, std::source_location where = std::source_location::current()) {
  Logger::i(message, kTag, where);
}
void warn(const QString& message, std::source_location where = std::source_location::current()) {
  Logger::w(message, kTag, where);
}

QString typeName(const PBMessage& envelope) {
  const std::string_view name = messageTypeName(messageType(envelope));
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

QString text(const std::string& s) { return QString::fromStdString(s); }

// A close reason is the service's text: one line in the log, nothing that
// could pose as another line or reorder it.
QString printable(const QString& s) {
  QString out;
  out.reserve(s.size());
  for (const QChar c : s) {
    // Line and paragraph separators count as printable, yet break the line.
    const bool breaksLine = c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph;
    out += (c.isPrint() || c.isSurrogate()) && !breaksLine ? c : QChar(u'?');
  }
  return out;
}

// Why a socket ended, for the disconnect line. `closing`: the socket began
// its closing handshake on its own (the service's close frame, or a frame
// it refused), so its close code is meaningful.
QString endCause(const QWebSocket& socket, bool closing) {
  if (closing) {
    QString cause = QStringLiteral("close code %1").arg(static_cast<int>(socket.closeCode()));
    const QString reason = printable(socket.closeReason());
    if (!reason.isEmpty()) cause += QStringLiteral(", reason \"") + reason + QStringLiteral("\"");
    return cause;
  }
  if (socket.error() != QAbstractSocket::UnknownSocketError) {
    return QStringLiteral("socket error: ") + socket.errorString();
  }
  return QStringLiteral("the connection ended");
}

void resumeNow(std::coroutine_handle<> waiter) {
  if (waiter) waiter.resume();
}

// A value handed over once to at most one waiting coroutine. complete() and
// expire() hand back the waiter, if one is waiting, and leave resuming it to
// the caller: at once, or later from the event loop.
template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  [[nodiscard]] std::coroutine_handle<> complete(T value) {
    if (settled()) return {};
    completed_ = true;
    value_ = std::move(value);
    timer_.reset();
    return std::exchange(waiter_, {});
  }
  // Ends the waiting without a value.
  [[nodiscard]] std::coroutine_handle<> expire() {
    if (settled()) return {};
    expired_ = true;
    timer_.reset();
    return std::exchange(waiter_, {});
  }
  bool settled() const { return completed_ || expired_; }

  // The value, or none once expired. With a limit it expires by itself after
  // that long and the waiter resumes from the timer.
  auto wait(std::optional<Clock::Duration> limit = std::nullopt) {
    struct Awaiter {
      std::shared_ptr<OneShot> self;
      std::optional<Clock::Duration> limit;
      bool await_ready() const noexcept { return self->settled(); }
      void await_suspend(std::coroutine_handle<> handle) {
        self->waiter_ = handle;
        if (!limit) return;
        self->timer_ = clock().singleShot(*limit, [weak = std::weak_ptr<OneShot>(self)] {
          if (auto state = weak.lock()) {
            if (auto waiter = state->expire()) waiter.resume();
          }
        });
      }
      std::optional<T> await_resume() {
        if (!self->completed_) return std::nullopt;
        return std::move(self->value_);
      }
    };
    return Awaiter{this->shared_from_this(), limit};
  }

 private:
  bool completed_ = false;
  bool expired_ = false;
  std::optional<T> value_;
  std::coroutine_handle<> waiter_;
  std::unique_ptr<Timer> timer_;
};

using Reply = std::shared_ptr<PBMessage>;  // null: the request was failed

}  // namespace

class BridgeCore : public std::enable_shared_from_this<BridgeCore> {
 public:
  BridgeCore(QString baseDomain, bool useTls, WsBridge* owner)
      : owner_(owner), baseDomain_(std::move(baseDomain)), useTls_(useTls) {}

  ~BridgeCore() {
    // Possibly inside one of these sockets' own signals: never delete at once.
    for (auto& retiring : retiring_) {
      if (retiring.socket) retiring.socket->deleteLater();
    }
  }

  QString url() const {
    return QString::fromLatin1(useTls_ ? "wss" : "ws") + QStringLiteral("://") + baseDomain_ + QStringLiteral("/ws");
  }

  std::string nextRequestId() { return std::to_string(++requestCounter_); }

  QCoro::Task<void> connect();
  QCoro::Task<std::optional<PBMessage>> send(PBMessage message);
  void sendFireAndForget(const PBMessage& message);
  void forceReconnect();
  void dispose();
  QCoro::Task<void> reconnectAttempt();

  QWebSocket* socket() const { return socket_; }
  size_t connectionWaiterCount() const { return connectionWaiters_.size(); }

  WsBridge* owner_;  // null once the handle is gone
  bool disposed_ = false;
  bool connected_ = false;
  bool awaitingPong_ = false;
  bool heardSincePing_ = false;  // a frame came after the ping that awaits its pong
  bool closing_ = false;         // the current socket began its closing handshake by itself
  std::unordered_map<std::string, std::shared_ptr<OneShot<Reply>>> pending_;

 private:
  // A connect in progress: its socket and the outcome it waits for ("" = open).
  struct Connecting {
    QWebSocket* socket = nullptr;
    std::shared_ptr<OneShot<QString>> outcome;
  };
  struct Retiring {
    QPointer<QWebSocket> socket;
    std::unique_ptr<Timer> limit;
  };

  void install(QWebSocket* socket);
  void onFrame(QWebSocket* socket, const QByteArray& frame);
  void dispatchPush(const PBMessage& envelope);
  void onSocketEnded(QWebSocket* socket, const QString& cause);
  void armPing();
  void onPingDue();
  void waitForPong();  // onPongMissing one interval from now
  void onPongMissing();
  void retire(QWebSocket* socket);
  void retireCurrent();
  void abandonConnecting();
  void failAllPending();
  void releaseConnectionWaiters();
  void scheduleReconnect();
  void watchReplyDeadlines();
  void onReplyDeadline();
  // Resumes from the event loop, after whoever settled it has returned.
  void resumeLater(std::coroutine_handle<> waiter);
  void drainReady();

  QString baseDomain_;
  bool useTls_;
  std::uint64_t requestCounter_ = 0;
  std::vector<std::shared_ptr<OneShot<bool>>> connectionWaiters_;
  QWebSocket* socket_ = nullptr;
  QObject* socketGuard_ = nullptr;  // context of the current socket's connections
  Connecting connecting_;
  std::uint64_t connectEpoch_ = 0;  // bumped to abandon a connect in progress
  std::unique_ptr<Timer> reconnectTimer_;
  int reconnectAttempts_ = 0;
  std::unique_ptr<Timer> pingTimer_;
  std::list<Retiring> retiring_;
  // One timer for all reply limits instead of one per request: requests are
  // sent in deadline order, and mostly settle in that order too.
  std::deque<std::pair<Clock::SteadyTimePoint, std::weak_ptr<OneShot<Reply>>>> replyDeadlines_;
  std::unique_ptr<Timer> replyTimer_;
  std::vector<std::coroutine_handle<>> ready_;
  bool drainPosted_ = false;
};

// ---- Connect

QCoro::Task<void> BridgeCore::connect() {
  auto self = shared_from_this();
  if (disposed_) co_return;
  if (connected_ && socket_ != nullptr) co_return;
  abandonConnecting();
  const std::uint64_t epoch = ++connectEpoch_;

  const QString address = url();
  info(QStringLiteral("[ws] connecting to ") + address);

  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
  socket->setMaxAllowedIncomingFrameSize(WsBridge::kMaxIncomingMessage);
  socket->setMaxAllowedIncomingMessageSize(WsBridge::kMaxIncomingMessage);
  // Resumed inside the socket's own signal, so that the handlers are in place
  // before the socket delivers any frame that came with the handshake.
  auto outcome = std::make_shared<OneShot<QString>>();
  auto* handshake = new QObject;
  QObject::connect(socket, &QWebSocket::connected, handshake, [outcome] { resumeNow(outcome->complete(QString())); });
  QObject::connect(
      socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), handshake,
      [outcome, socket](QAbstractSocket::SocketError) { resumeNow(outcome->complete(socket->errorString())); });
  QObject::connect(socket, &QWebSocket::disconnected, handshake, [outcome, socket] {
    const QString error = socket->errorString();
    resumeNow(outcome->complete(error.isEmpty() ? QStringLiteral("connection closed during the handshake") : error));
  });
  connecting_ = Connecting{socket, outcome};
  socket->open(QUrl(address));

  std::optional<QString> result = co_await outcome->wait(kConnectLimit);
  QObject::disconnect(socket, nullptr, handshake, nullptr);
  handshake->deleteLater();
  if (connecting_.socket == socket) connecting_ = {};

  if (epoch != connectEpoch_ || disposed_) {
    // Abandoned by forceReconnect or dispose, which take it from here; the
    // caller has no connection and must not take this for one.
    retire(socket);
    throw ConnectError(disposed_ ? "connection attempt cancelled: the bridge was disposed"
                                 : "connection attempt cancelled by a reconnect");
  }
  const bool timedOut = !result;
  if (!result) result = QStringLiteral("connection timed out after 10s");
  if (!result->isEmpty()) {
    retire(socket);
    warn(QStringLiteral("[ws] connect failed: ") + *result);
    connected_ = false;
    if (timedOut) throw ConnectTimeoutError(result->toStdString());
    throw ConnectError(result->toStdString());
  }
  install(socket);
}

void BridgeCore::install(QWebSocket* socket) {
  socket_ = socket;
  closing_ = false;
  armPing();
  connected_ = true;
  reconnectAttempts_ = 0;
  releaseConnectionWaiters();
  info(QStringLiteral("[ws] connected"));

  socketGuard_ = new QObject;
  QObject::connect(socket, &QWebSocket::binaryMessageReceived, socketGuard_,
                   [this, socket](const QByteArray& frame) { onFrame(socket, frame); });
  // Text frames are not part of the protocol and are ignored: not connected.
  QObject::connect(socket, &QWebSocket::pong, socketGuard_, [this, socket](quint64, const QByteArray&) {
    if (socket != socket_) return;
    awaitingPong_ = false;
    armPing();
  });
  // Any frame shows the service alive: a pong queued behind a stream of replies comes late, not never.
  const auto heard = [this, socket] {
    if (socket == socket_) heardSincePing_ = true;
  };
  QObject::connect(socket, &QWebSocket::binaryFrameReceived, socketGuard_, heard);
  QObject::connect(socket, &QWebSocket::textFrameReceived, socketGuard_, heard);
  // Our own closes come after the guard is gone: this is the service's close or a refused frame.
  QObject::connect(socket, &QWebSocket::aboutToClose, socketGuard_, [this, socket] {
    if (socket == socket_) closing_ = true;
  });
  QObject::connect(socket, &QWebSocket::disconnected, socketGuard_,
                   [this, socket] { onSocketEnded(socket, endCause(*socket, closing_)); });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socketGuard_,
                   [this, socket](QAbstractSocket::SocketError) {
                     if (socket != socket_) return;
                     warn(QStringLiteral("[ws] error: ") + socket->errorString());
                     onSocketEnded(socket, endCause(*socket, closing_));
                   });
}

// ---- Keep-alive: a ping one interval after the last pong; an interval
// after the ping with neither its pong nor any other frame counts as a drop.
// Frames in that interval show the service alive and the pong queued behind
// them: the wait goes on for another interval.

void BridgeCore::armPing() {
  awaitingPong_ = false;
  pingTimer_ = clock().singleShot(kPingInterval, [weak = weak_from_this()] {
    if (auto core = weak.lock()) core->onPingDue();
  });
}

void BridgeCore::onPingDue() {
  if (socket_ == nullptr) return;
  awaitingPong_ = true;
  heardSincePing_ = false;
  socket_->ping();
  waitForPong();
}

void BridgeCore::waitForPong() {
  pingTimer_ = clock().singleShot(kPingInterval, [weak = weak_from_this()] {
    if (auto core = weak.lock()) core->onPongMissing();
  });
}

void BridgeCore::onPongMissing() {
  if (socket_ == nullptr || !awaitingPong_) return;
  if (std::exchange(heardSincePing_, false)) {
    waitForPong();
    return;
  }
  onSocketEnded(socket_, QStringLiteral("keep-alive unanswered: no pong within %1s")
                             .arg(std::chrono::duration_cast<std::chrono::seconds>(kPingInterval).count()));
}

// ---- Frames

void BridgeCore::onFrame(QWebSocket* socket, const QByteArray& frame) {
  if (socket != socket_ || disposed_) return;
  auto self = shared_from_this();  // a push callback may drop the bridge
  try {
    auto envelope = std::make_shared<PBMessage>(
        decode<PBMessage>(std::string_view(frame.constData(), static_cast<size_t>(frame.size()))));
    const std::string& id = envelope->requestid();
    if (id.empty()) {
      dispatchPush(*envelope);
      return;
    }
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // timed out, failed, or never ours
    auto completion = it->second;
    pending_.erase(it);
    if (!envelope->error().empty()) {
      warn(QStringLiteral("[ws] response ERROR: type=") + typeName(*envelope) + QStringLiteral(", req_id=") + text(id) +
           QStringLiteral(", error=") + text(envelope->error()));
    }
    resumeLater(completion->complete(std::move(envelope)));
  } catch (...) {
    warn(QStringLiteral("[ws] protobuf decode failed: ") +
         QString::fromUtf8(engine::describe(std::current_exception())));
  }
}

void BridgeCore::dispatchPush(const PBMessage& envelope) {
  WsBridge* owner = owner_;
  switch (messageType(envelope)) {
    case VPN_NODES: {
      if (envelope.payload_case() != PBMessage::kVpnNodesResponse) return;
      const auto& nodes = envelope.vpnnodesresponse();
      info(QStringLiteral("[ws] push: VPN_NODES (countries=%1)").arg(nodes.nodesbycountry_size()));
      if (owner != nullptr && owner->onVpnNodesPush) owner->onVpnNodesPush(nodes);
      return;
    }
    case CLIENT_CONFIG: {
      if (envelope.payload_case() != PBMessage::kClientConfigResponse) return;
      info(QStringLiteral("[ws] push: CLIENT_CONFIG"));
      if (owner != nullptr && owner->onClientConfigPush) owner->onClientConfigPush(envelope.clientconfigresponse());
      return;
    }
    case CHAT_PUSH: {
      if (envelope.payload_case() != PBMessage::kChatPushEvent) return;
      const auto& event = envelope.chatpushevent();
      info(QStringLiteral("[ws] push: CHAT_PUSH (event_type=") + text(event.eventtype()) + QStringLiteral(", room=") +
           QString::number(event.roomid()) + QStringLiteral(")"));
      if (owner != nullptr && owner->onChatPush) owner->onChatPush(event);
      return;
    }
    default:
      warn(QStringLiteral("[ws] unknown push type: ") + typeName(envelope));
      return;
  }
}

// ---- Sending

QCoro::Task<std::optional<PBMessage>> BridgeCore::send(PBMessage message) {
  auto self = shared_from_this();
  const QString type = typeName(message);
  if (!connected_ || socket_ == nullptr) {
    info(QStringLiteral("[ws] not connected, waiting up to 5s for type=") + type);
    auto waiter = std::make_shared<OneShot<bool>>();
    connectionWaiters_.push_back(waiter);
    co_await waiter->wait(kConnectionWait);
    // One that gave up leaves at once: while the service is down they would pile up.
    std::erase(connectionWaiters_, waiter);
    if (!connected_ || socket_ == nullptr) {
      warn(QStringLiteral("[ws] still not connected after 5s, dropping type=") + type);
      co_return std::nullopt;
    }
  }

  const std::string id = message.requestid();
  auto completion = std::make_shared<OneShot<Reply>>();
  pending_[id] = completion;
  replyDeadlines_.emplace_back(clock().steadyNow() + kReplyLimit, completion);
  watchReplyDeadlines();
  const auto forget = [this, &id, &completion] {
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second == completion) pending_.erase(it);
  };

  QString failure;
  try {
    const std::string bytes = encode(message);
    QWebSocket* socket = socket_;
    const qint64 written = socket->sendBinaryMessage(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (written != static_cast<qint64>(bytes.size())) {
      failure = socket->errorString();
      if (failure.isEmpty()) failure = QStringLiteral("the connection is not writable");
    }
  } catch (...) {
    failure = QString::fromUtf8(engine::describe(std::current_exception()));
  }
  if (!failure.isEmpty()) {
    forget();
    (void)completion->expire();  // nobody waits on it yet
    warn(QStringLiteral("[ws] send failed: ") + failure + QStringLiteral(", type=") + type);
    co_return std::nullopt;
  }

  std::optional<Reply> reply = co_await completion->wait();  // expired by the reply limit
  if (!reply) {
    forget();
    warn(QStringLiteral("[ws] request timeout: type=") + type + QStringLiteral(", req_id=") + text(id));
    co_return std::nullopt;
  }
  if (!*reply) co_return std::nullopt;
  co_return std::move(**reply);
}

void BridgeCore::sendFireAndForget(const PBMessage& message) {
  if (!connected_ || socket_ == nullptr) return;
  try {
    const std::string bytes = encode(message);
    socket_->sendBinaryMessage(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  } catch (...) {
    // Fire and forget: nobody is told.
  }
}

// ---- Drops and reconnects

void BridgeCore::onSocketEnded(QWebSocket* socket, const QString& cause) {
  if (disposed_ || socket != socket_) return;
  const bool wasConnected = connected_;
  connected_ = false;
  retireCurrent();
  const size_t count = pending_.size();
  failAllPending();
  if (wasConnected) {
    QString line = QStringLiteral("[ws] disconnected");
    if (count > 0) line += QStringLiteral(", failed %1 pending").arg(count);
    info(line + QStringLiteral(", will reconnect (") + cause + QStringLiteral(")"));
  }
  scheduleReconnect();
}

void BridgeCore::scheduleReconnect() {
  if (disposed_ || (reconnectTimer_ && reconnectTimer_->isActive())) return;
  const int k = std::clamp(reconnectAttempts_, 0, 5);
  const int seconds = std::min(1 << k, 30);
  ++reconnectAttempts_;
  info(QStringLiteral("[ws] reconnect in %1s (attempt %2)").arg(seconds).arg(reconnectAttempts_));
  reconnectTimer_ = clock().singleShot(std::chrono::seconds(seconds), [weak = weak_from_this()] {
    if (auto core = weak.lock()) detached(core->reconnectAttempt());
  });
}

QCoro::Task<void> BridgeCore::reconnectAttempt() {
  auto self = shared_from_this();
  reconnectTimer_.reset();
  if (disposed_ || connected_) co_return;
  try {
    co_await connect();
  } catch (const ConnectError&) {
    // Cut short by another attempt: that one carries on.
    if (connecting_.socket == nullptr) scheduleReconnect();  // the counter gives the next step of the ladder
    co_return;
  } catch (const ConnectTimeoutError&) {
    scheduleReconnect();
    co_return;
  }
  if (connected_ && owner_ != nullptr && owner_->onReconnected) owner_->onReconnected();
}

void BridgeCore::forceReconnect() {
  reconnectTimer_.reset();
  reconnectAttempts_ = 0;
  abandonConnecting();
  retireCurrent();
  connected_ = false;
  failAllPending();
  scheduleReconnect();
}

void BridgeCore::dispose() {
  disposed_ = true;
  releaseConnectionWaiters();
  reconnectTimer_.reset();
  abandonConnecting();
  retireCurrent();
  connected_ = false;
  failAllPending();
}

// ---- Helpers

void BridgeCore::abandonConnecting() {
  ++connectEpoch_;
  if (auto outcome = std::exchange(connecting_, {}).outcome) {
    resumeNow(outcome->complete(QStringLiteral("abandoned")));  // connect() retires the socket
  }
}

void BridgeCore::retireCurrent() {
  pingTimer_.reset();
  awaitingPong_ = false;
  heardSincePing_ = false;
  closing_ = false;
  if (socketGuard_ != nullptr) {
    // Nothing this socket does from now on reaches the bridge.
    QObject::disconnect(socket_, nullptr, socketGuard_, nullptr);
    socketGuard_->deleteLater();
    socketGuard_ = nullptr;
  }
  if (QWebSocket* socket = std::exchange(socket_, nullptr)) retire(socket);
}

void BridgeCore::retire(QWebSocket* socket) {
  std::erase_if(retiring_, [](const Retiring& r) { return r.socket.isNull(); });
  QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
  if (socket->state() == QAbstractSocket::ConnectedState) {
    socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    QPointer<QWebSocket> guard(socket);
    retiring_.push_back(Retiring{guard, clock().singleShot(kCloseLimit, [guard] {
                                   if (guard) {
                                     guard->abort();
                                     guard->deleteLater();
                                   }
                                 })});
  } else {
    socket->abort();
    socket->deleteLater();
  }
}

void BridgeCore::failAllPending() {
  auto pending = std::exchange(pending_, {});
  for (auto& [id, completion] : pending) resumeLater(completion->complete(nullptr));
  // Also requests whose id a later one took over.
  for (auto& [deadline, entry] : std::exchange(replyDeadlines_, {})) {
    if (auto completion = entry.lock()) resumeLater(completion->complete(nullptr));
  }
  replyTimer_.reset();
}

void BridgeCore::releaseConnectionWaiters() {
  auto waiters = std::exchange(connectionWaiters_, {});
  for (auto& waiter : waiters) resumeLater(waiter->complete(true));  // one that gave up is settled already
}

void BridgeCore::watchReplyDeadlines() {
  while (!replyDeadlines_.empty()) {
    auto completion = replyDeadlines_.front().second.lock();
    if (completion && !completion->settled()) break;
    replyDeadlines_.pop_front();
  }
  if (replyDeadlines_.empty()) {
    replyTimer_.reset();
    return;
  }
  if (replyTimer_ && replyTimer_->isActive()) return;
  const auto delay = std::max(
      Clock::Duration(0), std::chrono::duration_cast<Clock::Duration>(replyDeadlines_.front().first - clock().steadyNow()));
  replyTimer_ = clock().singleShot(delay, [weak = weak_from_this()] {
    if (auto core = weak.lock()) core->onReplyDeadline();
  });
}

void BridgeCore::onReplyDeadline() {
  const auto now = clock().steadyNow();
  std::vector<std::coroutine_handle<>> expired;
  while (!replyDeadlines_.empty() && replyDeadlines_.front().first <= now) {
    if (auto completion = replyDeadlines_.front().second.lock()) {
      if (auto waiter = completion->expire()) expired.push_back(waiter);
    }
    replyDeadlines_.pop_front();
  }
  replyTimer_.reset();
  watchReplyDeadlines();
  for (auto waiter : expired) waiter.resume();
}

void BridgeCore::resumeLater(std::coroutine_handle<> waiter) {
  if (!waiter) return;
  ready_.push_back(waiter);
  if (drainPosted_) return;
  QObject* loop = QCoreApplication::instance();
  if (loop == nullptr) {
    drainReady();
    return;
  }
  // One event for everything settled in this pass of the loop.
  drainPosted_ = true;
  QMetaObject::invokeMethod(
      loop, [self = shared_from_this()] { self->drainReady(); }, Qt::QueuedConnection);
}

void BridgeCore::drainReady() {
  drainPosted_ = false;
  for (auto waiter : std::exchange(ready_, {})) waiter.resume();
}

QWebSocket* currentSocket(WsBridge& bridge) { return bridge.core_->socket(); }

}  // namespace internal

// ---- The handle

WsBridge::WsBridge(QString baseDomain, bool useTls)
    : core_(std::make_shared<internal::BridgeCore>(std::move(baseDomain), useTls, this)) {}

WsBridge::~WsBridge() {
  core_->owner_ = nullptr;
  core_->dispose();
}

std::string WsBridge::nextRequestId() { return core_->nextRequestId(); }

QCoro::Task<void> WsBridge::connect() { return core_->connect(); }

QCoro::Task<std::optional<PBMessage>> WsBridge::send(PBMessage message) { return core_->send(std::move(message)); }

void WsBridge::sendFireAndForget(const PBMessage& message) { core_->sendFireAndForget(message); }

void WsBridge::forceReconnect() { core_->forceReconnect(); }

void WsBridge::dispose() { core_->dispose(); }

bool WsBridge::isConnected() const { return core_->connected_; }

bool WsBridge::isDisposed() const { return core_->disposed_; }

QString WsBridge::url() const { return core_->url(); }

bool WsBridge::awaitingPong() const { return core_->awaitingPong_; }

size_t WsBridge::pendingCount() const { return core_->pending_.size(); }

size_t WsBridge::connectionWaiterCount() const { return core_->connectionWaiterCount(); }

}  // namespace kit
