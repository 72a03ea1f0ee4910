// The latency probe: a timed TCP connect plus TLS handshake to every node's
// tunnel port, all at once, turned into scores and written into the node list.
#include <QElapsedTimer>
#include <QObject>
#include <QSslSocket>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <coroutine>
#include <limits>
#include <set>
#include <utility>

#include "kit/src/speed_test_result.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/log.h"
#include "kit/src/wire.h"

namespace kit {
namespace {

using namespace std::chrono_literals;

const QString kTag = QStringLiteral("API");
constexpr Clock::Duration kCooldown = 5s;
constexpr Clock::Duration kPartialAfter = 2s;
constexpr Clock::Duration kDeadline = 5s;
constexpr Clock::Duration kProbeLimit = 5s;

// One connect plus handshake. Reports exactly once, then lets go of the
// socket (deleting it closes the connection) and of everything it captured.
class HandshakeProbe final : public QObject {
 public:
  using Done = std::function<void(std::optional<double>)>;

  HandshakeProbe(const QString& ip, quint16 port, Done done) : socket_(new QSslSocket(this)), done_(std::move(done)) {
    // Only the handshake is timed: any certificate will do, nothing is sent.
    socket_->setPeerVerifyMode(QSslSocket::VerifyNone);
    connect(socket_, &QSslSocket::encrypted, this, [this] { finish(static_cast<double>(watch_.elapsed())); });
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this] { finish(std::nullopt); });
    connect(socket_, &QAbstractSocket::disconnected, this, [this] { finish(std::nullopt); });
    // Covers connect and handshake: a node that accepts and then stays silent
    // would otherwise hold its socket for good.
    limit_ = clock().singleShot(kProbeLimit, [this] { finish(std::nullopt); });
    watch_.start();
    socket_->connectToHostEncrypted(ip, port);
  }

 private:
  void finish(std::optional<double> value) {
    if (!done_) return;
    Done done = std::exchange(done_, nullptr);
    QObject::disconnect(socket_, nullptr, this, nullptr);
    limit_.reset();
    deleteLater();  // not now: the socket may be emitting
    done(value);
  }

  QSslSocket* socket_;
  Done done_;
  QElapsedTimer watch_;
  std::unique_ptr<Timer> limit_;
};

struct ProbeOutcome {
  std::optional<double> value;
  std::coroutine_handle<> waiter;
};

// Plain pointers only: GCC 12 may destroy an awaiter temporary more than once.
struct ProbeAwaiter {
  const PingTarget* target;
  ProbeOutcome* outcome;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    outcome->waiter = handle;
    new HandshakeProbe(QString::fromStdString(target->ip), static_cast<quint16>(target->port),
                       [out = outcome](std::optional<double> value) {
                         out->value = value;
                         out->waiter.resume();
                       });
  }
  void await_resume() const noexcept {}
};

}  // namespace

// ---- The pieces

namespace internal {

std::vector<PingTarget> pingTargets(const VpnNodesResponse& list) {
  std::vector<PingTarget> targets;
  std::set<std::pair<std::string, int>> taken;
  for (const auto& country : list.nodesbycountry()) {
    for (const auto& node : country.value().nodes()) {
      if (!node.isonline() || !node.has_hysteria()) continue;
      if (!taken.emplace(node.ip(), node.hysteria().port()).second) continue;
      targets.push_back({node.ip(), node.hysteria().port()});
    }
  }
  return targets;
}

int speedScore(double ms, double fastest, double slowest) {
  if (!(slowest > fastest)) return 10;
  const double raw = 10.0 - (ms - fastest) / (slowest - fastest) * 9.0;
  return static_cast<int>(std::clamp(std::round(raw), 1.0, 10.0));  // std::round: halves away from zero
}

std::map<std::string, std::string> resultTexts(const PingResults& results) {
  double fastest = std::numeric_limits<double>::infinity();
  double slowest = -std::numeric_limits<double>::infinity();
  bool any = false;
  for (const auto& [ip, ms] : results) {
    if (!ms) continue;
    any = true;
    fastest = std::min(fastest, *ms);
    slowest = std::max(slowest, *ms);
  }
  std::map<std::string, std::string> texts;
  if (!any) return texts;  // all failed: nothing is written, not even "failed"
  for (const auto& [ip, ms] : results) {
    texts.emplace(ip, ms ? SpeedTestResult::successText(speedScore(*ms, fastest, slowest), std::llround(*ms))
                         : std::string(SpeedTestResult::kFailedText));
  }
  return texts;
}

void applyResultTexts(VpnNodesResponse& list, const PingResults& results,
                      const std::map<std::string, std::string>& texts) {
  constexpr double kLast = std::numeric_limits<double>::infinity();
  std::vector<std::pair<double, VpnNode*>> keyed;
  for (auto& country : *list.mutable_nodesbycountry()) {
    auto* nodes = country.mutable_value()->mutable_nodes();
    keyed.clear();
    keyed.reserve(static_cast<size_t>(nodes->size()));
    // One look-up per node: the sort then compares plain numbers.
    for (auto it = nodes->pointer_begin(); it != nodes->pointer_end(); ++it) {
      VpnNode* node = *it;
      double key = kLast;
      if (node->has_hysteria()) {
        if (const auto text = texts.find(node->ip()); text != texts.end()) node->set_speedtestresult(text->second);
        if (const auto hit = results.find(node->ip()); hit != results.end() && hit->second) key = *hit->second;
      }
      keyed.emplace_back(key, node);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto slot = nodes->pointer_begin();
    for (const auto& entry : keyed) *slot++ = entry.second;
  }
}

void mergePingCache(VpnNodesResponse& list, const std::map<std::string, std::string>& cache) {
  if (cache.empty()) return;
  for (auto& country : *list.mutable_nodesbycountry()) {
    for (auto& node : *country.mutable_value()->mutable_nodes()) {
      if (!node.speedtestresult().empty()) continue;
      if (const auto hit = cache.find(node.ip()); hit != cache.end()) node.set_speedtestresult(hit->second);
    }
  }
}

// ---- One run

class SpeedTestRun : public std::enable_shared_from_this<SpeedTestRun> {
 public:
  SpeedTestRun(TolvoApi& api, std::vector<PingTarget> targets)
      : api_(&api),
        alive_(api.alive_),
        targets_(std::move(targets)),
        probe_(api.endpointProbe_ ? api.endpointProbe_ : TolvoApi::EndpointProbe(&TolvoApi::probeEndpoint)),
        start_(clock().steadyNow()) {}

  static void start(TolvoApi& api, const VpnNodesResponse& list) {
    std::vector<PingTarget> targets = pingTargets(list);
    if (targets.empty()) {
      Logger::w(QStringLiteral("[ping] no Hysteria nodes found, skip"), kTag);
      return;
    }
    Logger::i(QStringLiteral("[ping] probing %1 nodes (TCP+TLS)").arg(targets.size()), kTag);
    auto run = std::make_shared<SpeedTestRun>(api, std::move(targets));
    run->deadline_ = clock().singleShot(kDeadline, [weak = run->weak_from_this()] {
      if (auto self = weak.lock()) self->onDeadline();
    });
    for (const PingTarget& target : run->targets_) detached(probeOne(run, target));
  }

 private:
  // The run lives as long as one of these still waits for its probe.
  static QCoro::Task<void> probeOne(std::shared_ptr<SpeedTestRun> run, PingTarget target) {
    std::optional<double> value;
    try {
      auto task = run->probe_(target);
      value = co_await std::move(task);
    } catch (...) {
      value.reset();  // a probe's failure is an unanswered node, nothing more
    }
    if (value && !std::isfinite(*value)) value.reset();
    run->probeEnded(target.ip, value);
  }

  void probeEnded(const std::string& ip, std::optional<double> value) {
    if (!*alive_) return;
    results_[ip] = value;  // a later endpoint of the same address overwrites
    ++answered_;
    if (!partialApplied_ && clock().steadyNow() - start_ >= kPartialAfter) {
      partialApplied_ = true;
      apply();
    }
    if (answered_ == targets_.size()) {
      finished_ = true;
      api_->lastPingEndMs_ = clock().steadyMs();
      apply();
      logSummary();
    }
  }

  void onDeadline() {
    if (!*alive_ || finished_) return;
    for (const PingTarget& target : targets_) results_.try_emplace(target.ip, std::nullopt);
    api_->lastPingEndMs_ = clock().steadyMs();
    apply();
    logSummary();
  }

  // Into the node list as it is now, never the one the run began on: a list
  // the service pushed meanwhile stays, and a published object is never
  // changed in place.
  void apply() {
    const std::map<std::string, std::string> texts = resultTexts(results_);
    if (texts.empty()) return;
    for (const auto& [ip, text] : texts) api_->pingCache_[ip] = text;
    const NodesValue current = nodesSignal().peek();
    if (!current) return;
    VpnNodesResponse next = deepCopy(*current);
    applyResultTexts(next, results_, texts);
    nodesSignal().set(std::make_shared<const VpnNodesResponse>(std::move(next)));
  }

  void logSummary() const {
    const auto success = std::count_if(results_.begin(), results_.end(), [](const auto& e) { return e.second; });
    const auto failed = static_cast<long>(results_.size()) - success;
    Logger::i(QStringLiteral("[ping] results: %1 success, %2 failed").arg(success).arg(failed), kTag);
  }

  TolvoApi* api_;
  std::shared_ptr<bool> alive_;
  std::vector<PingTarget> targets_;
  TolvoApi::EndpointProbe probe_;
  Clock::SteadyTimePoint start_;
  PingResults results_;
  size_t answered_ = 0;
  bool partialApplied_ = false;
  bool finished_ = false;
  std::unique_ptr<Timer> deadline_;
};

}  // namespace internal

// ---- TolvoApi

void TolvoApi::requestSpeedTest() {
  const qint64 now = clock().steadyMs();
  if (lastPingEndMs_ > 0 && now - lastPingEndMs_ < kCooldown.count()) {
    Logger::i(QStringLiteral("[ping] cooldown, skip (%1ms since last)").arg(now - lastPingEndMs_), kTag);
    return;
  }
  if (const NodesValue nodes = nodesSignal().peek()) internal::SpeedTestRun::start(*this, *nodes);
}

void TolvoApi::setEndpointProbe(EndpointProbe probe) { endpointProbe_ = std::move(probe); }

QCoro::Task<std::optional<double>> TolvoApi::probeEndpoint(PingTarget target) {
  // A port the service got wrong is no node to time; cast down it would be another port.
  if (target.port < 1 || target.port > 65535) co_return std::nullopt;
  ProbeOutcome outcome;
  co_await ProbeAwaiter{&target, &outcome};
  co_return outcome.value;
}

}  // namespace kit
