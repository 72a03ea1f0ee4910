#include "app/pages/bootstrap_fallback_screen.h"

#include <QEvent>
#include <QMetaObject>
#include <QShowEvent>

#include "app/ui/app_dialog.h"
#include "app/ui/overlay_host.h"

namespace app {

BootstrapFallbackScreen::BootstrapFallbackScreen(Failure failure, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), failure_(std::move(failure)), onClose_(std::move(onClose)) {
  setObjectName(QStringLiteral("bootstrapFallbackScreen"));
}

QString BootstrapFallbackScreen::dialogTitle(const BootstrapStepFailure& failure) {
  return failure.timedOut() ? QStringLiteral("启动超时") : QStringLiteral("启动失败");
}

QString BootstrapFallbackScreen::dialogBody(const BootstrapStepFailure& failure) {
  return failure.screenshotText() + QStringLiteral("\n\n请将此弹窗截图发给开发者。");
}

void BootstrapFallbackScreen::setFailure(Failure failure) {
  if (failure == failure_) return;
  failure_ = std::move(failure);
  dialogScheduled_ = false;
  if (inserted_) showDialogIfNeeded();
}

// The page is in its place once it is in the tree, shown or not: the window
// may be hidden in the tray for the whole start.
bool BootstrapFallbackScreen::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::ParentChange && parentWidget()) takePlace();
  return handled;
}

void BootstrapFallbackScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  takePlace();
}

void BootstrapFallbackScreen::takePlace() {
  if (std::exchange(inserted_, true)) return;
  showDialogIfNeeded();
}

void BootstrapFallbackScreen::showDialogIfNeeded() {
  if (dialogScheduled_ || !failure_) return;
  dialogScheduled_ = true;
  // After the frame that shows the page: a queued call runs once the pending
  // paint has been handled. A hidden or minimised window still gets the
  // dialog: it is there when the window comes back, and nothing else would
  // ever open it.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (failure_) openDialog();
      },
      Qt::QueuedConnection);
}

void BootstrapFallbackScreen::openDialog() {
  DialogContent content;
  content.objectName = QStringLiteral("bootstrapFailureDialog");
  content.title = dialogTitle(*failure_);
  content.body = dialogBody(*failure_);
  content.bodySelectable = true;
  content.dismissible = false;
  DialogButton close;
  close.text = QStringLiteral("关闭");
  close.objectName = QStringLiteral("bootstrapFailureClose");
  close.primary = true;
  close.onPressed = [onClose = onClose_] {
    if (onClose) onClose();
  };
  content.buttons.push_back(std::move(close));
  dialog_ = showAppDialog(std::move(content), OverlayHost::of(this));
}

}  // namespace app
