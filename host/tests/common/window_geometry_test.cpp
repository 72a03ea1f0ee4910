/*
 * Checks the main window's starting rectangle: x, y and width stay 10, 10 and 300, and height is
 * the work area minus 20, clamped to between 200 and 585. DPI scaling multiplies every field by
 * dpi/96 and truncates.
 */
#include "host/common/window_geometry.h"

#include <gtest/gtest.h>

namespace host {
namespace {

// 605 − 20 reaches the 585 cap, and 219 − 20 = 199 is raised to the 200 floor.
TEST(WindowGeometry, HeightFollowsTheWorkAreaWithinItsBounds) {
  const struct {
    int workArea;
    int height;
  } cases[] = {{1040, 585}, {605, 585}, {604, 584}, {600, 580}, {220, 200}, {219, 200}, {150, 200}, {0, 200}};
  for (const auto& c : cases) {
    EXPECT_EQ(initialWindowRect(c.workArea), (WindowRect{10, 10, 300, c.height})) << "work area " << c.workArea;
  }
}

TEST(WindowGeometry, ScalesPositionAndSizeByDpiAndTruncates) {
  const struct {
    int dpi;
    WindowRect scaled;
  } cases[] = {
      {96, {10, 10, 300, 585}},
      {144, {15, 15, 450, 877}},  // 877.5 truncated
      {120, {12, 12, 375, 731}},  // 731.25
      {192, {20, 20, 600, 1170}},
      {72, {7, 7, 225, 438}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaleForDpi(WindowRect{10, 10, 300, 585}, c.dpi), c.scaled) << "dpi " << c.dpi;
  }
}

}  // namespace
}  // namespace host
