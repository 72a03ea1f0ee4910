// A chat room of 50 image messages without thumbnails whose pictures are
// 8000 x 6000 JPEGs, on the local test service (on a thread of its own),
// drawn offscreen at 300 x 585:
//
//   BM_ShowFromCache  the room opened with every picture already in the media
//                     cache, until the bubbles in view are drawn with their
//                     pictures (the page request over the WebSocket included)
//
// Counters: peak_growth_mib, the largest growth of the resident memory over
// the process's size before the room opened (the first opening downloads
// into the cache; the figure of the repetitions is the largest); pictures,
// the rows in view that drew their picture.
//   taskset -c 2 build/release/bin/chat_media_bench
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <algorithm>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "app/pages/chat/chat_media_cache.h"
#include "app/pages/chat/chat_message_model.h"
#include "app/pages/chat/chat_room_page.h"
#include "app/src/localization.h"
#include "app/ui/windows_scaler.h"
#include "bench/bench_main.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "testing/service/service_thread.h"

namespace {

constexpr int kMessages = 50;
constexpr std::int64_t kRoom = testing_support::ChatRooms::kSupportRoomId;
const QString kDevice = QStringLiteral("bench-device");

QByteArray bigJpeg() {
  QImage image(8000, 6000, QImage::Format_RGB32);
  image.fill(QColor(0xE8, 0xFB, 0xF8));
  QPainter p(&image);
  for (int i = 0; i < 40; ++i) {
    p.fillRect(QRect(i * 200, (i * 137) % 5000, 300, 1000), QColor::fromHsv((i * 37) % 360, 160, 220));
  }
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 85);
  return bytes;
}

testing_support::ServiceThread& service() {
  static auto* s = new testing_support::ServiceThread([](testing_support::TestService& service) {
    service.chat().registerDevice(kDevice.toStdString(), "alice");
    service.chat().registerDevice("bob-device", "bob");
    const QByteArray jpeg = bigJpeg();
    for (int i = 0; i < kMessages; ++i) {
      ChatMessageItem m;
      m.set_senderid("bob");
      m.set_messagetype("image");
      m.set_mediapath(service.chat().storeMedia(jpeg, QStringLiteral("photo_%1.jpg").arg(i), "image/jpeg"));
      m.set_mediawidth(8000);
      m.set_mediaheight(6000);
      service.chat().postMessage(kRoom, m);
    }
  });
  return *s;
}

void spinUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

// Resident memory now and its peak since the last reset, in KiB.
qint64 statusKiB(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(field)) return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
  }
  return 0;
}
void resetPeak() {
  // Memory freed earlier (the service's picture) goes back to the system
  // first, else its pages would be reused without showing as growth.
  malloc_trim(0);
  QFile refs(QStringLiteral("/proc/self/clear_refs"));
  if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

ChatRegisterResponse registration() {
  ChatRegisterResponse r;
  r.set_userid("alice");
  r.set_alreadyregistered(true);
  return r;
}

struct Room {
  app::chat::ChatRoomPage* page = nullptr;
  std::unique_ptr<app::WindowsScaler> scaler;
  QImage frame{300, 585, QImage::Format_ARGB32_Premultiplied};

  Room() {
    page = new app::chat::ChatRoomPage(kRoom, QStringLiteral("Support"), QStringLiteral("group"), registration());
    scaler = std::make_unique<app::WindowsScaler>(page);
    scaler->resize(300, 585);
    scaler->show();
    spinUntil([this] { return page->model()->rowCount() > 0; });
  }
  // Draws until no picture in view is still coming.
  void drawUntilShown() {
    do {
      scaler->render(&frame);
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    } while (page->state().media().isBusy());
    scaler->render(&frame);
    benchmark::DoNotOptimize(frame.bits());
  }
};

void BM_ShowFromCache(benchmark::State& state) {
  qint64 peakGrowth = 0;
  {
    // The first opening fills the cache (and is measured for memory too).
    resetPeak();
    const qint64 before = statusKiB("VmRSS:");
    Room room;
    room.drawUntilShown();
    peakGrowth = std::max(peakGrowth, statusKiB("VmHWM:") - before);
    std::fprintf(stderr, "first opening (downloads): peak growth %.1f MiB\n", double(peakGrowth) / 1024.0);
    room.scaler.reset();
    QCoreApplication::processEvents();
  }
  for (auto _ : state) {
    state.PauseTiming();
    resetPeak();
    const qint64 before = statusKiB("VmRSS:");
    state.ResumeTiming();
    Room room;
    room.drawUntilShown();
    state.PauseTiming();
    peakGrowth = std::max(peakGrowth, statusKiB("VmHWM:") - before);
    room.scaler.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["peak_growth_mib"] = double(peakGrowth) / 1024.0;
}
BENCHMARK(BM_ShowFromCache)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  bench::useOwnHome(home);
  QApplication application(argc, argv);
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
  QCoro::waitFor(kit::GlobalStorage::init(home.path() + QStringLiteral("/TolvoVPN")));
  kit::TolvoApi::setInstanceAddress(service().address(), false);
  {
    auto start = kit::TolvoApi::instance().start(kDevice);
    spinUntil([&] { return start.isReady(); });
  }
  return bench::runBenchmarks(argc, argv);
}
