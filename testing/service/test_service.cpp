/*
 * Serves a test client on one TCP port, plain or TLS. The first bytes of each connection decide
 * how it is handled: POST goes to HttpPeer and onUpload, other GETs go to DownloadPeer and the
 * download site, and everything else is treated as a WebSocket. A WebSocket is served either
 * through QWebSocketServer (QtPeer) or through the hand-written RawPeer, which never answers
 * pings. Attached peers have their binary frames decoded as PBMessage and recorded, then answered
 * by a test handler, the stored client config or the chat object; each reply then passes through
 * single holds, the media download delay and the reply mode. NodeListener runs separate loopback
 * TLS listeners for latency probes, and the demo builders fill nodes and config for them.
 */
#include "testing/service/test_service.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QStringDecoder>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtEndian>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "kit/src/wire.h"

namespace testing_support {
namespace internal {

// One client connection, whoever speaks WebSocket on it.
class Peer : public QObject {
 public:
  using QObject::QObject;
  // The transport-independent face of a connection. TestService only sends, closes and aborts
  // through these methods and never touches the socket directly.
  virtual void sendBinary(const QByteArray& bytes) = 0;
  virtual void sendText(const QString& text) = 0;
  virtual void close(quint16 code, const QString& reason) = 0;
  virtual void abort() = 0;
  virtual bool isOpen() const = 0;

  // Set by TestService::attach. Any of them may be empty, so every call site checks before
  // calling.
  std::function<void(const QByteArray&)> onBinary;
  std::function<void()> onText;
  std::function<void()> onPing;
  std::function<void()> onClosed;

 protected:
  // Reports the end at most once, however many times it is called. deleteLater then removes the
  // peer, and with it the socket it parents, on a later turn of the loop; TestService holds peers
  // through QPointer, so its references become null.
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
  // Parenting the socket to the peer means that deleting the peer deletes the socket too.
  explicit QtPeer(QWebSocket* socket) : socket_(socket) {
    socket_->setParent(this);
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
      if (onBinary) onBinary(bytes);
    });
    // The text itself is dropped: the service only counts text frames.
    QObject::connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString&) {
      if (onText) onText();
    });
    QObject::connect(socket_, &QWebSocket::disconnected, this, [this] { closed(); });
  }
  void sendBinary(const QByteArray& bytes) override { socket_->sendBinaryMessage(bytes); }
  void sendText(const QString& text) override { socket_->sendTextMessage(text); }
  void close(quint16 code, const QString& reason) override {
    // Any quint16 is cast to Qt's close-code enum unchecked; QWebSocket decides what to do with
    // it.
    socket_->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
  }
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
  // answerCloses decides whether a close frame from the client gets a close frame back (see
  // parseFrame).
  RawPeer(QTcpSocket* socket, bool answerCloses) : socket_(socket), answerCloses_(answerCloses) {
    socket_->setParent(this);
    QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { onReadable(); });
    QObject::connect(socket_, &QTcpSocket::disconnected, this, [this] { closed(); });
    // route only peeked, so these bytes are already waiting and readyRead will not fire again for
    // them. They are read on the next turn of the event loop instead.
    if (socket_->bytesAvailable() > 0) QTimer::singleShot(0, this, [this] { onReadable(); });
  }
  void sendBinary(const QByteArray& bytes) override { writeFrame(0x2, bytes); }
  void sendText(const QString& text) override { writeFrame(0x1, text.toUtf8()); }
  void close(quint16 code, const QString& reason) override {
    QByteArray payload(2, '\0');
    qToBigEndian<quint16>(code, payload.data());
    // Payload is the 2-byte big-endian code followed by the reason, cut to 123 bytes, so 2 + 123
    // stays within the 125-byte limit for control frames.
    writeFrame(0x8, payload + reason.toUtf8().left(123));
    socket_->disconnectFromHost();
  }
  void abort() override { socket_->abort(); }
  // Counts as open only after the handshake answered 101.
  bool isOpen() const override { return upgraded_ && socket_->state() == QAbstractSocket::ConnectedState; }

 private:
  static constexpr qsizetype kMaxHandshake = 16 * 1024;
  static constexpr quint64 kMaxMessage = 64ull * 1024 * 1024;

  // Handshake first. Then as many complete frames as the buffer holds are parsed; a partial frame
  // stays in buffer_ until the next read.
  void onReadable() {
    buffer_ += socket_->readAll();
    if (!upgraded_ && !handshake()) return;
    while (upgraded_ && parseFrame()) {
    }
  }

  // Returns false both while the head is still incomplete and when the request is refused;
  // upgraded_ tells the two apart for onReadable.
  bool handshake() {
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) {
      // More than 16 KiB with no end of head aborts the connection.
      if (buffer_.size() > kMaxHandshake) socket_->abort();
      return false;
    }
    // Split on '\n' only, so every line keeps its '\r'. trimmed() removes it from header names and
    // values, and the request-line test uses a prefix, so it does not matter there.
    const QList<QByteArray> lines = buffer_.left(end).split('\n');
    buffer_.remove(0, end + 4);
    QByteArray key;
    // The trailing space in "GET /ws " refuses paths such as "/wsx" that only begin with /ws.
    bool rightPath = !lines.isEmpty() && lines.first().startsWith("GET /ws ");
    for (const QByteArray& line : lines) {
      const qsizetype colon = line.indexOf(':');
      // Header names are compared in lower case. If the key header repeats, the last one wins.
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
    // Any bytes after the head are still in buffer_, and onReadable's loop parses them as frames.
    upgraded_ = true;
    return true;
  }

  // One frame from the buffer; false when it is not complete yet.
  bool parseFrame() {
    // Byte 0 holds the FIN bit and the opcode; byte 1 holds the mask bit and a 7-bit length, where
    // 126 means a 16-bit length follows and 127 a 64-bit one. For example b[1] = 0xFE means masked
    // with a 16-bit length in bytes 2-3, the mask in bytes 4-7 and the payload from byte 8.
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
    // A declared length over 64 MiB aborts the connection before any of the payload is buffered.
    if (length > kMaxMessage) {
      socket_->abort();
      return false;
    }
    const qsizetype maskPos = pos;
    if (masked) pos += 4;
    // Nothing is removed until the whole payload is there, so an incomplete frame is parsed again
    // from its first byte on the next read.
    if (static_cast<quint64>(buffer_.size() - pos) < length) return false;
    QByteArray payload = buffer_.mid(pos, static_cast<qsizetype>(length));
    if (masked) {
      // Unmasks by XOR with mask byte i % 4. b still points into buffer_ here, because the frame
      // is only removed on the next line.
      for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ b[maskPos + (i % 4)]);
    }
    buffer_.remove(0, pos + static_cast<qsizetype>(length));

    switch (opcode) {
      case 0x0:
      case 0x1:
      case 0x2:
        // A continuation frame (opcode 0) keeps the opcode of the frame that began the message.
        // message_ grows until a frame with FIN set ends it.
        if (opcode != 0) messageOpcode_ = opcode;
        message_ += payload;
        if (fin) {
          const QByteArray whole = std::exchange(message_, {});
          // Anything not binary counts as text, whose content is dropped.
          if (messageOpcode_ == 0x2) {
            if (onBinary) onBinary(whole);
          } else if (onText) {
            onText();
          }
        }
        break;
      case 0x8:
        // Without answerCloses a close frame is ignored and the connection stays up.
        if (!answerCloses_) break;
        // Echoes only the status code of the close, then disconnects. Returning false stops the
        // frame loop in onReadable.
        writeFrame(0x8, payload.left(2));
        socket_->disconnectFromHost();
        return false;
      case 0x9:
        // The ping is counted through onPing and never answered with a pong.
        if (onPing) onPing();  // and no pong
        break;
      default:
        break;
    }
    return true;
  }

  void writeFrame(int opcode, const QByteArray& payload) {
    // Nothing is sent before the upgrade or after the connection has ended.
    if (!upgraded_ || socket_->state() != QAbstractSocket::ConnectedState) return;
    QByteArray header;
    header.append(static_cast<char>(0x80 | opcode));
    const auto size = static_cast<quint64>(payload.size());
    // The server's frames are unmasked and always carry FIN. For example 300 bytes are encoded as
    // 126 followed by 0x01 0x2C.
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

// Only IPv4 addresses whose top byte is 127 pass, such as 127.0.0.10. Any address with no IPv4
// form fails.
bool isLoopback(const QHostAddress& address) {
  bool ok = false;
  const quint32 v4 = address.toIPv4Address(&ok);
  return ok && (v4 >> 24) == 127;
}

// Any code not listed gets the generic phrase "Status".
QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// What a percent-encoded URI component may hold.
bool isEncodedComponent(const QByteArray& text) {
  // Checks characters only: letters, digits, these marks and '%'. A space, a '/' or a raw
  // non-ASCII byte means the text is not encoded.
  static const QByteArray kAllowed = "-_.!~*'()%";
  for (const char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !kAllowed.contains(c)) return false;
  }
  return true;
}

}  // namespace

// One HTTP request on a connection of the service's port, answered and closed.
class HttpPeer final : public QObject {
 public:
  // The same adoption pattern as RawPeer. The peer deletes itself when the socket disconnects.
  HttpPeer(QTcpSocket* socket, TestService* service) : socket_(socket), service_(service) {
    socket_->setParent(this);
    QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { onReadable(); });
    QObject::connect(socket_, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    if (socket_->bytesAvailable() > 0) QTimer::singleShot(0, this, [this] { onReadable(); });
  }

 private:
  static constexpr qsizetype kMaxHead = 16 * 1024;

  void onReadable() {
    // Once answered, further input is read and thrown away.
    if (answered_) {
      socket_->readAll();
      return;
    }
    buffer_ += socket_->readAll();
    if (!headRead_ && !readHead()) return;
    // Waits until Content-Length bytes have arrived. Any extra bytes beyond that are not passed
    // on, because of left().
    if (buffer_.size() < contentLength_) return;
    const TestService::HttpAnswer answer =
        service_->onUpload(method_, path_, headers_, buffer_.left(static_cast<qsizetype>(contentLength_)));
    respond(answer.status, answer.body);
  }

  // Also returns false after it has answered an error. answered_ is then set, so onReadable stops
  // calling it.
  bool readHead() {
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) {
      if (buffer_.size() > kMaxHead) respond(431, "{\"error\":\"header too large\"}");
      return false;
    }
    const QList<QByteArray> lines = buffer_.left(end).split('\n');
    buffer_.remove(0, end + 4);
    // The request line splits on spaces: the method first, then the path.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    method_ = requestLine.value(0);
    path_ = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      // Header names are stored in lower case; when a header repeats, the later one replaces the
      // earlier.
      if (colon > 0) headers_[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    headRead_ = true;
    // A chunked body and a missing Content-Length both get 411.
    if (headers_.count("transfer-encoding") != 0 || headers_.count("content-length") == 0) {
      respond(411, "{\"error\":\"length required\"}");
      return false;
    }
    bool ok = false;
    contentLength_ = headers_["content-length"].toLongLong(&ok);
    if (!ok || contentLength_ < 0) {
      respond(400, "{\"error\":\"bad Content-Length\"}");
      return false;
    }
    // Checked before the body arrives, so an oversized upload is refused without being buffered.
    if (contentLength_ > TestService::kMaxUpload) {
      respond(413, "{\"error\":\"too large\"}");
      return false;
    }
    return true;
  }

  // Every answer is JSON with Connection: close, and the socket closes after writing it.
  void respond(int status, const QByteArray& body) {
    answered_ = true;
    socket_->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                   "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket_->disconnectFromHost();
  }

  QTcpSocket* socket_;
  TestService* service_;
  QByteArray buffer_;
  bool headRead_ = false;
  bool answered_ = false;
  QByteArray method_;
  QByteArray path_;
  std::map<QByteArray, QByteArray> headers_;
  qint64 contentLength_ = 0;
};

// One GET on a connection of the service's port: the download site. Bodies
// go out in chunks as the socket drains, so a large installer is never
// copied whole into the socket's buffer.
class DownloadPeer final : public QObject {
 public:
  // Sending is driven by bytesWritten: each drain calls pump again for the next chunk.
  DownloadPeer(QTcpSocket* socket, TestService* service) : socket_(socket), service_(service) {
    socket_->setParent(this);
    QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { onReadable(); });
    QObject::connect(socket_, &QTcpSocket::bytesWritten, this, [this] { pump(); });
    QObject::connect(socket_, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    if (socket_->bytesAvailable() > 0) QTimer::singleShot(0, this, [this] { onReadable(); });
  }

  // Sends what waits for a delay now.
  void release() {
    // Called by the delay timer or by TestService::releaseDelayed. It does nothing unless a head
    // delay or mid-body pause is waiting.
    if (!waiting_) return;
    waiting_ = false;
    delay_.stop();
    pump();
  }

 private:
  static constexpr qsizetype kMaxHead = 16 * 1024;
  static constexpr qsizetype kChunk = 64 * 1024;

  void onReadable() {
    // Once an answer has begun, the rest of the input is drained and ignored.
    if (started_) {
      socket_->readAll();
      return;
    }
    buffer_ += socket_->readAll();
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) {
      // Over 16 KiB without an end of head gets 431 with an empty body.
      if (buffer_.size() > kMaxHead) answerPlain(431, {});
      return;
    }
    const QList<QByteArray> lines = buffer_.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    TestService::GetRequest request;
    request.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0) request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    // Every request is recorded for the test, including ones refused below.
    service_->getRequests_.push_back(request);
    if (requestLine.value(0) != "GET") {
      answerPlain(405, {});
      return;
    }
    plan(request.path);
  }

  // Example: "/hops/2/x" redirects to "/hops/1/x", then to "/hops/0/x", which is served as "/x"
  // directly.
  void plan(const QByteArray& path) {
    const QByteArray self = QByteArray(service_->tls_ ? "https" : "http") + "://127.0.0.1:" +
                            QByteArray::number(service_->port());
    if (path.startsWith("/hops/")) {
      // The hop count must be followed by a slash: "/hops/3" has none, so ok stays false and the
      // answer is 404.
      const qsizetype slash = path.indexOf('/', 6);
      bool ok = false;
      const int hops = slash > 0 ? path.mid(6, slash - 6).toInt(&ok) : 0;
      if (!ok || hops < 0) return answerPlain(404, {});
      const QByteArray rest = path.mid(slash);
      if (hops == 0) return plan(rest);
      return answerPlain(302, "Location: " + self + "/hops/" + QByteArray::number(hops - 1) + rest + "\r\n");
    }
    if (path.startsWith("/to-http/")) {
      // mid(8) keeps the leading slash: "/to-http/a" redirects to "/a" over plain http, even when
      // this service speaks TLS.
      return answerPlain(302, "Location: http://127.0.0.1:" + QByteArray::number(service_->port()) + path.mid(8) +
                                  "\r\n");
    }
    if (path == TestService::kManifestPath) {
      const TestService::ManifestAnswer& manifest = service_->manifest_;
      // With a mid-body delay the manifest stops after half its bytes. The head delay holds back
      // everything, head included.
      start(manifest.status, manifest.body, true, -1, -1, manifest.headDelay, manifest.midBodyDelay,
            "application/json; charset=utf-8", {}, manifest.midBodyDelay.count() > 0 ? manifest.body.size() / 2 : -1);
      return;
    }
    const auto hit = service_->downloads_.find(path);
    if (hit == service_->downloads_.end()) return answerPlain(404, {});
    const TestService::Download& download = hit->second;
    // holdAfter below zero means no pause. Otherwise the pause lasts resumeAfter or, when that is
    // unset, an hour, leaving release() to send the rest sooner.
    start(download.status, download.bytes, download.withLength, download.claimedLength, download.cutAfter, {},
          download.holdAfter < 0 ? std::chrono::milliseconds(0)
                                 : download.resumeAfter.value_or(std::chrono::milliseconds(std::chrono::hours(1))),
          "application/octet-stream", {}, download.holdAfter);
  }

  void answerPlain(int status, const QByteArray& extraHeaders) {
    // An empty body. extraHeaders must end with "\r\n", as the 302 callers' do.
    start(status, {}, true, -1, -1, {}, {}, "text/plain", extraHeaders);
  }

  // withLength false leaves out Content-Length, so the body ends only at close. claimed at 0 or
  // more states a different length, and cutAfter at 0 or more stops the body early.
  void start(int status, const QByteArray& body, bool withLength, qint64 claimed, qint64 cutAfter,
             std::chrono::milliseconds headDelay, std::chrono::milliseconds midDelay, const QByteArray& type,
             const QByteArray& extraHeaders = {}, qint64 midPoint = -1) {
    started_ = true;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                      "\r\nContent-Type: " + type + "\r\n" + extraHeaders;
    if (withLength) head += "Content-Length: " + QByteArray::number(claimed >= 0 ? claimed : body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    head_ = head;
    body_ = body;
    // Example: a 1000-byte body with cutAfter 400 and claimed -1 announces 1000 bytes but sends
    // 400.
    end_ = cutAfter >= 0 ? std::min<qint64>(cutAfter, body.size()) : body.size();
    // A midpoint past the end is ignored.
    midPoint_ = midPoint >= 0 && midPoint <= end_ ? midPoint : -1;
    midDelay_ = midDelay;
    delay_.setSingleShot(true);
    // Connected only here, and start runs once per peer because started_ turns all later input
    // away.
    QObject::connect(&delay_, &QTimer::timeout, this, [this] { release(); });
    if (headDelay.count() > 0) {
      waiting_ = true;
      delay_.start(headDelay);
      return;
    }
    pump();
  }

  // Writes the next part while the socket's buffer is small.
  void pump() {
    // Every caller may arrive here early or late; these flags make an extra call do nothing.
    if (!started_ || waiting_ || finished_) return;
    if (!head_.isEmpty()) {
      socket_->write(std::exchange(head_, {}));
    }
    // At most four chunks (256 KiB) are queued at a time; the rest goes out as bytesWritten
    // reports progress.
    while (socket_->bytesToWrite() < 4 * kChunk && sent_ < end_) {
      // Example: a 10 MiB installer with holdAfter at 5 MiB writes 5 MiB, then waits for midDelay_
      // or release().
      if (sent_ == midPoint_) {
        midPoint_ = -1;
        waiting_ = true;
        delay_.start(midDelay_);
        return;
      }
      qint64 stop = std::min<qint64>(sent_ + kChunk, end_);
      // A chunk is cut at the midpoint so that the pause falls exactly there.
      if (midPoint_ > sent_) stop = std::min(stop, midPoint_);
      socket_->write(body_.constData() + sent_, stop - sent_);
      sent_ = stop;
    }
    // The connection closes only once every queued byte has been written.
    if (sent_ >= end_ && socket_->bytesToWrite() == 0) {
      finished_ = true;
      socket_->disconnectFromHost();
    }
  }

  QTcpSocket* socket_;
  TestService* service_;
  QByteArray buffer_;
  bool started_ = false;
  bool waiting_ = false;
  bool finished_ = false;
  QByteArray head_;
  QByteArray body_;
  qint64 sent_ = 0;
  qint64 end_ = 0;
  qint64 midPoint_ = -1;
  std::chrono::milliseconds midDelay_{0};
  QTimer delay_;
};

// A node to probe: TLS on its own loopback address and port, the handshake
// started only once the delay has passed (the client's hello waits unread).
class NodeListener final : public QTcpServer {
 public:
  NodeListener(QSslConfiguration config, std::chrono::milliseconds delay, TestService::NodeMode mode, QObject* parent)
      : QTcpServer(parent), config_(std::move(config)), delay_(delay), mode_(mode) {}
  // Descriptors still waiting for their delay belong to no socket yet, so they are closed here.
  ~NodeListener() override {
    for (const qintptr descriptor : waiting_) ::close(static_cast<int>(descriptor));
  }

  QHostAddress address;
  quint16 port = 0;
  int connections = 0;
  int ended = 0;

 protected:
  void incomingConnection(qintptr descriptor) override {
    // connections counts every accepted connection, in every mode.
    ++connections;
    // Stall mode: a plain socket that never reads and never starts TLS; only its end is counted.
    if (mode_ == TestService::NodeMode::Stall) {
      auto* socket = new QTcpSocket(this);
      socket->setSocketDescriptor(descriptor);
      watchEnd(socket);
      return;
    }
    if (delay_.count() <= 0) {
      startTls(descriptor);
      return;
    }
    // During the delay the descriptor is only kept, not read, so the client's hello waits unread.
    waiting_.insert(descriptor);
    QTimer::singleShot(delay_, this, [this, descriptor] {
      waiting_.erase(descriptor);
      startTls(descriptor);
    });
  }

 private:
  void startTls(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
      ::close(static_cast<int>(descriptor));
      delete socket;
      return;
    }
    socket->setSslConfiguration(config_);
    watchEnd(socket);
    socket->startServerEncryption();
  }

  // A client that is done resets the connection, often before the last of
  // its handshake is read here: the end is what tells that it is done.
  void watchEnd(QAbstractSocket* socket) {
    // disconnected and errorOccurred can both fire for one socket; the property makes ended count
    // it once.
    const auto end = [this, socket] {
      if (socket->property("ended").toBool()) return;
      socket->setProperty("ended", true);
      ++ended;
      socket->deleteLater();
    };
    QObject::connect(socket, &QAbstractSocket::disconnected, this, end);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, this, end);
  }

  QSslConfiguration config_;
  std::chrono::milliseconds delay_;
  TestService::NodeMode mode_;
  std::set<qintptr> waiting_;
};

namespace {

void fillReply(PBMessage& reply, const PBMessage& request) {
  // Fills in only what a handler left unset, so the reply carries the request's type and request
  // id.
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
  // This server never listens itself: route passes it sockets that already carry GET /ws, through
  // handleConnection.
  upgrader_ = new QWebSocketServer(QStringLiteral("tolvo-test-service"), QWebSocketServer::NonSecureMode, this);
  connect(upgrader_, &QWebSocketServer::newConnection, this, [this] {
    while (QWebSocket* socket = upgrader_->nextPendingConnection()) {
      // route passes any request starting with "GET /ws", so paths such as "/ws2" arrive here and
      // are closed with a policy code.
      if (socket->requestUrl().path() != QLatin1String("/ws")) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        continue;
      }
      attach(new internal::QtPeer(socket));
    }
  });
  // Demo config by default; main replaces it unless --demo is given.
  setClientConfig(demoClientConfig());
  // Chat events become CHAT_PUSH envelopes broadcast to the peers (see pushChat).
  chat_.push = [this](const ChatPushEvent& event) { pushChat(event); };
}

TestService::~TestService() {
  // onClosed is cleared first, so that aborting does not call back into a service that is being
  // destroyed.
  for (const auto& peer : peers_) {
    if (peer) {
      peer->onClosed = nullptr;
      peer->abort();
    }
  }
}

bool TestService::listen(quint16 port, const QHostAddress& address) {
  // Each call replaces any previous listener, plain or TLS.
  stopListening();
  tls_ = false;
  listener_ = new QTcpServer(this);
  connect(listener_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = listener_->nextPendingConnection()) onTcpConnection(socket);
  });
  // Port 0 takes a free port, which port() then reports.
  return listener_->listen(address, port);
}

bool TestService::listenTls(const TestCertificates& certificates, quint16 port, const QHostAddress& address) {
  stopListening();
  auto* server = new QSslServer(this);
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(certificates.server);
  config.setPrivateKey(certificates.serverKey);
  // The server asks clients for no certificate.
  config.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients have no certificates
  server->setSslConfiguration(config);
  tls_ = true;
  // A client that rejects the certificate leaves its socket to time out here.
  server->setHandshakeTimeout(5000);
  // Handed over only once encrypted.
  connect(server, &QSslServer::pendingConnectionAvailable, this, [this, server] {
    while (QTcpSocket* socket = server->nextPendingConnection()) onTcpConnection(socket);
  });
  // Set before listen, so port() and hostAndPort() work as soon as the call returns.
  listener_ = server;
  return listener_->listen(address, port);
}

void TestService::stopListening() {
  if (listener_ == nullptr) return;
  // Closed at once, so the port is free, and deleted on a later turn of the loop.
  listener_->close();
  listener_->deleteLater();
  listener_ = nullptr;
}

bool TestService::isListening() const { return listener_ != nullptr && listener_->isListening(); }

// 0 when nothing is listening.
quint16 TestService::port() const { return listener_ != nullptr ? listener_->serverPort() : 0; }

QString TestService::hostAndPort() const {
  const QHostAddress address =
      listener_ != nullptr ? listener_->serverAddress() : QHostAddress(QHostAddress::LocalHost);
  return address.toString() + QLatin1Char(':') + QString::number(port());
}

void TestService::onTcpConnection(QTcpSocket* socket) {
  // Counts every accepted connection, including refused and stalled ones.
  ++accepted_;
  if (refuse_) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  // Without this every small reply waits for the client's delayed ack.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // Stalled sockets are kept unread until killConnections aborts them.
  if (stall_) {
    socket->setParent(this);
    stalled_.append(socket);
    return;
  }
  route(socket, answerPings_, answerCloses_);
}

void TestService::route(QTcpSocket* socket, bool answerPings, bool answerCloses) {
  static const QByteArray kPost = "POST ";
  static const QByteArray kWebSocket = "GET /ws";
  // peek leaves the bytes in place, so whichever peer takes the socket reads them again from the
  // start.
  const QByteArray head = socket->peek(kWebSocket.size());
  // Waits only while the bytes could still become "POST " or "GET /ws". For example "PO" waits,
  // but "GET /x" is already a download, because "GET /ws" does not start with it.
  if (head.isEmpty() || (head.size() < kPost.size() && kPost.startsWith(head)) ||
      (head.size() < kWebSocket.size() && kWebSocket.startsWith(head))) {
    // Too little to tell yet: look again when more has come.
    QPointer<QTcpSocket> guard(socket);
    // The two connections are removed together, so the wait ends once, either on new data or on
    // disconnect.
    auto connection = std::make_shared<QMetaObject::Connection>();
    auto closed = std::make_shared<QMetaObject::Connection>();
    const auto stop = [connection, closed] {
      QObject::disconnect(*connection);
      QObject::disconnect(*closed);
    };
    *connection = connect(socket, &QTcpSocket::readyRead, this, [=, this] {
      stop();
      // The socket may have been deleted meanwhile; route runs again on whatever has arrived by
      // now.
      if (guard) route(guard, answerPings, answerCloses);
    });
    *closed = connect(socket, &QTcpSocket::disconnected, this, [=] {
      stop();
      if (guard) guard->deleteLater();
    });
    return;
  }
  if (head.startsWith(kPost)) {
    // The peer parents and owns the socket from here on.
    auto* peer = new internal::HttpPeer(socket, this);
    peer->setParent(this);
    return;
  }
  if (head.startsWith("GET ") && !head.startsWith(kWebSocket)) {
    auto* peer = new internal::DownloadPeer(socket, this);
    peer->setParent(this);
    // Kept so that releaseDelayed can reach peers that are waiting.
    downloadPeers_.append(peer);
    return;
  }
  // Everything else goes to the WebSocket path, including bytes that are not HTTP at all.
  serveWebSocket(socket, answerPings, answerCloses);
}

void TestService::serveWebSocket(QTcpSocket* socket, bool answerPings, bool answerCloses) {
  // RawPeer never answers pings; QWebSocketServer's sockets do so by themselves.
  if (!answerPings) {
    attach(new internal::RawPeer(socket, answerCloses));
    return;
  }
  upgrader_->handleConnection(socket);
}

TestService::HttpAnswer TestService::onUpload(const QByteArray& method, const QByteArray& path,
                                              const std::map<QByteArray, QByteArray>& headers, const QByteArray& body) {
  const auto header = [&](const char* name) {
    const auto hit = headers.find(name);
    return hit != headers.end() ? hit->second : QByteArray();
  };
  const auto refuse = [](int status, const char* error) {
    return HttpAnswer{status, QByteArray("{\"error\":\"") + error + "\"}"};
  };
  // The checks run in this order and the first failure answers: path 404, method 405, type 415,
  // then 400 for each missing or bad header.
  if (path != "/api/chat/upload") return refuse(404, "not found");
  if (method != "POST") return refuse(405, "method not allowed");
  if (header("content-type") != "application/octet-stream") {
    return refuse(415, "Content-Type must be application/octet-stream");
  }
  if (header("x-device-id").isEmpty()) return refuse(400, "missing X-Device-Id");
  const QByteArray rawName = header("x-file-name");
  if (rawName.isEmpty()) return refuse(400, "missing X-File-Name");
  // Example: "a%20b.png" passes and decodes to "a b.png"; "a b.png" is refused.
  if (!internal::isEncodedComponent(rawName)) return refuse(400, "X-File-Name is not percent-encoded");
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString fileName = decoder.decode(QByteArray::fromPercentEncoding(rawName));
  if (decoder.hasError()) return refuse(400, "X-File-Name is not UTF-8");
  if (header("x-mime-type").isEmpty()) return refuse(400, "missing X-Mime-Type");

  Upload upload;
  upload.deviceId = header("x-device-id");
  upload.rawFileName = rawName;
  upload.fileName = fileName;
  upload.mimeType = header("x-mime-type");
  upload.contentType = header("content-type");
  // HttpPeer has already checked this header, so it parses here.
  upload.contentLength = header("content-length").toLongLong();
  upload.body = body;
  // With a fixed answer set, the upload is recorded but never stored in the chat, and its
  // mediaPath stays empty.
  if (uploadAnswer_) {
    uploads_.push_back(std::move(upload));
    return *uploadAnswer_;
  }
  // Stored through the chat object, which gives the media path that is returned as JSON.
  upload.mediaPath = QString::fromStdString(chat_.storeMedia(body, fileName, upload.mimeType));
  QJsonObject answer;
  answer[QStringLiteral("media_path")] = upload.mediaPath;
  uploads_.push_back(std::move(upload));
  return HttpAnswer{200, QJsonDocument(answer).toJson(QJsonDocument::Compact)};
}

// ---- Download site

int TestService::manifestRequests() const {
  // Counts recorded GETs of the manifest path, served or not.
  return static_cast<int>(std::count_if(getRequests_.begin(), getRequests_.end(),
                                        [](const GetRequest& request) { return request.path == kManifestPath; }));
}

void TestService::setDownload(const QString& path, Download download) {
  // Keyed by the UTF-8 path; setting the same path again replaces the earlier download.
  downloads_[path.toUtf8()] = std::move(download);
}

void TestService::releaseDelayed() {
  // Peers that are gone are null and skipped; release does nothing for peers that are not waiting.
  for (const auto& peer : downloadPeers_) {
    if (peer) peer->release();
  }
}

// ---- Nodes

quint16 TestService::addNode(const QHostAddress& address, std::chrono::milliseconds handshakeDelay, NodeMode mode,
                             quint16 port) {
  // Never anything but loopback: these listeners take any client.
  if (!internal::isLoopback(address)) return 0;
  // Made once per service and not added to any trust store.
  if (!nodeCertificates_) nodeCertificates_ = makeTestCertificates();
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(nodeCertificates_->server);
  config.setPrivateKey(nodeCertificates_->serverKey);
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  auto* node = new internal::NodeListener(config, handshakeDelay, mode, this);
  // Allows many connections in flight at once.
  node->setMaxPendingConnections(1024);
  // Returns 0 on failure, as it does for a non-loopback address; a bound port is never 0.
  if (!node->listen(address, port)) {
    delete node;
    return 0;
  }
  node->address = address;
  node->port = node->serverPort();
  // The listener stays in nodes_ with its bound port, so lookups still find it.
  if (mode == NodeMode::Refuse) node->close();  // the port stays known, nothing answers on it
  nodes_.append(node);
  return node->port;
}

const internal::NodeListener* TestService::findNode(const QHostAddress& address, quint16 port) const {
  for (const auto& node : nodes_) {
    // A node is identified by its address and port together.
    if (node && node->address == address && node->port == port) return node;
  }
  return nullptr;
}

int TestService::nodeConnections(const QHostAddress& address, quint16 port) const {
  const auto* node = findNode(address, port);
  return node != nullptr ? node->connections : 0;
}

int TestService::nodeConnectionsEnded(const QHostAddress& address, quint16 port) const {
  const auto* node = findNode(address, port);
  return node != nullptr ? node->ended : 0;
}

void TestService::removeNodes() {
  // Deleted at once; QPointer entries elsewhere turn null.
  for (const auto& node : std::exchange(nodes_, {})) delete node.data();
}

void TestService::attach(Peer* peer) {
  // The service owns the peer, which deletes itself after reporting its close.
  peer->setParent(this);
  peers_.append(peer);
  peer->onBinary = [this, peer](const QByteArray& frame) { onFrame(peer, frame); };
  peer->onText = [this] { ++textFrames_; };
  peer->onPing = [this] { ++pings_; };
  // Removed before the peer's deleteLater takes effect, so peers_ never keeps a stale entry.
  peer->onClosed = [this, peer] {
    peers_.removeAll(peer);
    emit connectionClosed();
  };
  emit connectionOpened();
}

void TestService::onFrame(Peer* peer, const QByteArray& frame) {
  // Echo mode bounces the bytes back without decoding, recording or counting them.
  if (echo_) {
    peer->sendBinary(frame);
    return;
  }
  PBMessage request;
  try {
    request = kit::decode<PBMessage>(std::string_view(frame.constData(), static_cast<size_t>(frame.size())));
  } catch (const kit::WireError&) {
    // Frames that fail to decode are counted and get no reply.
    ++undecodable_;
    return;
  }
  // Recorded before answering, so requests with no reply are still recorded.
  received_.push_back(request);
  const int type = request.type();
  emit envelopeReceived(type);

  std::optional<PBMessage> answer;
  {
    // Reset also when a handler throws, or a later push would skip this peer.
    answering_ = peer;
    const auto answered = qScopeGuard([this] { answering_ = nullptr; });
    // A handler for the type wins over the built-in answers. A handler stored empty means no reply
    // at all.
    if (auto it = handlers_.find(type); it != handlers_.end()) {
      if (it->second) answer = it->second(request);
    } else if (type == CLIENT_CONFIG) {
      PBMessage reply;
      *reply.mutable_clientconfigresponse() = clientConfig_;
      answer = std::move(reply);
    } else {
      // Every other type goes to the chat object.
      answer = chat_.handle(request);
    }
  }
  if (!answer) return;
  internal::fillReply(*answer, request);
  QByteArray bytes = internal::toBytes(*answer);
  // The first hold of this type that has not arrived yet takes the reply. Example: two holdNext(T)
  // calls, then two T requests; the first hold gets the first reply and the second hold the
  // second.
  for (SingleHold& hold : singleHolds_) {
    if (hold.arrived || hold.type != type) continue;
    hold.arrived = true;
    hold.peer = peer;
    hold.bytes = std::move(bytes);
    return;
  }
  // The media delay comes before reply(), so the reply mode applies when the timer fires.
  if (type == CHAT_MEDIA_DOWNLOAD && downloadDelay_.count() > 0) {
    QPointer<Peer> guard(peer);
    QTimer::singleShot(downloadDelay_, this, [this, guard, bytes] {
      if (guard) reply(guard.data(), bytes);
    });
    return;
  }
  reply(peer, bytes);
}

void TestService::reply(Peer* peer, const QByteArray& bytes) {
  // Drop discards the reply; Hold keeps it for releaseHeld.
  switch (replyMode_) {
    case ReplyMode::Drop:
      return;
    case ReplyMode::Hold:
      held_.emplace_back(peer, bytes);
      return;
    case ReplyMode::Answer:
      break;
  }
  // The peer may close during the delay; the QPointer then skips the send.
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
  // Taken out first, so the list starts empty again before anything is sent; closed peers are
  // skipped.
  auto held = std::exchange(held_, {});
  for (auto& [peer, bytes] : held) {
    if (peer) peer->sendBinary(bytes);
  }
}

TestService::HoldToken TestService::holdNext(MessageType type) {
  SingleHold hold;
  // Ids increase with each call, so a token names one hold.
  hold.id = nextHold_++;
  hold.type = type;
  singleHolds_.push_back(std::move(hold));
  return HoldToken{singleHolds_.back().id};
}

bool TestService::isHeld(HoldToken token) const {
  // True only once a reply has been captured for this hold.
  return std::any_of(singleHolds_.begin(), singleHolds_.end(),
                     [&](const SingleHold& hold) { return hold.id == token.id && hold.arrived; });
}

// The hold is removed whether or not anything is sent. false means no reply had arrived yet, or
// the peer is gone or closed.
bool TestService::release(HoldToken token) {
  const auto hit = std::find_if(singleHolds_.begin(), singleHolds_.end(),
                                [&](const SingleHold& hold) { return hold.id == token.id; });
  if (hit == singleHolds_.end()) return false;
  const SingleHold hold = std::move(*hit);
  singleHolds_.erase(hit);
  if (!hold.arrived || !hold.peer || !hold.peer->isOpen()) return false;
  hold.peer->sendBinary(hold.bytes);
  return true;
}

int TestService::releaseHeldOf(MessageType type) {
  // Holds of one type take their requests in the order they were asked for.
  std::vector<SingleHold> due;
  std::vector<SingleHold> kept;
  for (SingleHold& hold : std::exchange(singleHolds_, {})) {
    (hold.arrived && hold.type == type ? due : kept).push_back(std::move(hold));
  }
  // Holds that did not match stay, in their order.
  singleHolds_ = std::move(kept);
  int sent = 0;
  for (const SingleHold& hold : due) {
    if (!hold.peer || !hold.peer->isOpen()) continue;
    hold.peer->sendBinary(hold.bytes);
    ++sent;
  }
  return sent;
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
  // Resets the recorded requests and counters, but not the accept count, uploads or GET records.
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
  // When chatPushSkipsSender_ is set, the peer whose request is being answered is skipped. Outside
  // onFrame answering_ is null, so every peer gets the push.
  broadcast(internal::toBytes(push), chatPushSkipsSender_ ? answering_.data() : nullptr);
}

void TestService::sendEnvelope(const PBMessage& envelope) { broadcast(internal::toBytes(envelope)); }

void TestService::sendBinary(const QByteArray& bytes) { broadcast(bytes); }

void TestService::sendText(const QString& text) {
  for (const auto& peer : peers_) {
    if (peer) peer->sendText(text);
  }
}

// A null except sends to every open entry.
void TestService::broadcast(const QByteArray& bytes, const Peer* except) {
  for (const auto& peer : peers_) {
    if (peer && peer != except) peer->sendBinary(bytes);
  }
}

int TestService::openConnections() const {
  int n = 0;
  for (const auto& peer : peers_) n += (peer && peer->isOpen()) ? 1 : 0;
  return n;
}

void TestService::closeConnections(quint16 code, const QString& reason) {
  // Iterates a copy, since closing a peer can lead to onClosed, which removes it from peers_.
  for (const auto& peer : QList<QPointer<Peer>>(peers_)) {
    if (peer) peer->close(code, reason);
  }
}

void TestService::killConnections() {
  for (const auto& peer : QList<QPointer<Peer>>(peers_)) {
    if (peer) peer->abort();
  }
  // Stalled sockets are aborted as well and forgotten.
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
  // Four countries with two nodes each: eight nodes, hosts 10 to 17, codes such as "HK-1" and
  // "HK-2".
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
  // The demo list's hash.
  list.set_currenthash("demo-1");
  return list;
}

bool serveDemoNodes(TestService& service, std::string* error) {
  VpnNodesResponse nodes = demoNodes();
  int total = 0;
  // Counts the nodes first, so the loop below knows which one comes last.
  for (const auto& country : nodes.nodesbycountry()) total += country.value().nodes_size();
  int index = 0;
  for (auto& country : *nodes.mutable_nodesbycountry()) {
    for (VpnNode& node : *country.mutable_value()->mutable_nodes()) {
      // The last node visited is a Refuse node. The probe delays grow 15 ms per node: 15, 30 and
      // so on up to 120 ms for eight nodes.
      const auto mode = ++index == total ? TestService::NodeMode::Refuse : TestService::NodeMode::Answer;
      const quint16 port =
          service.addNode(QHostAddress(QString::fromStdString(node.ip())), std::chrono::milliseconds(15 * index), mode);
      if (port == 0) {
        if (error) *error = "cannot listen on node " + node.ip();
        // On any failure the listeners already made are removed.
        service.removeNodes();
        return false;
      }
      // The listed port becomes the listener's real port.
      node.mutable_hysteria()->set_port(port);
    }
  }
  // Starts from the current config, so only the node list changes.
  ClientConfigResponse config = service.clientConfig();
  *config.mutable_nodesresponse() = std::move(nodes);
  service.setClientConfig(config);
  return true;
}

ClientConfigResponse demoClientConfig() {
  ClientConfigResponse config;
  // The demo client config carries the eight demo nodes, with their fixed 44300-based ports.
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
