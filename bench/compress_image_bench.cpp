// Re-compressing a 12-megapixel photo for the chat: a 1280-pixel box at
// quality 80. Time per image, and the resident memory it needs beyond what
// the process held before (peak_extra_MiB, from the kernel's high-water mark
// reset before each run; see main). The baseline decodes at full size and
// then scales, which is what the reduced-scale JPEG decode saves.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <qcoro/qcorotask.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <string>

#include "app/services/native_platform_bridge.h"

namespace {

// A photo-like picture: smooth gradients with fine detail, so the encoder
// has real work to do.
QString photoPath() {
  static QTemporaryDir dir;
  static const QString path = [] {
    QImage image(4000, 3000, QImage::Format_RGB32);
    quint32 noise = 12345;
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        noise = noise * 1664525u + 1013904223u;
        const int n = int(noise >> 28);
        line[x] = qRgb(std::clamp(x * 255 / 4000 + n, 0, 255), std::clamp(y * 255 / 3000 + n, 0, 255),
                       ((x / 7) ^ (y / 5)) & 0xff);
      }
    }
    const QString out = dir.filePath(QStringLiteral("photo.jpg"));
    image.save(out, "JPEG", 92);
    return out;
  }();
  return path;
}

long statusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = field;
  while (std::getline(status, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class F>
void measure(benchmark::State& state, F&& compress) {
  const QString path = photoPath();
  long extraKb = 0;
  qsizetype bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    resetPeak();
    const long before = statusKb("VmRSS:");
    state.ResumeTiming();
    const std::optional<QByteArray> jpeg = compress(path);
    benchmark::DoNotOptimize(jpeg);
    state.PauseTiming();
    extraKb = std::max(extraKb, statusKb("VmHWM:") - before);
    bytes = jpeg ? jpeg->size() : 0;
    state.ResumeTiming();
  }
  state.counters["peak_extra_MiB"] = double(extraKb) / 1024.0;
  state.counters["jpeg_KiB"] = double(bytes) / 1024.0;
}

void BM_CompressImage12MpTo1280(benchmark::State& state) {
  measure(state, [](const QString& path) {
    return QCoro::waitFor(app::NativePlatformBridge::compressImage(path, 80, 1280, 1280));
  });
}
BENCHMARK(BM_CompressImage12MpTo1280)->Unit(benchmark::kMillisecond);

void BM_BaselineFullDecodeThenScale(benchmark::State& state) {
  measure(state, [](const QString& path) -> std::optional<QByteArray> {
    const QImage full(path);
    const QImage scaled = full.scaled(1280, 960, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(80);
    if (!writer.write(scaled)) return std::nullopt;
    return out;
  });
}
BENCHMARK(BM_BaselineFullDecodeThenScale)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // With TOLVO_BENCH_EXACT_MEMORY=1 large blocks go straight back to the
  // system when freed, so that the resident high-water mark shows what one
  // run needs rather than what the heap kept from the last. It slows the runs
  // down (every block is fresh pages): take times from a run without it.
  if (qEnvironmentVariableIntValue("TOLVO_BENCH_EXACT_MEMORY") == 1) {
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  }
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
