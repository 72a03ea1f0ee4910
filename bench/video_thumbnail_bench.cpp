// The thumbnail of a 1920 x 1080 clip on the Linux thumbnailer, from the
// native-platform channel call to its reply: the host's real channel on a
// messenger pair, the media player opening the file and decoding the first
// frame, the fit into 300 x 300 and the JPEG at quality 70. The clip is made
// once by ffmpeg (Debian's ffmpeg); run offscreen.
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/application.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/host_channels.h"
#include "host/platform/linux/video_thumbnails_linux.h"

namespace {

struct NoWindow final : host::WindowControl {
  void postShow() override {}
  void postHide() override {}
  void setTitle(const std::string&) override {}
  void setTrayStatus(int32_t) override {}
  void requestExit() override {}
};

QString clipPath() {
  static QTemporaryDir dir;
  static const QString path = [] {
    const QString out = dir.filePath(QStringLiteral("clip-1080p.mp4"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("/usr/bin/ffmpeg"),
                 {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=30", "-t", "2", "-pix_fmt",
                  "yuv420p", "-c:v", "mpeg4", "-q:v", "4", out});
    ffmpeg.waitForFinished(120000);
    return ffmpeg.exitCode() == 0 ? out : QString();
  }();
  return path;
}

void BM_VideoThumbnail1080pThroughTheChannel(benchmark::State& state) {
  const QString clip = clipPath();
  if (clip.isEmpty()) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  NoWindow window;
  host::HostServices services;
  services.thumbnails = std::make_shared<host::platform::LinuxVideoThumbnails>();
  host::HostChannels channels(platformEnd, window, services);
  engine::MethodChannel channel(appEnd, host::kNativePlatformChannel);
  size_t bytes = 0;
  for (auto _ : state) {
    engine::Map arguments{{"path", clip.toStdString()}, {"maxWidth", 300}, {"quality", 70}};
    const engine::MethodResult reply = QCoro::waitFor(channel.invokeMethod("videoThumbnail", std::move(arguments)));
    if (!reply.isSuccess()) {
      state.SkipWithError("no thumbnail");
      return;
    }
    bytes = reply.value().asBytes().size();
  }
  state.counters["jpeg_bytes"] = double(bytes);
}
BENCHMARK(BM_VideoThumbnail1080pThroughTheChannel)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
  engine::Application app(argc, argv);
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
