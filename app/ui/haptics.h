#pragma once
// Haptic pulses. A desktop has nothing to pulse, so they do nothing unless a
// test installed a recorder.
#include <functional>

namespace app {

enum class HapticPulse { light, medium, heavy, selection };

void hapticFeedback(HapticPulse pulse);

// Installs a recorder (null removes it); returns the one it replaced.
using HapticRecorder = std::function<void(HapticPulse)>;
HapticRecorder setHapticRecorder(HapticRecorder recorder);

}  // namespace app
