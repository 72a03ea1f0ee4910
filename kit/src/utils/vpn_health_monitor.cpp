/*
 * Implements the VPN health monitor in three layers: text parsers for reg and route output,
 * coroutine probes that run those tools off the event loop or connect to the local proxy port, and
 * the monitor's timer-driven flow. start() arms a one-shot timer whose callback captures a
 * baseline of the proxy server and the split routes in a detached coroutine. finishBaseline then
 * arms the periodic check timer. Each tick launches a detached check that compares the current
 * state with the baseline and reports through finishCheck into the process-wide anomaly signal.
 * Detached work carries the shared Life and its generation, and drops its result when the monitor
 * is gone or the generation has moved on.
 */
#include "kit/src/utils/vpn_health_monitor.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <exception>
#include <string>
#include <vector>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include "kit/src/platform/system_tools.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/off_loop.h"

namespace kit {

namespace health {

namespace {

// Tools print in the console's code page, which the seam has turned into
// UTF-8; bytes that are not UTF-8 become replacement characters here.
QString textOf(const std::string& output) { return QString::fromUtf8(output.data(), qsizetype(output.size())); }

}  // namespace

// match finds the first occurrence anywhere in the output. trimmed removes any whitespace captured
// at either end of the value.
QString proxyServerOf(const std::string& regOutput) {
  static const QRegularExpression re(QStringLiteral(R"(ProxyServer\s+REG_SZ\s+(.+))"));
  const QRegularExpressionMatch match = re.match(textOf(regOutput));
  return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

bool proxyEnabledOf(const std::string& regOutput) {
  // For example, "0x1" gives true, while "0x0" and "0x00" give false. Output without the value
  // gives false.
  static const QRegularExpression re(QStringLiteral(R"(ProxyEnable\s+REG_DWORD\s+0x(\d+))"));
  const QRegularExpressionMatch match = re.match(textOf(regOutput));
  if (!match.hasMatch()) return false;
  // The digits read as a decimal number are not 0 exactly when one of them
  // is not 0, however many there are.
  const QString digits = match.captured(1);
  for (const QChar c : digits) {
    if (c.isDigit() && c.digitValue() != 0) return true;
  }
  return false;
}

bool splitRoutesIn(const std::string& routeOutput) {
  static const QRegularExpression lower(QStringLiteral(R"(0\.0\.0\.0\s+128\.0\.0\.0\s+100\.64\.)"));
  static const QRegularExpression upper(QStringLiteral(R"(128\.0\.0\.0\s+128\.0\.0\.0\s+100\.64\.)"));
  const QString text = textOf(routeOutput);
  return lower.match(text).hasMatch() && upper.match(text).hasMatch();
}

std::optional<quint16> localProxyPortOf(const QString& proxy) {
  static const QRegularExpression re(QStringLiteral(R"(127\.0\.0\.1:(\d+))"));
  const QRegularExpressionMatch match = re.match(proxy);
  if (!match.hasMatch()) return std::nullopt;
  bool ok = false;
  const qulonglong port = match.captured(1).toULongLong(&ok);
  if (!ok || port == 0 || port > 65535) return std::nullopt;
  return static_cast<quint16>(port);
}

}  // namespace health

// Shared with the running captures and checks, which outlive neither the
// monitor nor a restart: they compare the generation they began in.
struct VpnHealthMonitor::Life {
  // The destructor sets this to null. Coroutines keep Life alive through the shared_ptr, and this
  // null check is how they learn the monitor is gone.
  VpnHealthMonitor* monitor = nullptr;
};

namespace {

const QString kTag = QStringLiteral("HEALTH");
const QString kRegistryKey = QStringLiteral(R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)");

// The tool's standard output, or none when it did not run or ran out of time.
QCoro::Task<std::optional<std::string>> toolOutput(std::string tool, std::vector<std::string> arguments,
                                                   std::chrono::milliseconds limit) {
  // The blocking tool run happens through runOffLoop so it does not stall the event loop. The tool
  // and arguments are moved into the lambda, and the tool's exit status is not examined here.
  auto running = runOffLoop<platform::ToolResult>([tool = std::move(tool), arguments = std::move(arguments), limit] {
    return platform::runSystemTool(tool, arguments, limit);
  });
  const platform::ToolResult result = co_await std::move(running);
  if (!result.started || result.timedOut) co_return std::nullopt;
  co_return result.output;
}

QCoro::Task<std::optional<std::string>> regQuery(const char* value) {
  return toolOutput("reg", {"query", kRegistryKey.toStdString(), "/v", value}, VpnHealthMonitor::kRegistryLimit);
}

QCoro::Task<QString> readProxyServer() {
  auto query = regQuery("ProxyServer");
  const auto output = co_await std::move(query);
  // A failed or timed-out query gives an empty text. When this becomes a baseline, the later proxy
  // steps are skipped.
  co_return output ? health::proxyServerOf(*output) : QString();
}

QCoro::Task<bool> isProxyEnabled() {
  auto query = regQuery("ProxyEnable");
  const auto output = co_await std::move(query);
  co_return output ? health::proxyEnabledOf(*output) : false;
}

QCoro::Task<bool> hasSplitRoutes() {
  auto listing = toolOutput("route", {"print"}, VpnHealthMonitor::kRouteLimit);
  const auto output = co_await std::move(listing);
  co_return output ? health::splitRoutesIn(*output) : false;
}

// Alive unless a connection to the baseline's local port fails.
QCoro::Task<bool> isProxyPortAlive(QString baselineProxy) {
  const std::optional<quint16> port = health::localProxyPortOf(baselineProxy);
  // With no local port in the baseline the port counts as alive, so a remote proxy never reports
  // proxy_port_dead.
  if (!port) co_return true;
  QTcpSocket socket;
  socket.connectToHost(QHostAddress(QHostAddress::LocalHost), *port);
  // The limit on the clock seam; aborting ends the wait below.
  QTcpSocket* target = &socket;
  // limit is declared after socket, so it is destroyed first, and its callback cannot reach the
  // socket after the frame ends.
  const std::unique_ptr<Timer> limit = clock().singleShot(
      std::chrono::duration_cast<Clock::Duration>(VpnHealthMonitor::kPortConnectLimit), [target] { target->abort(); });
  // A loop is used because connecting passes through intermediate states such as host lookup and
  // connecting before it settles on connected or unconnected.
  while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
    co_await qCoro(&socket, &QAbstractSocket::stateChanged);
  }
  const bool connected = socket.state() == QAbstractSocket::ConnectedState;
  socket.abort();
  co_return connected;
}

struct CheckOutcome {
  QStringList reasons;
  std::optional<QString> error;
};

QCoro::Task<CheckOutcome> runCheckSteps(QString baselineProxy, bool baselineSplitRoutes) {
  CheckOutcome outcome;
  try {
    if (baselineSplitRoutes) {
      auto routes = hasSplitRoutes();
      if (!co_await std::move(routes)) outcome.reasons.append(QStringLiteral("routes_removed"));
    }
    if (!baselineProxy.isEmpty()) {
      auto enabled = isProxyEnabled();
      if (co_await std::move(enabled)) {
        auto server = readProxyServer();
        // A failed server query gives an empty text, which differs from the non-empty baseline and
        // so is reported as proxy_changed.
        if (co_await std::move(server) != baselineProxy) outcome.reasons.append(QStringLiteral("proxy_changed"));
      } else {
        outcome.reasons.append(QStringLiteral("proxy_disabled"));
      }
      // The port is probed even when the proxy is disabled, so both reasons can appear together.
      auto alive = isProxyPortAlive(baselineProxy);
      if (!co_await std::move(alive)) outcome.reasons.append(QStringLiteral("proxy_port_dead"));
    }
  } catch (const std::exception& error) {
    outcome.error = QString::fromUtf8(error.what());
  } catch (...) {
    outcome.error = QStringLiteral("unknown error");
  }
  co_return outcome;
}

}  // namespace

VpnHealthMonitor::VpnHealthMonitor() : life_(std::make_shared<Life>(Life{this})) {}

VpnHealthMonitor::~VpnHealthMonitor() {
  // The timers are cleared first so no baseline or tick callback can start new work. Coroutines
  // still running afterwards find monitor set to null.
  startTimer_.reset();
  checkTimer_.reset();
  life_->monitor = nullptr;
}

void VpnHealthMonitor::start() {
  // stop() advances the generation, so a capture or check from an earlier run drops its result.
  stop();
  startTimer_ = clock().singleShot(std::chrono::duration_cast<Clock::Duration>(kBaselineDelay),
                                   [this] { onStartTimer(); });
}

void VpnHealthMonitor::stop() {
  ++generation_;
  capturing_ = false;
  checkTimer_.reset();
  startTimer_.reset();
  anomalyCount_ = 0;
  // The signal is shared by the whole process, so this also clears a value that another monitor
  // set.
  anomalySignal().set(nullptr);
}

void VpnHealthMonitor::onStartTimer() {
  // The clock keeps the running callback alive while its handle goes.
  startTimer_.reset();
  // Keeps isRunning true in the gap between the two timers while the baseline capture runs.
  capturing_ = true;
  struct Capture {
    static QCoro::Task<void> run(std::shared_ptr<Life> life, uint64_t generation) {
      auto server = readProxyServer();
      QString proxy = co_await std::move(server);
      // Re-checked after every await, because stop(), start() or destruction can happen while a
      // tool runs.
      if (!life->monitor || life->monitor->generation_ != generation) co_return;
      auto routes = hasSplitRoutes();
      const bool splitRoutes = co_await std::move(routes);
      if (!life->monitor || life->monitor->generation_ != generation) co_return;
      life->monitor->finishBaseline(std::move(proxy), splitRoutes);
    }
  };
  detached(Capture::run(life_, generation_));
}

// This is reached only from a capture whose generation is still current. The periodic callback
// captures this, which holds because the monitor owns checkTimer_.
void VpnHealthMonitor::finishBaseline(QString proxy, bool splitRoutes) {
  capturing_ = false;
  baselineProxy_ = std::move(proxy);
  baselineSplitRoutes_ = splitRoutes;
  Logger::i(QStringLiteral("VPN health monitor started: proxy=") + baselineProxy_ + QStringLiteral(", splitRoutes=") +
                (baselineSplitRoutes_ ? QStringLiteral("true") : QStringLiteral("false")),
            kTag);
  // Ticks do not wait for an earlier check: each ends on its own.
  checkTimer_ =
      clock().periodic(std::chrono::duration_cast<Clock::Duration>(kCheckInterval), [this] { onCheckTick(); });
}

void VpnHealthMonitor::onCheckTick() {
  struct Check {
    static QCoro::Task<void> run(std::shared_ptr<Life> life, uint64_t generation, QString baselineProxy,
                                 bool baselineSplitRoutes) {
      auto steps = runCheckSteps(std::move(baselineProxy), baselineSplitRoutes);
      const CheckOutcome outcome = co_await std::move(steps);
      if (!life->monitor || life->monitor->generation_ != generation) co_return;
      if (outcome.error) {
        // A failed check counts as completed but leaves anomalyCount_ and the signal unchanged.
        ++life->monitor->completedChecks_;
        Logger::w(QStringLiteral("VPN health check error: ") + *outcome.error, kTag);
        co_return;
      }
      life->monitor->finishCheck(outcome.reasons);
    }
  };
  // Each tick copies the baseline, so a concurrent restart cannot change the values an earlier
  // check compares against.
  detached(Check::run(life_, generation_, baselineProxy_, baselineSplitRoutes_));
}

// anomalyCount_ counts consecutive anomalous checks, and a clean check resets it. For example, two
// anomalous ticks followed by a clean one log "restored after 2 check(s)" and clear the signal.
void VpnHealthMonitor::finishCheck(const QStringList& reasons) {
  ++completedChecks_;
  if (!reasons.isEmpty()) {
    ++anomalyCount_;
    Logger::w(QStringLiteral("VPN health anomaly (") + QString::number(anomalyCount_) + QStringLiteral("x): ") +
                  reasons.join(QStringLiteral(", ")),
              kTag);
    anomalySignal().set(std::make_shared<const VpnHealthAnomaly>(VpnHealthAnomaly{reasons}));
    return;
  }
  if (anomalyCount_ > 0) {
    Logger::i(QStringLiteral("VPN health restored after ") + QString::number(anomalyCount_) +
                  QStringLiteral(" check(s)"),
              kTag);
  }
  anomalyCount_ = 0;
  anomalySignal().set(nullptr);
}

Signal<VpnHealthAnomalyValue>& VpnHealthMonitor::anomalySignal() {
  // A function-local static is created on first use and shared by every monitor.
  static Signal<VpnHealthAnomalyValue> signal;
  return signal;
}

}  // namespace kit
