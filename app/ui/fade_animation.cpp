/*
 * Keeps one Fade record per key, holding its direction, start time and starting level, and level()
 * derives the current value from the elapsed time. Starting a fade replaces the key's record and
 * starts a shared periodic timer if none runs. tick() reports every key that was in motion, drops
 * the fades whose span has passed, and stops the timer once none remain.
 */
#include "app/ui/fade_animation.h"

#include <algorithm>
#include <utility>

namespace app {

FadeAnimation::FadeAnimation(std::chrono::milliseconds span,
                             std::function<void(const std::vector<std::int64_t>&)> changed)
    : span_(span), changed_(std::move(changed)) {}

FadeAnimation::~FadeAnimation() = default;

void FadeAnimation::fadeIn(std::int64_t key) { start(key, true); }
void FadeAnimation::fadeOut(std::int64_t key) { start(key, false); }

double FadeAnimation::level(std::int64_t key, double settled) const {
  const auto now = kit::clock().steadyNow();
  for (const Fade& fade : fades_) {
    if (fade.key != key) continue;
    const double t =
        span_.count() > 0 ? std::clamp(std::chrono::duration<double>(now - fade.start) / span_, 0.0, 1.0) : 1.0;
    // A fade in goes from `from` to 1, a fade out from `from` to 0: a fade out from 0.6 is at 0.3
    // halfway through.
    return fade.in ? fade.from + (1.0 - fade.from) * t : fade.from * (1.0 - t);
  }
  return settled;
}

void FadeAnimation::start(std::int64_t key, bool in) {
  // The level is read before the old fade is erased, so a reversed fade starts where the old one
  // stood.
  const double from = level(key, in ? 0.0 : 1.0);
  std::erase_if(fades_, [key](const Fade& f) { return f.key == key; });
  fades_.push_back({key, in, kit::clock().steadyNow(), from});
  // The timer exists only while fades run; tick() drops it when the last one ends.
  if (!timer_) timer_ = kit::clock().periodic(kFrame, [this] { tick(); });
  // Notifies at once so the first change is drawn without waiting a frame.
  if (changed_) changed_({key});
}

void FadeAnimation::tick() {
  const auto now = kit::clock().steadyNow();
  std::vector<std::int64_t> keys;
  keys.reserve(fades_.size());
  for (const Fade& fade : fades_) keys.push_back(fade.key);
  // Finished fades are drawn once more, at their settled level.
  std::erase_if(fades_, [&](const Fade& f) { return now - f.start >= span_; });
  // Once the timer is dropped, the next start() creates a fresh one.
  if (fades_.empty()) timer_.reset();
  if (changed_) changed_(keys);
}

}  // namespace app
