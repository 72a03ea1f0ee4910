#include "host/host_main.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/application.h"
#include "engine/platform.h"
#include "host/common/host_log.h"
#include "host/common/startup_steps.h"
#include "host/host_services.h"
#include "host/host_window.h"
#include "host/platform/host_platform.h"

namespace host {

namespace {

// For bench/host_startup.sh: the moment the shown window is first painted.
class FirstPaintReport final : public QObject {
 public:
  explicit FirstPaintReport(QWidget* window) : window_(window) {}

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    // The first paint of any widget of the shown window.
    if (event->type() == QEvent::Paint && !reported_ && object->isWidgetType() &&
        static_cast<QWidget*>(object)->window() == window_ && window_->isVisible()) {
      reported_ = true;
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::printf("first-paint %lld\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
      std::fflush(stdout);
    }
    return QObject::eventFilter(object, event);
  }

 private:
  QWidget* window_;
  bool reported_ = false;
};

}  // namespace

int runHost(engine::Application& application) {
  // However the process ends (the application may end it itself), the host
  // log's last lines reach the disk and the tray icon goes.
  HostServices services = defaultHostServices();
  engine::addExitHook([tray = services.tray] {
    if (tray) tray->RemoveTrayIcon();
  });
  engine::addExitHook([] {
    if (const auto logger = GetLogger()) logger->flush();
  });

  if (const std::optional<int> exitCode = runStartupChecks()) return *exitCode;

  QStringList arguments = QCoreApplication::arguments();
  if (!arguments.isEmpty()) arguments.removeFirst();
  std::vector<std::string> utf8Arguments;
  for (const QString& argument : arguments) utf8Arguments.push_back(argument.toStdString());
  routeConsole(hasDebugConsoleSwitch(utf8Arguments));

  const bool com = platform::initializeComApartment();

  // The engine's project: the "data" folder beside the executable with the
  // assets and the application module; the arguments go on unchanged.
  const QString dataDir = QCoreApplication::applicationDirPath() + QStringLiteral("/data");
  engine::Project project{dataDir, dataDir + QStringLiteral("/app.so"), arguments};

  const QScreen* primary = QGuiApplication::primaryScreen();
  const int workAreaHeight = primary ? primary->availableGeometry().height() : 768;

  HostWindow window(project, services);
  if (!window.createAt("TolvoVPN", initialWindowRect(workAreaHeight))) {
    logError("应用窗口创建失败");
    return 1;
  }
  window.setQuitWhenDestroyed(true);
  QObject::connect(&window, &HostWindow::destroyedWindow, &application, [](bool quitLoop) {
    if (quitLoop) QCoreApplication::exit(0);
  });
  platform::setActivationHandler([&window] { window.postShow(); });
  FirstPaintReport firstPaint(&window);
  if (qEnvironmentVariableIsSet("TOLVO_BENCH_REPORT")) application.installEventFilter(&firstPaint);
  logInfo("应用窗口创建成功");

  // A log-out or Ctrl+C ends the program as the tray's Exit does: the
  // tunnel stopped and the logs flushed, with code 0.
  platform::setTerminationHandler([&window](const char* signalName) { window.exitOnSignal(signalName); });

  application.exec();

  logInfo("程序正常退出");
  platform::setTerminationHandler(nullptr);
  platform::setActivationHandler(nullptr);
  if (com) platform::uninitializeComApartment();
  shutdownLog();
  return 0;
}

}  // namespace host
