// Writes to one storage container: 1,000 writes in one event-loop step cost one
// file rewrite (counted), and what that step costs in all.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QString>
#include <QTemporaryDir>

#include "kit/src/utils/storage.h"

namespace {

// Each iteration makes 1,000 writes over 20 keys (n % 20 gives key_0 to key_19, 50 writes each),
// then runs one event-loop step; rewrites_per_step is the rewrites divided by those steps, so a
// value of 1 means one file rewrite per step.
void BM_ThousandWritesOneStep(benchmark::State& state) {
  QTemporaryDir dir;
  const auto container = kit::StorageContainer::open(QStringLiteral("TolvoVPNMain"), dir.path());
  // Read before the loop, so rewrites made while opening are left out of the count.
  const int before = container->fileWrites();
  int steps = 0;
  for (auto _ : state) {
    for (int n = 0; n < 1000; ++n) container->write(QStringLiteral("key_%1").arg(n % 20), n + steps);
    QCoreApplication::processEvents();  // the step ends: its one rewrite runs
    ++steps;
  }
  state.counters["rewrites_per_step"] = double(container->fileWrites() - before) / steps;
}
BENCHMARK(BM_ThousandWritesOneStep)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WriteAndReadBack(benchmark::State& state) {
  QTemporaryDir dir;
  const auto container = kit::StorageContainer::open(QStringLiteral("TolvoVPNMain"), dir.path());
  int n = 0;
  for (auto _ : state) {
    container->write(QStringLiteral("fastest_mode"), (++n & 1) != 0);
    benchmark::DoNotOptimize(container->read<bool>(QStringLiteral("fastest_mode")));
    // Every 1,024 iterations the posted events run with the timer paused, so their cost is not
    // part of the write-and-read figure.
    if ((n & 1023) == 0) {
      state.PauseTiming();
      QCoreApplication::processEvents();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_WriteAndReadBack)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
