// The chat home of an administrator with 5,000 private rooms on the local
// test service (on a thread of its own), drawn offscreen at 300 x 585:
//
//   BM_FirstFrame   the page made and shown until its first frame with all
//                   rooms listed is drawn (the registration check and the
//                   room list over the WebSocket included)
//   BM_PushToFrame  a message posted in one room: the push, the room list
//                   it reloads over the WebSocket (the service describing
//                   5,000 rooms included), the rows updated and the frame
//   BM_PushApplied  the client's own share of a push: a room list with one
//                   room's new last message turned into rows, applied to the
//                   model and the frame drawn
//
// Counters: rows_changed and rows_moved, the rows the update touched (the
// rest stay as they were); rows_painted, the rows the frame drew; list_rows,
// the rows in the model. Median of the repetitions is the figure. Pinned to
// one core for ratios:
//   taskset -c 2 build/release/bin/chat_home_bench
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>

#include "app/pages/chat/chat_home_model.h"
#include "app/pages/chat/chat_home_page.h"
#include "app/pages/chat/chat_home_row.h"
#include "app/services/host_channels.h"
#include "app/src/localization.h"
#include "app/src/user.h"
#include "app/ui/windows_scaler.h"
#include "bench/bench_main.h"
#include "bench/admin_rooms.h"
#include "engine/messenger.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "testing/scripted_host.h"
#include "testing/service/service_thread.h"

namespace {

constexpr int kRooms = 5'000;
const QString kDevice = QStringLiteral("bench-admin-device");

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

void spinUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

struct Home {
  app::chat::ChatHomePage* page = nullptr;
  std::unique_ptr<app::WindowsScaler> scaler;
  QImage frame{300, 585, QImage::Format_ARGB32_Premultiplied};

  Home() {
    page = new app::chat::ChatHomePage;
    scaler = std::make_unique<app::WindowsScaler>(page);
    scaler->resize(300, 585);
    scaler->show();
    spinUntil([this] { return page->model()->rowCount() == kRooms + 2; });
  }
  void draw() {
    scaler->render(&frame);
    benchmark::DoNotOptimize(frame.bits());
  }
};

void BM_FirstFrame(benchmark::State& state) {
  int painted = 0;
  for (auto _ : state) {
    Home home;
    // The window's frame comes from the loop, after the list has laid out its rows.
    QCoreApplication::processEvents();
    home.draw();
    state.PauseTiming();
    painted = home.page->rowDelegate()->takePaintCount();
    home.scaler.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["rows_painted"] = painted;
  state.counters["list_rows"] = kRooms + 2;
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

Home& openHome() {
  static Home* home = [] {
    auto* h = new Home;
    // In the middle of the list, where a moved room leaves from.
    QScrollBar* bar = h->page->roomList()->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    h->draw();
    return h;
  }();
  return *home;
}

void counters(benchmark::State& state, const app::chat::ChatHomeModel::Changes& changes, Home& home) {
  const auto perIteration = [](int n) { return benchmark::Counter(n, benchmark::Counter::kAvgIterations); };
  state.counters["rows_changed"] = perIteration(changes.changed);
  state.counters["rows_moved"] = perIteration(changes.moved);
  state.counters["rows_inserted_removed"] = perIteration(changes.inserted + changes.removed);
  state.counters["rows_painted"] = perIteration(home.page->rowDelegate()->takePaintCount());
  state.counters["list_rows"] = home.page->model()->rowCount();
}

void BM_PushToFrame(benchmark::State& state) {
  Home& home = openHome();
  app::chat::ChatHomeModel* model = home.page->model();
  model->takeChanges();
  home.page->rowDelegate()->takePaintCount();
  // Across repetitions: each push is the newest message of all.
  static std::size_t next = 0;
  static std::int64_t time = 1'800'000'000'000;
  app::chat::ChatHomeModel::Changes changes;
  for (auto _ : state) {
    const std::int64_t room = roomIds()[next++ % roomIds().size()];
    ++time;
    service().withService([&](testing_support::TestService& service) {
      ChatMessageItem message;
      message.set_senderid("someone");
      message.set_messagetype("text");
      message.set_content("news " + std::to_string(time));
      message.set_createdat(time);
      service.chat().postMessage(room, message);
    });
    // The room's row is the first private row once its new line is in.
    spinUntil([&] {
      const app::chat::HomeRow* first = model->rowAt(2);
      return first && first->roomId == room && first->line.endsWith(QString::number(time));
    });
    home.draw();
    const auto step = model->takeChanges();
    changes.changed += step.changed;
    changes.moved += step.moved;
    changes.inserted += step.inserted;
    changes.removed += step.removed;
  }
  counters(state, changes, home);
}
BENCHMARK(BM_PushToFrame)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_PushApplied(benchmark::State& state) {
  Home& home = openHome();
  app::chat::ChatHomeModel* model = home.page->model();
  // The list as the service gives it, and one room's new last message each time.
  std::vector<ChatRoom> rooms = home.page->state().rooms();
  model->takeChanges();
  home.page->rowDelegate()->takePaintCount();
  static std::size_t next = 0;
  static std::int64_t time = 1'900'000'000'000;
  app::chat::ChatHomeModel::Changes changes;
  app::chat::HomeRowCache cache;  // as the page keeps one
  model->setRows(app::chat::homeRows(rooms, true, &cache));
  model->takeChanges();
  for (auto _ : state) {
    ChatRoom& room = rooms[1 + next++ % kRooms];
    room.mutable_lastmessage()->set_createdat(++time);
    room.mutable_lastmessage()->set_content("news " + std::to_string(time));
    room.set_unreadcount(room.unreadcount() + 1);
    model->setRows(app::chat::homeRows(rooms, true, &cache));
    home.draw();
    const auto step = model->takeChanges();
    changes.changed += step.changed;
    changes.moved += step.moved;
    changes.inserted += step.inserted;
    changes.removed += step.removed;
  }
  counters(state, changes, home);
}
BENCHMARK(BM_PushApplied)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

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
    spinUntil([&] { return start.isReady(); });
  }
  return bench::runBenchmarks(argc, argv);
}
