// Packing a 20 MB diagnostic log into its AES-256 archive, beside 7z packing
// the same bytes as an AES-256 ZIP with deflate at its normal level, in the
// same run. Peak memory: the growth of this process's peak resident size over
// the packing, and 7z's own peak.
//
// Then the event loop while the room packs the log: longest_stall_ms is the
// longest gap between two turns of the loop (a 1 ms timer's ticks) while the
// packing runs on a worker, as the room runs it, and on the loop as before.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <random>

#include "kit/diag_archive_password.h"
#include "kit/src/utils/diag_archive.h"
#include "kit/src/utils/off_loop.h"
#include "bench/loop_watch.h"

namespace {

constexpr qsizetype kTextSize = 20 * 1024 * 1024;

// Log lines as the application writes them, with changing numbers so that
// deflate has real work to do.
const QByteArray& logText() {
  static const QByteArray text = [] {
    std::mt19937 random(42);
    const char* tags[] = {"VPN", "API", "HEALTH", "CHAT", "DIAG"};
    QByteArray out;
    out.reserve(kTextSize + 256);
    while (out.size() < kTextSize) {
      out += "2025-03-05 14:";
      out += QByteArray::number(10 + random() % 50) + ":" + QByteArray::number(10 + random() % 50) + "." +
             QByteArray::number(100 + random() % 900);
      out += " [INFO] [APP] [";
      out += tags[random() % 5];
      out += "] request ";
      out += QByteArray::number(quint32(random()), 16);
      out += " answered in ";
      out += QByteArray::number(random() % 5000);
      out += " ms from 10.*.*.*:" + QByteArray::number(1024 + random() % 60000) + "\n";
    }
    out.truncate(kTextSize);
    return out;
  }();
  return text;
}

long peakKb(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

void BM_PackDiagnosticArchive(benchmark::State& state) {
  const QByteArray& text = logText();
  const long before = peakKb(RUSAGE_SELF);
  qsizetype size = 0;
  for (auto _ : state) {
    const kit::ArchiveResult archive = kit::packDiagnosticArchive(QStringLiteral("tolvovpn_diag.log"), text);
    if (!archive.ok()) state.SkipWithError(archive.error.toStdString().c_str());
    size = archive.bytes.size();
    benchmark::DoNotOptimize(archive.bytes.data());
  }
  state.counters["archive_MB"] = double(size) / 1e6;
  state.counters["peak_growth_MB"] = double(peakKb(RUSAGE_SELF) - before) / 1024.0;
  state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}
BENCHMARK(BM_PackDiagnosticArchive)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

// 7z reads the text from a file in a temporary folder and writes the archive
// there; the archive is removed between rounds so each starts afresh.
void BM_SevenZipAes256Deflate(benchmark::State& state) {
  QTemporaryDir dir;
  const QString input = dir.filePath(QStringLiteral("tolvovpn_diag.log"));
  const QString output = dir.filePath(QStringLiteral("out.zip"));
  QFile file(input);
  if (!file.open(QIODevice::WriteOnly) || file.write(logText()) != logText().size()) {
    state.SkipWithError("cannot write the input");
    return;
  }
  file.close();
  for (auto _ : state) {
    QProcess sevenZip;
    sevenZip.start(QStringLiteral("7z"), {QStringLiteral("a"), QStringLiteral("-tzip"), QStringLiteral("-mem=AES256"),
                                          QStringLiteral("-mm=Deflate"), QStringLiteral("-mx=5"), QStringLiteral("-mmt=1"),
                                          QStringLiteral("-p") + QStringLiteral(TOLVO_DIAG_ARCHIVE_PASSWORD), output, input});
    if (!sevenZip.waitForFinished(120000) || sevenZip.exitCode() != 0) state.SkipWithError("7z failed");
    state.PauseTiming();
    QFile::remove(output);
    state.ResumeTiming();
  }
  state.counters["child_peak_MB"] = double(peakKb(RUSAGE_CHILDREN)) / 1024.0;
  state.SetBytesProcessed(int64_t(state.iterations()) * logText().size());
}
BENCHMARK(BM_SevenZipAes256Deflate)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);


QCoro::Task<qsizetype> packOffLoop(QByteArray text) {
  auto packing = kit::runOffLoop<kit::ArchiveResult>(
      [text] { return kit::packDiagnosticArchive(QStringLiteral("tolvovpn_diag.log"), text); });
  const kit::ArchiveResult archive = co_await std::move(packing);
  co_return archive.bytes.size();
}

void stall(benchmark::State& state, bool offLoop) {
  double longest = 0;
  for (auto _ : state) {
    LoopWatch watch;
    qsizetype size = 0;
    if (offLoop) {
      size = QCoro::waitFor(packOffLoop(logText()));
    } else {
      QCoreApplication::processEvents();
      size = kit::packDiagnosticArchive(QStringLiteral("tolvovpn_diag.log"), logText()).bytes.size();
      QCoreApplication::processEvents();
    }
    if (size == 0) state.SkipWithError("the archive could not be made");
    longest = std::max(longest, watch.longestMs());
  }
  state.counters["longest_stall_ms"] = longest;
}
void BM_PackStallOffLoop(benchmark::State& state) { stall(state, true); }
void BM_PackStallOnTheLoop(benchmark::State& state) { stall(state, false); }
BENCHMARK(BM_PackStallOffLoop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PackStallOnTheLoop)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  logText();  // made before either is timed
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
