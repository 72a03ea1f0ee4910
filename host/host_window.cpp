#include "host/host_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "host/common/host_log.h"
#include "host/platform/host_platform.h"
#include "host/plugins.h"
#include "host/program_icon.h"

namespace host {

HostWindow::HostWindow(engine::Project project, HostServices services)
    : QWidget(nullptr,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                  Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      project_(std::move(project)),
      services_(std::move(services)) {
  setObjectName(QStringLiteral("mainWindow"));
  setWindowIcon(programIcon());
  exitTimer_.setSingleShot(true);
  exitTimer_.setInterval(kExitTimerMs);
  connect(&exitTimer_, &QTimer::timeout, this, [this] { exitTimerFired(); });
}

HostWindow::~HostWindow() {
  if (services_.tray) services_.tray->attachWindow(nullptr);
  channels_.reset();
  controller_.reset();
}

bool HostWindow::createAt(const std::string& title, const WindowRect& rect) {
  destroyWindow();
  destroyed_ = false;
  exiting_ = false;

  // Qt's logical pixels are pixels at 96 DPI; Qt scales them by the monitor's DPI itself.
  setWindowTitle(QString::fromStdString(title));
  applyTheme();  // makes the native window, whose frame is known from then on
  if (!platform::markMainWindow(static_cast<uintptr_t>(winId()), platform::defaultSingleInstanceNames())) {
    logError("Cannot mark the main window for a second start");
  }
  frameRect_ = rect;
  move(rect.x, rect.y);  // a window's position is its frame's
  fitClientToFrame();

  controller_ = std::make_unique<engine::ViewController>(project_, this);
  if (!controller_->view()) {
    controller_.reset();
    return false;
  }
  // Before the application runs: without its plugins it must not start at all.
  if (!registerPlugins(*controller_, QCoreApplication::applicationDirPath())) {
    controller_.reset();
    return false;
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(controller_->view());
  controller_->view()->setFocus();

  // Shown only with the application's first frame.
  controller_->setFirstFrameCallback([this] { showNormal(); });
  channels_ = std::make_unique<HostChannels>(controller_->messenger(), *this, services_);
  if (services_.tray) services_.tray->attachWindow(this);

  if (!controller_->run()) {
    logError("Cannot run the application module: " + controller_->errorString().toStdString());
    channels_.reset();
    controller_.reset();
    return false;
  }
  return true;
}

void HostWindow::postShow() {
  QMetaObject::invokeMethod(this, [this] { showAction(); }, Qt::QueuedConnection);
}

void HostWindow::postHide() {
  QMetaObject::invokeMethod(this, [this] { hide(); }, Qt::QueuedConnection);
}

void HostWindow::postTrayToggle() {
  QMetaObject::invokeMethod(this, [this] { trayAction("toggleVpn"); }, Qt::QueuedConnection);
}

void HostWindow::postTrayExit() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!exitTimer_.isActive() && !exiting_) startExit(kExitTimerMs);
      },
      Qt::QueuedConnection);
}

void HostWindow::exitOnSignal(const std::string& signalName) {
  if (exitTimer_.isActive() || exiting_ || destroyed_) {
    logInfo("收到 " + signalName + "，退出已在进行，忽略");
    return;
  }
  logInfo("收到 " + signalName + "，按托盘的退出流程退出");
  startExit(kSignalExitTimerMs);
}

void HostWindow::startExit(int fallbackMs) {
  trayAction("exitApp");
  exitTimer_.start(fallbackMs);
}

void HostWindow::setTitle(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

void HostWindow::requestExit() {
  exitTimer_.stop();
  quitWhenDestroyed_ = true;
  exiting_ = true;
  // Hidden in the tray or not, the window goes (a hidden widget gets no close event).
  QMetaObject::invokeMethod(this, [this] { destroyWindow(); }, Qt::QueuedConnection);
}

void HostWindow::showAction() {
  if (destroyed_) return;
  // Hidden to the tray after being minimised: it needs showing and restoring.
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

void HostWindow::trayAction(const char* method) {
  if (controller_ && controller_->view()) sendTrayAction(controller_->messenger(), method);
}

void HostWindow::exitTimerFired() {
  const int waitedMs = exitTimer_.interval();
  exitTimer_.stop();
  if (exiting_) return;
  logWarning("应用未在 " + std::to_string(waitedMs / 1000) + " 秒内响应退出请求，强制退出");
  exiting_ = true;
  quitWhenDestroyed_ = true;
  destroyWindow();
}

void HostWindow::closeEvent(QCloseEvent* event) {
  if (exiting_) {
    event->accept();
    destroyWindow();
    return;
  }
  // Closing only hides: the program, the tray icon and the tunnel go on.
  event->ignore();
  hide();
}

void HostWindow::fitClientToFrame() {
  // The rectangle is the whole window: the caption and borders come out of
  // it, or on a short work area the bottom would run under the taskbar.
  if (frameRect_.width <= 0 || frameRect_.height <= 0) return;  // not placed yet
  const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  const QSize client(std::max(1, frameRect_.width - frame.left() - frame.right()),
                     std::max(1, frameRect_.height - frame.top() - frame.bottom()));
  if (minimumSize() != client || maximumSize() != client) setFixedSize(client);
}

void HostWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  fitClientToFrame();
}

void HostWindow::moveEvent(QMoveEvent* event) {
  // A window manager that frames the window once it is mapped moves its client.
  QWidget::moveEvent(event);
  fitClientToFrame();
}

void HostWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ThemeChange) applyTheme();
  QWidget::changeEvent(event);
}

void HostWindow::applyTheme() {
  platform::applyFrameTheme(static_cast<uintptr_t>(winId()));
}

void HostWindow::destroyWindow() {
  if (destroyed_ || !controller_) {
    destroyed_ = true;
    return;
  }
  destroyed_ = true;
  exitTimer_.stop();
  hide();
  if (services_.tray) {
    services_.tray->RemoveTrayIcon();
    services_.tray->attachWindow(nullptr);
  }
  channels_.reset();
  controller_.reset();
  emit destroyedWindow(quitWhenDestroyed_);
}

}  // namespace host
