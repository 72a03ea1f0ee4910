#include "app/src/tolvo_app.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/src/localization.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/errors.h"

namespace app {
namespace {

QCoro::Task<void> runSequence(RootState::Sequence sequence) { co_await sequence(); }

std::shared_ptr<const BootstrapStepFailure> wholeRunFailure(const QString& reason, const QString& detail,
                                                            bool timedOut) {
  return std::make_shared<const BootstrapStepFailure>(kBootstrapTotalId, bootstrapStepLabel(kBootstrapTotalId),
                                                      reason, detail, timedOut);
}

}  // namespace

QCoro::Task<void> RootState::bootstrap(std::shared_ptr<RootState> state, Sequence sequence,
                                       std::chrono::milliseconds limit) {
  // The screen owns the state; a weak reference tells whether it is still shown.
  std::weak_ptr<RootState> alive = state;
  state.reset();
  std::shared_ptr<const BootstrapStepFailure> failure;
  try {
    const bool finished = co_await kit::withTimeout(runSequence(std::move(sequence)), limit);
    if (finished) {
      if (auto s = alive.lock()) s->ready.set(true);
      co_return;
    }
    const QString detail = QStringLiteral("TimeoutException after %1 ms: Future not completed").arg(limit.count());
    failure = wholeRunFailure(QStringLiteral("启动总流程超时"), detail, true);
    logBootstrap(QStringLiteral("应用启动总流程超时: ") + failure->screenshotText(),
                 std::make_exception_ptr(kit::TimeoutError(detail.toStdString())));
  } catch (const BootstrapStepFailure& stepFailure) {
    failure = std::make_shared<const BootstrapStepFailure>(stepFailure);
    logBootstrap(QStringLiteral("应用启动失败: ") + failure->screenshotText(), std::current_exception());
  } catch (...) {
    failure = wholeRunFailure(QStringLiteral("发生未分类异常"), errorText(std::current_exception()), false);
    logBootstrap(QStringLiteral("应用启动失败: ") + failure->screenshotText(), std::current_exception());
  }
  if (auto s = alive.lock()) s->failure.set(failure);
}

TolvoApp::TolvoApp(RootState::Sequence sequence, QWidget* parent)
    : QWidget(parent), state_(std::make_shared<RootState>()) {
  setObjectName(QStringLiteral("tolvoApp"));
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
  auto* layout = new QVBoxLayout(this);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("bootstrapStatus"));
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_->setAlignment(Qt::AlignCenter);
  layout->addWidget(status_);
  effects_.add(kit::effect([this] { render(); }));
  kit::detached(RootState::bootstrap(state_, std::move(sequence)));
}

TolvoApp::~TolvoApp() = default;

void TolvoApp::render() {
  const bool ready = state_->ready.get();
  const auto failure = state_->failure.get();
  if (ready) {
    status_->setText(app::tr("startup_done"));
  } else if (failure) {
    const QString title = failure->timedOut() ? QStringLiteral("启动超时") : QStringLiteral("启动失败");
    status_->setText(title + QStringLiteral("\n\n") + failure->screenshotText() +
                     QStringLiteral("\n\n请将此弹窗截图发给开发者。"));
  } else {
    status_->setText(app::tr("startup_in_progress"));
  }
}

}  // namespace app
