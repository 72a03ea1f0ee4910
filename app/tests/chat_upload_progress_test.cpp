// A file sent from the chat room through a gate between the client and the
// local test service that lets the upload through only as far as the test
// says: the overlay's ring shows what really went out, and a file the
// service refuses ends in a notice with the refusal's status and first line.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>

#include "app/pages/chat/chat_file_picker.h"
#include "app/pages/chat/chat_room_page.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/tests/app_session.h"
#include "app/ui/page_stack.h"
#include "app/ui/screenshot.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"
#include "engine/messenger.h"
#include "kit/src/tolvo_api.h"
#include "testing/fake_clock.h"
#include "testing/process_reset.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

using namespace std::chrono_literals;
using app::WindowsScaler;
using app::chat::ChatRoomPage;
using testing_support::ChatRooms;
using testing_support::spinUntil;

namespace {

constexpr std::int64_t kRoom = ChatRooms::kSupportRoomId;
const std::string kDevice = "0123456789abcdef";

void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

const bool kResetRegistered = [] {
  testing_support::addProcessReset([] { app::chat::overrideFilePicker({}); });
  return true;
}();

QCoro::Task<QString> scriptedPick(QString path) { co_return path; }

// Passes connections on to the service. What an upload sends is held back
// beyond the allowance the test gives; the WebSocket and the answers pass.
// Held bytes stay in the kernel's buffers, so the client's own count of what
// it sent stops where the gate does. When the service closes an upload's
// connection before its body is in, the gate drops the rest of the body and
// closes only then, as a front server does that lets a refusal be read.
class UploadGate {
 public:
  explicit UploadGate(quint16 servicePort) : servicePort_(servicePort) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* client = server_.nextPendingConnection()) pair(client);
    });
  }
  QString address() const { return QStringLiteral("127.0.0.1:") + QString::number(server_.serverPort()); }
  qint64 uploadBytesPassed() const { return passed_; }
  // Holds uploads where they are now.
  void hold() { allowance_ = passed_; }
  // Lets that many more upload bytes through a held gate.
  void allow(qint64 bytes) {
    allowance_ += bytes;
    for (const auto& flow : flows_) pump(*flow);
  }
  void open() {
    allowance_ = -1;
    for (const auto& flow : flows_) pump(*flow);
  }

 private:
  struct Flow {
    QTcpSocket* client = nullptr;
    QTcpSocket* service = nullptr;
    bool upload = false;
    bool decided = false;
    QByteArray head;      // of an upload, until its end
    qint64 expected = -1;  // an upload's bytes: head and body
    qint64 read = 0;
    bool draining = false;
  };

  void pair(QTcpSocket* client) {
    client->setReadBufferSize(64 * 1024);
    auto* service = new QTcpSocket(client);
    auto flow = std::make_shared<Flow>();
    flow->client = client;
    flow->service = service;
    flows_.push_back(flow);
    QObject::connect(client, &QTcpSocket::readyRead, client, [this, flow] { pump(*flow); });
    QObject::connect(service, &QTcpSocket::connected, client, [this, flow] { pump(*flow); });
    QObject::connect(service, &QTcpSocket::readyRead, client,
                     [flow] { flow->client->write(flow->service->readAll()); });
    QObject::connect(service, &QTcpSocket::disconnected, client, [this, flow] {
      if (flow->upload && flow->expected >= 0 && flow->read < flow->expected) {
        flow->draining = true;
        pump(*flow);
        return;
      }
      flow->client->disconnectFromHost();
    });
    QObject::connect(client, &QTcpSocket::disconnected, client, [flow] { flow->service->disconnectFromHost(); });
    service->connectToHost(QHostAddress::LocalHost, servicePort_);
  }

  void pump(Flow& flow) {
    if (flow.draining) {
      flow.read += flow.client->readAll().size();
      if (flow.read >= flow.expected) flow.client->disconnectFromHost();
      return;
    }
    if (flow.service->state() != QAbstractSocket::ConnectedState) return;
    if (!flow.decided && flow.client->bytesAvailable() >= 4) {
      flow.decided = true;
      flow.upload = flow.client->peek(4) == "POST";
    }
    if (!flow.decided) return;
    qint64 want = flow.client->bytesAvailable();
    if (flow.upload && allowance_ >= 0) want = std::min(want, allowance_ - passed_);
    if (want <= 0) return;
    const QByteArray bytes = flow.client->read(want);
    if (flow.upload) {
      passed_ += bytes.size();
      flow.read += bytes.size();
      if (flow.expected < 0) {
        flow.head += bytes;
        if (const qsizetype end = flow.head.indexOf("\r\n\r\n"); end >= 0) {
          for (const QByteArray& line : flow.head.left(end).split('\n')) {
            if (line.toLower().startsWith("content-length:")) {
              flow.expected = end + 4 + line.mid(15).trimmed().toLongLong();
            }
          }
          flow.head.clear();
        }
      }
    }
    flow.service->write(bytes);
  }

  quint16 servicePort_;
  QTcpServer server_;
  std::vector<std::shared_ptr<Flow>> flows_;
  qint64 allowance_ = -1;
  qint64 passed_ = 0;
};

class ChatUploadProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kResetRegistered);
    ASSERT_TRUE(files.isValid());
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    // The session points the client at the service; this test puts the gate between.
    gate = std::make_unique<UploadGate>(service.port());
    kit::TolvoApi::resetForTests();
    kit::TolvoApi::setInstanceAddress(gate->address(), false);
    ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient(QString::fromStdString(kDevice)));
    clock = std::make_unique<testing_support::FakeClock>();
    app::chat::overrideFilePicker([this](QWidget*) { return scriptedPick(picked); });
  }

  void TearDown() override {
    app::chat::overrideFilePicker({});
    scaler.reset();
    app::ToastUtil::clear();
    settle();
    clock.reset();
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
  }

  void openRoom() {
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<WindowsScaler>(root);
    scaler->resize(300, 585);
    scaler->show();
    settle();
    service.chat().registerDevice(kDevice, "alice");
    ChatRegisterResponse registration;
    registration.set_userid("alice");
    registration.set_alreadyregistered(true);
    page = new ChatRoomPage(kRoom, QStringLiteral("TolvoVPN 用户群"), QStringLiteral("group"), registration);
    root->pages()->push(page);
    QSignalSpy loaded(&page->state(), &app::chat::ChatRoomState::reset);
    ASSERT_TRUE(spinUntil([&] { return loaded.count() > 0; }));
    frames(3);
  }
  // A file of that size with nothing written in it (sparse where the file system allows).
  QString sized(const QString& name, qint64 size) {
    const QString path = files.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    EXPECT_TRUE(file.resize(size));
    return path;
  }
  void startSending(const QString& path) {
    picked = path;
    app::ToastUtil::clear();
    page->state().showMediaPicker();
    clock->advance(300ms);
    ASSERT_TRUE(spinUntil([&] { return page->state().isHUDShown(); }));
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      clock->advance(16ms);
      settle();
    }
  }
  // At the window's size and at its smallest height.
  void pictures(const char* name) {
    EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name)).isEmpty());
    scaler->resize(300, 200);
    frames(2);
    EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name) + QStringLiteral("-minimum")).isEmpty());
    scaler->resize(300, 585);
    frames(2);
  }

  QTemporaryDir files;
  QString picked;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host_{platformEnd};
  testing_support::TestService service;
  QTcpServer nodeListener;
  std::unique_ptr<UploadGate> gate;
  std::unique_ptr<testing_support::FakeClock> clock;
  std::unique_ptr<WindowsScaler> scaler;
  app::TolvoApp* root = nullptr;
  ChatRoomPage* page = nullptr;
};

// The ring stands where the bytes are: held at the gate it stays well short
// of 100 %, and it reaches the end only once the service has the file.
TEST_F(ChatUploadProgressTest, TheRingShowsWhatTheUploadHasReallySent) {
  constexpr qint64 size = 60LL * 1024 * 1024;
  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    service.clearUploads();
    ASSERT_NO_FATAL_FAILURE(openRoom());
    const qint64 before = gate->uploadBytesPassed();
    gate->hold();
    gate->allow(size / 3);  // the buffers on the way hold the rest of about 40 %
    ASSERT_NO_FATAL_FAILURE(startSending(sized(QStringLiteral("manual.pdf"), size)));
    ASSERT_TRUE(spinUntil([&] { return gate->uploadBytesPassed() - before >= size / 3; }, 30s));
    // Whatever fits in the buffers on the way goes out too; then nothing moves.
    // spinUntil asks once more at its end: the first steady reading is kept.
    double shown = -1;
    bool steady = false;
    ASSERT_TRUE(spinUntil(
        [&] {
          if (steady) return true;
          const double now = page->state().hudProgress();
          QTest::qWait(200);
          const bool still = page->state().hudProgress() == now;
          shown = now;
          steady = still && now > 0;
          return steady;
        },
        20s));
    const double passed = 100.0 * static_cast<double>(gate->uploadBytesPassed() - before) / size;
    EXPECT_GE(shown, passed - 1) << "the ring is behind what went out";
    EXPECT_LT(shown, 75) << "the ring ran ahead of the bytes";
    frames(3);
    pictures("upload-progress-real");

    gate->open();
    ASSERT_TRUE(spinUntil([&] { return !page->state().isHUDShown(); }, 60s));
    settle();
    ASSERT_EQ(service.uploads().size(), 1u);
    EXPECT_EQ(service.uploads()[0].body.size(), size);
    EXPECT_EQ(service.chat().messagesOf(kRoom).back().content(), "manual.pdf|60.0 MB");
    EXPECT_EQ(app::ToastUtil::currentText(), QString());
    scaler.reset();
    settle();
  }
}

// The service refuses a body over its limit as soon as it has read the head,
// and the front lets the client finish sending and read the refusal: the
// notice and the log carry the status and the first line.
TEST_F(ChatUploadProgressTest, ARefusedUploadSaysWhyInsteadOfAnUnknownError) {
  ASSERT_GT(70LL * 1000 * 1000, testing_support::TestService::kMaxUpload);
  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRoom());
    testing_support::ConsoleCapture console;
    ASSERT_NO_FATAL_FAILURE(startSending(sized(QStringLiteral("holiday.mp4"), 70LL * 1000 * 1000)));
    ASSERT_TRUE(spinUntil([&] { return !page->state().isHUDShown(); }, 60s));
    frames(3);
    const QString expected = app::tr("chat_sendFailed").replace(QStringLiteral("{error}"),
                                                                QStringLiteral("Exception: upload failed: {\"error\":\"too large\"}"));
    EXPECT_EQ(app::ToastUtil::currentText(), expected);
    EXPECT_TRUE(console.contains("[API] [chat] HTTP upload failed: status=413, body={\"error\":\"too large\"}"))
        << console.all();
    EXPECT_EQ(service.countReceived(CHAT_SEND_MESSAGE), 0);
    pictures("upload-refused");
    scaler.reset();
    app::ToastUtil::clear();
    settle();
  }
}

}  // namespace
