// A chat room of 10,000 messages on the local test service (on a thread of
// its own), drawn offscreen at 300 x 585:
//
//   BM_OpenRoom      the page made and shown until its first frame with the
//                    newest 50 is drawn (the page request over the WebSocket
//                    included)
//   BM_ScrollStep    with all 10,000 paged in: one wheel step of the list and
//                    the frame after it
//   BM_PushedMessage with all 10,000 paged in: one pushed message inserted at
//                    the newest end and the frame after it
//   BM_LongMessageScrollStep  one wheel step and its frame with the history's
//                    one 200,000-character message in view (its row shows
//                    the first few thousand characters)
//   BM_IdleRepaints  the same view left alone for a second: counter
//                    repaints, the list's paint events meanwhile (0 when
//                    nothing moves)
//
//   BM_PinPush       with all 10,000 paged in: an administrator pins a message
//                    (on the service), the push's reload is applied and the
//                    frame after it drawn; rows_laid_out should be the pinned
//                    row alone
//   BM_PushBurst     5,000 pushes in 10 s into the open room, with the home
//                    screen's unread badge listening too: requests_sent, the
//                    read receipts and unread-count requests that went back
//                    to the service; late_frames, pushes not shown by the
//                    frame after them
//
// Counters: rows_laid_out, the rows whose layout was made during the measured
// step (a row's layout is kept per message and width); rows_painted, the rows
// the frame drew (only those in view); list_rows, the rows in the model.
// Median of the repetitions is the figure. Pinned to one core for ratios:
//   taskset -c 2 build/release/bin/chat_room_bench
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/pages/chat/chat_message_model.h"
#include "app/pages/chat/chat_message_row.h"
#include "app/pages/chat/chat_room_page.h"
#include "app/pages/vpn_home_state.h"
#include "app/src/localization.h"
#include "app/ui/windows_scaler.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "testing/service/service_thread.h"
#include "bench/bench_main.h"

namespace {

constexpr int kMessages = 10'000;
// The one huge message, among the older ones.
constexpr int kLongMessageAt = 2'000;
constexpr std::int64_t kRoom = testing_support::ChatRooms::kSupportRoomId;
const QString kDevice = QStringLiteral("bench-device");

const char* const kTexts[] = {
    "How do I switch to the **fastest** node?",
    "Open the server list and turn on *fastest mode*.",
    "- tap `Fastest`\n- wait a second\n- ~~restart~~ not needed",
    "Thanks, that works!",
    "The Tokyo nodes restart tonight between 23:00 and 23:30; expect a short drop.",
};

testing_support::ServiceThread& service() {
  static auto* s = new testing_support::ServiceThread([](testing_support::TestService& service) {
    service.chat().registerDevice(kDevice.toStdString(), "alice");
    service.chat().registerDevice("bob-device", "bob");
    service.chat().registerDevice("carol-device", "carol", true);
    const char* const senders[] = {"bob", "alice", "carol"};
    std::string huge;
    while (huge.size() < 200'000) huge += "a long pasted log line that goes on, ";
    for (int i = 0; i < kMessages; ++i) {
      service.chat().addMessage(kRoom, senders[i % 3], i == kLongMessageAt ? huge : kTexts[i % 5]);
    }
  });
  return *s;
}

void spinUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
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
  void draw() {
    scaler->render(&frame);
    benchmark::DoNotOptimize(frame.bits());
  }
  void pageInEverything() {
    while (page->state().hasMore()) {
      const std::size_t before = page->state().messages().size();
      page->state().loadMore();
      spinUntil([&] { return page->state().messages().size() > before || !page->state().hasMore(); });
    }
    draw();
    page->rowDelegate()->takeLayoutCount();
  }
};

void BM_OpenRoom(benchmark::State& state) {
  int laidOut = 0;
  int painted = 0;
  for (auto _ : state) {
    Room room;
    room.draw();
    state.PauseTiming();
    laidOut = room.page->rowDelegate()->takeLayoutCount();
    painted = room.page->paintedRows();
    room.scaler.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["rows_laid_out"] = laidOut;
  state.counters["rows_painted"] = painted;
  state.counters["list_rows"] = 50;
}
BENCHMARK(BM_OpenRoom)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

Room& pagedIn() {
  static Room* room = [] {
    auto* r = new Room;
    r->pageInEverything();
    return r;
  }();
  return *room;
}

void BM_ScrollStep(benchmark::State& state) {
  Room& room = pagedIn();
  QScrollBar* bar = room.page->list()->verticalScrollBar();
  // Wheel steps back and forth in the middle of the history.
  bar->setValue(bar->maximum() / 2);
  room.draw();
  room.page->rowDelegate()->takeLayoutCount();
  const int step = bar->singleStep() * QApplication::wheelScrollLines();
  int direction = -1;
  int laidOut = 0;
  for (auto _ : state) {
    bar->setValue(bar->value() + direction * step);
    direction = -direction;
    room.draw();
    laidOut += room.page->rowDelegate()->takeLayoutCount();
  }
  state.counters["step_px"] = step;
  state.counters["rows_laid_out"] = benchmark::Counter(laidOut, benchmark::Counter::kAvgIterations);
  state.counters["rows_painted"] = room.page->paintedRows();
  state.counters["list_rows"] = room.page->model()->rowCount();
}
BENCHMARK(BM_ScrollStep)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_PushedMessage(benchmark::State& state) {
  Room& room = pagedIn();
  QScrollBar* bar = room.page->list()->verticalScrollBar();
  bar->setValue(bar->maximum());
  room.draw();
  room.page->rowDelegate()->takeLayoutCount();
  std::int64_t id = 1'000'000;
  int laidOut = 0;
  ChatPushEvent event;
  event.set_eventtype("new_message");
  event.set_roomid(kRoom);
  ChatMessageItem* message = event.mutable_message();
  message->set_roomid(kRoom);
  message->set_senderid("bob");
  message->set_sendernickname("bob");
  message->set_messagetype("text");
  message->set_content("A pushed message with `code` and **bold** text.");
  for (auto _ : state) {
    message->set_messageid(++id);
    message->set_createdat(1'750'000'000'000 + id);
    kit::TolvoApi::chatPushStream().add(event);
    room.draw();
    laidOut += room.page->rowDelegate()->takeLayoutCount();
  }
  state.counters["rows_laid_out"] = benchmark::Counter(laidOut, benchmark::Counter::kAvgIterations);
  state.counters["rows_painted"] = room.page->paintedRows();
  state.counters["list_rows"] = room.page->model()->rowCount();
}
BENCHMARK(BM_PushedMessage)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

// ---- Pins and bursts of pushes

void BM_PinPush(benchmark::State& state) {
  Room room;
  std::int64_t target = 0;
  int laidOut = 0;
  bool pin = true;
  for (auto _ : state) {
    state.PauseTiming();
    room.pageInEverything();  // the last reload dropped the older pages
    const auto& messages = room.page->state().messages();
    target = messages[3].messageid();
    room.page->list()->scrollToBottom();
    room.draw();
    room.page->rowDelegate()->takeLayoutCount();
    state.ResumeTiming();
    service().withService([target, pin](testing_support::TestService& s) {
      PBMessage request;
      request.set_type(CHAT_PIN_MESSAGE);
      request.mutable_chatpinmessagerequest()->set_messageid(target);
      request.mutable_chatpinmessagerequest()->set_pin(pin);
      request.mutable_chatpinmessagerequest()->set_deviceid("carol-device");
      s.chat().handle(request);
    });
    const bool wanted = pin;
    spinUntil([&] {
      const int at = room.page->state().indexOf(target);
      return at >= 0 && room.page->state().messages()[static_cast<std::size_t>(at)].ispinned() == wanted &&
             room.page->state().messages().size() <= 50;
    });
    room.draw();
    laidOut += room.page->rowDelegate()->takeLayoutCount();
    pin = !pin;
  }
  state.counters["rows_laid_out"] = benchmark::Counter(laidOut, benchmark::Counter::kAvgIterations);
  state.counters["list_rows_before"] = kMessages;
  state.counters["list_rows_after"] = room.page->model()->rowCount();
}
BENCHMARK(BM_PinPush)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_PushBurst(benchmark::State& state) {
  constexpr int kPushes = 5'000;
  constexpr auto kSpacing = std::chrono::microseconds(2'000);  // 5,000 in 10 s
  const auto sentBack = [] {
    int n = 0;
    service().withService([&n](testing_support::TestService& s) {
      n = s.countReceived(CHAT_READ_RECEIPT) + s.countReceived(CHAT_REGISTER);
    });
    return n;
  };
  int requests = 0;
  int late = 0;
  for (auto _ : state) {
    Room room;
    app::VpnHomeState home;  // its badge counts unread messages on every push
    home.open();
    room.draw();
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const int before = sentBack();
    QElapsedTimer clock;
    clock.start();
    ChatPushEvent event;
    event.set_eventtype("new_message");
    event.set_roomid(kRoom);
    ChatMessageItem* message = event.mutable_message();
    message->set_roomid(kRoom);
    message->set_senderid("bob");
    message->set_sendernickname("bob");
    message->set_messagetype("text");
    message->set_content("One of many.");
    for (int i = 0; i < kPushes; ++i) {
      message->set_messageid(2'000'000 + i);
      service().withService([&event](testing_support::TestService& s) { s.pushChat(event); });
      // Shown by the next frame: the push is on the loop once the socket has it.
      const auto due = clock.nsecsElapsed() + std::chrono::nanoseconds(kSpacing).count();
      spinUntil([&] { return room.page->state().messages().front().messageid() == 2'000'000 + i; });
      room.draw();
      if (clock.nsecsElapsed() > due + 16'000'000) ++late;
      while (clock.nsecsElapsed() < due) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    quiet.restart();
    while (quiet.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    requests = sentBack() - before;
    home.close();
    room.scaler.reset();
    QCoreApplication::processEvents();
  }
  state.counters["pushes"] = kPushes;
  state.counters["requests_sent"] = requests;
  state.counters["late_frames"] = late;
}
BENCHMARK(BM_PushBurst)->Unit(benchmark::kMillisecond)->Iterations(1);
// The row of the huge message, centred in the view.
void showLongMessage(Room& room) {
  QListView* list = room.page->list();
  const auto& messages = room.page->state().messages();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].content().size() < 100'000) continue;
    list->scrollTo(room.page->model()->index(room.page->model()->rowOfIndex(int(i))),
                   QAbstractItemView::PositionAtCenter);
    break;
  }
  room.draw();
  room.page->rowDelegate()->takeLayoutCount();
}

void BM_LongMessageScrollStep(benchmark::State& state) {
  Room& room = pagedIn();
  showLongMessage(room);
  QScrollBar* bar = room.page->list()->verticalScrollBar();
  const int step = bar->singleStep() * QApplication::wheelScrollLines();
  int direction = -1;
  int laidOut = 0;
  for (auto _ : state) {
    bar->setValue(bar->value() + direction * step);
    direction = -direction;
    room.draw();
    laidOut += room.page->rowDelegate()->takeLayoutCount();
  }
  state.counters["step_px"] = step;
  state.counters["rows_laid_out"] = benchmark::Counter(laidOut, benchmark::Counter::kAvgIterations);
  state.counters["rows_painted"] = room.page->paintedRows();
}
BENCHMARK(BM_LongMessageScrollStep)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

class PaintCounter : public QObject {
 public:
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

void BM_IdleRepaints(benchmark::State& state) {
  Room& room = pagedIn();
  showLongMessage(room);
  // What the scroll and the benchmarks before set off (a scroll animation, a
  // highlight) settles first.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  PaintCounter counter;
  room.page->list()->viewport()->installEventFilter(&counter);
  for (auto _ : state) {
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  room.page->list()->viewport()->removeEventFilter(&counter);
  state.counters["repaints"] = counter.count;
}
BENCHMARK(BM_IdleRepaints)->Unit(benchmark::kMillisecond)->Iterations(1);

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
