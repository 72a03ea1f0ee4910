// The service connection on loopback against the local test service, which
// runs on a thread of its own and echoes every frame back unchanged, so the
// bare QWebSocket baseline and the bridge see exactly the same server work.
//
//   BM_EchoBaseline    one frame out and back through a bare QWebSocket
//   BM_BridgeRoundTrip the same envelope through WsBridge::send (id, encode,
//                      pending map, decode, match, resume of the sender)
//   BM_InFlight1000    1,000 requests sent at once, until all are answered;
//                      bytes_per_pending is the bridge's heap per waiting request
//
// p50_us and p99_us are per round trip. Run pinned to one core for ratios:
//   taskset -c 2 build/release/bin/api_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QThread>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "kit/src/wire.h"
#include "kit/src/ws_bridge.h"
#include "testing/service/service_thread.h"

namespace {

// The test service on its own thread and event loop.

testing_support::ServiceThread& service() {
  // Lives until the process ends.
  static auto* s = new testing_support::ServiceThread([](testing_support::TestService& service) { service.setEcho(true); });
  return *s;
}

void spinUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

PBMessage sampleRequest() {
  PBMessage envelope;
  envelope.set_type(CLIENT_CONFIG);
  auto* request = envelope.mutable_clientconfigrequest();
  request->set_deviceid("3f2a9c1e-7b4d-4e8a-9c61");
  request->set_ostype("Windows");
  request->set_appversion("4.6.4+186");
  return envelope;  // about 60 bytes with its request id
}

class Samples {
 public:
  explicit Samples(size_t reserve) { ns_.reserve(reserve); }
  void add(std::chrono::steady_clock::duration d) {
    ns_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  void report(benchmark::State& state) {
    if (ns_.empty()) return;
    std::sort(ns_.begin(), ns_.end());
    state.counters["p50_us"] = ns_[ns_.size() / 2];
    state.counters["p99_us"] = ns_[std::min(ns_.size() - 1, ns_.size() * 99 / 100)];
  }

 private:
  std::vector<double> ns_;
};

void BM_EchoBaseline(benchmark::State& state) {
  QWebSocket socket;
  bool connected = false;
  int replies = 0;
  QObject::connect(&socket, &QWebSocket::connected, [&] { connected = true; });
  QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [&](const QByteArray&) { ++replies; });
  socket.open(QUrl(QStringLiteral("ws://") + service().address() + QStringLiteral("/ws")));
  spinUntil([&] { return connected; });

  PBMessage envelope = sampleRequest();
  envelope.set_requestid("1");
  const QByteArray frame = QByteArray::fromStdString(kit::encode(envelope));
  Samples samples(1 << 16);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const int before = replies;
    socket.sendBinaryMessage(frame);
    spinUntil([&] { return replies != before; });
    samples.add(std::chrono::steady_clock::now() - begin);
  }
  samples.report(state);
  socket.close();
}
BENCHMARK(BM_EchoBaseline)->MinTime(2.0);

void BM_BridgeRoundTrip(benchmark::State& state) {
  kit::WsBridge bridge(service().address(), false);
  QCoro::waitFor(bridge.connect());
  const PBMessage base = sampleRequest();
  Samples samples(1 << 16);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    PBMessage envelope = base;
    envelope.set_requestid(bridge.nextRequestId());
    QCoro::Task<std::optional<PBMessage>> reply = bridge.send(std::move(envelope));
    spinUntil([&] { return reply.isReady(); });
    samples.add(std::chrono::steady_clock::now() - begin);
  }
  samples.report(state);
  bridge.dispose();
}
BENCHMARK(BM_BridgeRoundTrip)->MinTime(2.0);

void BM_InFlight1000(benchmark::State& state) {
  constexpr int kRequests = 1000;
  kit::WsBridge bridge(service().address(), false);
  QCoro::waitFor(bridge.connect());
  const PBMessage base = sampleRequest();
  std::vector<PBMessage> envelopes(kRequests, base);
  std::vector<QCoro::Task<std::optional<PBMessage>>> replies;
  replies.reserve(kRequests);
  double bytesPerPending = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& envelope : envelopes) envelope.set_requestid(bridge.nextRequestId());
    const size_t heapBefore = mallinfo2().uordblks;
    state.ResumeTiming();

    for (auto& envelope : envelopes) replies.push_back(bridge.send(envelope));
    if (bytesPerPending == 0) {
      // Nothing has left the process yet: what grew is the bridge's own state
      // for each waiting request plus its frame in the socket's write buffer.
      bytesPerPending = static_cast<double>(mallinfo2().uordblks - heapBefore) / kRequests;
    }
    spinUntil([&] { return std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r.isReady(); }); });

    state.PauseTiming();
    replies.clear();
    state.ResumeTiming();
  }
  state.counters["bytes_per_pending"] = bytesPerPending;
  state.counters["pending_left"] = static_cast<double>(bridge.pendingCount());
  bridge.dispose();
}
BENCHMARK(BM_InFlight1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
