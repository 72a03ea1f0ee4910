#pragma once
// A scroll that moves to its target over a span, eased out (fast at first,
// settling at the end), one step per frame of the clock seam. The caller
// applies each value (a list measures its offset its own way) and may start
// a new run at any time: it takes over, and what waited for the old one is
// dropped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kit {
class Timer;
}

namespace app {

class ScrollAnimation {
 public:
  static constexpr std::chrono::milliseconds kFrame{16};

  ScrollAnimation();
  ~ScrollAnimation();
  ScrollAnimation(const ScrollAnimation&) = delete;
  ScrollAnimation& operator=(const ScrollAnimation&) = delete;

  // From `from` to `to` over `span`: `apply` gets the value of each frame,
  // the last one `to` exactly, and `done` runs after it. A span of zero gets
  // there at the first frame.
  void start(int from, int to, std::chrono::milliseconds span, std::function<void(int value)> apply,
             std::function<void()> done = {});
  // Stays where it is; `done` does not run.
  void stop();
  bool isRunning() const { return run_ != nullptr; }
  int target() const;

  // The ease-out curve: progress 0..1 to distance 0..1.
  static double easeOut(double progress);

 private:
  struct Run;
  void tick();

  std::unique_ptr<Run> run_;
  std::uint64_t generation_ = 0;
};

}  // namespace app
