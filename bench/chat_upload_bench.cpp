// Media upload of 20 MB to the local test service, which runs on a thread of
// its own and answers every upload with the same small JSON.
//
//   BM_PlainUpload20MB    one QNetworkAccessManager POST of the bytes with the
//                         same headers: the baseline
//   BM_ChatUploadMedia20MB TolvoApi::chatUploadMedia of the same bytes
//                         (chunking with progress calls, its own HTTP client,
//                         the answer's checks)
//   BM_SendFile500MiB     TolvoApi::chatUploadMediaFile of a 500 MiB file to a
//                         sink on a thread of its own that reads and drops
//                         the body: streamed from the disk
//   BM_SendBytes500MiB    the same file read whole into memory first and sent
//                         with chatUploadMedia, as the chat once did
//
// Compare bytes_per_second of the first two, measured in the same run. The
// 500 MiB ones report peak_growth_mib, the largest growth of the resident
// memory over its size before the upload began, and after_growth_mib, what
// is left of it once the upload has ended (after the allocator's trim).
//   taskset -c 2 build/release/bin/chat_upload_bench
#include <benchmark/benchmark.h>

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <malloc.h>

#include <memory>

#include "kit/src/tolvo_api.h"
#include "testing/service/service_thread.h"

namespace {

constexpr qsizetype kBytes = 20 * 1024 * 1024;


testing_support::ServiceThread& service() {
  static auto* s = new testing_support::ServiceThread([](testing_support::TestService& service) {
    service.setUploadAnswer(testing_support::TestService::HttpAnswer{200, "{\"media_path\":\"/media/bench\"}"});
  });
  return *s;
}

// The service keeps what it took: let it go between iterations.
void forgetUploads() {
  service().withService([](testing_support::TestService& s) { s.clearUploads(); });
}

void spinUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

QByteArray payload() {
  QByteArray bytes(kBytes, '\0');
  for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

void BM_PlainUpload20MB(benchmark::State& state) {
  const QByteArray bytes = payload();
  const QUrl url(QStringLiteral("http://") + service().address() + QStringLiteral("/api/chat/upload"));
  for (auto _ : state) {
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setRawHeader("X-Device-Id", "bench-device");
    request.setRawHeader("X-File-Name", "bench.bin");
    request.setRawHeader("X-Mime-Type", "application/octet-stream");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    QNetworkReply* reply = manager.post(request, bytes);
    spinUntil([&] { return reply->isFinished(); });
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) state.SkipWithError("upload failed");
    delete reply;
    state.PauseTiming();
    forgetUploads();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PlainUpload20MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ChatUploadMedia20MB(benchmark::State& state) {
  const QByteArray bytes = payload();
  kit::TolvoApi api(service().address(), false);
  {
    auto start = api.start(QStringLiteral("bench-device"));
    spinUntil([&] { return start.isReady(); });
  }
  int progressCalls = 0;
  for (auto _ : state) {
    auto upload = api.chatUploadMedia(bytes, QStringLiteral("bench.bin"), QStringLiteral("application/octet-stream"),
                                      [&](double) { ++progressCalls; });
    spinUntil([&] { return upload.isReady(); });
    state.PauseTiming();
    forgetUploads();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["progress_calls"] = benchmark::Counter(progressCalls, benchmark::Counter::kAvgIterations);
  api.dispose();
}
BENCHMARK(BM_ChatUploadMedia20MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- 500 MiB from a file

constexpr qint64 kBigFile = 500LL * 1024 * 1024;

// Kibibytes of a /proc/self/status line.
qint64 statusKiB(const char* key) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(key)) return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

// Resident now, with the peak mark reset to it.
qint64 residentFromHere() {
  malloc_trim(0);
  QFile refs(QStringLiteral("/proc/self/clear_refs"));
  if (refs.open(QIODevice::WriteOnly)) refs.write("5");
  return statusKiB("VmRSS:");
}

// An upload endpoint on its own thread that reads every body, keeps none of
// it and answers 200 with a media path. The WebSocket is refused.
class SinkThread {
 public:
  SinkThread() {
    thread_.start();
    context_ = new QObject;
    context_->moveToThread(&thread_);
    QMetaObject::invokeMethod(
        context_,
        [this] {
          server_ = new QTcpServer(context_);
          server_->listen(QHostAddress::LocalHost);
          port_ = server_->serverPort();
          QObject::connect(server_, &QTcpServer::newConnection, server_, [this] { accept(); });
        },
        Qt::BlockingQueuedConnection);
  }
  ~SinkThread() {
    QMetaObject::invokeMethod(context_, [this] { delete context_; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
  }
  QString address() const { return QStringLiteral("127.0.0.1:") + QString::number(port_); }

 private:
  void accept() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
      auto head = std::make_shared<QByteArray>();
      auto length = std::make_shared<qint64>(-1);
      auto body = std::make_shared<qint64>(0);
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, head, length, body] {
        while (socket->bytesAvailable() > 0) {
          if (*length < 0) {
            head->append(socket->read(4096));
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0) continue;
            if (head->startsWith("GET ")) {
              socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
              socket->disconnectFromHost();
              return;
            }
            *length = 0;
            for (const QByteArray& line : head->left(end).split('\n')) {
              if (line.toLower().startsWith("content-length:")) *length = line.mid(15).trimmed().toLongLong();
            }
            *body = head->size() - (end + 4);
            head->clear();
          } else {
            *body += socket->read(1 << 20).size();
          }
          if (*length >= 0 && *body >= *length) {
            const QByteArray answer = "{\"media_path\":\"/media/big\"}";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
            socket->disconnectFromHost();
            return;
          }
        }
      });
    }
  }

  QThread thread_;
  QObject* context_ = nullptr;
  QTcpServer* server_ = nullptr;
  quint16 port_ = 0;
};

// One 500 MiB file for the run.
const QString& bigFile() {
  static auto* dir = new QTemporaryDir;
  static const QString path = [] {
    const QString file = dir->filePath(QStringLiteral("big.mp4"));
    QFile out(file);
    out.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, '\0');
    for (qsizetype i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
    for (qint64 written = 0; written < kBigFile; written += block.size()) out.write(block);
    return file;
  }();
  return path;
}

// Runs the upload to its end: true when it gave a media path.
QCoro::Task<void> finish(QCoro::Task<ChatMediaUploadResponse> upload, bool* ok, bool* done) {
  try {
    const ChatMediaUploadResponse answer = co_await std::move(upload);
    *ok = !answer.mediapath().empty();
  } catch (...) {
    *ok = false;
  }
  *done = true;
}

void sendBig(benchmark::State& state, bool streamed) {
  const QString path = bigFile();
  SinkThread sink;
  kit::TolvoApi api(sink.address(), false);
  {
    auto start = api.start(QStringLiteral("bench-device"));
    spinUntil([&] { return start.isReady(); });
  }
  qint64 peakGrowth = 0;
  qint64 afterGrowth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const qint64 before = residentFromHere();
    state.ResumeTiming();
    bool ok = false;
    bool done = false;
    if (streamed) {
      auto file = std::make_unique<QFile>(path);
      file->open(QIODevice::ReadOnly);
      auto running = finish(api.chatUploadMediaFile(std::move(file), QStringLiteral("big.mp4"),
                                                    QStringLiteral("video/mp4"), [](double) {}),
                            &ok, &done);
      spinUntil([&] { return done; });
    } else {
      QFile file(path);
      file.open(QIODevice::ReadOnly);
      auto running = finish(
          api.chatUploadMedia(file.readAll(), QStringLiteral("big.mp4"), QStringLiteral("video/mp4"), [](double) {}),
          &ok, &done);
      spinUntil([&] { return done; });
    }
    state.PauseTiming();
    if (!ok) state.SkipWithError("upload failed");
    peakGrowth = std::max(peakGrowth, statusKiB("VmHWM:") - before);
    // Let the upload's client go, as the caller's next turn of the loop does.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    malloc_trim(0);
    afterGrowth = std::max(afterGrowth, statusKiB("VmRSS:") - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBigFile);
  state.counters["peak_growth_mib"] = static_cast<double>(peakGrowth) / 1024.0;
  state.counters["after_growth_mib"] = static_cast<double>(afterGrowth) / 1024.0;
  api.dispose();
}

void BM_SendFile500MiB(benchmark::State& state) { sendBig(state, true); }
BENCHMARK(BM_SendFile500MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SendBytes500MiB(benchmark::State& state) { sendBig(state, false); }
BENCHMARK(BM_SendBytes500MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
