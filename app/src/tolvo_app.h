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
#include "kit/src/utils/clock.h"
#include "kit/src/utils/signal.h"

namespace app {

class BootstrapFallbackScreen;
class OverlayHost;
class PageStack;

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

// The root screen: the page stack inside the overlay host, the theme, and
// the home page once the start-up is done (the fallback page until then).
class TolvoApp : public QWidget {
  Q_OBJECT
 public:
  using PageFactory = std::function<QWidget*()>;

  // `home` makes the home page (VpnHomePage when not given); `onFailureClosed`
  // runs when the user closes the start-up failure dialog (when not given:
  // stop the tunnel and end the program with code 1).
  explicit TolvoApp(RootState::Sequence sequence, PageFactory home = {}, std::function<void()> onFailureClosed = {},
                    QWidget* parent = nullptr);
  ~TolvoApp() override;

  const RootState& state() const { return *state_; }
  // What the root shows of the start-up's outcome: "home page", "failure
  // dialog", or empty while neither is shown.
  QString shownOutcome() const;
  PageStack* pages() const { return pages_; }
  OverlayHost* overlayHost() const { return overlay_; }

 private:
  void render();
  void watchForScreenshot(const QString& path);

  std::shared_ptr<RootState> state_;
  kit::EffectScope effects_;
  PageFactory home_;
  std::function<void()> onFailureClosed_;
  OverlayHost* overlay_ = nullptr;
  PageStack* pages_ = nullptr;
  QPointer<BootstrapFallbackScreen> fallback_;
  bool homeShown_ = false;
  std::unique_ptr<kit::Timer> screenshotPoll_;
};

}  // namespace app
