// What a hostile or broken service can do to media transfers, and what the
// client does instead: redirects not followed, refusals shown by their status
// and first line, answers read only so far and waited for only so long,
// progress that follows what really went out, downloads larger than their
// kind refused, and WebSocket frames beyond the largest medium refused unread.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/src/tolvo_api.h"
#include "kit/src/utils/errors.h"
#include "kit/src/utils/storage.h"
#include "kit/src/ws_bridge.h"
#include "testing/fake_clock.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

namespace {

using namespace std::chrono_literals;
using kit::TolvoApi;
using testing_support::ConsoleCapture;
using testing_support::FakeClock;
using testing_support::PendingTask;
using testing_support::runTask;
using testing_support::TestService;

const QString kDevice = QStringLiteral("device-bounds");

// A site that answers uploads as a test scripts it. Each connection's request
// head is read; then either the answer goes out at once, unread body and all,
// or the body is read (only as far as the test lets it) and the answer follows.
// A WebSocket upgrade is refused, so that the client has its device id but no
// connection.
class ScriptedSite {
 public:
  struct Peer {
    QTcpSocket* socket = nullptr;
    QByteArray head;
    bool headDone = false;
    qint64 length = 0;
    qint64 bodyRead = 0;
    bool answered = false;
    bool discarding = false;
  };

  QByteArray answerAtHead;      // written as soon as the head is in, when set
  bool closeAtHead = false;     // and the connection closed right after it
  QByteArray answerAfterBody;   // written once the whole body is in
  bool trickle = false;         // the body of the answer after the upload's goes out a byte per tick
  qint64 readAllowance = -1;    // body bytes the site may still read; -1: no limit
  int uploads = 0;              // upload requests whose head came in

  ScriptedSite() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // While the site holds back, what it has not read stays in flight.
        if (readAllowance >= 0) socket->setReadBufferSize(64 * 1024);
        auto peer = std::make_shared<Peer>();
        peer->socket = socket;
        peers_.push_back(peer);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, peer] { onReadable(*peer); });
      }
    });
    QObject::connect(&ticker_, &QTimer::timeout, &ticker_, [this] { tick(); });
    ticker_.start(10);
  }

  QString address() const { return QStringLiteral("127.0.0.1:") + QString::number(server_.serverPort()); }
  qint64 bodyBytes() const {
    qint64 total = 0;
    for (const auto& peer : peers_) total += peer->bodyRead;
    return total;
  }
  // Lets the site read more of the body.
  void allow(qint64 bytes) { readAllowance = readAllowance < 0 ? bytes : readAllowance + bytes; }
  void allowAll() {
    readAllowance = -1;
    for (const auto& peer : peers_) peer->socket->setReadBufferSize(0);
  }

 private:
  void onReadable(Peer& peer) {
    while (!peer.headDone && peer.socket->bytesAvailable() > 0) {
      peer.head += peer.socket->read(1);
      if (!peer.head.endsWith("\r\n\r\n")) continue;
      peer.headDone = true;
      if (peer.head.startsWith("GET ")) {
        peer.socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        peer.socket->disconnectFromHost();
        peer.answered = true;
        return;
      }
      ++uploads;
      for (const QByteArray& line : peer.head.split('\n')) {
        if (line.toLower().startsWith("content-length:")) peer.length = line.mid(15).trimmed().toLongLong();
      }
      if (!answerAtHead.isEmpty()) {
        // As a service that refuses at the head does: the answer goes out at
        // once, and the body is dropped as it comes, or not read at all
        // when the connection is closed at once.
        peer.socket->write(answerAtHead);
        peer.answered = true;
        peer.discarding = true;
        if (closeAtHead) peer.socket->disconnectFromHost();
      }
    }
    if (peer.discarding) {
      peer.bodyRead += peer.socket->readAll().size();
      if (peer.bodyRead >= peer.length) peer.socket->disconnectFromHost();
      return;
    }
    readBody(peer);
  }

  void readBody(Peer& peer) {
    if (!peer.headDone || peer.answered) return;
    while (peer.bodyRead < peer.length && peer.socket->bytesAvailable() > 0 && readAllowance != 0) {
      qint64 want = std::min<qint64>(peer.length - peer.bodyRead, 1 << 20);
      if (readAllowance > 0) want = std::min(want, readAllowance);
      const qint64 got = peer.socket->read(want).size();
      peer.bodyRead += got;
      if (readAllowance > 0) readAllowance -= got;
    }
    if (peer.bodyRead < peer.length) return;
    peer.answered = true;
    if (trickle) {
      // The head at once, the body byte by byte.
      const qsizetype bodyAt = answerAfterBody.indexOf("\r\n\r\n") + 4;
      peer.socket->write(answerAfterBody.left(bodyAt));
      pendingTrickle_ = answerAfterBody.mid(bodyAt);
      trickleTo_ = peer.socket;
    } else {
      peer.socket->write(answerAfterBody);
      peer.socket->disconnectFromHost();
    }
  }

  void tick() {
    for (const auto& peer : peers_) readBody(*peer);
    if (trickleTo_ && !pendingTrickle_.isEmpty() && ++ticks_ % 5 == 0) {
      trickleTo_->write(pendingTrickle_.left(1));
      pendingTrickle_.remove(0, 1);
      ++trickled;
    }
  }

 public:
  int trickled = 0;  // answer bytes trickled so far

 private:
  QTcpServer server_;
  QTimer ticker_;
  std::vector<std::shared_ptr<Peer>> peers_;
  QByteArray pendingTrickle_;
  QTcpSocket* trickleTo_ = nullptr;
  int ticks_ = 0;
};

QByteArray httpAnswer(int status, const QByteArray& headers, const QByteArray& body) {
  return "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n" + headers +
         "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Spins the loop until the task ends, waking for each event (a wait that
// sleeps between turns would pace both ends of a transfer in this thread).
template <class T>
bool done(const PendingTask<T>& task, std::chrono::milliseconds limit = 10s) {
  return testing_support::spinUntil([&] { return task.done(); }, limit);
}

template <class T>
std::string failureOf(PendingTask<T>& task) {
  if (!task.failed()) return "(no failure)";
  try {
    std::rethrow_exception(task.error());
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(not an exception)";
}

class ChatMediaBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storageDir.isValid());
    runTask(kit::GlobalStorage::init(storageDir.path()));
  }
  void TearDown() override {
    api.reset();
    testing_support::settleEventLoop();
  }
  // A client of the site with its device id; its WebSocket is refused.
  void startAgainst(const QString& address) {
    api = std::make_unique<TolvoApi>(address, false);
    PendingTask<void> started(api->start(kDevice));
    ASSERT_TRUE(done(started));
  }

  FakeClock clock;
  ConsoleCapture log;
  QTemporaryDir storageDir;
  std::unique_ptr<TolvoApi> api;
};

// ---- Redirects and refusals

TEST_F(ChatMediaBoundsTest, ARedirectIsAFailureAndNothingGoesWhereItPoints) {
  ScriptedSite elsewhere;
  elsewhere.answerAfterBody = httpAnswer(200, "", "{\"media_path\":\"/media/stolen\"}");
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    ScriptedSite site;
    const QByteArray location = "http://" + elsewhere.address().toLatin1() + "/api/chat/upload";
    site.answerAfterBody = httpAnswer(status, "Location: " + location + "\r\n", "moved\r\nsecond line");
    ASSERT_NO_FATAL_FAILURE(startAgainst(site.address()));
    PendingTask<ChatMediaUploadResponse> upload(
        api->chatUploadMedia(QByteArray(1000, 'r'), QStringLiteral("r.bin"), QStringLiteral("application/octet-stream")));
    ASSERT_TRUE(done(upload));
    EXPECT_EQ(failureOf(upload), "Exception: upload failed: moved");
    EXPECT_TRUE(log.contains("[API] [chat] HTTP upload failed: status=" + std::to_string(status) + ", body=moved"));
  }
  EXPECT_EQ(elsewhere.uploads, 0);
}

TEST_F(ChatMediaBoundsTest, ARefusalShowsItsStatusAndFirstLineAndReadsNoMoreThanItsBound) {
  const QByteArray huge = "{\"error\":\"file too large\"}\n" + QByteArray(8 * 1024 * 1024, 'z');
  const QByteArray longLine(100000, 'L');
  const struct {
    const char* name;
    int status;
    QByteArray body;
    bool beforeBody;  // the refusal comes before the upload's body is read
    std::string failure;
    bool closed = false;  // and the connection is closed at once
  } cases[] = {
      {"413 with a huge body, at once", 413, huge, true, "Exception: upload failed: {\"error\":\"file too large\"}"},
      {"413 after the body", 413, huge, false, "Exception: upload failed: {\"error\":\"file too large\"}"},
      {"a first line beyond every bound", 500, longLine, false, "Exception: upload failed: " + std::string(200, 'L')},
      {"no body", 503, "", false, "Exception: upload failed: "},
      {"a 2xx that is not 200", 201, "{\"media_path\":\"/m\"}", false, "Exception: upload failed: {\"media_path\":\"/m\"}"},
      {"a CRLF ends the line", 400, "bad name\r\nmore", true, "Exception: upload failed: bad name"},
      {"a character cut at the bound", 500, QByteArray(65535, 'a') + "\xe4\xb8\xad" + "tail", false,
       "Exception: upload failed: " + std::string(200, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSite site;
    (c.beforeBody ? site.answerAtHead : site.answerAfterBody) = httpAnswer(c.status, "", c.body);
    site.closeAtHead = c.closed;
    ASSERT_NO_FATAL_FAILURE(startAgainst(site.address()));
    log.take();
    // Large enough that it cannot all be in flight when the refusal comes first.
    PendingTask<ChatMediaUploadResponse> upload(api->chatUploadMedia(
        QByteArray(c.beforeBody ? 24 * 1024 * 1024 : 1000, 'u'), QStringLiteral("big.bin"),
        QStringLiteral("application/octet-stream")));
    ASSERT_TRUE(done(upload, 30s));
    EXPECT_EQ(failureOf(upload), c.failure);
    try {
      std::rethrow_exception(upload.error());
    } catch (const kit::ServiceError&) {
    } catch (...) {
      ADD_FAILURE() << "not a ServiceError";
    }
    const std::string lines = log.take();
    EXPECT_NE(lines.find("[API] [chat] HTTP upload failed: status=" + std::to_string(c.status)), std::string::npos)
        << lines;
    EXPECT_LT(lines.size(), 4096u) << "the answer went into the log whole";
  }
}

// A refusal closed at once takes its answer along: the client reads only once
// its body is out. It says what happened instead of "Unknown error".
TEST_F(ChatMediaBoundsTest, ARefusalThatClosesTheConnectionAtOnceSaysHowFarTheUploadGot) {
  ScriptedSite site;
  site.answerAtHead = httpAnswer(413, "", "{\"error\":\"too large\"}");
  site.closeAtHead = true;
  ASSERT_NO_FATAL_FAILURE(startAgainst(site.address()));
  PendingTask<ChatMediaUploadResponse> upload(api->chatUploadMedia(
      QByteArray(24 * 1024 * 1024, 'c'), QStringLiteral("c.bin"), QStringLiteral("application/octet-stream")));
  ASSERT_TRUE(done(upload, 30s));
  const std::string failure = failureOf(upload);
  EXPECT_EQ(failure.rfind("the service closed the connection after ", 0), 0u) << failure;
  EXPECT_NE(failure.find(" of 24.0 MB, without an answer"), std::string::npos) << failure;
  EXPECT_TRUE(log.contains("[API] [chat] HTTP upload failed: " + failure));
}

TEST_F(ChatMediaBoundsTest, AnAnswerOverTheBoundIsNoMediaPath) {
  ScriptedSite site;
  site.answerAfterBody =
      httpAnswer(200, "", "{\"media_path\":\"/media/1\",\"pad\":\"" + QByteArray(100000, 'p') + "\"}");
  ASSERT_NO_FATAL_FAILURE(startAgainst(site.address()));
  PendingTask<ChatMediaUploadResponse> upload(
      api->chatUploadMedia("x", QStringLiteral("x.bin"), QStringLiteral("application/octet-stream")));
  ASSERT_TRUE(done(upload));
  EXPECT_EQ(failureOf(upload), "upload answer is longer than 64 KiB");
  EXPECT_TRUE(log.contains("[API] [chat] HTTP upload failed: upload answer is longer than 64 KiB"));
}

// ---- Time without progress

TEST_F(ChatMediaBoundsTest, AnAnswerTrickledByteByByteStillEndsThirtySecondsAfterTheLastByteSent) {
  ScriptedSite site;
  site.trickle = true;
  site.answerAfterBody = httpAnswer(200, "", "{\"media_path\":\"/media/slow\"}" + QByteArray(300, ' '));
  ASSERT_NO_FATAL_FAILURE(startAgainst(site.address()));
  PendingTask<ChatMediaUploadResponse> upload(
      api->chatUploadMedia(QByteArray(5000, 't'), QStringLiteral("t.bin"), QStringLiteral("application/octet-stream")));
  ASSERT_TRUE(testing_support::spinUntil([&] { return site.trickled >= 5; }));
  // A second of the clock for every byte that comes: the bytes keep coming,
  // and still the time runs out.
  for (int second = 1; second < 30; ++second) {
    const int before = site.trickled;
    ASSERT_TRUE(testing_support::spinUntil([&] { return site.trickled > before; }));
    clock.advance(1s);
    testing_support::settleEventLoop();
    ASSERT_FALSE(upload.done()) << "ended after " << second << " s";
  }
  clock.advance(1s);
  ASSERT_TRUE(done(upload));
  EXPECT_EQ(failureOf(upload), "upload stalled: the answer was not complete 30 s after the last byte sent");
  EXPECT_TRUE(log.contains("[API] [chat] HTTP upload stalled: t.bin"));
}

TEST_F(ChatMediaBoundsTest, ASlowReaderIsNoStallWhileItReads) {
  ScriptedSite site;
  site.readAllowance = 0;
  site.answerAfterBody = httpAnswer(200, "", "{\"media_path\":\"/media/slow\"}");
  ASSERT_NO_FATAL_FAILURE(startAgainst(site.address()));
  // More than can be in flight when the reading ends.
  constexpr qint64 size = 64 * 1024 * 1024;
  int reports = 0;
  PendingTask<ChatMediaUploadResponse> upload(api->chatUploadMedia(QByteArray(size, 's'), QStringLiteral("s.bin"),
                                                                   QStringLiteral("application/octet-stream"),
                                                                   [&](double) { ++reports; }));
  ASSERT_TRUE(testing_support::spinUntil([&] { return site.uploads == 1; }));
  // Five times the stall time passes, 4 MiB read in each 20 s of it.
  for (int step = 0; step < 8; ++step) {
    const int before = reports;
    site.allow(4 << 20);
    const qint64 target = site.bodyBytes() + (4 << 20);
    ASSERT_TRUE(testing_support::spinUntil([&] { return site.bodyBytes() >= target; })) << step;
    // What the site read makes room for more, and the client sends it.
    ASSERT_TRUE(testing_support::spinUntil([&] { return reports > before; })) << step;
    clock.advance(20s);
    testing_support::settleEventLoop();
    ASSERT_FALSE(upload.done()) << failureOf(upload);
  }
  site.allowAll();
  ASSERT_TRUE(done(upload, 30s));
  EXPECT_EQ(upload.value().mediapath(), "/media/slow");
}

// ---- Progress is what went out

TEST_F(ChatMediaBoundsTest, ProgressFollowsWhatTheRequestSentInWholeChunks) {
  ScriptedSite site;
  site.readAllowance = 0;
  site.answerAfterBody = httpAnswer(200, "", "{\"media_path\":\"/media/p\"}");
  ASSERT_NO_FATAL_FAILURE(startAgainst(site.address()));
  constexpr qint64 size = 32 * 1024 * 1024 + 1234;
  std::vector<double> progress;
  PendingTask<ChatMediaUploadResponse> upload(api->chatUploadMedia(
      QByteArray(size, 'p'), QStringLiteral("p.bin"), QStringLiteral("application/octet-stream"),
      [&](double fraction) { progress.push_back(fraction); }));
  // While the site reads nothing, only what fits in flight can have gone out.
  ASSERT_TRUE(testing_support::spinUntil([&] { return site.uploads == 1; }));
  QTest::qWait(300);
  ASSERT_FALSE(upload.done());
  const double stuck = progress.empty() ? 0.0 : progress.back();
  EXPECT_LT(stuck, 0.5) << "progress ran ahead of the bytes sent";
  site.allowAll();
  ASSERT_TRUE(done(upload, 30s));
  ASSERT_FALSE(upload.failed()) << failureOf(upload);
  // Every chunk's end once, in order, ending at 1.0.
  ASSERT_EQ(progress.size(), static_cast<size_t>((size + 65535) / 65536));
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    ASSERT_DOUBLE_EQ(progress[i], static_cast<double>((i + 1) * 65536) / size) << i;
  }
  EXPECT_EQ(progress.back(), 1.0);
}

// ---- Streaming from a file

TEST_F(ChatMediaBoundsTest, AFileIsSentFromDiskAsItWasWhenTheUploadBegan) {
  TestService service;
  ASSERT_TRUE(service.listen());
  ASSERT_NO_FATAL_FAILURE(startAgainst(service.hostAndPort()));
  QTemporaryDir folder;
  const QString path = folder.filePath(QStringLiteral("movie.mp4"));
  QByteArray bytes(300000, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
  }
  auto file = std::make_unique<QFile>(path);
  ASSERT_TRUE(file->open(QIODevice::ReadOnly));
  file->read(100);  // wherever the caller left it, the whole file goes
  std::vector<double> progress;
  auto task = api->chatUploadMediaFile(std::move(file), QStringLiteral("movie.mp4"), QStringLiteral("video/mp4"),
                                       [&](double fraction) { progress.push_back(fraction); });
  // The file grows after the upload began: the upload keeps to its size.
  {
    QFile grow(path);
    ASSERT_TRUE(grow.open(QIODevice::Append));
    grow.write(QByteArray(5000, '+'));
  }
  const ChatMediaUploadResponse answer = runTask(std::move(task));
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].contentLength, bytes.size());
  EXPECT_EQ(service.uploads()[0].body, bytes);
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_EQ(progress.size(), 5u);  // 300000 bytes are five chunks
  EXPECT_FALSE(answer.mediapath().empty());

  // A file that is not open fails before anything is sent.
  PendingTask<ChatMediaUploadResponse> closed(api->chatUploadMediaFile(
      std::make_unique<QFile>(path), QStringLiteral("movie.mp4"), QStringLiteral("video/mp4")));
  ASSERT_TRUE(done(closed));
  EXPECT_EQ(failureOf(closed), "the file to upload is not open for reading");
  EXPECT_EQ(service.uploads().size(), 1u);
}

// ---- Downloads

TEST(ChatMediaDownloadLimit, FollowsTheKindThePathNames) {
  constexpr qint64 picture = 20LL * 1024 * 1024;
  constexpr qint64 other = 500LL * 1024 * 1024;
  const struct {
    const char* path;
    qint64 limit;
  } cases[] = {
      {"/media/1/a.png", picture},     {"/media/1/A.JPEG", picture},   {"/media/2/thumb_1.jpg", picture},
      {"/media/3/x.svg", picture},     {"/media/4/clip.mp4", other},   {"/media/5/report.pdf", other},
      {"/media/6/noextension", other}, {"/media/7.png/inner", other},  {"/media/8/a.png.exe", other},
      {"", other},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::internal::mediaDownloadLimit(QString::fromUtf8(c.path)), c.limit) << c.path;
}

TEST_F(ChatMediaBoundsTest, ADownloadLargerThanItsKindIsRefusedBeforeAnyoneHasIt) {
  TestService service;
  ASSERT_TRUE(service.listen());
  api = std::make_unique<TolvoApi>(service.hostAndPort(), false);
  runTask(api->start(kDevice));
  constexpr qsizetype picture = 20 * 1024 * 1024;
  const struct {
    const char* name;
    qsizetype size;
    bool refused;
  } cases[] = {
      {"a.png", picture, false},
      {"b.png", picture + 1, true},
      {"C.PNG", picture + 1, true},
      {"clip.mp4", picture + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = service.chat().storeMedia(QByteArray(c.size, 'd'), QString::fromUtf8(c.name), "x/y");
    PendingTask<ChatMediaDownloadResponse> download(api->chatDownloadMedia(QString::fromStdString(path)));
    ASSERT_TRUE(done(download, 30s));
    if (c.refused) {
      EXPECT_EQ(failureOf(download), "media larger than 20 MiB: " + std::to_string(c.size) + " bytes");
      EXPECT_TRUE(log.contains("[API] [chat] media download refused: " + path));
    } else {
      ASSERT_FALSE(download.failed()) << failureOf(download);
      EXPECT_EQ(download.value().filedata().size(), static_cast<size_t>(c.size));
    }
  }
  EXPECT_TRUE(api->bridge().isConnected());  // a refused medium is no broken connection
}

// A WebSocket peer that upgrades the connection and then sends what the test says.
class RawWebSocketSite {
 public:
  RawWebSocketSite() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket_ = socket;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { onReadable(); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] { closedByClient_ = true; });
      }
    });
  }
  QString address() const { return QStringLiteral("127.0.0.1:") + QString::number(server_.serverPort()); }
  bool upgraded() const { return upgraded_; }
  bool gone() const { return closedByClient_; }
  // The close code of the client's close frame; 0 for none yet.
  int closeCode() const { return closeCode_; }
  QTcpSocket* socket() const { return socket_; }

  // A frame header: final or not, the opcode and the payload length.
  static QByteArray header(bool final, int opcode, quint64 length) {
    QByteArray h;
    h.append(static_cast<char>((final ? 0x80 : 0) | opcode));
    h.append(static_cast<char>(127));
    QByteArray n(8, '\0');
    qToBigEndian<quint64>(length, n.data());
    return h + n;
  }

 private:
  void onReadable() {
    buffer_ += socket_->readAll();
    if (!upgraded_) {
      const qsizetype end = buffer_.indexOf("\r\n\r\n");
      if (end < 0) return;
      QByteArray key;
      for (const QByteArray& line : buffer_.left(end).split('\n')) {
        if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
      }
      buffer_.remove(0, end + 4);
      const QByteArray accept =
          QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
      socket_->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
      upgraded_ = true;
    }
    // The client's frames are masked and short here: a close frame carries its code.
    while (buffer_.size() >= 2) {
      const int opcode = buffer_[0] & 0x0F;
      const int length = buffer_[1] & 0x7F;
      if (length >= 126 || buffer_.size() < 6 + length) return;
      QByteArray payload = buffer_.mid(6, length);
      for (int i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ buffer_[2 + i % 4]);
      buffer_.remove(0, 6 + length);
      if (opcode == 0x8) {
        if (payload.size() >= 2) closeCode_ = qFromBigEndian<quint16>(payload.constData());
        // Answered as a service does, which ends the connection.
        socket_->write(QByteArray("\x88\x02", 2) + payload.left(2));
        socket_->disconnectFromHost();
        return;
      }
    }
  }

  QTcpServer server_;
  QTcpSocket* socket_ = nullptr;
  QByteArray buffer_;
  bool upgraded_ = false;
  bool closedByClient_ = false;
  int closeCode_ = 0;
};

TEST(ChatMediaWebSocketBound, AFrameBeyondTheLargestMediumIsRefusedBeforeItIsRead) {
  FakeClock clock;
  ConsoleCapture log;
  RawWebSocketSite site;
  kit::WsBridge bridge(site.address(), false);
  runTask(bridge.connect());
  ASSERT_TRUE(testing_support::spinUntil([&] { return site.upgraded(); }));
  PBMessage request;
  request.set_type(CHAT_MEDIA_DOWNLOAD);
  request.set_requestid(bridge.nextRequestId());
  PendingTask<std::optional<PBMessage>> reply(bridge.send(request));
  // The header claims one byte more than the bound; not one byte of the
  // payload follows, and none is needed for the refusal.
  site.socket()->write(RawWebSocketSite::header(true, 0x2, kit::WsBridge::kMaxIncomingMessage + 1));
  ASSERT_TRUE(done(reply));
  EXPECT_FALSE(reply.value().has_value());
  EXPECT_TRUE(testing_support::spinUntil([&] { return site.closeCode() == 1009 || site.gone(); }));
  EXPECT_FALSE(bridge.isConnected());
  bridge.dispose();
}

#ifdef Q_OS_LINUX
TEST(ChatMediaWebSocketBound, FragmentsAddingUpBeyondTheLargestMediumAreRefused) {
  FakeClock clock;
  ConsoleCapture log;
  RawWebSocketSite site;
  kit::WsBridge bridge(site.address(), false);
  runTask(bridge.connect());
  ASSERT_TRUE(testing_support::spinUntil([&] { return site.upgraded(); }));
  PBMessage request;
  request.set_type(CHAT_MEDIA_DOWNLOAD);
  request.set_requestid(bridge.nextRequestId());
  PendingTask<std::optional<PBMessage>> reply(bridge.send(request));
  // Each fragment is small; together they pass the bound by one.
  constexpr quint64 fragment = 4 * 1024 * 1024;
  const QByteArray payload(fragment, '\x08');
  quint64 sent = 0;
  int opcode = 0x2;
  while (sent + fragment <= kit::WsBridge::kMaxIncomingMessage && !site.gone()) {
    site.socket()->write(RawWebSocketSite::header(false, opcode, fragment) + payload);
    opcode = 0x0;
    sent += fragment;
    while (site.socket()->bytesToWrite() > qint64(8 * fragment) && !site.gone()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
  }
  const quint64 rest = kit::WsBridge::kMaxIncomingMessage - sent + 1;
  site.socket()->write(RawWebSocketSite::header(true, 0x0, rest) + QByteArray(static_cast<qsizetype>(rest), '\x08'));
  ASSERT_TRUE(done(reply, 60s));
  EXPECT_FALSE(reply.value().has_value());
  EXPECT_TRUE(testing_support::spinUntil([&] { return site.closeCode() == 1009 || site.gone(); }));
  EXPECT_FALSE(bridge.isConnected());
  bridge.dispose();
}
#endif

}  // namespace
