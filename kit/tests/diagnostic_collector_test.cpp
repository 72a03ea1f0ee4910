// The diagnostic report against a scripted tool runner that serves outputs
// recorded on Windows (CR LF; ipconfig in code page 936, decoded as the
// system seam decodes it), compared with golden files.
#include "kit/src/utils/diagnostic_collector.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "kit/src/platform/device_info.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/utils/diagnostic_log.h"
#include "kit/src/utils/log.h"
#include "testing/fake_clock.h"

namespace {

using kit::platform::ToolResult;
using kit::platform::ToolTimeLimit;
using Command = std::vector<std::string>;  // the tool, then its arguments

// Reads a recorded tool output from the fixtures folder fixed at build time. A missing file fails
// the test and yields empty bytes.
QByteArray fixture(const char* name) {
  QFile file(QStringLiteral(TOLVO_FIXTURES_DIR "/diagnostics/") + QLatin1String(name));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return file.readAll();
}

// What the Windows seam hands back for bytes in code page 936: UTF-8.
std::string fromCodePage936(const QByteArray& bytes) {
  // Output is sized at 4 bytes per input byte, more than any decoded character needs; it is then
  // trimmed to what iconv actually wrote.
  iconv_t convert = iconv_open("UTF-8", "CP936");
  EXPECT_NE(convert, iconv_t(-1));
  std::string out(size_t(bytes.size()) * 4, '\0');
  char* in = const_cast<char*>(bytes.constData());
  size_t inLeft = size_t(bytes.size());
  char* to = out.data();
  size_t outLeft = out.size();
  EXPECT_NE(iconv(convert, &in, &inLeft, &to, &outLeft), size_t(-1));
  iconv_close(convert);
  out.resize(out.size() - outLeft);
  return out;
}

// A tool that started and exited with exitCode and the given streams.
ToolResult ran(int exitCode, std::string output, std::string errorOutput = {}) {
  ToolResult result;
  result.started = true;
  result.exitCode = exitCode;
  result.output = std::move(output);
  result.errorOutput = std::move(errorOutput);
  return result;
}
// A tool that never started: started stays false, and only error is set.
ToolResult notStarted(std::string error) {
  ToolResult result;
  result.error = std::move(error);
  return result;
}
// A tool ended at its limit. It counts as started, with exit code -1, timedOut set, and whatever
// it printed before being stopped.
ToolResult hung(std::string partialOutput) {
  ToolResult result = ran(-1, std::move(partialOutput));
  result.timedOut = true;
  return result;
}

const std::string kRegistryKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

// Every command of the report, in its order, each argument as it must reach the tool.
const std::vector<Command>& everyCommand() {
  // These are the exact argument vectors, compared element by element, so the quoting inside the
  // PowerShell and reg arguments matters. The tests' answer maps key their scripted results by
  // these indices.
  static const std::vector<Command> commands{
      {"sc", "query", "Wintun"},
      {"powershell", "-NoProfile", "-Command",
       "Get-NetAdapter | Where-Object { $_.Virtual -eq $true -or $_.InterfaceDescription -match "
       "'Wintun|TAP|TUN|WireGuard|Sangfor|OpenVPN|Clash|VNIC' } | Format-Table Name, InterfaceDescription, Status, "
       "DriverVersion -AutoSize"},
      {"fltmc"},
      {"powershell", "-NoProfile", "-Command",
       "Get-NetAdapterBinding | Where-Object { $_.Enabled -eq $true -and ($_.DisplayName -match "
       "'Filter|Sangfor|360|Huorong|Kingsoft|Tencent|NDIS' -or $_.ComponentID -match 'ndi|flt') } | Format-Table "
       "Name, DisplayName, ComponentID -AutoSize"},
      {"powershell", "-NoProfile", "-Command",
       "netsh wfp show state file=- 2>$null | Select-String -Pattern 'providerKey|displayData' -Context 0,1 | "
       "Select-Object -First 60 | ForEach-Object { $_.Line.Trim() }"},
      {"route", "print"},
      {"netsh", "winhttp", "show", "proxy"},
      {"reg", "query", kRegistryKey, "/v", "ProxyEnable"},
      {"reg", "query", kRegistryKey, "/v", "ProxyServer"},
      {"reg", "query", kRegistryKey, "/v", "AutoConfigURL"},
      {"ipconfig", "/all"},
      {"ipconfig", "/displaydns"},
  };
  return commands;
}

// Serves scripted answers (anything unscripted prints nothing) and records
// what was asked, with the limit, and whether two calls ever ran at once.
class ScriptedRunner {
 public:
  // Installs itself as the process tool runner when constructed and clears the override when
  // destroyed. A runner must therefore outlive each collection, and only one may exist at a time.
  explicit ScriptedRunner(std::map<Command, ToolResult> answers) : answers_(std::move(answers)) {
    kit::platform::overrideToolRunner(
        [this](const std::string& tool, const std::vector<std::string>& arguments, ToolTimeLimit limit) {
          return run(tool, arguments, limit);
        });
  }
  ~ScriptedRunner() { kit::platform::overrideToolRunner({}); }

  // Copies under the lock because run() may append from another thread at the same moment.
  std::vector<Command> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<ToolTimeLimit> limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
  }
  bool overlapped() const { return overlapped_; }
  bool ranOnTheLoop() const { return onLoop_; }

 private:
  ToolResult run(const std::string& tool, const std::vector<std::string>& arguments, ToolTimeLimit limit) {
    // fetch_add returns the earlier count. A nonzero value means another call was still inside
    // run(), so two calls overlapped.
    if (active_.fetch_add(1) != 0) overlapped_ = true;
    // Flags any call made on the main thread, where the event loop runs; the tests expect every
    // tool to run elsewhere.
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) onLoop_ = true;
    Command command{tool};
    command.insert(command.end(), arguments.begin(), arguments.end());
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
      limits_.push_back(limit);
    }
    QThread::msleep(2);  // long enough for a second call to land inside this one
    const auto answer = answers_.find(command);
    // Looks up the whole command exactly. Any unscripted command succeeds with no output.
    ToolResult result = answer == answers_.end() ? ran(0, {}) : answer->second;
    active_.fetch_sub(1);
    return result;
  }

  const std::map<Command, ToolResult> answers_;
  mutable std::mutex mutex_;
  std::vector<Command> commands_;
  std::vector<ToolTimeLimit> limits_;
  std::atomic<int> active_{0};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> onLoop_{false};
};

// A program folder of the test's own; wintun.dll of `dllSize` bytes in it, or none.
struct ProgramFolder {
  // An empty dllSize means no wintun.dll at all; 0 creates an empty file.
  explicit ProgramFolder(std::optional<int> dllSize) {
    if (dllSize) {
      QFile dll(dir.filePath(QStringLiteral("wintun.dll")));
      EXPECT_TRUE(dll.open(QIODevice::WriteOnly));
      dll.write(QByteArray(*dllSize, '\x4d'));
    }
  }
  QString folder() const { return QDir::toNativeSeparators(dir.path()); }
  // The executable path points into this folder, and the tests expect the report to look for
  // wintun.dll beside it.
  kit::internal::DiagnosticMachine machine() const {
    return {QStringLiteral("23H2"), QStringLiteral("zh_CN"),
            QDir::toNativeSeparators(dir.filePath(QStringLiteral("TolvoVPN.exe"))), 8, QStringLiteral("6.4.2")};
  }
  QTemporaryDir dir;
};

// 5 March 2025, 14:07:09.042 local time.
kit::Clock::TimePoint collectedAt() {
  // The 42 milliseconds give the .042 expected on the Collected at line.
  const QDateTime local(QDate(2025, 3, 5), QTime(14, 7, 9, 42));
  return kit::Clock::TimePoint(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

QString collect(const ProgramFolder& program) {
  // QCoro::waitFor blocks until the collection coroutine finishes, running an event loop
  // meanwhile.
  return QCoro::waitFor(kit::internal::collectDiagnostics(program.machine()));
}

// The golden file, with the program folder of this run put in.
QString golden(const char* name, const ProgramFolder& program) {
  // {{FOLDER}} marks where the temporary folder appears in the report, in native separators.
  return QString::fromUtf8(fixture(name)).replace(QStringLiteral("{{FOLDER}}"), program.folder());
}

void expectSameText(const QString& report, const QString& expected) {
  EXPECT_EQ(report, expected);
  // Where the first difference lies, when there is one.
  const QStringList got = report.split(QLatin1Char('\n'));
  const QStringList want = expected.split(QLatin1Char('\n'));
  // Compares only up to the shorter text. When the texts differ only in line count, just the
  // EXPECT_EQ failure above reports it.
  for (qsizetype i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << "line " << i + 1 << ":\n  got  [" << got[i].toStdString() << "]\n  want [" << want[i].toStdString() << "]";
      break;
    }
  }
}

void expectOneAtATimeInOrder(const ScriptedRunner& runner) {
  EXPECT_EQ(runner.commands(), everyCommand());  // each argument vector byte for byte
  EXPECT_FALSE(runner.overlapped());
  EXPECT_FALSE(runner.ranOnTheLoop());
  for (const ToolTimeLimit& limit : runner.limits()) {
    EXPECT_EQ(limit, ToolTimeLimit(std::chrono::seconds(10)));  // the registry reads too
  }
}

TEST(DiagnosticReport, AChineseMachineWithoutPowerShellAndWithFailingTools) {
  testing_support::FakeClock fakeClock(collectedAt());
  ProgramFolder program(123);
  // One message is shared by all three PowerShell commands, so each of their sections reports the
  // same failure.
  const std::string missing = "powershell is not available on this system";
  ScriptedRunner runner({
      {everyCommand()[0], ran(1060, fixture("sc_query_wintun_missing.txt").toStdString())},  // output and a failure code
      {everyCommand()[1], notStarted(missing)},
      {everyCommand()[2], ran(1, {}, fixture("fltmc_denied_stderr.txt").toStdString())},  // the error stream only
      {everyCommand()[3], notStarted(missing)},
      {everyCommand()[4], notStarted(missing)},
      {everyCommand()[5], ran(0, fixture("route_print.txt").toStdString())},
      {everyCommand()[6], ran(0, fixture("netsh_winhttp_proxy.txt").toStdString())},
      {everyCommand()[7], ran(0, fixture("reg_proxyenable.txt").toStdString())},
      {everyCommand()[8], ran(1, {}, fixture("reg_missing_value_stderr.txt").toStdString())},  // not set
      {everyCommand()[9], notStarted("cannot start reg: Permission denied")},
      {everyCommand()[10], ran(0, fromCodePage936(fixture("ipconfig_all_cp936.txt")))},
      {everyCommand()[11], hung("\r\nWindows IP Configuration\r\n\r\n")},  // ended at its limit
  });
  expectSameText(collect(program), golden("report_chinese_machine.golden", program));
  expectOneAtATimeInOrder(runner);
}

TEST(DiagnosticReport, SilentToolsHungRegistryReadsAndNoTunnelDriver) {
  testing_support::FakeClock fakeClock(collectedAt());
  // No wintun.dll, and most tools are unscripted, so they answer success with empty output.
  ProgramFolder program(std::nullopt);
  ScriptedRunner runner({
      {everyCommand()[1], ran(0, fixture("get_netadapter.txt").toStdString())},
      {everyCommand()[7], hung({})},
      {everyCommand()[8], notStarted("reg is not available on this system")},
      {everyCommand()[9], hung("\r\nHKEY_CURRENT_USER\\Software")},  // partial output is not shown
  });
  expectSameText(collect(program), golden("report_silent_tools.golden", program));
  expectOneAtATimeInOrder(runner);
}

TEST(DiagnosticReport, AWintunDllThatCannotBeCheckedSaysSo) {
  testing_support::FakeClock fakeClock(collectedAt());
  ProgramFolder program(std::nullopt);
  // A folder in the way of the file: its size cannot be read.
  ASSERT_TRUE(QDir(program.dir.path()).mkdir(QStringLiteral("wintun.dll")));
  ScriptedRunner runner({});
  const QString report = collect(program);
  // Only the start of the failure line is checked, because the text after '(' comes from the file
  // system.
  EXPECT_TRUE(report.contains(QStringLiteral("\n--- Wintun / TUN Diagnostics ---\nwintun.dll: check failed (")))
      << report.toStdString();
}

TEST(DiagnosticReport, AProgramFolderNamedInOtherScriptsIsFound) {
  testing_support::FakeClock fakeClock(collectedAt());
  QTemporaryDir dir;
  // A folder named in Chinese, Cyrillic and Greek, with a space, to show the executable path's
  // folder is used without mangling.
  const QString folder = dir.filePath(QStringLiteral("程序 Программа Ωμέγα"));
  ASSERT_TRUE(QDir().mkpath(folder));
  QFile dll(folder + QStringLiteral("/wintun.dll"));
  ASSERT_TRUE(dll.open(QIODevice::WriteOnly));
  dll.write(QByteArray(77, 'w'));
  dll.close();
  ScriptedRunner runner({});
  kit::internal::DiagnosticMachine machine{QStringLiteral("23H2"), QStringLiteral("zh_CN"),
                                           QDir::toNativeSeparators(folder + QStringLiteral("/TolvoVPN.exe")), 8,
                                           QStringLiteral("6.4.2")};
  const QString report = QCoro::waitFor(kit::internal::collectDiagnostics(machine));
  // The 77 bytes written above must be reported as the file's size.
  EXPECT_TRUE(report.contains(QStringLiteral("\nwintun.dll: present (77 bytes)\n"))) << report.left(1500).toStdString();
}

TEST(DiagnosticReport, BytesThatAreNotTextAndMegabytesOfOutput) {
  testing_support::FakeClock fakeClock(collectedAt());
  ProgramFolder program(0);
  // As much as the seam keeps of one stream.
  std::string flood(kit::platform::kToolOutputLimit, 'x');
  // The first two bytes become CR LF, so the stream is exactly the limit long and opens with a
  // line end.
  flood.replace(0, 2, "\r\n");
  ScriptedRunner runner({
      {everyCommand()[0], ran(0, "SERVICE_NAME: Wintun\r\n\xff\xfe\x81 bad \xc3(\r\n", "\x80\r\n")},
      {everyCommand()[5], ran(0, flood, flood)},
  });
  const QString report = collect(program);
  const QString replacement(QChar(0xfffd));
  EXPECT_TRUE(report.contains(QStringLiteral("--- Wintun Service ---\nSERVICE_NAME: Wintun\r\n") + replacement))
      << report.left(2000).toStdString();
  EXPECT_TRUE(report.contains(QStringLiteral("\n[stderr] ") + replacement + QStringLiteral("\n\n")));
  EXPECT_TRUE(report.contains(QStringLiteral("wintun.dll: present (0 bytes)")));
  // Both streams whole, then the report goes on to its end.
  const QString kept(qsizetype(kit::platform::kToolOutputLimit - 2), QLatin1Char('x'));
  EXPECT_TRUE(report.contains(QStringLiteral("--- Windows Route Table ---\n") + kept + QStringLiteral("\n[stderr] ") + kept +
                              QStringLiteral("\n\n--- WinHTTP Proxy ---\n")));
  EXPECT_TRUE(report.endsWith(QStringLiteral("\n========== END DIAGNOSTIC REPORT ==========\n")));
  // Replacement characters and all, the whole report must encode back to valid UTF-8.
  EXPECT_TRUE(report.toUtf8().isValidUtf8());
}

TEST(DiagnosticReport, ARunnerThatThrowsCostsOnlyItsSection) {
  testing_support::FakeClock fakeClock(collectedAt());
  ProgramFolder program(std::nullopt);
  // This runner takes no time limit. A throw for route must turn into that section's failure line,
  // and the following sections must still run.
  kit::platform::overrideToolRunner([](const std::string& tool, const std::vector<std::string>&) -> ToolResult {
    if (tool == "route") throw std::runtime_error("runner broke");
    return ran(0, "ok");
  });
  const QString report = collect(program);
  // Cleared right after collection so that later tests start without this throwing runner.
  kit::platform::overrideToolRunner({});
  EXPECT_TRUE(report.contains(QStringLiteral("--- Windows Route Table ---\nFailed to execute: runner broke\n\n--- WinHTTP")))
      << report.toStdString();
  EXPECT_TRUE(report.endsWith(QStringLiteral("\n========== END DIAGNOSTIC REPORT ==========\n")));
}

TEST(DiagnosticReport, CollectedAtIsLocalWithMillisecondsAndMicrosecondsWhenThereAreAny) {
  ProgramFolder program(std::nullopt);
  ScriptedRunner runner({});
  // With zero extra microseconds the stamp stops at milliseconds; 507 µs adds three more digits,
  // giving .042507.
  for (const auto& [extra, expected] : {std::pair{std::chrono::microseconds(0), "2025-03-05T14:07:09.042\n"},
                                        std::pair{std::chrono::microseconds(507), "2025-03-05T14:07:09.042507\n"}}) {
    // A fresh fake clock per case; it installs itself and is removed at the end of each iteration.
    testing_support::FakeClock fakeClock(collectedAt() + extra);
    const QString report = collect(program);
    EXPECT_TRUE(report.startsWith(QStringLiteral("========== DIAGNOSTIC REPORT ==========\nCollected at: ") +
                                  QLatin1String(expected) + QLatin1Char('\n')))
        << report.left(120).toStdString();
  }
}

// The real machine's facts and the real seam: here on Linux the tools are
// absent, so every section says so with the seam's own words.
TEST(DiagnosticReport, ThisMachineThroughTheSystemSeam) {
  // thisMachine gathers its facts from Qt, the engine and the device info, and each fact is
  // compared with its own source.
  const kit::internal::DiagnosticMachine machine = kit::internal::thisMachine();
  EXPECT_EQ(machine.qtVersion, QString::fromLatin1(qVersion()));
  EXPECT_EQ(machine.executablePath, QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
  EXPECT_EQ(machine.locale, engine::systemLocaleName());
  EXPECT_EQ(machine.osVersion, QString::fromStdString(kit::platform::deviceInfo().displayVersion));
  EXPECT_GE(machine.processors, 1);

  // The public entry point with no runner override, so the real seam answers.
  const QString report = QCoro::waitFor(kit::DiagnosticCollector::collect());
  EXPECT_TRUE(report.contains(QStringLiteral("\nRuntime: Qt ") + QLatin1String(qVersion()) + QLatin1Char('\n')));
  EXPECT_TRUE(report.contains(QStringLiteral("\nExecutable: ") + machine.executablePath + QLatin1Char('\n')));
  // The OS line reads "windows" even here, followed by the device's display version.
  EXPECT_TRUE(report.contains(QStringLiteral("\nOS: windows ") + machine.osVersion + QLatin1Char('\n')));
  EXPECT_TRUE(report.contains(QStringLiteral("\nLocale: ") + machine.locale + QLatin1Char('\n')));
  EXPECT_TRUE(report.contains(QStringLiteral("--- Wintun Service ---\nFailed to execute: sc is not available on this system\n\n")))
      << report.toStdString();
  EXPECT_TRUE(report.contains(QStringLiteral("\nFailed to read ProxyEnable: reg is not available on this system\n")))
      << report.toStdString();
}

// The text that is packed: the log is read before the report is collected.
TEST(DiagnosticLogText, TheReportTheSeparatorThenTheLogWithNothingAfterIt) {
  // The report is kept as given, then two line feeds, the logs heading, a blank line, and the log
  // unchanged.
  EXPECT_EQ(kit::diagnosticLogText(QStringLiteral("R\nEND\n"), QStringLiteral("line 1\nline 2")),
            QStringLiteral("R\nEND\n\n\n========== APPLICATION LOGS ==========\n\nline 1\nline 2"));
  // An empty log is replaced by a fixed placeholder line.
  EXPECT_EQ(kit::diagnosticLogText(QStringLiteral("R\n"), QString()),
            QStringLiteral("R\n\n\n========== APPLICATION LOGS ==========\n\n(No log file content available.)"));
  // A log that ends without a line feed gets none.
  EXPECT_TRUE(kit::diagnosticLogText(QStringLiteral("R\n"), QStringLiteral("x")).endsWith(QStringLiteral("\n\nx")));
}

TEST(DiagnosticLogText, NamesFromTheLocalTime) {
  // The 999 ms are dropped, not rounded. The stamp stays at second 09 and uses dashes in place of
  // colons, so it can form file names.
  const QDateTime local(QDate(2025, 3, 5), QTime(14, 7, 9, 999));
  const kit::DiagnosticLogNames names =
      kit::diagnosticLogNames(kit::Clock::TimePoint(std::chrono::milliseconds(local.toMSecsSinceEpoch())));
  EXPECT_EQ(names.stamp, QStringLiteral("2025-03-05T14-07-09"));
  EXPECT_EQ(names.logName, QStringLiteral("tolvovpn_diag_2025-03-05T14-07-09.log"));
  EXPECT_EQ(names.archiveName, QStringLiteral("tolvovpn_diag_2025-03-05T14-07-09.zip"));
}

TEST(DiagnosticLogText, WithoutALogFileTheTextSaysSoAndTheLogIsReadFirst) {
  testing_support::FakeClock fakeClock(collectedAt());
  // No log file: Logger.init was never called in this process.
  ASSERT_TRUE(kit::Logger::logFilePath().isEmpty());
  ScriptedRunner runner({});
  const QByteArray text = QCoro::waitFor(kit::collectDiagnosticLogText());
  // The report comes first, stamped at the faked time, and the placeholder comes last because no
  // log file exists.
  EXPECT_TRUE(text.startsWith("========== DIAGNOSTIC REPORT ==========\nCollected at: 2025-03-05T14:07:09.042\n"));
  EXPECT_TRUE(text.endsWith("\n========== END DIAGNOSTIC REPORT ==========\n\n\n========== APPLICATION LOGS "
                            "==========\n\n(No log file content available.)"))
      << text.right(200).toStdString();
  // Reading the log skips no tool: all twelve commands still run, in order.
  EXPECT_EQ(runner.commands(), everyCommand());
}

TEST(DiagnosticLogText, TheLogFileAsItWasBeforeTheReport) {
  testing_support::FakeClock fakeClock(collectedAt());
  QTemporaryDir support;
  // Logs into a temporary folder; resetForTests below undoes this so later tests see no log file.
  kit::Logger::init(support.path());
  kit::Logger::i(QStringLiteral("a line for the log"), QStringLiteral("DIAG"));
  // A line logged while the report is collected comes after the read.
  kit::platform::overrideToolRunner([](const std::string& tool, const std::vector<std::string>&) {
    if (tool == "sc") {
      // Queued onto the application object's thread while sc runs, so the line is logged during
      // collection, after the log has been read.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [] { kit::Logger::i(QStringLiteral("logged while collecting")); },
          Qt::QueuedConnection);
    }
    return ran(0, {});
  });
  const QByteArray text = QCoro::waitFor(kit::collectDiagnosticLogText());
  kit::platform::overrideToolRunner({});
  // The full log read afterwards holds the late line; everything before that line's start is what
  // the packed text must end with.
  const QByteArray log = QCoro::waitFor(kit::Logger::getLogContent()).toUtf8();
  kit::Logger::resetForTests();
  const qsizetype later = log.indexOf("logged while collecting");
  ASSERT_GE(later, 0) << log.toStdString();
  // lastIndexOf('\n', later) + 1 cuts at the start of the line holding the late message, keeping
  // every earlier line whole.
  const QByteArray before = log.left(log.lastIndexOf('\n', later) + 1);
  ASSERT_TRUE(before.contains("[DIAG] a line for the log")) << log.toStdString();
  // The packed text must end with the earlier log exactly, so the line logged during collection
  // must be absent.
  EXPECT_TRUE(text.endsWith("==========\n\n\n========== APPLICATION LOGS ==========\n\n" + before)) << text.toStdString();
}

}  // namespace
