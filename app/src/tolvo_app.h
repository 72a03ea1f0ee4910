#pragma once
// The root: runs the start-up sequence under its overall limit and shows the
// outcome. RootState holds the behaviour; TolvoApp only draws it.
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/src/bootstrap.h"
#include "kit/src/utils/signal.h"

class QLabel;

namespace app {

inline constexpr auto kBootstrapTotalLimit = std::chrono::seconds(20);

class RootState {
 public:
  using Sequence = std::function<QCoro::Task<void>()>;

  kit::Signal<bool> ready{false};
  kit::Signal<std::shared_ptr<const BootstrapStepFailure>> failure;

  // Waits for the sequence within the limit and records how it ended. Never
  // throws. The limit ends only the waiting: a sequence that completes later
  // changes nothing. `alive` tells whether the screen is still shown.
  static QCoro::Task<void> bootstrap(std::shared_ptr<RootState> state, Sequence sequence,
                                     std::chrono::milliseconds limit = kBootstrapTotalLimit);
};

class TolvoApp : public QWidget {
  Q_OBJECT
 public:
  explicit TolvoApp(RootState::Sequence sequence, QWidget* parent = nullptr);
  ~TolvoApp() override;

  const RootState& state() const { return *state_; }

 private:
  void render();

  std::shared_ptr<RootState> state_;
  kit::EffectScope effects_;
  QLabel* status_ = nullptr;
};

}  // namespace app
