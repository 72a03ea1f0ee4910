#include "app/src/vc_runtime_checker.h"

#include <QCoreApplication>
#include <QWidget>
#include <coroutine>
#include <memory>
#include <utility>

#include "app/pages/vc_runtime_dialog.h"
#include "app/services/url_launcher.h"
#include "app/ui/app_dialog.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/utils/off_loop.h"

namespace app {

namespace {

const QString kRuntimeKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes");

struct Waiting {
  std::coroutine_handle<> handle;
};

// Resumes on the event loop once the dialog has closed, or has gone without
// closing (its window went first). Plain pointers only: GCC 12 copies awaiters.
struct DialogGone {
  AppDialog* dialog;
  std::shared_ptr<Waiting>* waiting;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    (*waiting)->handle = handle;
    auto resume = [waiting = *waiting] {
      if (auto handle = std::exchange(waiting->handle, {})) handle.resume();
    };
    QObject::connect(dialog, &AppDialog::closed, QCoreApplication::instance(), resume, Qt::QueuedConnection);
    QObject::connect(dialog, &QObject::destroyed, QCoreApplication::instance(), resume, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};

// A frame destroyed while it waits is not resumed.
struct ForgetWaiting {
  std::shared_ptr<Waiting>* waiting;
  ~ForgetWaiting() { (*waiting)->handle = {}; }
};

}  // namespace

QString VCRuntimeChecker::getCurrentArchitecture() {
  const QString value = qEnvironmentVariable("PROCESSOR_ARCHITECTURE");
  if (value == QLatin1String("ARM64")) return QStringLiteral("arm64");
  if (value == QLatin1String("x86")) return QStringLiteral("x86");
  return QStringLiteral("x64");
}

QString VCRuntimeChecker::getDownloadUrl() {
  return QStringLiteral("https://" TOLVO_RUNTIME_LINK_HOST "/vs/17/release/vc_redist.") + getCurrentArchitecture() +
         QStringLiteral(".exe");
}

QCoro::Task<bool> VCRuntimeChecker::isVCRuntimeInstalled() {
  const std::string key = (kRuntimeKey + u'\\' + getCurrentArchitecture()).toStdString();
  auto query = kit::runOffLoop<kit::platform::ToolResult>(
      [key] { return kit::platform::runSystemTool("reg", {"query", key}, kQueryLimit); });
  const kit::platform::ToolResult result = co_await std::move(query);
  // A reg that cannot run, or hangs, says nothing about the runtime: do not
  // hold the user up.
  if (!result.started || result.timedOut) co_return true;
  co_return result.exitCode == 0;
}

QCoro::Task<void> VCRuntimeChecker::showVCRuntimeDialog(QWidget* context) {
  AppDialog* dialog = app::showVCRuntimeDialog(context);
  if (!dialog) co_return;
  auto waiting = std::make_shared<Waiting>();
  ForgetWaiting forget{&waiting};
  co_await DialogGone{dialog, &waiting};
}

QCoro::Task<void> VCRuntimeChecker::launchDownload(QString url) {
  try {
    auto can = UrlLauncher::canLaunch(url);
    if (co_await std::move(can)) {
      auto launch = UrlLauncher::launchExternal(url);
      co_await std::move(launch);
    }
  } catch (...) {
    // The user is leaving either way.
  }
}

}  // namespace app
