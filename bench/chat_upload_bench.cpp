// Media upload of 20 MB to the local test service, which runs on a thread of
// its own and answers every upload with the same small JSON.
//
//   BM_PlainUpload20MB    one QNetworkAccessManager POST of the bytes with the
//                         same headers: the baseline
//   BM_ChatUploadMedia20MB TolvoApi::chatUploadMedia of the same bytes
//                         (chunking with progress calls, its own HTTP client,
//                         the answer's checks)
//
// Compare bytes_per_second of the two, measured in the same run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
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

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
