#include "kit/src/utils/vpn_health_monitor.h"

namespace kit {

VpnHealthMonitor::~VpnHealthMonitor() = default;

// The checks themselves come later; the screens already start and stop the
// monitor at the right moments and watch the signal.
void VpnHealthMonitor::start() { running_ = true; }

void VpnHealthMonitor::stop() {
  running_ = false;
}

Signal<VpnHealthAnomalyValue>& VpnHealthMonitor::anomalySignal() {
  static Signal<VpnHealthAnomalyValue> signal;
  return signal;
}

}  // namespace kit
