/*
 * Fixes the window at 96 DPI and then scales it: a work area of 1040 clamps the height to 585, and
 * width 300 at 144 DPI becomes 450.
 */
#include "host/common/window_geometry.h"

#include <algorithm>

namespace host {

WindowRect initialWindowRect(int workAreaHeight) {
  return WindowRect{10, 10, 300, std::clamp(workAreaHeight - 20, 200, 585)};
}

WindowRect scaleForDpi(const WindowRect& rect, int dpi) {
  const auto scale = [dpi](int value) { return static_cast<int>(static_cast<int64_t>(value) * dpi / kBaseDpi); };
  return WindowRect{scale(rect.x), scale(rect.y), scale(rect.width), scale(rect.height)};
}

}  // namespace host
