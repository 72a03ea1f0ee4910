// The main window on a scaled screen: this program runs under QT_SCALE_FACTOR
// (1.5 and 1.25, each a run of its own), as on a monitor at 144 or 120 DPI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "host/common/window_geometry.h"
#include "host/tests/host_fixture.h"

namespace host {
namespace {

class ScaledHostWindow : public testing_support::HostWindowFixture {
 protected:
  void SetUp() override {
    HostWindowFixture::SetUp();
    factor_ = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble();
    if (factor_ <= 1.0) FAIL() << "run under QT_SCALE_FACTOR=1.5 or 1.25";
  }
  qreal factor_ = 1.0;
};

TEST_F(ScaledHostWindow, TheNinetySixDpiRectIsQtsLogicalRectAndCoversTheScaledPixels) {
  const struct {
    qreal factor;
    int dpi;
    WindowRect device;  // what the window covers on the monitor
  } expected[] = {{1.5, 144, {15, 15, 450, 877}}, {1.25, 120, {12, 12, 375, 731}}};
  const auto* row = std::find_if(std::begin(expected), std::end(expected),
                                 [this](const auto& e) { return e.factor == factor_; });
  ASSERT_NE(row, std::end(expected)) << "no expectation for factor " << factor_;

  start();  // at (10, 10), 300 x 585
  ASSERT_EQ(window_->devicePixelRatio(), factor_);
  const QRect frame = window_->frameGeometry();
  EXPECT_EQ(frame, QRect(10, 10, 300, 585)) << "the rectangle stays (10, 10), 300 x 585 in logical pixels";
  EXPECT_EQ(window_->viewController()->view()->geometry(), window_->rect());

  // The rule in device pixels: each value of the whole window's rectangle
  // times dpi / 96, truncated.
  const auto device = [this](int value) { return static_cast<int>(std::floor(value * factor_)); };
  const WindowRect covered{device(frame.x()), device(frame.y()), device(frame.width()), device(frame.height())};
  EXPECT_EQ(covered, row->device);
  EXPECT_EQ(covered, scaleForDpi(WindowRect{10, 10, 300, 585}, row->dpi));
}

}  // namespace
}  // namespace host
