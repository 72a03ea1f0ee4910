#pragma once
// The application's client of the service back end. One object owns the one
// WebSocket bridge, announces the device with a client-configuration request,
// publishes the service's client configuration and node list as two signals,
// keeps both in storage so that the next start shows them at once, follows
// pushes and reconnects, records the tunnel state and sends usage statistics.
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "TolvoAPI.pb.h"
#include "kit/src/chat_push_stream.h"
#include "kit/src/tolvo_api_speed.h"
#include "kit/src/utils/signal.h"
#include "kit/src/ws_bridge.h"

namespace kit {

using NodesValue = std::shared_ptr<const VpnNodesResponse>;       // null: none
using ConfigValue = std::shared_ptr<const ClientConfigResponse>;  // null: none

// Seeded at first access from the storage keys "nodesCache" and "configCache"
// (none when absent or undecodable); every update is a new object.
Signal<NodesValue>& nodesSignal();
Signal<ConfigValue>& configSignal();

namespace internal {
class SpeedTestRun;
}

// The named extras of TolvoApi::chatSendMessage; each empty by default.
struct ChatSendOptions {
  QString content;
  QString mediaPath;
  QString mediaThumbnailPath;
  QStringList mentions;
  std::int64_t replyToMsgId = 0;
};

// A media upload failed below the service's answer: no connection, TLS, an
// answer that is not UTF-8 or not a JSON object, a "media_path" that is not
// text. what() says which. The service's own refusals are ServiceErrors.
class UploadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A downloaded medium is larger than this client would send of its kind;
// what() says by how much. Nothing of it is handed on.
class MediaTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TolvoApi {
 public:
  static constexpr std::chrono::milliseconds kUploadStallTimeout{30000};
  // Build settings (CMake cache variables TEST_SERVER, LOCAL_SERVER and
  // TOLVO_SERVICE_HOST). The test server wins over the local server.
  static const QString kTestServer;
  static const QString kLocalServer;
  static const bool useTestServer;
  static const bool useLocalServer;
  // With the local server only: a loopback "host:port" in this environment
  // variable replaces LOCAL_SERVER at run time; anything else is logged and
  // ignored.
  static const char* const kLocalServerVariable;
  static QString baseDomain();  // "host:port"
  static QString baseUrl();     // written to the start log only

  // The process's instance, created at first use and kept until the end.
  static TolvoApi& instance();
  // Points the process's instance at another service (tests, demos). Only
  // before the first instance().
  static void setInstanceAddress(QString baseDomain, bool useTls);

  // A client of its own; instance() is the one the application uses.
  TolvoApi(QString baseDomain, bool useTls);
  ~TolvoApi();
  TolvoApi(const TolvoApi&) = delete;
  TolvoApi& operator=(const TolvoApi&) = delete;

  // Announces the device and connects. Throws ConnectTimeoutError (10-s
  // limit) or ConnectError when the first connect fails (nothing retries it)
  // or is cut short by forceReconnect or dispose.
  QCoro::Task<void> start(QString secureId);

  // Network changed: lifts the probe's cool-down and reconnects at once.
  void notifyNetworkChange();
  // Back in the foreground: reconnects when the connection is down.
  void onForeground();
  // Recorded for the next statistics report; nothing else.
  void updateVpnStatus(bool connected, QString nodeIp = {}, QString nodeCountry = {}, QString nodeName = {});
  // Completes the report with the tunnel state and the node speeds and sends it
  // without a reply; lost while disconnected.
  QCoro::Task<void> sendUserStatistics(UserStatisticsRequest request);
  void dispose();

  // ---- Latency probe
  // Probes the current node list's online nodes with a tunnel endpoint, all
  // at once, unless the last run ended less than 5 s ago (a network change
  // lifts that). Returns at once; results reach nodesSignal as they come.
  void requestSpeedTest();
  // Times one endpoint: whole milliseconds, or none when it did not answer.
  using EndpointProbe = std::function<QCoro::Task<std::optional<double>>(PingTarget target)>;
  // Replaces the probe for the runs started afterwards; empty restores the real one.
  void setEndpointProbe(EndpointProbe probe);
  // The real probe: TCP connect plus TLS handshake within 5 s, whatever
  // certificate the node presents; no data is sent.
  static QCoro::Task<std::optional<double>> probeEndpoint(PingTarget target);

  // ---- Chat
  // Each sends one request and checks the reply: ServiceError "no response"
  // when none came, ServiceError with the service's error text, else the
  // payload (an empty message when the reply carries another kind or none).
  // Throws std::logic_error at once before start(). chatRegister also fails
  // with a ServiceError carrying the reply's errorMessage when that is not empty.
  QCoro::Task<ChatRegisterResponse> chatRegister(QString userId = {});
  QCoro::Task<ChatRoomsResponse> chatGetRooms();
  QCoro::Task<ChatMessagesResponse> chatGetMessages(std::int64_t roomId, std::int64_t beforeMsgId = 0);
  QCoro::Task<ChatSendMessageResponse> chatSendMessage(std::int64_t roomId, QString messageType,
                                                       ChatSendOptions options = {});
  QCoro::Task<ChatSendMessageResponse> chatSendTextMessage(std::int64_t roomId, QString content,
                                                           std::int64_t replyToMsgId, QStringList mentions);
  QCoro::Task<ChatPinMessageResponse> chatPinMessage(std::int64_t messageId, bool pin);
  QCoro::Task<ChatDeleteMessageResponse> chatDeleteMessage(std::int64_t messageId);
  QCoro::Task<ChatUserInfoResponse> chatGetUserInfo(QString targetUserId);
  QCoro::Task<ChatCreatePrivateResponse> chatCreatePrivate();
  QCoro::Task<ChatTransferToPrivateResponse> chatTransferToPrivate(std::int64_t sourceRoomId, QString targetUserId);
  // Also throws MediaTooLargeError when the file is larger than this client
  // would send for the path's kind (internal::mediaDownloadLimit).
  QCoro::Task<ChatMediaDownloadResponse> chatDownloadMedia(QString mediaPath);
  // Read receipt: written only while connected, nothing awaited or reported.
  void chatMarkRead(std::int64_t roomId, std::int64_t lastReadMsgId);
  // The service's chat pushes, for any number of listeners; lives for the process.
  static ChatPushStream& chatPushStream();
  // POSTs the bytes to "/api/chat/upload" of the service's host, calling
  // onProgress with the share the request has sent, at the end of each
  // 65536-byte chunk it passes (the last call is 1.0). Redirects are not
  // followed. Throws ServiceError "upload failed: <first line of the answer>"
  // on a status other than 200 (a 3xx among them) and "server returned empty
  // media_path"; UploadError for the rest, among them an upload that sent
  // nothing for kUploadStallTimeout or whose answer was not complete that long
  // after its last byte (on the clock seam), and an answer over 64 KiB. The
  // request posts `bytes` itself, not a copy.
  QCoro::Task<ChatMediaUploadResponse> chatUploadMedia(QByteArray bytes, QString fileName, QString mimeType,
                                                       std::function<void(double)> onProgress = {});
  // The same from a file open for reading, streamed from it: the file is
  // never held in memory whole. Its size at the call is the upload's byte
  // count; a file that shrinks meanwhile fails the upload.
  QCoro::Task<ChatMediaUploadResponse> chatUploadMediaFile(std::unique_ptr<QFile> file, QString fileName,
                                                           QString mimeType,
                                                           std::function<void(double)> onProgress = {});

  const std::optional<QString>& secureId() const { return secureId_; }
  WsBridge& bridge() { return bridge_; }
  bool isVpnConnected() const { return isVpnConnected_; }
  // The clock's steady milliseconds at the probe's last end; 0: none yet.
  std::int64_t lastPingEndMs() const { return lastPingEndMs_; }
  // Node ip -> the latency probe's last result text.
  std::map<std::string, std::string>& pingCache() { return pingCache_; }

 private:
  friend class internal::SpeedTestRun;

  void sendClientConfig();
  QCoro::Task<void> sendClientConfigTask();
  // Sends `body` when given, else `bytes`.
  QCoro::Task<ChatMediaUploadResponse> uploadBody(QByteArray bytes, std::unique_ptr<QIODevice> body, qint64 size,
                                                  QString fileName, QString mimeType,
                                                  std::function<void(double)> onProgress);
  void updateNodeList(const VpnNodesResponse& nodes);
  void onReconnected();

  std::optional<QString> secureId_;
  std::optional<ClientConfigRequest> clientConfigRequest_;
  WsBridge bridge_;
  bool isVpnConnected_ = false;
  QString nodeIp_;
  QString nodeCountry_;
  QString nodeName_;
  std::int64_t lastPingEndMs_ = 0;
  std::map<std::string, std::string> pingCache_;
  EndpointProbe endpointProbe_;  // empty: probeEndpoint
  // Cleared on destruction: a reply that comes later finds nobody home.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  // Tests running many cases in one process: the instance and its address
  // forgotten, no node list or configuration.
  static void resetForTests();
};

namespace internal {
// What the signals are seeded with: the storage caches decoded, or none.
NodesValue readNodesCache();
ConfigValue readConfigCache();
// "zh_Hant_HK" -> "zh-Hant", "en_US" -> "en": the language and, when the
// locale names one, its script.
QString languageText(const QString& localeName);
// Milliseconds of a speed-test result text ("success,<score>,<ms>"); 999 otherwise.
int resultMilliseconds(const std::string& result);
// Where media go for a service address "host:port": "http(s)://host:port/api/chat/upload";
// the scheme's own port when the part after the last ":" is no port number.
QString uploadUrl(const QString& baseDomain, bool useTls);
// The most a downloaded medium may hold: what this client sends at most of
// the kind that the path's extension names, 20 MiB for a picture and 500 MiB
// for anything else.
qint64 mediaDownloadLimit(const QString& mediaPath);
// The file name as X-File-Name carries it: UTF-8, percent-encoded but for
// letters, digits and - _ . ! ~ * ' ( ).
QByteArray encodeFileName(const QString& fileName);
// "host:port" with a loopback host (127.x.x.x, [::1] or localhost) and a port
// 1-65535, as given; none for anything else.
std::optional<QString> loopbackServer(const QString& value);
// The override when it is a loopback address, else (with a warning line when
// it was set) the built-in one.
QString localServerAddress(const QString& builtIn, const QString& override);
}  // namespace internal

}  // namespace kit
