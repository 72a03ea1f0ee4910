#pragma once
// Watches what the tunnel set up (the split routes, the system proxy, the
// local proxy port) while it is connected and publishes what it finds undone.
// For now only the surface: start and stop do nothing and the signal stays
// empty until the checks are built.
#include <QStringList>
#include <memory>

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

class VpnHealthMonitor {
 public:
  VpnHealthMonitor() = default;
  ~VpnHealthMonitor();
  VpnHealthMonitor(const VpnHealthMonitor&) = delete;
  VpnHealthMonitor& operator=(const VpnHealthMonitor&) = delete;

  // Restarts monitoring from the beginning.
  void start();
  // Ends monitoring and clears the signal.
  void stop();
  bool isRunning() const { return running_; }

  // One signal for every monitor of the process; the home screen's banner may
  // set it to none.
  static Signal<VpnHealthAnomalyValue>& anomalySignal();

 private:
  bool running_ = false;
};

}  // namespace kit
