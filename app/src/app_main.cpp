#include "app/src/app_main.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSslConfiguration>
#include <QThread>
#include <QThreadPool>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "app/services/host_channels.h"
#include "app/src/bootstrap.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/ui/progress_overlay.h"
#include "app/ui/windows_scaler.h"
#include "engine/app_context.h"
#include "engine/errors.h"
#include "engine/platform.h"
#include "kit/src/utils/log.h"
#include "kit/tolvo_vpn_kit.h"

namespace app {
namespace {

QtMessageHandler g_previousHandler = nullptr;

void logToolkitError(const QString& message) {
  try {
    kit::Logger::e(QStringLiteral("UI Error: ") + message + QStringLiteral("\n"));
  } catch (...) {
  }
}

}  // namespace

// ---- The lifecycle road

namespace {

kit::Broadcast<engine::AppLifecycleState>& lifecycle() {
  static auto* broadcast = new kit::Broadcast<engine::AppLifecycleState>;  // for the whole process
  return *broadcast;
}

}  // namespace

AppLifecycle::Subscription AppLifecycle::listen(Listener listener) { return lifecycle().listen(std::move(listener)); }

// Listeners may start or stop listening meanwhile (a screen closing on "detached").
void AppLifecycle::deliver(engine::AppLifecycleState state) { lifecycle().add(state); }

size_t AppLifecycle::listenerCount() { return lifecycle().listenerCount(); }

namespace internal {

void followLifecycle(engine::AppContext& context) {
  // The context outlives every state it reports, "detached" included.
  context.addLifecycleListener([](engine::AppLifecycleState state) { AppLifecycle::deliver(state); });
}

// Critical and fatal messages are the toolkit's own errors (layout, drawing,
// events): log them, then let Qt print them as it always does.
void toolkitMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    QCoreApplication* loop = QCoreApplication::instance();
    if (loop && QThread::currentThread() == loop->thread()) {
      logToolkitError(message);
    } else if (loop) {
      // The log belongs to the event loop's thread: a message from any other
      // thread is logged there. (Without a loop, Qt's own print below is all.)
      QMetaObject::invokeMethod(loop, [message] { logToolkitError(message); }, Qt::QueuedConnection);
    }
  }
  if (g_previousHandler) g_previousHandler(type, context, message);
}

}  // namespace internal

void internal::uncaughtErrorHandler(std::exception_ptr error) {
  try {
    kit::Logger::e(QStringLiteral("Uncaught Platform Error: ") + QString::fromUtf8(engine::describe(error)) +
                   QStringLiteral("\n"));
  } catch (...) {
  }
}

namespace {

// The localisation component keeps its own preference; the application only reads it.
QString storedLocalePreference() {
  QSettings settings(engine::supportDirectory() + QStringLiteral("/localization.ini"), QSettings::IniFormat);
  return settings.value(QStringLiteral("locale")).toString();
}

}  // namespace

void main(engine::AppContext& context) {
  // Qt loads and sets up its TLS library when the first web socket is made,
  // even for a ws:// address: tens of milliseconds on the loop between the
  // first frame and the home page. A worker thread does it while the window
  // is built; Qt guards that set-up with its own locks.
  QThreadPool::globalInstance()->start([] { (void)QSslConfiguration::defaultConfiguration(); });
  Localization::initialize(QStringLiteral(":/assets/langs"), engine::systemLocaleName(), storedLocalePreference());
  g_previousHandler = qInstallMessageHandler(internal::toolkitMessageHandler);
  engine::setUncaughtErrorHandler(internal::uncaughtErrorHandler);
  setHostMessenger(&context.messenger());
  kit::TolvoVpnKit::setMessenger(&context.messenger());
  internal::followLifecycle(context);

  QWidget* root = context.rootView();
  auto* scaler = new WindowsScaler(new TolvoApp([] { return bootstrapApp(); }), root);
  scaler->resize(root->size());
  scaler->show();

  setProgressOverlayStyle(ProgressOverlayStyle{});
}

}  // namespace app
