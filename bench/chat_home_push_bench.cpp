// The chat home of an administrator with 2,000 private rooms on the local
// test service (on a thread of its own), shown offscreen at 300 x 585, under
// a stream of 4,000 messages posted over 20 s (one every 5 ms, each in a room
// picked at random, each pushed to the client):
//
//   BM_PushStream   one run of the whole stream, until the home shows the
//                   last message
//
// Counters: chat_rooms_requests, the room-list requests the service got
// during the run; reconnects, the connections the service accepted during
// the run (0: the one connection held); stale_max_ms, the longest time a
// posted message waited to be shown (the home showing the service's newest
// list is that time at 0); catch_up_ms, from the last post until the home
// showed it; loop_stall_ms, the longest the client's loop was busy. The
// client's log goes to the console: a dropped connection's line is there.
//   taskset -c 2 build/release/bin/chat_home_push_bench > /tmp/push.log
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "app/pages/chat/chat_home_model.h"
#include "app/pages/chat/chat_home_page.h"
#include "app/pages/chat/chat_home_row.h"
#include "app/pages/chat/chat_home_state.h"
#include "app/services/host_channels.h"
#include "app/src/localization.h"
#include "app/src/user.h"
#include "app/ui/windows_scaler.h"
#include "bench/bench_main.h"
#include "bench/admin_rooms.h"
#include "bench/loop_watch.h"
#include "engine/messenger.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "testing/scripted_host.h"
#include "testing/service/service_thread.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kRooms = 2'000;
constexpr int kPushes = 4'000;
constexpr auto kStream = std::chrono::seconds(20);
constexpr auto kPushEvery = std::chrono::duration_cast<std::chrono::nanoseconds>(kStream) / kPushes;
// The most the run waits for the home to show the last message after the stream.
constexpr auto kCatchUpLimit = std::chrono::seconds(60);
const QString kDevice = QStringLiteral("bench-admin-device");
const QString kMarker = QStringLiteral(": push ");

std::vector<std::int64_t>& roomIds() {
  static std::vector<std::int64_t> ids;
  return ids;
}

testing_support::ServiceThread& service() {
  static auto* s = new testing_support::ServiceThread([](testing_support::TestService& service) {
    roomIds() = bench::addAdminWithRooms(service, kDevice.toStdString(), kRooms);
  });
  return *s;
}

qint64 steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Posts the stream on the service's thread, each message on its due time.
struct PushStream {
  std::array<std::atomic<qint64>, kPushes> postedAt{};  // steady ns
  std::atomic<int> posted{0};
  std::atomic<bool> done{false};

  void start(std::int64_t firstTime) {
    service().withService([this, firstTime](testing_support::TestService& service) {
      auto* timer = new QTimer;  // lives on the service's thread
      timer->setTimerType(Qt::PreciseTimer);
      const qint64 begin = steadyNs();
      auto random = std::make_shared<std::mt19937>(35);
      QObject::connect(timer, &QTimer::timeout, timer, [this, timer, &service, begin, firstTime, random] {
        const qint64 now = steadyNs();
        int next = posted.load();
        while (next < kPushes && now - begin >= next * kPushEvery.count()) {
          const std::int64_t room = roomIds()[(*random)() % roomIds().size()];
          ChatMessageItem message;
          message.set_senderid("someone");
          message.set_messagetype("text");
          message.set_content("push " + std::to_string(next));
          message.set_createdat(firstTime + next);
          postedAt[static_cast<std::size_t>(next)] = steadyNs();
          service.chat().postMessage(room, message);
          posted = ++next;
        }
        if (next == kPushes) {
          // No further tick: the stream's owner may be gone before the deletion runs.
          timer->stop();
          done = true;
          timer->deleteLater();
        }
      });
      timer->start(1);
    });
  }
};

// The newest message the home shows: the first private row's, when it is one of the stream's.
int shownPush(app::chat::ChatHomeModel* model) {
  const app::chat::HomeRow* first = model->rowAt(2);
  if (first == nullptr) return -1;
  const qsizetype at = first->line.lastIndexOf(kMarker);
  if (at < 0) return -1;
  bool ok = false;
  const int n = first->line.mid(at + kMarker.size()).toInt(&ok);
  return ok ? n : -1;
}

void BM_PushStream(benchmark::State& state) {
  auto* page = new app::chat::ChatHomePage;
  app::WindowsScaler scaler(page);
  scaler.resize(300, 585);
  scaler.show();
  app::chat::ChatHomeModel* model = page->model();
  const auto spinUntil = [](const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  };
  spinUntil([&] { return model->rowCount() == kRooms + 2; });

  static std::int64_t firstTime = 1'800'000'000'000;
  int requests = 0;
  int reconnects = 0;
  double staleMaxMs = 0;
  double catchUpMs = 0;
  double stallMs = 0;
  for (auto _ : state) {
    int requestsBefore = 0;
    int acceptedBefore = 0;
    service().withService([&](testing_support::TestService& s) {
      requestsBefore = s.countReceived(CHAT_ROOMS);
      acceptedBefore = s.connectionsAccepted();
    });
    PushStream stream;
    int shown = -1;
    qint64 staleMax = 0;
    // Just before each new list is shown, the oldest message it brings had waited this long.
    const auto note = [&] {
      const int now = shownPush(model);
      if (now <= shown) return;
      staleMax = std::max(staleMax, steadyNs() - stream.postedAt[static_cast<std::size_t>(shown + 1)].load());
      shown = now;
    };
    QMetaObject::Connection watch =
        QObject::connect(&page->state(), &app::chat::ChatHomeState::redrawRequested, page, note);
    LoopWatch loop;
    stream.start(firstTime);
    const qint64 limit = steadyNs() + std::chrono::nanoseconds(kStream + kCatchUpLimit).count();
    spinUntil([&] { return (stream.done && shown == kPushes - 1) || steadyNs() > limit; });
    spinUntil([&] { return stream.done.load(); });  // the service's timer uses the stream
    catchUpMs = double(steadyNs() - stream.postedAt[kPushes - 1].load()) / 1e6;
    if (shown != kPushes - 1) catchUpMs = -1;  // never shown within the limit
    stallMs = loop.longestMs();
    QObject::disconnect(watch);
    staleMaxMs = double(staleMax) / 1e6;
    firstTime += kPushes;
    service().withService([&](testing_support::TestService& s) {
      requests = s.countReceived(CHAT_ROOMS) - requestsBefore;
      reconnects = s.connectionsAccepted() - acceptedBefore;
    });
  }
  state.counters["chat_rooms_requests"] = requests;
  state.counters["reconnects"] = reconnects;
  state.counters["stale_max_ms"] = staleMaxMs;
  state.counters["catch_up_ms"] = catchUpMs;
  state.counters["loop_stall_ms"] = stallMs;
  state.counters["pushes"] = kPushes;
  state.counters["list_rows"] = model->rowCount();
}
BENCHMARK(BM_PushStream)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  bench::useOwnHome(home);
  QApplication application(argc, argv);
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
  QCoro::waitFor(kit::GlobalStorage::init(home.path() + QStringLiteral("/TolvoVPN")));
  // The home stores the registration's administrator flag in the user state,
  // which takes the device identity from the host.
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  app::setHostMessenger(&appEnd);
  QCoro::waitFor(app::User::initialize());
  kit::TolvoApi::setInstanceAddress(service().address(), false);
  {
    auto start = kit::TolvoApi::instance().start(kDevice);
    while (!start.isReady()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  return bench::runBenchmarks(argc, argv);
}
