#pragma once
// Watches what the tunnel set up (the split routes, the system proxy, the
// local proxy port) while it is connected and publishes what it finds undone.
// It takes a baseline 8 s after start, then checks every 15 s. It only
// observes; it repairs nothing.
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/src/utils/clock.h"
#include "kit/src/utils/signal.h"

namespace kit {

// The anomaly names of one check, in check order ("routes_removed",
// "proxy_changed", "proxy_disabled", "proxy_port_dead").
struct VpnHealthAnomaly {
  QStringList reasons;
};
// Null: no anomaly. Every anomalous check sets a new object, so watchers hear
// repeats of the same names too.
using VpnHealthAnomalyValue = std::shared_ptr<const VpnHealthAnomaly>;

namespace health {

// What the tools print, read as the checks read it. Failures and unexpected
// text give the neutral values: empty, false, none.
// `reg query ... /v ProxyServer`: the value, trimmed.
QString proxyServerOf(const std::string& regOutput);
// `reg query ... /v ProxyEnable`: whether the value is not 0.
bool proxyEnabledOf(const std::string& regOutput);
// `route print`: both split halves of IPv4 through a 100.64.x.x gateway.
bool splitRoutesIn(const std::string& routeOutput);
// The first "127.0.0.1:<port>" of a proxy text; none without one or when the
// digits are no port.
std::optional<quint16> localProxyPortOf(const QString& proxy);

}  // namespace health

class VpnHealthMonitor {
 public:
  static constexpr auto kBaselineDelay = std::chrono::seconds(8);
  static constexpr auto kCheckInterval = std::chrono::seconds(15);
  static constexpr auto kRegistryLimit = std::chrono::seconds(5);
  static constexpr auto kRouteLimit = std::chrono::seconds(10);
  static constexpr auto kPortConnectLimit = std::chrono::seconds(2);

  VpnHealthMonitor();
  ~VpnHealthMonitor();
  VpnHealthMonitor(const VpnHealthMonitor&) = delete;
  VpnHealthMonitor& operator=(const VpnHealthMonitor&) = delete;

  // Restarts monitoring from the beginning: stop, then the baseline timer.
  void start();
  // Cancels both timers, sets the count to 0 and the signal to none; the
  // baseline stays. Captures and checks still running are discarded.
  void stop();
  bool isRunning() const { return startTimer_ != nullptr || checkTimer_ != nullptr || capturing_; }

  // One signal for every monitor of the process; the home screen's banner may
  // set it to none.
  static Signal<VpnHealthAnomalyValue>& anomalySignal();

  // Seen by tests.
  const QString& baselineProxy() const { return baselineProxy_; }
  bool baselineSplitRoutes() const { return baselineSplitRoutes_; }
  int anomalyCount() const { return anomalyCount_; }
  // Checks that ended and counted (clean, anomalous or failed).
  int completedChecks() const { return completedChecks_; }

  struct Life;

 private:
  void onStartTimer();
  void onCheckTick();
  void finishBaseline(QString proxy, bool splitRoutes);
  void finishCheck(const QStringList& reasons);

  std::unique_ptr<Timer> startTimer_;
  std::unique_ptr<Timer> checkTimer_;
  QString baselineProxy_;
  bool baselineSplitRoutes_ = false;
  int anomalyCount_ = 0;
  int completedChecks_ = 0;
  bool capturing_ = false;
  // Results of work begun before the latest start or stop are dropped; work
  // running when the monitor is destroyed finds it gone.
  uint64_t generation_ = 0;
  std::shared_ptr<Life> life_;
};

}  // namespace kit
