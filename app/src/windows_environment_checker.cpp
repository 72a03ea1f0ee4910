#include "app/src/windows_environment_checker.h"

#include <QWidget>
#include <stdexcept>

#include "app/pages/environment_warning_dialog.h"
#include "app/ui/overlay_host.h"
#include "app/services/task_scheduler_service.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/off_loop.h"

namespace app {

namespace {

const QString kTag = QStringLiteral("ENV");

// Up, virtual, described like a tunnel driver, and not our own adapter.
constexpr char kAdapterQuery[] =
    "Get-NetAdapter | Where-Object { $_.Status -eq 'Up' -and $_.Virtual -eq $true -and $_.InterfaceDescription "
    "-match 'TUN|TAP|WireGuard|Wintun|tun2socks|Sangfor|OpenVPN|Clash|VNIC' -and $_.Name -ne 'TolvoVPN' } | "
    "Select-Object -ExpandProperty Name";

// A PowerShell that hangs is ended, not left behind: each opening of the home
// screen would otherwise leave one more elevated process running.
constexpr std::chrono::milliseconds kAdapterQueryLimit = std::chrono::seconds(8);

// Still in the window's tree, whether the window is shown, in the tray or
// minimised and whatever page is on top: the dialog goes over all of them and
// is there when the window comes back.
bool isMounted(const QWidget* context) {
  const OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
  return host && host->window() == context->window();
}

// The variable in lower case with the system's separators; empty when unset.
QString tempFolder(const char* name) { return qEnvironmentVariable(name).toLower().replace(u'/', u'\\'); }

}  // namespace

std::optional<WindowsEnvironmentWarning> WindowsEnvironmentChecker::checkRunningFromTempDir() {
  try {
    const QString program = TaskSchedulerService::programPath();
    const QString path = program.toLower();
    const QString temp = tempFolder("TEMP");
    const QString tmp = tempFolder("TMP");
    const bool inTemp = (!temp.isEmpty() && path.contains(temp)) || (!tmp.isEmpty() && path.contains(tmp)) ||
                        path.contains(QLatin1String("\\appdata\\local\\temp\\"));
    if (!inTemp) return std::nullopt;
    kit::Logger::w(QStringLiteral("App is running from temp directory: ") + program, kTag);
    return WindowsEnvironmentWarning{QStringLiteral("envCheck_tempDirTitle"), QStringLiteral("envCheck_tempDirContent"),
                                     {}};
  } catch (...) {
    kit::Logger::w(QStringLiteral("Temp dir check failed: ") + kit::LogError(std::current_exception()).text(), kTag);
  }
  return std::nullopt;
}

QCoro::Task<std::optional<WindowsEnvironmentWarning>> WindowsEnvironmentChecker::checkOtherVpnAdapters() {
  try {
    auto query = kit::runOffLoop<kit::platform::ToolResult>([] {
      return kit::platform::runSystemTool("powershell", {"-NoProfile", "-Command", kAdapterQuery}, kAdapterQueryLimit);
    });
    const kit::platform::ToolResult result = co_await std::move(query);
    if (!result.started) throw std::runtime_error(result.error.empty() ? "powershell could not be started" : result.error);
    if (result.timedOut) throw std::runtime_error("powershell did not answer within 8 s");
    if (result.exitCode != 0) co_return std::nullopt;
    QStringList names;
    for (const QString& line : QString::fromUtf8(result.output).split(u'\n')) {
      const QString name = line.trimmed();
      if (!name.isEmpty()) names.push_back(name);
    }
    if (names.isEmpty()) co_return std::nullopt;
    const QString adapters = names.join(QStringLiteral(", "));
    kit::Logger::w(QStringLiteral("Other VPN adapters detected: ") + adapters, kTag);
    co_return WindowsEnvironmentWarning{QStringLiteral("envCheck_otherVpnTitle"),
                                        QStringLiteral("envCheck_otherVpnContent"),
                                        QVariantMap{{QStringLiteral("adapters"), adapters}}};
  } catch (...) {
    kit::Logger::w(QStringLiteral("VPN adapter check failed: ") + kit::LogError(std::current_exception()).text(), kTag);
  }
  co_return std::nullopt;
}

QCoro::Task<QList<WindowsEnvironmentWarning>> WindowsEnvironmentChecker::check() {
  QList<WindowsEnvironmentWarning> warnings;
  if (auto temp = checkRunningFromTempDir()) warnings.push_back(std::move(*temp));
  auto adapterCheck = checkOtherVpnAdapters();
  if (auto adapters = co_await std::move(adapterCheck)) warnings.push_back(std::move(*adapters));
  co_return warnings;
}

void WindowsEnvironmentChecker::showWarningDialog(QWidget* context, const QList<WindowsEnvironmentWarning>& warnings) {
  if (warnings.isEmpty() || !isMounted(context)) return;
  showEnvironmentWarningDialog(context, warnings);
}

}  // namespace app
