/*
 * Builds the root widget and drives start-up. RootState::bootstrap runs the sequence as a detached
 * task under a time limit, then records the result in the state's signals: ready, or a
 * BootstrapStepFailure. The effect set up in the constructor re-runs render when those signals
 * change. Render swaps the fallback root for the home page once ready, or passes the failure to
 * the fallback screen. When TOLVO_SCREENSHOT is set, a periodic timer polls shownOutcome and saves
 * one picture of the window.
 */
#include "app/src/tolvo_app.h"

#include <QPixmap>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <cstdio>

#include "app/pages/bootstrap_fallback_screen.h"
#include "app/pages/vpn_home_page.h"
#include "app/src/localization.h"
#include "app/src/vpn_shutdown.h"
#include "app/ui/app_style.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/theme.h"
#include "app/ui/toast_util.h"
#include "engine/platform.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/errors.h"

namespace app {
namespace {

// Turns the std::function into a task that withTimeout can await; the sequence is taken by value,
// so it lives as long as this coroutine frame.
QCoro::Task<void> runSequence(RootState::Sequence sequence) { co_await sequence(); }

// Reports a failure of the whole run, not of one step, under the total id and its label, so the
// fallback screen shows it like any step failure.
std::shared_ptr<const BootstrapStepFailure> wholeRunFailure(const QString& reason, const QString& detail,
                                                            bool timedOut) {
  return std::make_shared<const BootstrapStepFailure>(kBootstrapTotalId, bootstrapStepLabel(kBootstrapTotalId),
                                                      reason, detail, timedOut);
}

// TOLVO_SCREENSHOT: how often the root looks whether it shows an outcome, and
// how long it looks at most.
constexpr auto kScreenshotPoll = std::chrono::milliseconds(50);
// 600 polls of 50 ms each, a 30 s ceiling.
constexpr int kScreenshotPolls = 30'000 / 50;

}  // namespace

QCoro::Task<void> RootState::bootstrap(std::shared_ptr<RootState> state, Sequence sequence,
                                       std::chrono::milliseconds limit) {
  // The screen owns the state; a weak reference tells whether it is still shown.
  std::weak_ptr<RootState> alive = state;
  // Drops the strong reference at once so this task never keeps the state alive; once the widget
  // is gone, the later locks return null and the outcome is dropped.
  state.reset();
  std::shared_ptr<const BootstrapStepFailure> failure;
  try {
    // withTimeout answers false when the limit passes first; the sequence itself keeps running.
    const bool finished = co_await kit::withTimeout(runSequence(std::move(sequence)), limit);
    if (finished) {
      if (auto s = alive.lock()) s->ready.set(true);
      co_return;
    }
    // Example: with the default 20 s limit the detail reads "TimeoutException after 20000 ms:
    // Future not completed".
    const QString detail = QStringLiteral("TimeoutException after %1 ms: Future not completed").arg(limit.count());
    failure = wholeRunFailure(QStringLiteral("启动总流程超时"), detail, true);
    logBootstrap(QStringLiteral("应用启动总流程超时: ") + failure->screenshotText(),
                 std::make_exception_ptr(kit::TimeoutError(detail.toStdString())));
  } catch (const BootstrapStepFailure& stepFailure) {
    // Copied into a shared pointer so the signal can hold the failure after the catch block ends.
    failure = std::make_shared<const BootstrapStepFailure>(stepFailure);
    logBootstrap(QStringLiteral("应用启动失败: ") + failure->screenshotText(), std::current_exception());
  } catch (...) {
    // Any other exception becomes a whole-run failure that is not marked as timed out, its text
    // taken from errorText.
    failure = wholeRunFailure(QStringLiteral("发生未分类异常"), errorText(std::current_exception()), false);
    logBootstrap(QStringLiteral("应用启动失败: ") + failure->screenshotText(), std::current_exception());
  }
  // Only the failure paths reach this line and only success sets ready, so this task never sets
  // both signals.
  if (auto s = alive.lock()) s->failure.set(failure);
}

TolvoApp::TolvoApp(RootState::Sequence sequence, PageFactory home, std::function<void()> onFailureClosed,
                   QWidget* parent)
    : QWidget(parent),
      state_(std::make_shared<RootState>()),
      home_(std::move(home)),
      onFailureClosed_(std::move(onFailureClosed)) {
  setObjectName(QStringLiteral("tolvoApp"));
  setWindowTitle(app::tr("appTitle"));
  installAppStyle();
  setPalette(theme::seededPalette());
  setAutoFillBackground(true);
  // Empty arguments get the defaults here, so render and the fallback callback can call them
  // without checking.
  if (!home_) home_ = [] { return new VpnHomePage; };
  if (!onFailureClosed_) onFailureClosed_ = [] { exitAfterFailedStart(); };

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  overlay_ = new OverlayHost(this);
  layout->addWidget(overlay_);
  pages_ = new PageStack;
  overlay_->setContent(pages_);
  // Toasts are shown on this overlay; the destructor clears that link only if it still points
  // here.
  ToastUtil::messengerKey.host = overlay_;
  PageStack::setApplicationStack(pages_);

  // fallback_ is a QPointer, so render and shownOutcome see null if the stack later deletes this
  // widget.
  fallback_ = new BootstrapFallbackScreen(nullptr, [this] {
    if (onFailureClosed_) onFailureClosed_();
  });
  pages_->setRoot(fallback_);

  // Created before the bootstrap starts, so an outcome recorded at any time re-runs render.
  effects_.add(kit::effect([this] { render(); }));
  // Detached: the task holds only a weak reference to the state, so the widget may be destroyed in
  // the middle of start-up.
  kit::detached(RootState::bootstrap(state_, std::move(sequence)));
  if (const QString path = qEnvironmentVariable("TOLVO_SCREENSHOT"); !path.isEmpty()) watchForScreenshot(path);
}

TolvoApp::~TolvoApp() {
  // Disposing the effects first keeps render from running while members are torn down.
  effects_.dispose();
  if (ToastUtil::messengerKey.host == overlay_) ToastUtil::clear();
}

void TolvoApp::render() {
  const bool ready = state_->ready.get();
  auto failure = state_->failure.get();
  if (ready) {
    // exchange returns the old flag, so the home page is built once even if the signals change
    // again.
    if (std::exchange(homeShown_, true)) return;
    // The page's own reads belong to its own effects, not to this one.
    pages_->setRoot(kit::untracked([this] { return home_(); }));
    return;
  }
  // Before ready, each failure value, null included, is passed on; the fallback may already be
  // gone.
  if (fallback_) fallback_->setFailure(std::move(failure));
}

QString TolvoApp::shownOutcome() const {
  // A hidden window counts as showing nothing, so the picture waits for the window itself.
  if (!window()->isVisible()) return {};
  if (homeShown_) return QStringLiteral("home page");
  if (fallback_ && fallback_->dialog() && fallback_->dialog()->isVisible()) return QStringLiteral("failure dialog");
  return {};
}

// A developer aid for machines without a display (scripts/run --screenshot):
// one picture of the window once it shows the home page or the start-up
// failure dialog (not before TOLVO_SCREENSHOT_DELAY_MS), else of what it shows
// 30 s after start. TOLVO_EXIT_AFTER_SCREENSHOT then ends the program, with 0
// only for a saved picture of the home page.
void TolvoApp::watchForScreenshot(const QString& path) {
  // Example: TOLVO_SCREENSHOT_DELAY_MS=1000 gives 20 polls; an unset or non-numeric value reads as
  // 0, so there is no delay.
  const int delayPolls = qEnvironmentVariableIntValue("TOLVO_SCREENSHOT_DELAY_MS") / int(kScreenshotPoll.count());
  screenshotPoll_ = kit::clock().periodic(kScreenshotPoll, [this, path, delayPolls, polls = 0]() mutable {
    const QString outcome = shownOutcome();
    ++polls;
    // Keeps waiting until the 600th poll, or stops earlier once an outcome is shown and the delay
    // has passed; the 600th poll takes the picture whatever is shown.
    if (polls < kScreenshotPolls && (outcome.isEmpty() || polls < delayPolls)) return;
    // Ends the polling so that only one picture is taken.
    screenshotPoll_.reset();
    const bool saved = window()->grab().save(path, "PNG");
    const QString seen = outcome.isEmpty() ? QStringLiteral("neither the home page nor the start-up failure dialog "
                                                            "30 s after start")
                                           : QStringLiteral("the ") + outcome;
    std::printf(saved ? "screenshot of %s saved to %s\n" : "%s: could not save the screenshot to %s\n",
                qPrintable(seen), qPrintable(path));
    std::fflush(stdout);
    if (qEnvironmentVariableIsSet("TOLVO_EXIT_AFTER_SCREENSHOT"))
      engine::exitProcess(saved && outcome == QLatin1String("home page") ? 0 : 1);
  });
}

}  // namespace app
