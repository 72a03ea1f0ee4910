#include "app/ui/scroll_animation.h"

#include <QEasingCurve>
#include <QPointF>
#include <algorithm>
#include <cmath>
#include <utility>

#include "kit/src/utils/clock.h"

namespace app {

struct ScrollAnimation::Run {
  int from = 0;
  int to = 0;
  kit::Clock::SteadyTimePoint start;
  std::chrono::milliseconds span{0};
  std::function<void(int)> apply;
  std::function<void()> done;
  std::unique_ptr<kit::Timer> timer;
};

ScrollAnimation::ScrollAnimation() = default;
ScrollAnimation::~ScrollAnimation() = default;

double ScrollAnimation::easeOut(double progress) {
  // The usual ease-out: a cubic Bézier through (0.58, 1).
  static const QEasingCurve curve = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return c;
  }();
  return curve.valueForProgress(std::clamp(progress, 0.0, 1.0));
}

int ScrollAnimation::target() const { return run_ ? run_->to : 0; }

void ScrollAnimation::start(int from, int to, std::chrono::milliseconds span, std::function<void(int)> apply,
                            std::function<void()> done) {
  auto run = std::make_unique<Run>();
  run->from = from;
  run->to = to;
  run->start = kit::clock().steadyNow();
  run->span = span;
  run->apply = std::move(apply);
  run->done = std::move(done);
  run->timer = kit::clock().periodic(kFrame, [this] { tick(); });
  ++generation_;
  run_ = std::move(run);
}

void ScrollAnimation::stop() {
  ++generation_;
  run_.reset();
}

void ScrollAnimation::tick() {
  if (!run_) return;
  const double t = run_->span.count() > 0
                       ? std::clamp(std::chrono::duration<double>(kit::clock().steadyNow() - run_->start) / run_->span,
                                    0.0, 1.0)
                       : 1.0;
  const int at =
      t >= 1.0 ? run_->to : static_cast<int>(std::lround(run_->from + (run_->to - run_->from) * easeOut(t)));
  // Applying may start or stop a run (a list that pages as it moves): then this one is over.
  const std::uint64_t generation = generation_;
  // A copy: a run started from inside it replaces this one's function.
  if (const std::function<void(int)> apply = run_->apply) apply(at);
  if (generation != generation_ || t < 1.0) return;
  std::function<void()> finished = std::move(run_->done);
  // The timer goes with the run; this tick is its last.
  run_.reset();
  if (finished) finished();
}

}  // namespace app
