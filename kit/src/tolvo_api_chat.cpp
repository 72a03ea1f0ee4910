// The support chat's calls: one envelope each over the shared connection with
// the same reply check, the read receipt without a reply, the pushes as one
// broadcast, and media uploads over HTTP(S).
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <algorithm>
#include <coroutine>
#include <memory>
#include <stdexcept>
#include <string>

#include "kit/src/tolvo_api.h"
#include "kit/src/upload_answer.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/errors.h"
#include "kit/src/utils/log.h"

namespace kit {
namespace {

const QString kTag = QStringLiteral("API");
constexpr qsizetype kUploadChunk = 65536;
constexpr int kMessagesPage = 50;

std::string utf8(const QString& text) { return text.toStdString(); }

// Failures of the reply check carry "no response" or the service's error text.
QCoro::Task<PBMessage> exchange(WsBridge& bridge, PBMessage envelope) {
  std::optional<PBMessage> reply = co_await bridge.send(std::move(envelope));
  if (!reply) throw ServiceError("no response");
  if (!reply->error().empty()) throw ServiceError(reply->error());
  co_return std::move(*reply);
}

// The payload of the expected kind, or an empty one.
template <class R>
R takePayload(PBMessage& reply, PBMessage::PayloadCase expected, R* (PBMessage::*field)()) {
  if (reply.payload_case() != expected) return R();
  return std::move(*(reply.*field)());
}

struct ManagerDeleter {
  // Later, not now: the reply that just finished may still be on the stack.
  void operator()(QNetworkAccessManager* manager) const { manager->deleteLater(); }
};

// Plain pointers only: GCC 12 may destroy an awaiter temporary more than once.
struct ReplyFinished {
  QNetworkReply* reply;

  bool await_ready() const noexcept { return reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> handle) {
    QObject::connect(
        reply, &QNetworkReply::finished, reply, [handle] { handle.resume(); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
  }
  void await_resume() const noexcept {}
};

// The service address and scheme the bridge was made with.
std::pair<QString, bool> serviceAddress(const WsBridge& bridge) {
  QString url = bridge.url();
  const bool tls = url.startsWith(QLatin1String("wss://"));
  url.remove(0, tls ? 6 : 5);
  if (url.endsWith(QLatin1String("/ws"))) url.chop(3);
  return {url, tls};
}

}  // namespace

// ---- Request-and-reply calls

namespace {

PBMessage newEnvelope(WsBridge& bridge, MessageType type) {
  PBMessage envelope;
  envelope.set_type(type);
  envelope.set_requestid(bridge.nextRequestId());
  return envelope;
}

std::string deviceIdOf(const std::optional<QString>& secureId) {
  if (!secureId) throw std::logic_error("chat call before TolvoApi::start");
  return utf8(*secureId);
}

}  // namespace

QCoro::Task<ChatRegisterResponse> TolvoApi::chatRegister(QString userId) {
  const std::string deviceId = deviceIdOf(secureId_);
  PBMessage envelope = newEnvelope(bridge_, CHAT_REGISTER);
  auto* request = envelope.mutable_chatregisterrequest();
  request->set_deviceid(deviceId);
  request->set_userid(utf8(userId));
  PBMessage reply = co_await exchange(bridge_, std::move(envelope));
  ChatRegisterResponse response =
      takePayload(reply, PBMessage::kChatRegisterResponse, &PBMessage::mutable_chatregisterresponse);
  // A refusal may come inside the payload; whatever else it carries, it is no registration.
  if (!response.errormessage().empty()) throw ServiceError(response.errormessage());
  co_return response;
}

QCoro::Task<ChatRoomsResponse> TolvoApi::chatGetRooms() {
  const std::string deviceId = deviceIdOf(secureId_);
  PBMessage envelope = newEnvelope(bridge_, CHAT_ROOMS);
  envelope.mutable_chatroomsrequest()->set_deviceid(deviceId);
  PBMessage reply = co_await exchange(bridge_, std::move(envelope));
  co_return takePayload(reply, PBMessage::kChatRoomsResponse, &PBMessage::mutable_chatroomsresponse);
}

QCoro::Task<ChatMessagesResponse> TolvoApi::chatGetMessages(std::int64_t roomId, std::int64_t beforeMsgId) {
  const std::string deviceId = deviceIdOf(secureId_);
  PBMessage envelope = newEnvelope(bridge_, CHAT_MESSAGES);
  auto* request = envelope.mutable_chatmessagesrequest();
  request->set_roomid(roomId);
  request->set_beforemsgid(beforeMsgId);
  request->set_limit(kMessagesPage);
  request->set_deviceid(deviceId);
  PBMessage reply = co_await exchange(bridge_, std::move(envelope));
  co_return takePayload(reply, PBMessage::kChatMessagesResponse, &PBMessage::mutable_chatmessagesresponse);
}

QCoro::Task<ChatSendMessageResponse> TolvoApi::chatSendMessage(std::int64_t roomId, QString messageType,
                                                               ChatSendOptions options) {
  const std::string deviceId = deviceIdOf(secureId_);
  PBMessage envelope = newEnvelope(bridge_, CHAT_SEND_MESSAGE);
  auto* request = envelope.mutable_chatsendmessagerequest();
  request->set_roomid(roomId);
  request->set_deviceid(deviceId);
  request->set_messagetype(utf8(messageType));
  request->set_content(utf8(options.content));
  request->set_mediapath(utf8(options.mediaPath));
  request->set_mediathumbnailpath(utf8(options.mediaThumbnailPath));
  // The chat never fills the media sizes.
  request->set_mediawidth(0);
  request->set_mediaheight(0);
  request->set_mediaduration(0);
  request->set_replytomsgid(options.replyToMsgId);
  for (const QString& mention : options.mentions) request->add_mentions(utf8(mention));
  PBMessage reply = co_await exchange(bridge_, std::move(envelope));
  co_return takePayload(reply, PBMessage::kChatSendMessageResponse, &PBMessage::mutable_chatsendmessageresponse);
}

QCoro::Task<ChatSendMessageResponse> TolvoApi::chatSendTextMessage(std::int64_t roomId, QString content,
                                                                   std::int64_t replyToMsgId, QStringList mentions) {
  ChatSendOptions options;
  options.content = std::move(content);
  options.mentions = std::move(mentions);
  options.replyToMsgId = replyToMsgId;
  auto task = chatSendMessage(roomId, QStringLiteral("text"), std::move(options));
  co_return co_await std::move(task);
}

QCoro::Task<ChatPinMessageResponse> TolvoApi::chatPinMessage(std::int64_t messageId, bool pin) {
  const std::string deviceId = deviceIdOf(secureId_);
  PBMessage envelope = newEnvelope(bridge_, CHAT_PIN_MESSAGE);
  auto* request = envelope.mutable_chatpinmessagerequest();
  request->set_messageid(messageId);
  request->set_pin(pin);
  request->set_deviceid(deviceId);
  PBMessage reply = co_await exchange(bridge_, std::move(envelope));
  co_return takePayload(reply, PBMessage::kChatPinMessageResponse, &PBMessage::mutable_chatpinmessageresponse);
}

QCoro::Task<ChatDeleteMessageResponse> TolvoApi::chatDeleteMessage(std::int64_t messageId) {
  const std::string deviceId = deviceIdOf(secureId_);
  PBMessage envelope = newEnvelope(bridge_, CHAT_DELETE_MESSAGE);
  auto* request = envelope.mutable_chatdeletemessagerequest();
  request->set_messageid(messageId);
  request->set_deviceid(deviceId);
  PBMessage reply = co_await exchange(bridge_, std::move(envelope));
  co_return takePayload(reply, PBMessage::kChatDeleteMessageResponse, &PBMessage::mutable_chatdeletemessageresponse);
}

QCoro::Task<ChatUserInfoResponse> TolvoApi::chatGetUserInfo(QString targetUserId) {
  const std::string deviceId = deviceIdOf(secureId_);
  PBMessage envelope = newEnvelope(bridge_, CHAT_USER_INFO);
  auto* request = envelope.mutable_chatuserinforequest();
  request->set_targetuserid(utf8(targetUserId));
  request->set_deviceid(deviceId);
  PBMessage reply = co_await exchange(bridge_, std::move(envelope));
  co_return takePayload(reply, PBMessage::kChatUserInfoResponse, &PBMessage::mutable_chatuserinforesponse);
}

QCoro::Task<ChatCreatePrivateResponse> TolvoApi::chatCreatePrivate() {
  const std::string deviceId = deviceIdOf(secureId_);
  PBMessage envelope = newEnvelope(bridge_, CHAT_CREATE_PRIVATE);
  envelope.mutable_chatcreateprivaterequest()->set_deviceid(deviceId);
  PBMessage reply = co_await exchange(bridge_, std::move(envelope));
  co_return takePayload(reply, PBMessage::kChatCreatePrivateResponse, &PBMessage::mutable_chatcreateprivateresponse);
}

QCoro::Task<ChatTransferToPrivateResponse> TolvoApi::chatTransferToPrivate(std::int64_t sourceRoomId,
                                                                           QString targetUserId) {
  const std::string deviceId = deviceIdOf(secureId_);
  PBMessage envelope = newEnvelope(bridge_, CHAT_TRANSFER_TO_PRIVATE);
  auto* request = envelope.mutable_chattransfertoprivaterequest();
  request->set_deviceid(deviceId);
  request->set_targetuserid(utf8(targetUserId));
  request->set_sourceroomid(sourceRoomId);
  PBMessage reply = co_await exchange(bridge_, std::move(envelope));
  co_return takePayload(reply, PBMessage::kChatTransferToPrivateResponse,
                        &PBMessage::mutable_chattransfertoprivateresponse);
}

QCoro::Task<ChatMediaDownloadResponse> TolvoApi::chatDownloadMedia(QString mediaPath) {
  deviceIdOf(secureId_);  // the request itself carries no device id
  PBMessage envelope = newEnvelope(bridge_, CHAT_MEDIA_DOWNLOAD);
  envelope.mutable_chatmediadownloadrequest()->set_mediapath(utf8(mediaPath));
  PBMessage reply = co_await exchange(bridge_, std::move(envelope));
  co_return takePayload(reply, PBMessage::kChatMediaDownloadResponse, &PBMessage::mutable_chatmediadownloadresponse);
}

void TolvoApi::chatMarkRead(std::int64_t roomId, std::int64_t lastReadMsgId) {
  if (!secureId_) return;  // a receipt never fails visibly
  PBMessage envelope = newEnvelope(bridge_, CHAT_READ_RECEIPT);
  auto* request = envelope.mutable_chatreadreceiptrequest();
  request->set_roomid(roomId);
  request->set_lastreadmsgid(lastReadMsgId);
  request->set_deviceid(utf8(*secureId_));
  bridge_.sendFireAndForget(envelope);
}

ChatPushStream& TolvoApi::chatPushStream() {
  static ChatPushStream* stream = new ChatPushStream;  // for the whole process, never closed
  return *stream;
}

// ---- Media upload

QCoro::Task<ChatMediaUploadResponse> TolvoApi::chatUploadMedia(QByteArray bytes, QString fileName, QString mimeType,
                                                               std::function<void(double)> onProgress) {
  const std::string deviceId = deviceIdOf(secureId_);
  Logger::i(QStringLiteral("[chat] uploading via HTTP: ") + fileName + QStringLiteral(" (") +
                QString::number(static_cast<double>(bytes.size()) / 1024.0 / 1024.0, 'f', 1) + QStringLiteral(" MB, ") +
                mimeType + QStringLiteral(")"),
            kTag);

  const std::pair<QString, bool> address = serviceAddress(bridge_);
  // This upload's own client, certificates verified as usual; gone at the end
  // whatever the outcome.
  std::unique_ptr<QNetworkAccessManager, ManagerDeleter> manager(new QNetworkAccessManager);
  QNetworkRequest request{QUrl(internal::uploadUrl(address.first, address.second))};
  request.setRawHeader("X-Device-Id", QByteArray::fromStdString(deviceId));
  request.setRawHeader("X-File-Name", internal::encodeFileName(fileName));
  request.setRawHeader("X-Mime-Type", mimeType.toUtf8());
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
  request.setHeader(QNetworkRequest::ContentLengthHeader, bytes.size());

  // Progress counts what was handed to the request, not what reached the
  // service. The request reads the caller's bytes in place: a copy would
  // double the memory of a large file.
  const auto total = static_cast<double>(bytes.size());
  for (qsizetype offset = 0; offset < bytes.size(); offset += kUploadChunk) {
    const qsizetype end = std::min(offset + kUploadChunk, bytes.size());
    if (onProgress) onProgress(static_cast<double>(end) / total);
  }

  QNetworkReply* reply = manager->post(request, bytes);
  bytes = QByteArray();  // the request holds the data now

  // A connection that moves nothing either way for the stall time ends the
  // upload, so that a service that stopped answering does not keep the
  // caller waiting for ever.
  bool stalled = false;
  std::unique_ptr<Timer> stallTimer;
  const auto armStallTimer = [&stallTimer, &stalled, reply] {
    stallTimer = clock().singleShot(kUploadStallTimeout, [&stalled, reply] {
      stalled = true;
      reply->abort();
    });
  };
  armStallTimer();
  const QMetaObject::Connection sent =
      QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [armStallTimer](qint64, qint64) { armStallTimer(); });
  const QMetaObject::Connection received = QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                                                            [armStallTimer](qint64, qint64) { armStallTimer(); });
  co_await ReplyFinished{reply};
  QObject::disconnect(sent);
  QObject::disconnect(received);
  stallTimer.reset();

  if (stalled) {
    Logger::w(QStringLiteral("[chat] HTTP upload stalled: ") + fileName, kTag);
    throw UploadError("upload stalled: nothing sent or received for " +
                      std::to_string(kUploadStallTimeout.count() / 1000) + " s");
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) throw UploadError(utf8(reply->errorString()));  // no answer: connection or TLS
  const internal::UploadAnswer answer = internal::readUploadAnswer(status.toInt(), reply->readAll());
  switch (answer.kind) {
    case internal::UploadAnswer::Kind::stored:
      break;
    case internal::UploadAnswer::Kind::failed:
      Logger::w(QStringLiteral("[chat] HTTP upload failed: status=") + QString::number(status.toInt()) +
                    QStringLiteral(", body=") + answer.text,
                kTag);
      throw ServiceError("upload failed: " + utf8(answer.text));
    case internal::UploadAnswer::Kind::emptyPath:
      throw ServiceError("server returned empty media_path");
    case internal::UploadAnswer::Kind::malformed:
      throw UploadError(utf8(answer.text));
  }
  const QString& mediaPath = answer.text;

  Logger::i(QStringLiteral("[chat] upload success: ") + fileName + QStringLiteral(" -> ") + mediaPath, kTag);
  ChatMediaUploadResponse response;
  response.set_mediapath(utf8(mediaPath));
  co_return response;
}

namespace internal {

QString uploadUrl(const QString& baseDomain, bool useTls) {
  const QString host = baseDomain.section(QLatin1Char(':'), 0, 0);
  int port = useTls ? 443 : 80;
  if (const qsizetype colon = baseDomain.lastIndexOf(QLatin1Char(':')); colon >= 0) {
    bool ok = false;
    const int given = baseDomain.mid(colon + 1).toInt(&ok);
    if (ok && given >= 0 && given <= 65535) port = given;
  }
  return (useTls ? QStringLiteral("https://") : QStringLiteral("http://")) + host + QLatin1Char(':') +
         QString::number(port) + QStringLiteral("/api/chat/upload");
}

QByteArray encodeFileName(const QString& fileName) {
  return QUrl::toPercentEncoding(fileName, QByteArrayLiteral("!*'()"));
}

}  // namespace internal

}  // namespace kit
