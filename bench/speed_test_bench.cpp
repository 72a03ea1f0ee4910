// The latency probe on loopback against the local test service's node
// listeners, which run on a thread of their own.
//
//   BM_ProbeRunAgainstBareBatch  per iteration: a bare batch of 200 concurrent
//                                QSslSocket TCP+TLS handshakes, then a probe run
//                                over the same 200 endpoints through
//                                TolvoApi::requestSpeedTest until its results
//                                are published; reports both medians and
//                                ratio = run / bare (target: at most 1.2)
//   BM_ApplyAndPublish1000       one apply of a run's results to a list of
//                                1,000 nodes and its publish (target: < 2 ms)
//
//   build/release/bin/speed_test_bench
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QSslSocket>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "kit/src/tolvo_api.h"
#include "kit/src/utils/clock.h"
#include "kit/src/wire.h"
#include "testing/service/service_thread.h"

namespace {

constexpr int kEndpoints = 200;


// The real clock, with a shift of both times that lets the cool-down pass between runs.
class ShiftedClock final : public kit::Clock {
 public:
  ShiftedClock() : real_(kit::Clock::instance()) { kit::Clock::setInstance(this); }
  ~ShiftedClock() override { kit::Clock::setInstance(nullptr); }
  TimePoint now() const override { return real_.now() + shift_; }
  SteadyTimePoint steadyNow() const override { return real_.steadyNow() + shift_; }
  std::unique_ptr<kit::Timer> singleShot(Duration delay, std::function<void()> callback) override {
    return real_.singleShot(delay, std::move(callback));
  }
  std::unique_ptr<kit::Timer> periodic(Duration interval, std::function<void()> callback) override {
    return real_.periodic(interval, std::move(callback));
  }
  void shift(Duration by) { shift_ += by; }

 private:
  kit::Clock& real_;
  Duration shift_{0};
};

// The test service and its nodes on their own thread and event loop; lives
// until the process ends.
const std::vector<kit::PingTarget>& nodeEndpoints() {
  static std::vector<kit::PingTarget> endpoints;
  static auto* thread = new testing_support::ServiceThread([](testing_support::TestService& service) {
    for (int i = 1; i <= kEndpoints; ++i) {
      const QString ip = QStringLiteral("127.0.%1.%2").arg(10 + i / 250).arg(i % 250 + 1);
      const quint16 port = service.addNode(QHostAddress(ip));
      if (port != 0) endpoints.push_back({ip.toStdString(), port});
    }
  });
  (void)thread;
  return endpoints;
}

void spinUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

std::chrono::duration<double, std::milli> bareBatch(const std::vector<kit::PingTarget>& endpoints) {
  std::vector<std::unique_ptr<QSslSocket>> sockets;
  int ended = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (const auto& endpoint : endpoints) {
    auto socket = std::make_unique<QSslSocket>();
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    QSslSocket* raw = socket.get();
    QObject::connect(raw, &QSslSocket::encrypted, [&ended, raw] {
      ++ended;
      raw->disconnect();
    });
    QObject::connect(raw, &QAbstractSocket::errorOccurred, [&ended, raw] {
      ++ended;
      raw->disconnect();
    });
    raw->connectToHostEncrypted(QString::fromStdString(endpoint.ip), static_cast<quint16>(endpoint.port));
    sockets.push_back(std::move(socket));
  }
  spinUntil([&] { return ended == static_cast<int>(endpoints.size()); });
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  for (auto& socket : sockets) socket->abort();
  return elapsed;
}

VpnNodesResponse listOf(const std::vector<kit::PingTarget>& endpoints, int perCountry) {
  VpnNodesResponse list;
  CountryNodes group;
  int country = 0;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    VpnNode* node = group.add_nodes();
    node->set_ip(endpoints[i].ip);
    node->set_name("node " + std::to_string(i));
    node->set_countrycode("C" + std::to_string(country));
    node->set_isonline(true);
    node->mutable_hysteria()->set_port(endpoints[i].port);
    node->mutable_hysteria()->set_auth("auth-" + std::to_string(i));
    if (group.nodes_size() == perCountry || i + 1 == endpoints.size()) {
      kit::putCountryNodes(list, "C" + std::to_string(country++), std::move(group));
      group = CountryNodes();
    }
  }
  return list;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_ProbeRunAgainstBareBatch(benchmark::State& state) {
  const auto& endpoints = nodeEndpoints();
  ShiftedClock clock;
  kit::TolvoApi api(QStringLiteral("127.0.0.1:1"), false);
  kit::nodesSignal().set(std::make_shared<const VpnNodesResponse>(listOf(endpoints, 10)));
  int publishes = 0;
  kit::Effect watcher = kit::effect([&] {
    kit::nodesSignal().get();
    ++publishes;
  });
  bareBatch(endpoints);  // warm-up: TLS contexts, first connections

  std::vector<double> bare;
  std::vector<double> runs;
  for (auto _ : state) {
    bare.push_back(bareBatch(endpoints).count());

    const int before = publishes;
    const auto begin = std::chrono::steady_clock::now();
    api.requestSpeedTest();
    spinUntil([&] { return publishes != before; });
    const std::chrono::duration<double, std::milli> run = std::chrono::steady_clock::now() - begin;
    runs.push_back(run.count());
    state.SetIterationTime(std::chrono::duration<double>(run).count());

    clock.shift(std::chrono::seconds(6));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // closes the probes' sockets
  }
  state.counters["bare_ms_p50"] = median(bare);
  state.counters["run_ms_p50"] = median(runs);
  state.counters["ratio"] = median(runs) / median(bare);
  state.counters["endpoints"] = static_cast<double>(endpoints.size());
}
BENCHMARK(BM_ProbeRunAgainstBareBatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_ApplyAndPublish1000(benchmark::State& state) {
  std::vector<kit::PingTarget> endpoints;
  for (int i = 0; i < 1000; ++i)
    endpoints.push_back({"10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), 443});
  kit::nodesSignal().set(std::make_shared<const VpnNodesResponse>(listOf(endpoints, 20)));
  kit::PingResults results;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    results[endpoints[i].ip] = i % 10 == 9 ? std::nullopt : std::optional<double>(20.0 + static_cast<double>(i % 300));
  }
  std::map<std::string, std::string> cache;
  // The same steps as a run's apply: texts, cache, a copy of the current list, publish.
  for (auto _ : state) {
    const auto texts = kit::internal::resultTexts(results);
    for (const auto& [ip, text] : texts) cache[ip] = text;
    VpnNodesResponse next = kit::deepCopy(*kit::nodesSignal().peek());
    kit::internal::applyResultTexts(next, results, texts);
    kit::nodesSignal().set(std::make_shared<const VpnNodesResponse>(std::move(next)));
  }
}
BENCHMARK(BM_ApplyAndPublish1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
