// The support chat's calls: one envelope each over the shared connection with
// the same reply check, the read receipt without a reply, the pushes as one
// broadcast, and media uploads over HTTP(S).
#include <QFile>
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
constexpr qint64 kMaxPictureBytes = 20LL * 1024 * 1024;
constexpr qint64 kMaxMediaBytes = 500LL * 1024 * 1024;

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
  ChatMediaDownloadResponse response =
      takePayload(reply, PBMessage::kChatMediaDownloadResponse, &PBMessage::mutable_chatmediadownloadresponse);
  // Checked before anyone writes it: another participant's medium is no
  // larger than what this client would have let them send.
  const qint64 limit = internal::mediaDownloadLimit(mediaPath);
  const auto size = static_cast<qint64>(response.filedata().size());
  if (size > limit) {
    Logger::w(QStringLiteral("[chat] media download refused: ") + mediaPath + QStringLiteral(" holds ") +
                  QString::number(size) + QStringLiteral(" bytes"),
              kTag);
    throw MediaTooLargeError("media larger than " + std::to_string(limit / (1024 * 1024)) + " MiB: " +
                             std::to_string(size) + " bytes");
  }
  co_return response;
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

namespace {

// An open file read as a body of the size it had when the upload began: a
// file that grows meanwhile sends no more than its Content-Length, one that
// shrinks fails the upload instead of sending a short body.
class FileBody final : public QIODevice {
 public:
  FileBody(std::unique_ptr<QFile> file, qint64 size) : file_(std::move(file)), size_(size) {}

  bool isSequential() const override { return false; }
  qint64 size() const override { return size_; }
  bool seek(qint64 position) override { return QIODevice::seek(position) && file_->seek(position); }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 want = std::min(maxSize, size_ - pos());
    if (want <= 0) return 0;
    const qint64 got = file_->read(data, want);
    if (got <= 0) {
      setErrorString(got < 0 ? file_->errorString() : QStringLiteral("the file became shorter during the upload"));
      return -1;
    }
    return got;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  std::unique_ptr<QFile> file_;
  qint64 size_;
};

// What the request has sent, reported as the ends of the 65536-byte chunks it
// has passed, each once and in order, the last one being 1.0.
class ChunkProgress {
 public:
  ChunkProgress(qint64 total, std::function<void(double)> onProgress)
      : total_(total), onProgress_(std::move(onProgress)) {}

  void reached(qint64 sent) {
    if (!onProgress_ || total_ <= 0) return;
    sent = std::min(sent, total_);
    while (reported_ < total_) {
      const qint64 next = std::min(reported_ + qint64(kUploadChunk), total_);
      if (next > sent) return;
      reported_ = next;
      onProgress_(static_cast<double>(next) / static_cast<double>(total_));
    }
  }

 private:
  qint64 total_;
  qint64 reported_ = 0;
  std::function<void(double)> onProgress_;
};

}  // namespace

QCoro::Task<ChatMediaUploadResponse> TolvoApi::chatUploadMedia(QByteArray bytes, QString fileName, QString mimeType,
                                                               std::function<void(double)> onProgress) {
  const qint64 size = bytes.size();
  auto upload = uploadBody(std::move(bytes), nullptr, size, std::move(fileName), std::move(mimeType),
                           std::move(onProgress));
  co_return co_await std::move(upload);
}

QCoro::Task<ChatMediaUploadResponse> TolvoApi::chatUploadMediaFile(std::unique_ptr<QFile> file, QString fileName,
                                                                   QString mimeType,
                                                                   std::function<void(double)> onProgress) {
  if (!file || !file->isOpen() || !file->isReadable()) throw UploadError("the file to upload is not open for reading");
  const qint64 size = file->size();
  if (!file->seek(0)) throw UploadError(utf8(file->errorString()));
  auto body = std::make_unique<FileBody>(std::move(file), size);
  body->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  auto upload = uploadBody(QByteArray(), std::move(body), size, std::move(fileName), std::move(mimeType),
                           std::move(onProgress));
  co_return co_await std::move(upload);
}

QCoro::Task<ChatMediaUploadResponse> TolvoApi::uploadBody(QByteArray bytes, std::unique_ptr<QIODevice> body,
                                                          qint64 size, QString fileName, QString mimeType,
                                                          std::function<void(double)> onProgress) {
  const std::string deviceId = deviceIdOf(secureId_);
  Logger::i(QStringLiteral("[chat] uploading via HTTP: ") + fileName + QStringLiteral(" (") +
                QString::number(static_cast<double>(size) / 1024.0 / 1024.0, 'f', 1) + QStringLiteral(" MB, ") +
                mimeType + QStringLiteral(")"),
            kTag);

  const std::pair<QString, bool> address = serviceAddress(bridge_);
  // This upload's own client, certificates verified as usual; gone at the end
  // whatever the outcome. A body device goes with it, after the request that reads it.
  std::unique_ptr<QNetworkAccessManager, ManagerDeleter> manager(new QNetworkAccessManager);
  if (body) body->setParent(manager.get());
  QNetworkRequest request{QUrl(internal::uploadUrl(address.first, address.second))};
  // The device id (and on 307/308 the body) goes to the service's address
  // only, never where an answer points.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // Every step of what went out, not one in 100 ms: the last bytes before a
  // pause are progress too, and the stall timer must see them.
  request.setAttribute(QNetworkRequest::EmitAllUploadProgressSignalsAttribute, true);
  request.setRawHeader("X-Device-Id", QByteArray::fromStdString(deviceId));
  request.setRawHeader("X-File-Name", internal::encodeFileName(fileName));
  request.setRawHeader("X-Mime-Type", mimeType.toUtf8());
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
  request.setHeader(QNetworkRequest::ContentLengthHeader, size);

  // The request reads the caller's bytes in place: a copy would double the
  // memory of a large file.
  QNetworkReply* reply = body ? manager->post(request, body.release()) : manager->post(request, bytes);
  bytes = QByteArray();  // the request holds the data now
  reply->setReadBufferSize(internal::kMaxUploadAnswer);

  // Progress is what the request has sent, in whole chunks.
  ChunkProgress progress(size, std::move(onProgress));
  // The stall timer counts from the last byte sent: a service that stops
  // reading, or that never finishes its answer, ends the upload. Pieces of an
  // answer do not re-arm it, so an answer trickled byte by byte cannot keep
  // the caller waiting.
  bool stalled = false;
  qint64 sent = 0;
  std::unique_ptr<Timer> stallTimer;
  const auto armStallTimer = [&stallTimer, &stalled, reply] {
    stallTimer = clock().singleShot(kUploadStallTimeout, [&stalled, reply] {
      stalled = true;
      reply->abort();
    });
  };
  armStallTimer();
  const QMetaObject::Connection sending = QObject::connect(
      reply, &QNetworkReply::uploadProgress, reply, [&sent, &progress, armStallTimer](qint64 bytesSent, qint64) {
        if (bytesSent <= sent) return;
        sent = bytesSent;
        armStallTimer();
        progress.reached(bytesSent);
      });
  // The answer is read as it comes, up to its bound; beyond it the rest is
  // not waited for.
  QByteArray answerBytes;
  bool answerCut = false;
  const auto readAnswer = [reply, &answerBytes, &answerCut] {
    if (answerCut || !reply->isOpen()) return;
    answerBytes += reply->read(internal::kMaxUploadAnswer + 1 - answerBytes.size());
    if (answerBytes.size() > internal::kMaxUploadAnswer) {
      answerBytes.truncate(internal::kMaxUploadAnswer);
      answerCut = true;
      reply->abort();
    }
  };
  const QMetaObject::Connection receiving = QObject::connect(reply, &QNetworkReply::readyRead, reply, readAnswer);
  co_await ReplyFinished{reply};
  QObject::disconnect(sending);
  QObject::disconnect(receiving);
  stallTimer.reset();
  readAnswer();

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (stalled) {
    // An answer whose head came but whose body did not finish: not silence.
    const bool answering = status.isValid();
    Logger::w(QStringLiteral("[chat] HTTP upload stalled: ") + fileName, kTag);
    const std::string limit = std::to_string(kUploadStallTimeout.count() / 1000) + " s";
    throw UploadError(answering ? "upload stalled: the answer was not complete " + limit + " after the last byte sent"
                                : "upload stalled: nothing sent or received for " + limit);
  }
  if (!status.isValid()) {
    // No answer: connection or TLS. A service that refuses a body by closing
    // while it comes leaves no answer either: this client reads one only once
    // the body is out, and the close takes it away.
    QString why = reply->errorString();
    const bool cut = reply->error() == QNetworkReply::RemoteHostClosedError ||
                     reply->error() == QNetworkReply::UnknownNetworkError;
    if (cut && sent < size) {
      why = QStringLiteral("the service closed the connection after %1 of %2 MB, without an answer")
                .arg(static_cast<double>(sent) / 1024.0 / 1024.0, 0, 'f', 1)
                .arg(static_cast<double>(size) / 1024.0 / 1024.0, 0, 'f', 1);
    }
    Logger::w(QStringLiteral("[chat] HTTP upload failed: ") + why + QStringLiteral(" (error %1)").arg(reply->error()),
              kTag);
    throw UploadError(utf8(why));
  }
  if (reply->error() != QNetworkReply::NoError && !answerCut && status.toInt() == 200) {
    // An answer cut short by the connection is no answer.
    Logger::w(QStringLiteral("[chat] HTTP upload failed: ") + reply->errorString(), kTag);
    throw UploadError(utf8(reply->errorString()));
  }
  const internal::UploadAnswer answer = internal::readUploadAnswer(status.toInt(), answerBytes, !answerCut);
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
      Logger::w(QStringLiteral("[chat] HTTP upload failed: ") + answer.text, kTag);
      throw UploadError(utf8(answer.text));
  }
  // Whatever the request had not reported yet went out: the service has it all.
  progress.reached(size);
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

qint64 mediaDownloadLimit(const QString& mediaPath) {
  static const QStringList kPictures = {
      QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("gif"),
      QStringLiteral("webp"), QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("bmp"),
      QStringLiteral("tiff"), QStringLiteral("tif"),  QStringLiteral("svg")};
  const QString segment = mediaPath.section(QLatin1Char('/'), -1);
  const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
  const QString extension = dot < 0 ? QString() : segment.mid(dot + 1).toLower();
  return kPictures.contains(extension) ? kMaxPictureBytes : kMaxMediaBytes;
}

QByteArray encodeFileName(const QString& fileName) {
  return QUrl::toPercentEncoding(fileName, QByteArrayLiteral("!*'()"));
}

}  // namespace internal

}  // namespace kit
