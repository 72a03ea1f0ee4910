// One application log call (time stamp, console line, masking, queueing) and the
// masking scanner alone, against the four masks as regular expressions.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <cstdio>
#include <iostream>
#include <string>

#include "kit/src/utils/log.h"
#include "kit/src/utils/log_mask.h"

namespace {

// 120 bytes holding a UUID, an IPv4 address with port and an e-mail address.
constexpr char kMessage[] =
    "session 123e4567-e89b-12d3-a456-426614174000 up via 203.0.113.45:8443 for ann.lee@example.com, all routes "
    "synced in 9 ms";
static_assert(sizeof kMessage - 1 == 120);

void BM_LogCall(benchmark::State& state) {
  const QString message = QString::fromLatin1(kMessage);
  const QString tag = QStringLiteral("VPN");
  // The 51st call of a round schedules the flush, which runs between rounds.
  constexpr int kCalls = 100;
  for (auto _ : state) {
    for (int n = 0; n < kCalls; ++n) kit::Logger::i(message, tag);
    state.PauseTiming();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["per_call"] = benchmark::Counter(kCalls, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_LogCall)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_MaskScanner(benchmark::State& state) {
  const std::string message = kMessage;
  std::string out;
  for (auto _ : state) {
    out.clear();
    kit::internal::appendSanitized(out, message);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MaskScanner)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_MaskRegularExpressions(benchmark::State& state) {
  const QString message = QString::fromLatin1(kMessage);
  static const QRegularExpression uuid(
      "([0-9a-fA-F]{8})-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  static const QRegularExpression hexId("(?<![0-9a-fA-F])[0-9a-fA-F]{32,}(?![0-9a-fA-F])");
  static const QRegularExpression ipv4(R"(\b(\d{1,3})\.\d{1,3}\.\d{1,3}\.\d{1,3}(:\d+)?\b)");
  static const QRegularExpression email(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  for (auto _ : state) {
    QString text = message;
    text.replace(uuid, QStringLiteral("\\1-****-****-****-************"));
    text.replace(hexId, QStringLiteral("********"));  // no such run here: the scan is what costs
    text.replace(ipv4, QStringLiteral("\\1.*.*.*\\2"));
    text.replace(email, QStringLiteral("***@***.***"));
    benchmark::DoNotOptimize(text.constData());
  }
}
BENCHMARK(BM_MaskRegularExpressions)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);

  // A log call does no file I/O, so where the batches go does not count: the log
  // file is /dev/null, which keeps a long run from filling the disk.
  QTemporaryDir dir;
  QDir().mkpath(dir.path() + "/logs");
  QFile::link(QStringLiteral("/dev/null"), dir.path() + "/logs/tolvovpn.log");
  kit::Logger::init(dir.path());

  // The console lines go nowhere as well; the report goes to stderr.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
