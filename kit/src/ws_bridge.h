#pragma once
// The client's single connection to the service: one WebSocket carrying every
// request, reply and push as one binary frame holding one PBMessage envelope.
// Replies are matched to requests by requestId; envelopes without one are
// pushes, handed to the callbacks below. The bridge keeps the connection alive
// with pings and reconnects by itself after a drop (1, 2, 4, 8, 16, then every
// 30 seconds). All timing goes through kit::clock().
#include <qcoro/qcorotask.h>

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "TolvoAPI.pb.h"
#include "kit/src/utils/errors.h"

class QWebSocket;

namespace kit {

class WsBridge;

namespace internal {
class BridgeCore;
// The current socket, or null: for tests that break it behind the bridge's back.
QWebSocket* currentSocket(WsBridge& bridge);
}  // namespace internal

// The connection could not be opened (name resolution, refused, TLS or
// upgrade failure), or the attempt was cut short by forceReconnect or
// dispose. what() is the error text.
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection was not open within the 10-second limit. A TimeoutError, so
// that the start-up step that waits for it reports a time-out.
class ConnectTimeoutError : public TimeoutError {
 public:
  using TimeoutError::TimeoutError;
};

class WsBridge {
 public:
  // The largest frame or message taken from the service: the largest medium a
  // download reply carries (500 MiB) and room for the rest of its envelope.
  // A larger one ends the connection (close code 1009) before it is read, and
  // the bridge reconnects as after any drop.
  static constexpr quint64 kMaxIncomingMessage = 500ull * 1024 * 1024 + 64 * 1024;

  // baseDomain: "host:port". useTls false only for a local server ("ws").
  // Nothing is opened yet.
  WsBridge(QString baseDomain, bool useTls);
  ~WsBridge();  // disposes
  WsBridge(const WsBridge&) = delete;
  WsBridge& operator=(const WsBridge&) = delete;

  // "1", "2", ...; never reset, not by reconnects either.
  std::string nextRequestId();

  // Opens the connection; throws ConnectTimeoutError after 10 s, else
  // ConnectError. Returns at once when disposed before it was called.
  QCoro::Task<void> connect();

  // The reply to a request that carries its requestId, or none: no connection
  // within 5 s, a failed write, no reply within 15 s, or the connection went
  // down first. Never throws.
  QCoro::Task<std::optional<PBMessage>> send(PBMessage message);

  // Written only while connected; nothing is awaited and nothing is logged.
  void sendFireAndForget(const PBMessage& message);

  // Drops the connection (failing what is pending) and tries again after 1 s.
  void forceReconnect();

  // Ends the bridge for good.
  void dispose();

  bool isConnected() const;
  bool isDisposed() const;
  QString url() const;
  // A keep-alive ping is out and its pong has not come back yet.
  bool awaitingPong() const;
  // Requests waiting for their reply.
  size_t pendingCount() const;
  // Senders waiting for a connection.
  size_t connectionWaiterCount() const;

  // Pushes; an empty slot is skipped. Called synchronously from the frame handler.
  std::function<void(const VpnNodesResponse&)> onVpnNodesPush;
  std::function<void(const ClientConfigResponse&)> onClientConfigPush;
  std::function<void(const ChatPushEvent&)> onChatPush;
  // After a reconnect attempt succeeded.
  std::function<void()> onReconnected;

 private:
  friend class internal::BridgeCore;
  friend QWebSocket* internal::currentSocket(WsBridge& bridge);
  // Shared with the bridge's running coroutines, which may outlive this handle.
  std::shared_ptr<internal::BridgeCore> core_;
};

}  // namespace kit
