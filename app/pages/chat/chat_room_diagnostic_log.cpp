// ChatRoomState: sending support a diagnostic log from a private room. The
// report and the application log are joined, packed into a password-protected
// archive in memory, uploaded and posted as a file message. Nothing is
// written to disk.
#include <QPointer>
#include <exception>
#include <optional>
#include <utility>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_media.h"
#include "app/pages/chat/chat_room_state.h"
#include "app/src/localization.h"
#include "engine/errors.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/diag_archive.h"
#include "kit/src/utils/diagnostic_log.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/off_loop.h"

namespace app::chat {
namespace {

// The tag under which a failed send is written to the application log.
const QString kDiagTag = QStringLiteral("DIAG");

kit::TolvoApi& api() { return kit::TolvoApi::instance(); }

// A failure of packing the archive, in the same text form as the others.
class PackFailed : public std::exception {
 public:
  // Stores the archive's error as UTF-8 bytes that what() returns, so the error leaves the try
  // block as an ordinary std::exception.
  explicit PackFailed(const QString& why) : text_(why.toUtf8()) {}
  const char* what() const noexcept override { return text_.constData(); }

 private:
  QByteArray text_;
};

}  // namespace

// Ignored while the room is closed, while logs may not be sent, or while one is already being
// sent; otherwise it asks the user first.
void ChatRoomState::sendLog() {
  if (!isOpen() || !canSendLog() || isSendingLog_) return;
  confirmAndSendDiagnosticLog();
}

void ChatRoomState::confirmAndSendDiagnosticLog() {
  // Without a confirm hook, nothing is asked and nothing is sent.
  if (!isOpen() || !hooks_.confirm) return;
  ConfirmRequest ask;
  ask.objectName = QStringLiteral("chatSendLogDialog");
  ask.title = app::tr("chat_confirmSendLogTitle");
  ask.body = app::tr("chat_confirmSendLogMessage");
  ask.noText = app::tr("chat_confirmCancel");
  ask.yesText = app::tr("chat_confirmSend");
  ask.noObjectName = QStringLiteral("chatSendLogCancel");
  ask.yesObjectName = QStringLiteral("chatSendLogConfirm");
  QPointer<ChatRoomState> self(this);
  // The answer may come after the room has closed or the state has been destroyed, so both are
  // checked before sending.
  hooks_.confirm(ask, [self](bool yes) {
    if (!yes || !self || !self->isOpen()) return;
    self->sendDiagnosticLog();
  });
}

void ChatRoomState::sendDiagnosticLog() {
  // Checked again here, because the confirmation can arrive after another send has already begun.
  if (!isOpen() || isSendingLog_) return;
  isSendingLog_ = true;
  emit sendingChanged();  // the button turns grey before the overlay opens
  kit::detached(sendDiagnosticLog(QPointer<ChatRoomState>(this), roomId_));
}

// Collects the log text, packs it off the event loop, uploads the archive as application/zip, then
// sends a "file" message with the archive name and size joined by "|". Each step updates the
// progress overlay's status. Any exception skips the remaining steps; the failure is logged, the
// overlay is dismissed, and the error is shown only while the room is open.
QCoro::Task<void> ChatRoomState::sendDiagnosticLog(QPointer<ChatRoomState> self, std::int64_t roomId) {
  const BusyReset clearSendingLog{self, &ChatRoomState::isSendingLog_, true};
  std::optional<QString> failure;
  try {
    self->showProgressHUD(app::tr("chat_collectingLogs"));
    QCoro::Task<QByteArray> collecting = kit::collectDiagnosticLogText();
    const QByteArray text = co_await std::move(collecting);

    // Both names are taken from one clock reading, so the log inside the archive and the archive
    // itself share one timestamp.
    const kit::DiagnosticLogNames names = kit::diagnosticLogNames(kit::clock().now());
    if (self) self->setHUDStatus(app::tr("chat_compressingLogs"));
    auto packing = kit::runOffLoop<kit::ArchiveResult>(
        [name = names.logName, text] { return kit::packDiagnosticArchive(name, text); });
    kit::ArchiveResult archive = co_await std::move(packing);
    if (!archive.ok()) throw PackFailed(archive.error);
    // The size is taken before the bytes are moved into the upload.
    const std::int64_t size = archive.bytes.size();

    if (self) self->setHUDStatus(app::tr("chat_uploadingFile"));
    QCoro::Task<ChatMediaUploadResponse> uploading =
        api().chatUploadMedia(std::move(archive.bytes), names.archiveName, QStringLiteral("application/zip"));
    const ChatMediaUploadResponse upload = co_await std::move(uploading);

    if (self) self->setHUDStatus(app::tr("chat_sending"));
    kit::ChatSendOptions options;
    options.content = names.archiveName + u'|' + formatFileSize(size);
    options.mediaPath = fromWire(upload.mediapath());
    QCoro::Task<ChatSendMessageResponse> sending = api().chatSendMessage(roomId, QStringLiteral("file"), options);
    const ChatSendMessageResponse sent = co_await std::move(sending);
    // The message is inserted locally from the send response, but only when the response carries
    // one.
    if (self && sent.has_message()) self->insertSentMedia(sent.message());
  } catch (...) {
    failure = QString::fromUtf8(engine::describe(std::current_exception()));
  }
  // Logged even when the state is gone, because in that case nothing can be shown to the user.
  if (failure) kit::Logger::w(QStringLiteral("Failed to send diagnostic log: ") + *failure, kDiagTag);
  if (!self) co_return;
  self->dismissHUD();
  if (failure && self->isOpen() && self->hooks_.showMessage) {
    self->hooks_.showMessage(
        Localization::tr(QStringLiteral("chat_sendLogFailed"), QVariantMap{{QStringLiteral("error"), *failure}}));
  }
}

}  // namespace app::chat
