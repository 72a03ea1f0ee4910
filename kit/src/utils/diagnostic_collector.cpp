/*
 * Assembles a plain-text diagnostic report about a Windows machine: app version, process facts, a
 * wintun.dll check, and the output of a fixed list of system tools covering tunnel drivers,
 * routing, proxy settings and DNS. Each tool runs through runOffLoop under the kToolLimit bound,
 * and the coroutine awaits them one after another, so sections always appear in the same order. A
 * tool that times out, cannot start or throws becomes a line of text in the report instead of an
 * exception. Machine facts arrive as a DiagnosticMachine; thisMachine gathers them for the running
 * process.
 */
#include "kit/src/utils/diagnostic_collector.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <exception>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "kit/src/platform/device_info.h"
#include "kit/src/platform/file_check.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/off_loop.h"
#include "kit/src/utils/version.h"

namespace kit {

namespace {

// The key from which the three proxy values are queried with `reg query`.
const char* const kRegistryKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

// Passed to PowerShell whole, as one argument each.
const char* const kVirtualAdaptersScript =
    "Get-NetAdapter | Where-Object { $_.Virtual -eq $true -or $_.InterfaceDescription -match "
    "'Wintun|TAP|TUN|WireGuard|Sangfor|OpenVPN|Clash|VNIC' } | Format-Table Name, InterfaceDescription, Status, "
    "DriverVersion -AutoSize";
// Lists enabled adapter bindings whose display name or component id matches the patterns; it is
// handed to PowerShell through -Command.
const char* const kNdisFiltersScript =
    "Get-NetAdapterBinding | Where-Object { $_.Enabled -eq $true -and ($_.DisplayName -match "
    "'Filter|Sangfor|360|Huorong|Kingsoft|Tencent|NDIS' -or $_.ComponentID -match 'ndi|flt') } | Format-Table Name, "
    "DisplayName, ComponentID -AutoSize";
// Errors from netsh are discarded, and at most 60 matching lines are kept, each trimmed.
const char* const kWfpProvidersScript =
    "netsh wfp show state file=- 2>$null | Select-String -Pattern 'providerKey|displayData' -Context 0,1 | "
    "Select-Object -First 60 | ForEach-Object { $_.Line.Trim() }";

// `title` becomes the section heading, while `tool` and `arguments` go to runSystemTool unchanged.
struct Section {
  const char* title;
  std::string tool;
  std::vector<std::string> arguments;
};

// Function-local statics are built once, on first use.
const std::vector<Section>& tunnelDriverSections() {
  static const std::vector<Section> sections{
      {"Wintun Service", "sc", {"query", "Wintun"}},
      {"Virtual Network Adapters", "powershell", {"-NoProfile", "-Command", kVirtualAdaptersScript}},
      {"Active Minifilter Drivers", "fltmc", {}},
      {"NDIS Filter Drivers", "powershell", {"-NoProfile", "-Command", kNdisFiltersScript}},
      {"WFP Non-Microsoft Providers", "powershell", {"-NoProfile", "-Command", kWfpProvidersScript}},
  };
  return sections;
}
const std::vector<Section>& networkSections() {
  static const std::vector<Section> sections{
      {"Windows Route Table", "route", {"print"}},
      {"WinHTTP Proxy", "netsh", {"winhttp", "show", "proxy"}},
  };
  return sections;
}
const std::vector<Section>& dnsSections() {
  static const std::vector<Section> sections{
      {"ipconfig", "ipconfig", {"/all"}},
      {"DNS Cache Stats", "ipconfig", {"/displaydns"}},
  };
  return sections;
}

// Tool and arguments are taken by value and moved into the lambda, which runs away from the event
// loop. Any exception from that run is caught here and turned into a ToolResult with only `error`
// set, so callers handle every outcome through failureOf.
QCoro::Task<platform::ToolResult> runTool(std::string tool, std::vector<std::string> arguments) {
  auto running = runOffLoop<platform::ToolResult>([tool = std::move(tool), arguments = std::move(arguments)] {
    return platform::runSystemTool(tool, arguments, std::chrono::milliseconds(DiagnosticCollector::kToolLimit));
  });
  try {
    co_return co_await std::move(running);
  } catch (const std::exception& error) {
    platform::ToolResult failed;
    failed.error = error.what();
    co_return failed;
  } catch (...) {
    platform::ToolResult failed;
    failed.error = "unknown error";
    co_return failed;
  }
}

// Decodes the tool's bytes as UTF-8 and trims surrounding whitespace; an all-blank output becomes
// empty and is then skipped by callers.
QString trimmedText(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).trimmed();
}

// Why a tool gave no usable answer; empty when it ran to its end.
QString failureOf(const platform::ToolResult& result) {
  // A time-out is checked first, so it is reported even if the result also carries error text.
  if (result.timedOut) {
    return QStringLiteral("no answer within %1 seconds; the tool was ended").arg(DiagnosticCollector::kToolLimit.count());
  }
  if (!result.started) {
    return result.error.empty() ? QStringLiteral("the tool could not be started") : trimmedText(result.error);
  }
  // The exit status is not looked at: a tool that started and returned is treated as a success,
  // even if its output is an error message.
  return {};
}

// Local time, ISO 8601 without a zone: milliseconds, and microseconds when there are any.
QString collectedAt(Clock::TimePoint now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // This is floor division rather than truncation. Example: -1500 µs gives (-2499)/1000 = -2 ms,
  // and the extra part is -1500 + 2000 = 500, so the fraction reads .500 past the previous second;
  // 1234567 µs gives 1234 ms and an extra of 567, printed as ".234567".
  const qint64 millis = micros >= 0 ? micros / 1000 : (micros - 999) / 1000;
  QString text = QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
  const qint64 extra = micros - millis * 1000;
  // Zero-padded to three digits, so an extra of 5 µs adds "005".
  if (extra != 0) text += QStringLiteral("%1").arg(extra, 3, 10, QLatin1Char('0'));
  return text;
}

class Report {
 public:
  // Each call appends one line ending in '\n'; with no argument it adds a blank separator line.
  void line(const QString& text = {}) {
    text_ += text;
    text_ += QLatin1Char('\n');
  }
  void title(const char* title) { line(QStringLiteral("--- ") + QLatin1String(title) + QStringLiteral(" ---")); }

  // Writes the heading, runs the tool, then writes either one failure line or the non-empty stdout
  // and stderr (the latter prefixed), and always finishes with a blank line.
  QCoro::Task<void> command(const Section& section) {
    title(section.title);
    auto running = runTool(section.tool, section.arguments);
    const platform::ToolResult result = co_await std::move(running);
    if (const QString failure = failureOf(result); !failure.isEmpty()) {
      line(QStringLiteral("Failed to execute: ") + failure);
    } else {
      if (const QString output = trimmedText(result.output); !output.isEmpty()) line(output);
      if (const QString errors = trimmedText(result.errorOutput); !errors.isEmpty()) {
        line(QStringLiteral("[stderr] ") + errors);
      }
    }
    line();
  }

  // A value that is not set makes `reg` fail on its error output, which is not
  // shown: the label then stands with nothing after it.
  QCoro::Task<void> registryValue(const char* value, const char* label, const char* failureLabel) {
    // Runs `reg query <key> /v <value>`; the value name is one of the three given by
    // collectDiagnostics.
    std::vector<std::string> arguments{"query", kRegistryKey, "/v", value};
    auto running = runTool("reg", std::move(arguments));
    const platform::ToolResult result = co_await std::move(running);
    if (const QString failure = failureOf(result); !failure.isEmpty()) {
      line(QLatin1String(failureLabel) + failure);
    } else {
      // The whole trimmed output follows the label, whatever reg printed.
      line(QLatin1String(label) + trimmedText(result.output));
    }
  }

  QString text() const { return text_; }

 private:
  QString text_;
};

// Looks for wintun.dll in the executable's folder and reports it as missing, as having a failed
// check with its error, or as present with its size in bytes.
QString wintunLine(const QString& executablePath) {
  const QString folder = QDir::toNativeSeparators(QFileInfo(executablePath).absolutePath());
  // UTF-8 to the seam, which reads it as wide text on Windows.
  const platform::FileCheck check =
      platform::checkFile(QDir::toNativeSeparators(folder + QStringLiteral("/wintun.dll")).toStdString());
  switch (check.kind) {
    case platform::FileCheck::Kind::missing:
      return QStringLiteral("wintun.dll: MISSING from ") + folder;
    case platform::FileCheck::Kind::failed:
      return QStringLiteral("wintun.dll: check failed (") + QString::fromStdString(check.error) + QLatin1Char(')');
    case platform::FileCheck::Kind::present:
      break;
  }
  return QStringLiteral("wintun.dll: present (") + QString::number(check.size) + QStringLiteral(" bytes)");
}

}  // namespace

namespace internal {

// Reads the live process and platform; collectDiagnostics takes these values as a parameter, so
// any values can be passed in instead.
DiagnosticMachine thisMachine() {
  DiagnosticMachine machine;
  machine.osVersion = QString::fromStdString(platform::deviceInfo().displayVersion);
  machine.locale = engine::systemLocaleName();
  machine.executablePath = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
  machine.processors = QThread::idealThreadCount();
  machine.qtVersion = QString::fromLatin1(qVersion());
  return machine;
}

// There are twelve tool runs (five tunnel, two network, three registry, two DNS), all awaited one
// after another. In the worst case the report takes about twelve times kToolLimit.
QCoro::Task<QString> collectDiagnostics(DiagnosticMachine machine) {
  Report report;
  report.line(QStringLiteral("========== DIAGNOSTIC REPORT =========="));
  // The timestamp comes from the kit clock, so an installed test clock controls it.
  report.line(QStringLiteral("Collected at: ") + collectedAt(clock().now()));
  report.line();

  report.title("App Info");
  // The version comes from the platform, not from `machine`.
  const AppVersion version = AppVersion::fromPlatform();
  report.line(QStringLiteral("Version: ") + version.display());
  report.line(QStringLiteral("Canonical: ") + version.canonical());
  report.line(QStringLiteral("Runtime: Qt ") + machine.qtVersion);
  report.line();

  report.title("Platform Info");
  report.line(QStringLiteral("OS: windows ") + machine.osVersion);
  report.line(QStringLiteral("Locale: ") + machine.locale);
  report.line(QStringLiteral("Executable: ") + machine.executablePath);
  report.line(QStringLiteral("Processors: ") + QString::number(machine.processors));
  report.line();

  report.title("Wintun / TUN Diagnostics");
  report.line(wintunLine(machine.executablePath));
  for (const Section& section : tunnelDriverSections()) co_await report.command(section);
  report.line();

  // These sections share no group heading; each one prints its own title.
  for (const Section& section : networkSections()) co_await report.command(section);

  report.title("IE / System Proxy (Registry)");
  co_await report.registryValue("ProxyEnable", "ProxyEnable: ", "Failed to read ProxyEnable: ");
  co_await report.registryValue("ProxyServer", "ProxyServer: ", "ProxyServer not set or read failed: ");
  co_await report.registryValue("AutoConfigURL", "AutoConfigURL: ", "AutoConfigURL not set or read failed: ");
  report.line();

  for (const Section& section : dnsSections()) co_await report.command(section);
  report.line(QStringLiteral("========== END DIAGNOSTIC REPORT =========="));
  co_return report.text();
}
}  // namespace internal

QCoro::Task<QString> DiagnosticCollector::collect() {
  // The facts are gathered at call time, then the report coroutine is awaited to its end.
  auto collecting = internal::collectDiagnostics(internal::thisMachine());
  co_return co_await std::move(collecting);
}

}  // namespace kit
