#pragma once
// What the screen benchmarks' main() shares: the offscreen platform and a
// home of their own, so a run reads and writes nothing of the user's
// (settings, data, the media cache, temporary files), and the benchmark
// library's run.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

namespace bench {

// Before the QApplication: the variables are read when Qt starts.
inline void useOwnHome(const QTemporaryDir& home) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const auto setDir = [&](const char* var, const char* sub) {
    const QString path = home.path() + QLatin1String(sub);
    QDir().mkpath(path);
    qputenv(var, path.toUtf8());
  };
  setDir("HOME", "");
  setDir("XDG_DATA_HOME", "/data");
  setDir("XDG_CONFIG_HOME", "/config");
  setDir("XDG_CACHE_HOME", "/cache");
  setDir("TMPDIR", "/tmp");
}

inline int runBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
