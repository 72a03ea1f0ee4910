// The update's installer download: 50 MB from the local test service, which
// runs on a thread of its own and sends the bytes as its socket drains.
//
//   BM_BareDownload50MB       one QNetworkAccessManager GET, each chunk written
//                             to a file as it comes: the baseline
//   BM_InstallerDownload50MB  the update's download of the same bytes (the
//                             shared download client, its time-outs on the
//                             clock seam, progress, the length check)
//
// Compare the times of the two, measured in the same run. peak_growth_MiB is
// how far the peak resident size rose above its level before the download.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <fstream>
#include <memory>
#include <string>

#include "app/src/update_checker.h"
#include "testing/service/service_thread.h"

namespace {

constexpr qsizetype kBytes = 50 * 1024 * 1024;

QByteArray payload() {
  QByteArray bytes(kBytes, '\0');
  for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

testing_support::ServiceThread& service() {
  static auto* s = new testing_support::ServiceThread([](testing_support::TestService& service) {
    service.setDownload(QStringLiteral("/dl/bench.exe"), testing_support::TestService::Download{payload()});
  });
  return *s;
}

QString url() { return QStringLiteral("http://") + service().address() + QStringLiteral("/dl/bench.exe"); }

void spinUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

// Peak resident size in KiB; resetPeak() starts a new peak from the current size.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
long currentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_BareDownload50MB(benchmark::State& state) {
  QTemporaryDir dir;
  const QString target = dir.filePath(QStringLiteral("bare.exe"));
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QFile::remove(target);
    resetPeak();
    const long before = currentKiB();
    state.ResumeTiming();
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly)) state.SkipWithError("cannot write");
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(url())));
    reply->setReadBufferSize(256 * 1024);
    QObject::connect(reply, &QNetworkReply::readyRead, [&] { file.write(reply->readAll()); });
    spinUntil([&] { return reply->isFinished(); });
    file.write(reply->readAll());
    file.close();
    if (reply->error() != QNetworkReply::NoError || QFileInfo(target).size() != kBytes) state.SkipWithError("download failed");
    delete reply;
    state.PauseTiming();
    growth = std::max(growth, (peakKiB() - before) / 1024.0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["peak_growth_MiB"] = growth;
}
BENCHMARK(BM_BareDownload50MB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_InstallerDownload50MB(benchmark::State& state) {
  QTemporaryDir dir;
  const QString target = dir.filePath(QStringLiteral("installer.exe"));
  double growth = 0;
  int progressCalls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QFile::remove(target);
    resetPeak();
    const long before = currentKiB();
    state.ResumeTiming();
    auto download = app::internal::downloadInstaller(url(), target, [&](double) { ++progressCalls; });
    spinUntil([&] { return download.isReady(); });
    if (QFileInfo(target).size() != kBytes) state.SkipWithError("download failed");
    state.PauseTiming();
    growth = std::max(growth, (peakKiB() - before) / 1024.0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["peak_growth_MiB"] = growth;
  state.counters["progress_calls"] = benchmark::Counter(progressCalls, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InstallerDownload50MB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  service();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
