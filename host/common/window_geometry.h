#pragma once
// The main window's place and size: fixed at 96 DPI, then scaled once by the
// monitor's DPI.
#include <cstdint>

namespace host {

struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

inline constexpr int kBaseDpi = 96;

// Origin (10, 10), width 300, height the work area's less 20, kept within
// 200..585; all at 96 DPI.
WindowRect initialWindowRect(int workAreaHeight);

// Each of position and size multiplied by dpi / 96 and truncated.
WindowRect scaleForDpi(const WindowRect& rect, int dpi);

}  // namespace host
