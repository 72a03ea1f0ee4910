#pragma once
// The local test service: a real WebSocket server at "/ws" (plain or TLS)
// speaking the service envelope, for the tests, the benchmarks and the demo
// program. It answers CLIENT_CONFIG, records every envelope it receives, and
// on command pushes, delays or drops replies, closes or kills connections,
// refuses new ones, stops answering pings, and sends text frames or garbage.
// It answers the chat requests from rooms kept in memory, takes media uploads
// over HTTP at "/api/chat/upload" on the same port, and runs TLS listeners on
// loopback addresses that stand in for the nodes the client probes.
//
// Everything runs on the thread that created it; tests drive it directly and
// spin the event loop (QTest::qWaitFor) while the client talks to it.
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "TolvoAPI.pb.h"
#include "testing/service/chat_rooms.h"
#include "testing/service/test_certificates.h"

class QTcpServer;
class QTcpSocket;
class QWebSocketServer;

namespace testing_support {

namespace internal {
class Peer;
class HttpPeer;
class DownloadPeer;
class NodeListener;
}  // namespace internal

class TestService : public QObject {
  Q_OBJECT

 public:
  // Answers a request; none sends nothing back. The reply's type and request
  // id are filled in from the request when left empty.
  using Handler = std::function<std::optional<PBMessage>(const PBMessage& request)>;

  enum class ReplyMode {
    Answer,  // reply (after the reply delay, if any)
    Drop,    // record the request, never reply
    Hold,    // keep replies until releaseHeld()
  };

  explicit TestService(QObject* parent = nullptr);
  ~TestService() override;

  // Listens on 127.0.0.1; port 0 picks a free one.
  bool listen(quint16 port = 0, const QHostAddress& address = QHostAddress::LocalHost);
  bool listenTls(const TestCertificates& certificates, quint16 port = 0,
                 const QHostAddress& address = QHostAddress::LocalHost);
  // Stops listening; open connections stay. A later listen() may reuse the port.
  void stopListening();
  bool isListening() const;
  quint16 port() const;
  // "127.0.0.1:port", the form the client's service address takes.
  QString hostAndPort() const;

  // ---- Answers
  // What CLIENT_CONFIG requests are answered with.
  void setClientConfig(const ClientConfigResponse& config);
  const ClientConfigResponse& clientConfig() const { return clientConfig_; }
  // Replaces the answer for one message type (CLIENT_CONFIG included).
  void setHandler(MessageType type, Handler handler);
  void setReplyMode(ReplyMode mode);
  // Replies wait this long (real time) before they go out.
  void setReplyDelay(std::chrono::milliseconds delay) { replyDelay_ = delay; }
  // Answers to CHAT_MEDIA_DOWNLOAD wait this long (real time) more, so that
  // a download is seen in progress; the other replies keep their pace.
  void setDownloadDelay(std::chrono::milliseconds delay) { downloadDelay_ = delay; }
  // Sends every held reply now, in order.
  void releaseHeld();
  int heldReplies() const { return static_cast<int>(held_.size()); }
  // Holding one reply while the others go out: the reply to the next request
  // of `type` that gets one (computed when the request comes, as usual) waits,
  // whatever the reply mode, until it is released. Each call takes the next
  // such request after those already taken.
  struct HoldToken {
    int id = 0;
  };
  HoldToken holdNext(MessageType type);
  // Whether the token's request has come and its reply waits.
  bool isHeld(HoldToken token) const;
  // Sends the token's reply now; true when it went out. A token whose request
  // has not come yet is given up (that request is answered as usual); an
  // unknown or spent token, or a closed connection, sends nothing.
  bool release(HoldToken token);
  // Sends the waiting replies to requests of `type` in the order the requests
  // came; returns how many went out. Holds whose request has not come stay.
  int releaseHeldOf(MessageType type);
  // Every binary frame goes straight back as it came, undecoded.
  void setEcho(bool on) { echo_ = on; }

  // ---- What came in
  const std::vector<PBMessage>& received() const { return received_; }
  std::vector<PBMessage> receivedOfType(MessageType type) const;
  int countReceived(MessageType type) const;
  int undecodableFrames() const { return undecodable_; }
  int textFramesReceived() const { return textFrames_; }
  void clearReceived();

  // ---- Sending to every open connection
  void pushNodes(const VpnNodesResponse& nodes);
  void pushClientConfig(const ClientConfigResponse& config);
  void pushChat(const ChatPushEvent& event);
  void sendEnvelope(const PBMessage& envelope);
  void sendBinary(const QByteArray& bytes);
  void sendText(const QString& text);

  // ---- Connections
  int openConnections() const;
  int connectionsAccepted() const { return accepted_; }
  // Closing handshake on every open connection, with this close code and reason.
  void closeConnections(quint16 code = 1000, const QString& reason = {});
  // TCP torn down at once, no closing handshake.
  void killConnections();
  // New TCP connections are closed as soon as they are accepted.
  void setRefuseConnections(bool on) { refuse_ = on; }
  // New TCP connections are accepted and then never answered.
  void setStallConnections(bool on) { stall_ = on; }
  // Off: new connections are served by the service's own frame handling,
  // which never answers a ping (Qt's WebSocket always does).
  void setAnswerPings(bool on) { answerPings_ = on; }
  // Off (with pings off): those connections also leave the client's closing
  // handshake unanswered, so its socket hangs until it gives up.
  void setAnswerCloses(bool on) { answerCloses_ = on; }
  int pingsReceived() const { return pings_; }

  // ---- Chat
  // Chat requests without a handler of their own are answered from here; its
  // pushes go to every open connection.
  ChatRooms& chat() { return chat_; }
  // On: a chat push that a request caused leaves out the connection the
  // request came on (the sender has its reply). Pushes of the tests' own
  // making still go to every connection. Off by default.
  void setChatPushSkipsSender(bool on) { chatPushSkipsSender_ = on; }

  // ---- Media upload: POST /api/chat/upload on the service's own port
  struct Upload {
    QByteArray deviceId;     // X-Device-Id
    QByteArray rawFileName;  // X-File-Name as it came
    QString fileName;        // and percent-decoded
    QByteArray mimeType;     // X-Mime-Type
    QByteArray contentType;
    qint64 contentLength = -1;
    QByteArray body;
    QString mediaPath;  // what it was answered with; empty when refused
  };
  struct HttpAnswer {
    int status = 200;
    QByteArray body;
  };
  // Uploads that passed the header checks, in order.
  const std::vector<Upload>& uploads() const { return uploads_; }
  void clearUploads() { uploads_.clear(); }
  // Every upload that passes the checks gets this answer instead of its media
  // path (a failure status, a body that is no JSON, an empty "media_path");
  // none restores the normal answer.
  void setUploadAnswer(std::optional<HttpAnswer> answer) { uploadAnswer_ = std::move(answer); }
  // Largest body taken; a bigger one is answered 413.
  static constexpr qint64 kMaxUpload = 64ll * 1024 * 1024;

  // ---- Download site: GET on the service's own port (https with listenTls)
  // "/downloads/windows_latest.json" answers the manifest below. Installers
  // are served at the paths given to setDownload. "/hops/N/<path>" redirects
  // N times before it serves "/<path>"; "/to-http/<path>" redirects to the
  // same path over plain http. Anything else is 404.
  static constexpr char kManifestPath[] = "/downloads/windows_latest.json";
  struct ManifestAnswer {
    int status = 200;
    QByteArray body = R"({"version":"0.0.1","changelog":"","url":"","force_update":false})";
    // Real-time waits before the head goes out, and after half of the body.
    std::chrono::milliseconds headDelay{0};
    std::chrono::milliseconds midBodyDelay{0};
  };
  void setManifest(ManifestAnswer answer) { manifest_ = std::move(answer); }
  int manifestRequests() const;
  struct Download {
    QByteArray bytes;
    int status = 200;
    bool withLength = true;
    // Claimed in Content-Length instead of the real size (-1: the real size).
    qint64 claimedLength = -1;
    // The connection closes after this many bytes of the body (-1: all of them).
    qint64 cutAfter = -1;
    // The body stops after this many bytes until releaseDelayed() (-1: never).
    qint64 holdAfter = -1;
    // The hold also ends by itself after this long (none: only releaseDelayed() ends it).
    std::optional<std::chrono::milliseconds> resumeAfter = std::nullopt;
  };
  void setDownload(const QString& path, Download download);
  void clearDownloads() { downloads_.clear(); }
  struct GetRequest {
    QByteArray path;
    std::map<QByteArray, QByteArray> headers;  // names in lower case
  };
  const std::vector<GetRequest>& getRequests() const { return getRequests_; }
  // Sends every answer that waits for its delay now.
  void releaseDelayed();

  // ---- Nodes to probe: TLS listeners on 127.0.0.0/8 only
  enum class NodeMode {
    Answer,  // completes the handshake once the delay has passed
    Stall,   // accepts TCP and never answers
    Refuse,  // nothing listens: connections are refused
  };
  // The node's port; 0 when the address is not a loopback one or cannot be
  // bound. port 0 picks a free one.
  quint16 addNode(const QHostAddress& address, std::chrono::milliseconds handshakeDelay = {},
                  NodeMode mode = NodeMode::Answer, quint16 port = 0);
  // TCP connections a node accepted, and those that have ended since.
  int nodeConnections(const QHostAddress& address, quint16 port) const;
  int nodeConnectionsEnded(const QHostAddress& address, quint16 port) const;
  void removeNodes();

 signals:
  void envelopeReceived(int type);
  void connectionOpened();
  void connectionClosed();

 private:
  friend class internal::HttpPeer;
  friend class internal::DownloadPeer;

  void onTcpConnection(QTcpSocket* socket);
  // The request line tells a WebSocket upgrade from an upload.
  void route(QTcpSocket* socket, bool answerPings, bool answerCloses);
  void serveWebSocket(QTcpSocket* socket, bool answerPings, bool answerCloses);
  HttpAnswer onUpload(const QByteArray& method, const QByteArray& path, const std::map<QByteArray, QByteArray>& headers,
                      const QByteArray& body);
  const internal::NodeListener* findNode(const QHostAddress& address, quint16 port) const;
  void attach(internal::Peer* peer);
  void onFrame(internal::Peer* peer, const QByteArray& frame);
  void reply(internal::Peer* peer, const QByteArray& bytes);
  void broadcast(const QByteArray& bytes, const internal::Peer* except = nullptr);

  QTcpServer* listener_ = nullptr;
  QWebSocketServer* upgrader_ = nullptr;
  QList<QPointer<internal::Peer>> peers_;
  QList<QPointer<QTcpSocket>> stalled_;

  ClientConfigResponse clientConfig_;
  std::map<int, Handler> handlers_;
  ReplyMode replyMode_ = ReplyMode::Answer;
  std::chrono::milliseconds replyDelay_{0};
  std::chrono::milliseconds downloadDelay_{0};
  std::vector<std::pair<QPointer<internal::Peer>, QByteArray>> held_;
  struct SingleHold {
    int id = 0;
    int type = 0;
    bool arrived = false;
    QPointer<internal::Peer> peer;
    QByteArray bytes;
  };
  std::vector<SingleHold> singleHolds_;  // in the order they were asked for
  int nextHold_ = 1;
  // The connection whose request is being answered, while it is.
  QPointer<internal::Peer> answering_;
  bool chatPushSkipsSender_ = false;
  bool echo_ = false;

  std::vector<PBMessage> received_;
  int undecodable_ = 0;
  int textFrames_ = 0;
  int pings_ = 0;
  int accepted_ = 0;
  bool refuse_ = false;
  bool stall_ = false;
  bool answerPings_ = true;
  bool answerCloses_ = true;

  ChatRooms chat_;
  std::vector<Upload> uploads_;
  std::optional<HttpAnswer> uploadAnswer_;

  ManifestAnswer manifest_;
  std::map<QByteArray, Download> downloads_;
  std::vector<GetRequest> getRequests_;
  QList<QPointer<internal::DownloadPeer>> downloadPeers_;
  bool tls_ = false;

  std::optional<TestCertificates> nodeCertificates_;
  QList<QPointer<internal::NodeListener>> nodes_;
};

// A small demo data set: a few countries of nodes on 127.0.0.x addresses.
VpnNodesResponse demoNodes();
ClientConfigResponse demoClientConfig();

// The demo nodes made real for the run command: a listener for each on its
// address and a free port (one slower than the next, the last one refusing),
// and the service's client configuration naming those ports, so that any
// number of services, tests and benchmarks share the machine. False, with
// the reason in `error`, when a node's address cannot be bound.
bool serveDemoNodes(TestService& service, std::string* error = nullptr);

}  // namespace testing_support
