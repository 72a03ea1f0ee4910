#pragma once
// Levels from 0 to 1 that fade in or out over a span, one per key (a list's
// row highlights). While a fade runs, `changed` gets the keys in motion at
// each frame of the clock seam, so only their rows are drawn again; when none
// runs, nothing ticks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kit/src/utils/clock.h"

namespace app {

class FadeAnimation {
 public:
  static constexpr std::chrono::milliseconds kFrame{16};

  FadeAnimation(std::chrono::milliseconds span, std::function<void(const std::vector<std::int64_t>& keys)> changed);
  ~FadeAnimation();
  FadeAnimation(const FadeAnimation&) = delete;
  FadeAnimation& operator=(const FadeAnimation&) = delete;

  // Each starts from the level drawn now (0 for fading in, 1 for fading out
  // when no fade of the key runs), so a fade turned midway does not jump.
  void fadeIn(std::int64_t key);
  void fadeOut(std::int64_t key);
  // The drawn level of a key; `settled` when no fade of it runs.
  double level(std::int64_t key, double settled) const;
  bool isRunning() const { return !fades_.empty(); }

 private:
  struct Fade {
    std::int64_t key = 0;
    bool in = true;
    kit::Clock::SteadyTimePoint start;
    double from = 0;
  };
  void start(std::int64_t key, bool in);
  void tick();

  std::chrono::milliseconds span_;
  std::function<void(const std::vector<std::int64_t>&)> changed_;
  std::vector<Fade> fades_;
  std::unique_ptr<kit::Timer> timer_;
};

}  // namespace app
