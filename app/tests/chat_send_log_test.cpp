// Sending support a diagnostic log from a private room, with the real kit and
// room page against the local test service and the fake clock for the names:
// the question, the overlay's steps, the archive (opened with the password)
// and the file message on the wire, one sending at a time, failures and a
// stalled upload, nothing left on disk, and the pictures of the dialog and
// each step.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QMetaObject>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "app/pages/chat/chat_media.h"
#include "app/pages/chat/chat_room_page.h"
#include "app/tests/chat_session.h"
#include "app/ui/app_dialog.h"
#include "app/ui/icon_button.h"
#include "app/ui/overlay_host.h"
#include "app/ui/theme.h"
#include "engine/platform.h"
#include "kit/diag_archive_password.h"
#include "kit/src/utils/log.h"
#include "testing/fake_clock.h"

using app::chat::ChatRoomPage;
using namespace std::chrono_literals;
using testing_support::spinUntil;

namespace {

// 5 March 2025, 14:07:09.042 local time.
kit::Clock::TimePoint stampTime() {
  const QDateTime local(QDate(2025, 3, 5), QTime(14, 7, 9, 42));
  return kit::Clock::TimePoint(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}
const QString kArchiveName = QStringLiteral("tolvovpn_diag_2025-03-05T14-07-09.zip");
const QString kFailedPrefix = QStringLiteral("Sending the diagnostic log failed: ");

// 7z on an archive's bytes with the configured password, in a folder of its
// own; its standard output, or none when it fails. The password goes to 7z
// as an argument only: no failure message prints the command.
std::optional<QByteArray> sevenZip(const QStringList& command, const QByteArray& archive) {
  QTemporaryDir dir;
  const QString path = dir.filePath(kArchiveName);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size()) return std::nullopt;
  file.close();
  QProcess process;
  process.start(QStringLiteral("7z"),
                command + QStringList{QStringLiteral("-p") + QStringLiteral(TOLVO_DIAG_ARCHIVE_PASSWORD), path});
  if (!process.waitForFinished(120000)) {
    process.kill();
    process.waitForFinished();
    return std::nullopt;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
  return process.readAllStandardOutput();
}

// Every file under a folder, with its size and time, to see that nothing was written.
std::set<QString> filesUnder(const QString& folder) {
  std::set<QString> files;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    files.insert(it.filePath() + QLatin1Char(' ') + QString::number(it.fileInfo().size()));
  }
  return files;
}

class SendLogTest : public testing_support::ChatSession {
 protected:
  void SetUp() override {
    ChatSession::SetUp();
    ASSERT_NO_FATAL_FAILURE(startClient("alice"));
    clock = std::make_unique<testing_support::FakeClock>(stampTime());
    PBMessage request;
    request.mutable_chatcreateprivaterequest()->set_deviceid(testing_support::kChatDevice);
    const std::optional<PBMessage> reply = service.chat().handle(request);
    ASSERT_TRUE(reply.has_value());
    room = reply->chatcreateprivateresponse().room().roomid();
    ASSERT_GT(room, 0);
  }
  void TearDown() override {
    ChatSession::TearDown();
    clock.reset();
  }

  void openRoom(bool admin = false) {
    ASSERT_NO_FATAL_FAILURE(openRoot());
    ChatRegisterResponse registration;
    registration.set_userid("alice");
    registration.set_alreadyregistered(true);
    registration.set_isadmin(admin);
    page = new ChatRoomPage(room, QStringLiteral("Support"), QStringLiteral("private"), registration);
    root->pages()->push(page);
    QObject::connect(&page->state(), &app::chat::ChatRoomState::hudStatusChanged, page,
                     [this](const QString& status) { statuses << status; });
    QSignalSpy loaded(&page->state(), &app::chat::ChatRoomState::reset);
    ASSERT_TRUE(spinUntil([&] { return loaded.count() > 0; }));
    frames(3);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      clock->advance(16ms);
      settle();
    }
  }
  app::IconButton* button() const { return scaler->findChild<app::IconButton*>(QStringLiteral("chatRoomSendLog")); }
  app::AppDialog* dialog() const {
    const auto shown = app::shownDialogs(app::OverlayHost::of(page));
    return shown.isEmpty() ? nullptr : shown.last();
  }
  // Presses the app-bar button up to the question.
  void ask() {
    ASSERT_NE(button(), nullptr);
    QTest::mouseClick(button(), Qt::LeftButton);
    settle();
    ASSERT_NE(dialog(), nullptr);
  }
  // Presses, answers yes, and waits until the sending has ended.
  void sendAndWait() {
    statuses.clear();
    app::ToastUtil::clear();
    ASSERT_NO_FATAL_FAILURE(ask());
    QTest::mouseClick(dialog()->button(1), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !page->state().isSendingLog(); }, 60s));
    settle();
  }
  std::vector<PBMessage> sends() const { return service.receivedOfType(CHAT_SEND_MESSAGE); }

  std::unique_ptr<testing_support::FakeClock> clock;
  std::int64_t room = 0;
  ChatRoomPage* page = nullptr;
  QStringList statuses;
};

TEST_F(SendLogTest, AnAdministratorInAUsersPrivateRoomHasNoSendLogButton) {
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  EXPECT_EQ(button(), nullptr);
  // Nor does the state send the administrator's own report when asked.
  page->state().sendLog();
  settle();
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_FALSE(page->state().isSendingLog());
  EXPECT_TRUE(service.uploads().empty());
}

TEST_F(SendLogTest, CancellingOrClosingTheQuestionSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  ASSERT_NO_FATAL_FAILURE(ask());
  EXPECT_EQ(dialog()->titleLabel()->text(), QStringLiteral("Send diagnostic log"));
  EXPECT_EQ(dialog()->bodyLabel()->text(), app::tr("chat_confirmSendLogMessage"));
  EXPECT_EQ(dialog()->button(0)->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(dialog()->button(1)->text(), QStringLiteral("Send"));
  EXPECT_EQ(dialog()->primaryButton(), dialog()->button(1));
  QTest::mouseClick(dialog()->button(0), Qt::LeftButton);
  settle();
  ASSERT_NO_FATAL_FAILURE(ask());
  QTest::keyClick(dialog(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(dialog(), nullptr);
  QTest::qWait(50);
  settle();
  EXPECT_TRUE(service.uploads().empty());
  EXPECT_TRUE(sends().empty());
  EXPECT_TRUE(statuses.isEmpty()) << "no overlay was opened";
  EXPECT_FALSE(page->state().isSendingLog());
  EXPECT_TRUE(button()->isEnabled());
}

TEST_F(SendLogTest, TheArchiveIsUploadedAndPostedAsAFileMessageWithNothingLeftOnDisk) {
  // The service's echo of the message would make the room cache the pushed
  // file like any received media; here only the sending itself is watched.
  service.setChatPushSkipsSender(true);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
  const QString support = engine::supportDirectory();
  const auto tempBefore = filesUnder(temp);
  const auto supportBefore = filesUnder(support);

  ASSERT_NO_FATAL_FAILURE(sendAndWait());
  EXPECT_TRUE(app::ToastUtil::currentText().isEmpty()) << app::ToastUtil::currentText().toStdString();
  EXPECT_EQ(statuses, (QStringList{"Collecting logs…", "Compressing logs…", "Uploading file…", "Sending…"}));
  EXPECT_FALSE(page->state().isHUDShown());
  EXPECT_EQ(page->state().hudProgress(), -1) << "no percentage while uploading";

  ASSERT_EQ(service.uploads().size(), 1u);
  const auto& upload = service.uploads()[0];
  EXPECT_EQ(upload.fileName, kArchiveName);
  EXPECT_EQ(upload.mimeType, "application/zip");
  EXPECT_TRUE(upload.body.startsWith(QByteArray("PK\x03\x04", 4))) << "a ZIP archive";
  EXPECT_FALSE(upload.body.contains("DIAGNOSTIC REPORT")) << "the text travels encrypted";

  const auto sent = sends();
  ASSERT_EQ(sent.size(), 1u);
  const auto& message = sent[0].chatsendmessagerequest();
  EXPECT_EQ(message.roomid(), room);
  EXPECT_EQ(message.messagetype(), "file");
  EXPECT_EQ(QString::fromStdString(message.content()),
            kArchiveName + u'|' + app::chat::formatFileSize(upload.body.size()));
  EXPECT_EQ(QString::fromStdString(message.mediapath()), upload.mediaPath);

  // In the list at the newest end. (The service's push of the same message
  // marks the room read on its own road.)
  ASSERT_FALSE(page->state().messages().empty());
  EXPECT_EQ(page->state().messages().front().messagetype(), "file");
  EXPECT_EQ(page->state().messages().front().content(), message.content());
  EXPECT_TRUE(button()->isEnabled());

  EXPECT_EQ(filesUnder(temp), tempBefore);
  EXPECT_EQ(filesUnder(support), supportBefore);
}

// What support opens: the archive on the wire, in an independent reader with
// the configured password, holds one entry, the log under the archive's
// name, with the report first and then the application's log.
TEST_F(SendLogTest, TheUploadedArchiveOpensWithThePasswordAndHoldsTheReportAndTheLog) {
  service.setChatPushSkipsSender(true);
  QTemporaryDir logs;
  ASSERT_TRUE(logs.isValid());
  kit::Logger::init(logs.path());
  const QString marker = QStringLiteral("a line only this test writes: 7f3c1e");
  kit::Logger::i(marker, QStringLiteral("TEST"));
  ASSERT_NO_FATAL_FAILURE(openRoom());
  ASSERT_NO_FATAL_FAILURE(sendAndWait());
  ASSERT_EQ(service.uploads().size(), 1u);
  const QByteArray archive = service.uploads()[0].body;

  const std::optional<QByteArray> listing = sevenZip({QStringLiteral("l"), QStringLiteral("-slt")}, archive);
  ASSERT_TRUE(listing) << "7z could not list the archive";
  // The technical listing names the archive itself, then each entry after "----------".
  const QByteArray entries = listing->mid(listing->indexOf("\n----------\n"));
  static const QRegularExpression pathLine(QStringLiteral("^Path = (.*)$"), QRegularExpression::MultilineOption);
  QStringList names;
  for (auto it = pathLine.globalMatch(QString::fromUtf8(entries)); it.hasNext();) names << it.next().captured(1).trimmed();
  EXPECT_EQ(names, QStringList{QStringLiteral("tolvovpn_diag_2025-03-05T14-07-09.log")});
  EXPECT_TRUE(entries.contains("Encrypted = +")) << entries.toStdString();
  EXPECT_TRUE(entries.contains("Method = AES-256 Deflate")) << entries.toStdString();

  const std::optional<QByteArray> extracted = sevenZip({QStringLiteral("x"), QStringLiteral("-so")}, archive);
  ASSERT_TRUE(extracted) << "7z could not open the archive with the password";
  const QString text = QString::fromUtf8(*extracted);
  const qsizetype report = text.indexOf(QStringLiteral("========== DIAGNOSTIC REPORT =========="));
  const qsizetype reportEnd = text.indexOf(QStringLiteral("========== END DIAGNOSTIC REPORT ==========\n"));
  const qsizetype separator = text.indexOf(QStringLiteral("\n\n\n========== APPLICATION LOGS ==========\n\n"));
  const qsizetype line = text.indexOf(marker);
  EXPECT_EQ(report, 0) << text.left(200).toStdString();
  EXPECT_GT(reportEnd, report);
  EXPECT_GT(separator, reportEnd);
  EXPECT_GT(line, separator);
  EXPECT_FALSE(text.contains(QStringLiteral("(No log file content available.)")));
}

// No application log here, and two sends in the same second: both go out
// under the same names as two messages.
TEST_F(SendLogTest, TwoSendsInOneSecondWithAnEmptyLogMakeTwoMessages) {
  ASSERT_TRUE(kit::Logger::logFilePath().isEmpty());
  ASSERT_NO_FATAL_FAILURE(openRoom());
  ASSERT_NO_FATAL_FAILURE(sendAndWait());
  ASSERT_NO_FATAL_FAILURE(sendAndWait());
  EXPECT_TRUE(app::ToastUtil::currentText().isEmpty()) << app::ToastUtil::currentText().toStdString();
  ASSERT_EQ(service.uploads().size(), 2u);
  EXPECT_EQ(service.uploads()[0].fileName, kArchiveName);
  EXPECT_EQ(service.uploads()[1].fileName, kArchiveName);
  EXPECT_NE(service.uploads()[0].body, service.uploads()[1].body) << "each archive has its own salt";
  ASSERT_EQ(sends().size(), 2u);
  ASSERT_GE(page->state().messages().size(), 2u);
  EXPECT_NE(page->state().messages()[0].messageid(), page->state().messages()[1].messageid());
  EXPECT_EQ(page->state().messages()[1].messagetype(), "file");
}

TEST_F(SendLogTest, ASecondPressWhileSendingMakesNoSecondUpload) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  hold(CHAT_SEND_MESSAGE);
  ASSERT_NO_FATAL_FAILURE(ask());
  QTest::mouseClick(dialog()->button(1), Qt::LeftButton);
  // Grey and off at once, before the overlay.
  EXPECT_TRUE(page->state().isSendingLog());
  EXPECT_FALSE(button()->isEnabled());
  EXPECT_EQ(button()->iconColour(), QColor(app::theme::kInactiveGrey));
  ASSERT_TRUE(spinUntil([&] { return held.size() == 1u; }, 60s));
  EXPECT_TRUE(page->state().isHUDShown());
  EXPECT_EQ(statuses.back(), QStringLiteral("Sending…"));
  page->state().sendDiagnosticLog();
  page->state().sendLog();
  QTest::qWait(50);
  settle();
  EXPECT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(dialog(), nullptr);
  answer(0);
  ASSERT_TRUE(spinUntil([&] { return !page->state().isSendingLog(); }));
  settle();
  EXPECT_FALSE(page->state().isHUDShown());
  EXPECT_TRUE(button()->isEnabled());
  EXPECT_EQ(button()->iconColour(), QColor(app::theme::kText));
  EXPECT_EQ(service.uploads().size(), 1u);
}

TEST_F(SendLogTest, AFailedUploadShowsItsTextAndEnablesTheButtonAgain) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  testing_support::ConsoleCapture console;
  service.setUploadAnswer(testing_support::TestService::HttpAnswer{500, "boom"});
  ASSERT_NO_FATAL_FAILURE(sendAndWait());
  EXPECT_EQ(app::ToastUtil::currentText(), kFailedPrefix + QStringLiteral("Exception: upload failed: boom"));
  EXPECT_TRUE(console.contains("[WARN] [APP] [DIAG] Failed to send diagnostic log: Exception: upload failed: boom"))
      << console.all();
  EXPECT_FALSE(page->state().isHUDShown());
  EXPECT_TRUE(button()->isEnabled());
  EXPECT_EQ(service.uploads().size(), 1u) << "not retried";
  EXPECT_TRUE(sends().empty());

  // The user may press again.
  service.setUploadAnswer(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(sendAndWait());
  EXPECT_TRUE(app::ToastUtil::currentText().isEmpty());
  EXPECT_EQ(sends().size(), 1u);
}

TEST_F(SendLogTest, AStalledUploadEndsInTheFailureBar) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  service.setStallConnections(true);
  const int accepted = service.connectionsAccepted();
  ASSERT_NO_FATAL_FAILURE(ask());
  QTest::mouseClick(dialog()->button(1), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return service.connectionsAccepted() > accepted; }, 60s));
  QTest::qWait(300);
  ASSERT_TRUE(page->state().isHUDShown());
  // The last progress may still come late from the network thread and count
  // the silence from there: the time moves on until the upload gives up.
  ASSERT_TRUE(spinUntil([&] {
    if (!page->state().isSendingLog()) return true;
    clock->advance(30s);
    return false;
  }));
  settle();
  EXPECT_TRUE(app::ToastUtil::currentText().startsWith(kFailedPrefix)) << app::ToastUtil::currentText().toStdString();
  EXPECT_FALSE(page->state().isHUDShown());
  EXPECT_TRUE(button()->isEnabled());
  EXPECT_TRUE(sends().empty());
}

// The question, then the overlay at each step, grabbed as each text is shown.
TEST_F(SendLogTest, Pictures) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRoom());
    ASSERT_NO_FATAL_FAILURE(ask());
    picture("send-log-dialog");
    int step = 0;
    QObject::connect(&page->state(), &app::chat::ChatRoomState::hudStatusChanged, page, [this, &step](const QString&) {
      const QString name = QStringLiteral("send-log-progress-%1").arg(++step);
      // The first text comes just before the overlay opens: grab it on the next turn.
      if (page->state().isHUDShown()) {
        picture(name.toLatin1().constData());
      } else {
        QMetaObject::invokeMethod(page, [this, name] { picture(name.toLatin1().constData()); }, Qt::QueuedConnection);
      }
    });
    QTest::mouseClick(dialog()->button(1), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !page->state().isSendingLog(); }, 60s));
    EXPECT_EQ(step, 4);
    scaler.reset();
    settle();
  }
}

}  // namespace
