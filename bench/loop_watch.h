#pragma once
// The longest gap between turns of the event loop while a benchmark waits on
// it: a 1 ms precise timer notes each turn, so a gap is how long the loop
// could not draw a frame.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>

class LoopWatch {
 public:
  LoopWatch() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    clock_.start();
    timer_.start();
  }
  double longestMs() {
    tick();
    return double(longest_) / 1e6;
  }

 private:
  void tick() {
    const qint64 now = clock_.nsecsElapsed();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 longest_ = 0;
};
