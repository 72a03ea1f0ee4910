/*
 * Sends haptic pulses to one process-wide recorder function. setHapticRecorder swaps it in and
 * returns the previous one, and with none set, pulses go nowhere.
 */
#include "app/ui/haptics.h"

#include <utility>

namespace app {
namespace {
HapticRecorder& recorder() {
  // A function-local static, created on first use.
  static HapticRecorder r;
  return r;
}
}  // namespace

void hapticFeedback(HapticPulse pulse) {
  if (recorder()) recorder()(pulse);
}

HapticRecorder setHapticRecorder(HapticRecorder r) { return std::exchange(recorder(), std::move(r)); }

}  // namespace app
