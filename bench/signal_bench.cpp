// One signal set that ten effects watch: the cost a screen pays for each change
// of a value it shows.
#include <benchmark/benchmark.h>

#include <vector>

#include "kit/src/utils/signal.h"

static void BM_SetWithTenEffects(benchmark::State& state) {
  kit::Signal<int> value{0};
  long long sink = 0;
  kit::EffectScope effects;
  for (int i = 0; i < 10; ++i) effects.add(kit::effect([&] { sink += value(); }));

  int next = 0;
  for (auto _ : state) {
    value.set(++next);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetWithTenEffects);

BENCHMARK_MAIN();
