#include "testing/service/test_service.h"

#include <QCryptographicHash>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtEndian>

#include "kit/src/wire.h"

namespace testing_support {
namespace internal {

// One client connection, whoever speaks WebSocket on it.
class Peer : public QObject {
 public:
  using QObject::QObject;
  virtual void sendBinary(const QByteArray& bytes) = 0;
  virtual void sendText(const QString& text) = 0;
  virtual void close() = 0;
  virtual void abort() = 0;
  virtual bool isOpen() const = 0;

  std::function<void(const QByteArray&)> onBinary;
  std::function<void()> onText;
  std::function<void()> onPing;
  std::function<void()> onClosed;

 protected:
  void closed() {
    if (closedReported_) return;
    closedReported_ = true;
    if (onClosed) onClosed();
    deleteLater();
  }

 private:
  bool closedReported_ = false;
};

namespace {

// Qt's own WebSocket: answers pings by itself.
class QtPeer final : public Peer {
 public:
  explicit QtPeer(QWebSocket* socket) : socket_(socket) {
    socket_->setParent(this);
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
      if (onBinary) onBinary(bytes);
    });
    QObject::connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString&) {
      if (onText) onText();
    });
    QObject::connect(socket_, &QWebSocket::disconnected, this, [this] { closed(); });
  }
  void sendBinary(const QByteArray& bytes) override { socket_->sendBinaryMessage(bytes); }
  void sendText(const QString& text) override { socket_->sendTextMessage(text); }
  void close() override { socket_->close(); }
  void abort() override { socket_->abort(); }
  bool isOpen() const override { return socket_->state() == QAbstractSocket::ConnectedState; }

 private:
  QWebSocket* socket_;
};

// The service's own minimal WebSocket server side (RFC 6455): the handshake
// and unfragmented or fragmented data frames. It never answers a ping, which
// is the point of it.
class RawPeer final : public Peer {
 public:
  RawPeer(QTcpSocket* socket, bool answerCloses) : socket_(socket), answerCloses_(answerCloses) {
    socket_->setParent(this);
    QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { onReadable(); });
    QObject::connect(socket_, &QTcpSocket::disconnected, this, [this] { closed(); });
    if (socket_->bytesAvailable() > 0) QTimer::singleShot(0, this, [this] { onReadable(); });
  }
  void sendBinary(const QByteArray& bytes) override { writeFrame(0x2, bytes); }
  void sendText(const QString& text) override { writeFrame(0x1, text.toUtf8()); }
  void close() override {
    QByteArray code(2, '\0');
    qToBigEndian<quint16>(1000, code.data());
    writeFrame(0x8, code);
    socket_->disconnectFromHost();
  }
  void abort() override { socket_->abort(); }
  bool isOpen() const override { return upgraded_ && socket_->state() == QAbstractSocket::ConnectedState; }

 private:
  static constexpr qsizetype kMaxHandshake = 16 * 1024;
  static constexpr quint64 kMaxMessage = 64ull * 1024 * 1024;

  void onReadable() {
    buffer_ += socket_->readAll();
    if (!upgraded_ && !handshake()) return;
    while (upgraded_ && parseFrame()) {
    }
  }

  bool handshake() {
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) {
      if (buffer_.size() > kMaxHandshake) socket_->abort();
      return false;
    }
    const QList<QByteArray> lines = buffer_.left(end).split('\n');
    buffer_.remove(0, end + 4);
    QByteArray key;
    bool rightPath = !lines.isEmpty() && lines.first().startsWith("GET /ws ");
    for (const QByteArray& line : lines) {
      const qsizetype colon = line.indexOf(':');
      if (colon > 0 && line.left(colon).trimmed().toLower() == "sec-websocket-key") key = line.mid(colon + 1).trimmed();
    }
    if (!rightPath || key.isEmpty()) {
      socket_->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      socket_->disconnectFromHost();
      return false;
    }
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    socket_->write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n\r\n");
    upgraded_ = true;
    return true;
  }

  // One frame from the buffer; false when it is not complete yet.
  bool parseFrame() {
    if (buffer_.size() < 2) return false;
    const auto* b = reinterpret_cast<const uchar*>(buffer_.constData());
    const bool fin = (b[0] & 0x80) != 0;
    const int opcode = b[0] & 0x0F;
    const bool masked = (b[1] & 0x80) != 0;
    quint64 length = b[1] & 0x7F;
    qsizetype pos = 2;
    if (length == 126) {
      if (buffer_.size() < 4) return false;
      length = qFromBigEndian<quint16>(b + 2);
      pos = 4;
    } else if (length == 127) {
      if (buffer_.size() < 10) return false;
      length = qFromBigEndian<quint64>(b + 2);
      pos = 10;
    }
    if (length > kMaxMessage) {
      socket_->abort();
      return false;
    }
    const qsizetype maskPos = pos;
    if (masked) pos += 4;
    if (static_cast<quint64>(buffer_.size() - pos) < length) return false;
    QByteArray payload = buffer_.mid(pos, static_cast<qsizetype>(length));
    if (masked) {
      for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ b[maskPos + (i % 4)]);
    }
    buffer_.remove(0, pos + static_cast<qsizetype>(length));

    switch (opcode) {
      case 0x0:
      case 0x1:
      case 0x2:
        if (opcode != 0) messageOpcode_ = opcode;
        message_ += payload;
        if (fin) {
          const QByteArray whole = std::exchange(message_, {});
          if (messageOpcode_ == 0x2) {
            if (onBinary) onBinary(whole);
          } else if (onText) {
            onText();
          }
        }
        break;
      case 0x8:
        if (!answerCloses_) break;
        writeFrame(0x8, payload.left(2));
        socket_->disconnectFromHost();
        return false;
      case 0x9:
        if (onPing) onPing();  // and no pong
        break;
      default:
        break;
    }
    return true;
  }

  void writeFrame(int opcode, const QByteArray& payload) {
    if (!upgraded_ || socket_->state() != QAbstractSocket::ConnectedState) return;
    QByteArray header;
    header.append(static_cast<char>(0x80 | opcode));
    const auto size = static_cast<quint64>(payload.size());
    if (size < 126) {
      header.append(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
      header.append(static_cast<char>(126));
      QByteArray n(2, '\0');
      qToBigEndian<quint16>(static_cast<quint16>(size), n.data());
      header += n;
    } else {
      header.append(static_cast<char>(127));
      QByteArray n(8, '\0');
      qToBigEndian<quint64>(size, n.data());
      header += n;
    }
    socket_->write(header + payload);
  }

  QTcpSocket* socket_;
  QByteArray buffer_;
  QByteArray message_;
  int messageOpcode_ = 0x2;
  bool upgraded_ = false;
  bool answerCloses_;
};

void fillReply(PBMessage& reply, const PBMessage& request) {
  if (reply.type() == UNKNOWN) reply.set_type(request.type());
  if (reply.requestid().empty()) reply.set_requestid(request.requestid());
}

QByteArray toBytes(const PBMessage& envelope) {
  const std::string bytes = kit::encode(envelope);
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace
}  // namespace internal

using internal::Peer;

TestService::TestService(QObject* parent) : QObject(parent) {
  upgrader_ = new QWebSocketServer(QStringLiteral("tolvo-test-service"), QWebSocketServer::NonSecureMode, this);
  connect(upgrader_, &QWebSocketServer::newConnection, this, [this] {
    while (QWebSocket* socket = upgrader_->nextPendingConnection()) {
      if (socket->requestUrl().path() != QLatin1String("/ws")) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        continue;
      }
      attach(new internal::QtPeer(socket));
    }
  });
  setClientConfig(demoClientConfig());
}

TestService::~TestService() {
  for (const auto& peer : peers_) {
    if (peer) {
      peer->onClosed = nullptr;
      peer->abort();
    }
  }
}

bool TestService::listen(quint16 port, const QHostAddress& address) {
  stopListening();
  listener_ = new QTcpServer(this);
  connect(listener_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = listener_->nextPendingConnection()) onTcpConnection(socket);
  });
  return listener_->listen(address, port);
}

bool TestService::listenTls(const TestCertificates& certificates, quint16 port, const QHostAddress& address) {
  stopListening();
  auto* server = new QSslServer(this);
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(certificates.server);
  config.setPrivateKey(certificates.serverKey);
  config.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients have no certificates
  server->setSslConfiguration(config);
  // A client that rejects the certificate leaves its socket to time out here.
  server->setHandshakeTimeout(5000);
  // Handed over only once encrypted.
  connect(server, &QSslServer::pendingConnectionAvailable, this, [this, server] {
    while (QTcpSocket* socket = server->nextPendingConnection()) onTcpConnection(socket);
  });
  listener_ = server;
  return listener_->listen(address, port);
}

void TestService::stopListening() {
  if (listener_ == nullptr) return;
  listener_->close();
  listener_->deleteLater();
  listener_ = nullptr;
}

bool TestService::isListening() const { return listener_ != nullptr && listener_->isListening(); }

quint16 TestService::port() const { return listener_ != nullptr ? listener_->serverPort() : 0; }

QString TestService::hostAndPort() const {
  const QHostAddress address =
      listener_ != nullptr ? listener_->serverAddress() : QHostAddress(QHostAddress::LocalHost);
  return address.toString() + QLatin1Char(':') + QString::number(port());
}

void TestService::onTcpConnection(QTcpSocket* socket) {
  ++accepted_;
  if (refuse_) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  // Without this every small reply waits for the client's delayed ack.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  if (stall_) {
    socket->setParent(this);
    stalled_.append(socket);
    return;
  }
  if (!answerPings_) {
    attach(new internal::RawPeer(socket, answerCloses_));
    return;
  }
  upgrader_->handleConnection(socket);
}

void TestService::attach(Peer* peer) {
  peer->setParent(this);
  peers_.append(peer);
  peer->onBinary = [this, peer](const QByteArray& frame) { onFrame(peer, frame); };
  peer->onText = [this] { ++textFrames_; };
  peer->onPing = [this] { ++pings_; };
  peer->onClosed = [this, peer] {
    peers_.removeAll(peer);
    emit connectionClosed();
  };
  emit connectionOpened();
}

void TestService::onFrame(Peer* peer, const QByteArray& frame) {
  if (echo_) {
    peer->sendBinary(frame);
    return;
  }
  PBMessage request;
  try {
    request = kit::decode<PBMessage>(std::string_view(frame.constData(), static_cast<size_t>(frame.size())));
  } catch (const kit::WireError&) {
    ++undecodable_;
    return;
  }
  received_.push_back(request);
  const int type = request.type();
  emit envelopeReceived(type);

  std::optional<PBMessage> answer;
  if (auto it = handlers_.find(type); it != handlers_.end()) {
    if (it->second) answer = it->second(request);
  } else if (type == CLIENT_CONFIG) {
    PBMessage reply;
    *reply.mutable_clientconfigresponse() = clientConfig_;
    answer = std::move(reply);
  }
  if (!answer) return;
  internal::fillReply(*answer, request);
  reply(peer, internal::toBytes(*answer));
}

void TestService::reply(Peer* peer, const QByteArray& bytes) {
  switch (replyMode_) {
    case ReplyMode::Drop:
      return;
    case ReplyMode::Hold:
      held_.emplace_back(peer, bytes);
      return;
    case ReplyMode::Answer:
      break;
  }
  if (replyDelay_.count() > 0) {
    QPointer<Peer> guard(peer);
    QTimer::singleShot(replyDelay_, this, [guard, bytes] {
      if (guard) guard->sendBinary(bytes);
    });
    return;
  }
  peer->sendBinary(bytes);
}

void TestService::setClientConfig(const ClientConfigResponse& config) { clientConfig_ = config; }

void TestService::setHandler(MessageType type, Handler handler) { handlers_[type] = std::move(handler); }

void TestService::setReplyMode(ReplyMode mode) { replyMode_ = mode; }

void TestService::releaseHeld() {
  auto held = std::exchange(held_, {});
  for (auto& [peer, bytes] : held) {
    if (peer) peer->sendBinary(bytes);
  }
}

std::vector<PBMessage> TestService::receivedOfType(MessageType type) const {
  std::vector<PBMessage> out;
  for (const auto& m : received_) {
    if (m.type() == type) out.push_back(m);
  }
  return out;
}

int TestService::countReceived(MessageType type) const {
  int n = 0;
  for (const auto& m : received_) n += m.type() == type ? 1 : 0;
  return n;
}

void TestService::clearReceived() {
  received_.clear();
  undecodable_ = 0;
  textFrames_ = 0;
  pings_ = 0;
}

void TestService::pushNodes(const VpnNodesResponse& nodes) {
  PBMessage push;
  push.set_type(VPN_NODES);
  *push.mutable_vpnnodesresponse() = nodes;
  sendEnvelope(push);
}

void TestService::pushClientConfig(const ClientConfigResponse& config) {
  PBMessage push;
  push.set_type(CLIENT_CONFIG);
  *push.mutable_clientconfigresponse() = config;
  sendEnvelope(push);
}

void TestService::pushChat(const ChatPushEvent& event) {
  PBMessage push;
  push.set_type(CHAT_PUSH);
  *push.mutable_chatpushevent() = event;
  sendEnvelope(push);
}

void TestService::sendEnvelope(const PBMessage& envelope) { broadcast(internal::toBytes(envelope)); }

void TestService::sendBinary(const QByteArray& bytes) { broadcast(bytes); }

void TestService::sendText(const QString& text) {
  for (const auto& peer : peers_) {
    if (peer) peer->sendText(text);
  }
}

void TestService::broadcast(const QByteArray& bytes) {
  for (const auto& peer : peers_) {
    if (peer) peer->sendBinary(bytes);
  }
}

int TestService::openConnections() const {
  int n = 0;
  for (const auto& peer : peers_) n += (peer && peer->isOpen()) ? 1 : 0;
  return n;
}

void TestService::closeConnections() {
  for (const auto& peer : QList<QPointer<Peer>>(peers_)) {
    if (peer) peer->close();
  }
}

void TestService::killConnections() {
  for (const auto& peer : QList<QPointer<Peer>>(peers_)) {
    if (peer) peer->abort();
  }
  for (const auto& socket : std::exchange(stalled_, {})) {
    if (socket) {
      socket->abort();
      socket->deleteLater();
    }
  }
}

// ---- Demo data

namespace {

VpnNode demoNode(const char* country, int index, int host, const char* name, const char* hans, const char* hant) {
  VpnNode node;
  node.set_ip("127.0.0." + std::to_string(host));
  node.set_name(name);
  node.set_code(std::string(country) + "-" + std::to_string(index));
  node.set_countrycode(country);
  node.set_isonline(true);
  node.mutable_hysteria()->set_port(44300 + host);
  node.mutable_hysteria()->set_auth("demo-auth-" + std::to_string(host));
  node.set_namezhhans(hans);
  node.set_namezhhant(hant);
  return node;
}

}  // namespace

VpnNodesResponse demoNodes() {
  struct Row {
    const char* country;
    const char* name;
    const char* hans;
    const char* hant;
  };
  const Row rows[] = {
      {"HK", "Hong Kong", "香港", "香港"},
      {"JP", "Tokyo", "东京", "東京"},
      {"SG", "Singapore", "新加坡", "新加坡"},
      {"US", "Los Angeles", "洛杉矶", "洛杉磯"},
  };
  VpnNodesResponse list;
  int host = 10;
  for (const Row& row : rows) {
    CountryNodes nodes;
    for (int i = 1; i <= 2; ++i) {
      const std::string name = std::string(row.name) + " " + std::to_string(i);
      const std::string hans = std::string(row.hans) + " " + std::to_string(i);
      const std::string hant = std::string(row.hant) + " " + std::to_string(i);
      *nodes.add_nodes() = demoNode(row.country, i, host++, name.c_str(), hans.c_str(), hant.c_str());
    }
    kit::putCountryNodes(list, row.country, std::move(nodes));
  }
  list.set_currenthash("demo-1");
  return list;
}

ClientConfigResponse demoClientConfig() {
  ClientConfigResponse config;
  config.set_smartcnvpnmode(true);
  config.set_myip("127.0.0.1");
  config.set_countrycode("CN");
  config.set_country("China");
  config.set_maxispdownloadbandwidth(100);
  config.set_maxuploadbandwidth(50);
  *config.mutable_nodesresponse() = demoNodes();
  return config;
}

}  // namespace testing_support
