// Re-compressing a 12-megapixel photo for the chat: a 1280-pixel box at
// quality 80. Time per image, and the resident memory it needs beyond what
// the process held before (peak_extra_MiB, from the kernel's high-water mark
// reset before each run; see main). The baseline decodes at full size and
// then scales, which is what the reduced-scale JPEG decode saves.
//
// Then the event loop while a 64-megapixel picture is sent: the picture at
// quality 85 and its 600 x 600 thumbnail at quality 75, as the room asks for
// them. longest_stall_ms is the longest gap between two turns of the loop (a
// 1 ms timer's ticks) meanwhile; the baseline does the same work on the loop.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <qcoro/qcorotask.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <string>

#include "app/services/native_platform_bridge.h"
#include "bench/loop_watch.h"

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

// 8192 x 8192: a photo-like JPEG (sent as read, so only its thumbnail is
// made) and a PNG (re-compressed as well).
QString bigPicture(const char* format) {
  static QTemporaryDir dir;
  const QString out = dir.filePath(QStringLiteral("big.") + QString::fromLatin1(format).toLower());
  if (QFile::exists(out)) return out;
  QImage image(8192, 8192, QImage::Format_RGB32);
  quint32 noise = 777;
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = int(noise >> 29);
      line[x] = qRgb((x >> 5) + n, (y >> 5) + n, ((x / 9) ^ (y / 7)) & 0xff);
    }
  }
  QImageWriter writer(out, format);
  writer.setQuality(90);
  writer.setCompression(1);
  writer.write(image);
  return out;
}


QCoro::Task<qsizetype> sendPicture(QString path, bool recompress) {
  qsizetype bytes = 0;
  if (recompress) {
    auto picture = app::NativePlatformBridge::compressImage(path, 85);
    const std::optional<QByteArray> jpeg = co_await std::move(picture);
    bytes += jpeg ? jpeg->size() : 0;
  }
  auto thumbnail = app::NativePlatformBridge::compressImage(path, 75, 600, 600);
  const std::optional<QByteArray> small = co_await std::move(thumbnail);
  bytes += small ? small->size() : 0;
  co_return bytes;
}

void stall(benchmark::State& state, const char* format, bool offLoop) {
  const QString path = bigPicture(format);
  const bool recompress = QByteArray(format) != "JPEG";
  double longest = 0;
  qsizetype bytes = 0;
  for (auto _ : state) {
    LoopWatch watch;
    if (offLoop) {
      bytes = QCoro::waitFor(sendPicture(path, recompress));
    } else {
      // What the room did before: both on the loop.
      QCoreApplication::processEvents();
      bytes = 0;
      if (recompress) bytes += app::internal::compressImageFile(path, 85, {}, {}).value_or(QByteArray()).size();
      bytes += app::internal::compressImageFile(path, 75, 600, 600).value_or(QByteArray()).size();
      QCoreApplication::processEvents();
    }
    longest = std::max(longest, watch.longestMs());
  }
  state.counters["longest_stall_ms"] = longest;
  state.counters["out_KiB"] = double(bytes) / 1024.0;
}

void BM_Send64MpJpegStall(benchmark::State& state) { stall(state, "JPEG", true); }
void BM_Send64MpJpegStallOnTheLoop(benchmark::State& state) { stall(state, "JPEG", false); }
void BM_Send64MpPngStall(benchmark::State& state) { stall(state, "PNG", true); }
void BM_Send64MpPngStallOnTheLoop(benchmark::State& state) { stall(state, "PNG", false); }
BENCHMARK(BM_Send64MpJpegStall)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Send64MpJpegStallOnTheLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Send64MpPngStall)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Send64MpPngStallOnTheLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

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
