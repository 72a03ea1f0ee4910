// The whole program on a real X server, as a user drives it: the real host
// with the application module and the stand-in tunnel plugin, against the
// test service, with a helper standing in for the system tray. Connect with
// the home screen's button, then Exit from the tray icon's menu.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "engine/platform.h"

namespace {

QString readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Generous: CI may run this on two busy cores.
constexpr int kStartMs = 120000;
constexpr int kStepMs = 30000;

class TrayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HOST_TEST_LOCAL_SERVER) {
      GTEST_SKIP() << "needs a build with LOCAL_SERVER (and no TEST_SERVER): only that build takes the service's "
                      "address from TOLVO_LOCAL_SERVER";
    }
    // The test main's private HOME, XDG folders, instance name and display.
    environment_ = QProcessEnvironment::systemEnvironment();
    environment_.insert(QStringLiteral("LANG"), QStringLiteral("zh_CN.UTF-8"));
    environment_.remove(QStringLiteral("LC_ALL"));
    environment_.remove(QStringLiteral("LC_MESSAGES"));
    environment_.remove(QStringLiteral("TOLVO_PLUGIN_TEST_MODES"));
    logDir_ = engine::supportDirectory();
    // A fresh start in the private HOME when several tests share the process.
    if (logDir_.startsWith(QDir::tempPath() + QLatin1Char('/'))) QDir(logDir_).removeRecursively();

    helper_ = &spawn();
    helper_->start(QStringLiteral(HOST_TRAY_HELPER), QStringList{});
    ASSERT_TRUE(helper_->waitForStarted());
    ASSERT_TRUE(waitFor([&] { return helperOutput().contains("ready\n"); }, 10000)) << "the tray helper did not start";

    const QString address = startService();
    ASSERT_FALSE(address.isEmpty());
    environment_.insert(QStringLiteral("TOLVO_LOCAL_SERVER"), address);
  }

  void TearDown() override {
    (void)programOutput();
    for (auto& process : processes_) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished();
      }
    }
    if (HasFailure()) {
      std::fprintf(stderr, "---- program output\n%s\n---- runner.log\n%s\n---- application log (end)\n%s\n",
                   programOutput_.constData(), runnerLog().toUtf8().constData(),
                   applicationLog().right(6000).toUtf8().constData());
    }
  }

  QProcess& spawn() { return *processes_.emplace_back(std::make_unique<QProcess>()); }

  // Polls without a fixed sleep: the event loop runs between the checks.
  static bool waitFor(const std::function<bool()>& condition, int ms) { return QTest::qWaitFor(condition, ms); }

  const QByteArray& helperOutput() {
    helperOutput_ += helper_->readAllStandardOutput();
    return helperOutput_;
  }
  const QByteArray& programOutput() {
    if (program_) programOutput_ += program_->readAll();
    return programOutput_;
  }
  QString runnerLog() const { return readAll(logDir_ + QStringLiteral("/runner.log")); }
  QString applicationLog() const { return readAll(logDir_ + QStringLiteral("/logs/tolvovpn.log")); }
  // The program's console and its application log together.
  bool logged(const QString& line) {
    return QString::fromUtf8(programOutput()).contains(line) || applicationLog().contains(line);
  }

  // The service with its demo nodes (the home screen connects to one), on
  // free ports, its nodes' too.
  QString startService() {
    QProcess& service = spawn();
    service.start(QStringLiteral(HOST_TEST_SERVICE), {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--demo")});
    if (!service.waitForStarted()) return {};
    QByteArray output;
    (void)waitFor(
        [&] {
          output += service.readAllStandardOutput();
          return output.contains('\n') || service.state() == QProcess::NotRunning;
        },
        10000);
    static const QRegularExpression listening(QStringLiteral("^tolvo-test-service: listening on ws://(\\S+)/ws\n"));
    const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
    EXPECT_TRUE(match.hasMatch()) << output.toStdString() << service.readAllStandardError().toStdString();
    return match.captured(1);
  }

  // Runs xdotool; false when it failed. Its output goes to `output`.
  static bool xdotool(const QStringList& arguments, QString* output = nullptr) {
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    const bool ran = tool.waitForFinished(20000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    if (output) *output = QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    return ran;
  }

  // The window ids of visible windows on the display.
  static QStringList visibleWindows() {
    QString ids;
    (void)xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QString()}, &ids);
    return ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

  void startProgram(const QString& pluginModes) {
    QProcessEnvironment env = environment_;
    if (!pluginModes.isEmpty()) env.insert(QStringLiteral("TOLVO_PLUGIN_TEST_MODES"), pluginModes);
    program_ = &spawn();
    program_->setProcessEnvironment(env);
    program_->setProcessChannelMode(QProcess::MergedChannels);
    program_->start(QStringLiteral(HOST_REAL_PROGRAM), QStringList{});
    ASSERT_TRUE(program_->waitForStarted());
  }

  void waitForLine(const QString& line, int ms) {
    ASSERT_TRUE(waitFor([&] { return logged(line) || program_->state() == QProcess::NotRunning; }, ms) &&
                logged(line))
        << "no line \"" << line.toStdString() << "\"";
  }

  // The id of the docked icon's window, once the helper has shown it.
  QString dockedIcon() {
    static const QRegularExpression iconLine(QStringLiteral("(?:^|\n)icon (\\d+)\n"));
    return iconLine.match(QString::fromUtf8(helperOutput())).captured(1);
  }

  // Qt types its menu as a normal window here; a tooltip is typed as one.
  static bool isNotATooltip(const QString& window) {
    QProcess tool;
    tool.start(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_WM_WINDOW_TYPE")});
    return tool.waitForFinished(20000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0 &&
           !tool.readAllStandardOutput().contains("_NET_WM_WINDOW_TYPE_TOOLTIP");
  }

  // The home screen's connect button, as a user presses it.
  void connect() {
    ASSERT_TRUE(waitFor([&] { return !dockedIcon().isEmpty(); }, kStartMs))
        << "the program's icon was not docked: " << helperOutput().toStdString();
    waitForLine(QStringLiteral("VPN Status Watcher: Prev: null"), kStartMs);
    // The program's visible window that is not its tray icon.
    QString ids;
    (void)xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                   QStringLiteral("--pid"), QString::number(program_->processId())},
                  &ids);
    for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      if (id != dockedIcon()) window_ = id;
    }
    ASSERT_FALSE(window_.isEmpty()) << "no window of the program";
    // The button's centre in the window's 300 x 585 client area.
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window_, QStringLiteral("150"),
                          QStringLiteral("305"), QStringLiteral("click"), QStringLiteral("1")}));
    waitForLine(QStringLiteral("Curr: VpnStatus.connected"), kStepMs);
  }

  // Right-clicks the docked icon, waits for the menu and picks its last item,
  // Exit, with the keyboard; exitChosen_ runs from then.
  void chooseExitFromTheTrayMenu() {
    const QString icon = dockedIcon();
    const QStringList before = visibleWindows();
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), icon, QStringLiteral("12"),
                          QStringLiteral("12"), QStringLiteral("click"), QStringLiteral("3")}));
    // The menu is a new window of its own. Once it shows, Qt hands every
    // key that reaches the program to it.
    ASSERT_TRUE(waitFor(
        [&] {
          for (const QString& id : visibleWindows()) {
            if (!before.contains(id) && isNotATooltip(id)) return true;
          }
          return false;
        },
        kStepMs))
        << "no menu opened on the tray icon";
    exitChosen_.start();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")}));
  }

  QProcessEnvironment environment_;
  QString logDir_;
  QString window_;
  QElapsedTimer exitChosen_;
  QProcess* helper_ = nullptr;
  QProcess* program_ = nullptr;
  QByteArray helperOutput_;
  QByteArray programOutput_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

const QString kForcedExit = QStringLiteral("[NATIVE] 应用未在 3 秒内响应退出请求，强制退出\r\n");
// The stand-in plugin's line for stopVpn, as the application logs it.
const QString kPluginStop = QStringLiteral("[NATIVE] [VpnKitPlugin] stopVpn");

TEST_F(TrayEndToEnd, ExitWhileConnectedStopsTheTunnelAndEndsWithZeroBeforeTheHostsTimer) {
  startProgram({});
  connect();
  ASSERT_FALSE(applicationLog().contains(kPluginStop));
  chooseExitFromTheTrayMenu();
  ASSERT_TRUE(program_->waitForFinished(kStepMs)) << "the program did not end";
  const qint64 elapsed = exitChosen_.elapsed();
  EXPECT_EQ(program_->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program_->exitCode(), 0);
  EXPECT_TRUE(applicationLog().contains(kPluginStop + QStringLiteral("\n"))) << "the plugin was asked to stop the tunnel";
  // Ended by the application itself, not by the host's 3 s timer.
  EXPECT_FALSE(runnerLog().contains(kForcedExit)) << "after " << elapsed << " ms";
}

TEST_F(TrayEndToEnd, AStopThatNeverEndsIsCutShortByTheHostAndTheLogKeepsItsLastLines) {
  startProgram(QStringLiteral("stop-never-ends"));
  connect();
  chooseExitFromTheTrayMenu();
  ASSERT_TRUE(program_->waitForFinished(kStepMs)) << "the program did not end";
  const qint64 elapsed = exitChosen_.elapsed();
  EXPECT_EQ(program_->exitStatus(), QProcess::NormalExit);
  EXPECT_TRUE(runnerLog().contains(kForcedExit));
  // Not before the host's 3 s: the forced-exit line above says who ended it.
  EXPECT_GE(elapsed, 2500);
  // Written while the tunnel would not go down, just before the forced end.
  EXPECT_TRUE(applicationLog().contains(kPluginStop + QStringLiteral(" (test mode stop-never-ends")))
      << "the application log's last lines";
}

// A log-out (SIGTERM) or Ctrl+C (SIGINT) while connected takes the tray's Exit road.
class SignalEndToEnd : public TrayEndToEnd, public ::testing::WithParamInterface<int> {};

QString signalLine(const char* name, const char* what) {
  return QStringLiteral("[NATIVE] 收到 %1，%2\r\n").arg(QLatin1String(name), QString::fromUtf8(what));
}

TEST_P(SignalEndToEnd, ASignalWhileConnectedStopsTheTunnelFlushesTheLogsAndEndsWithZero) {
  const int number = GetParam();
  const char* name = number == SIGTERM ? "SIGTERM" : "SIGINT";
  startProgram({});
  connect();
  ASSERT_FALSE(applicationLog().contains(kPluginStop));
  ASSERT_EQ(::kill(static_cast<pid_t>(program_->processId()), number), 0);
  ASSERT_TRUE(program_->waitForFinished(kStepMs)) << "the program did not end";
  EXPECT_EQ(program_->exitStatus(), QProcess::NormalExit) << "not ended by the signal itself";
  EXPECT_EQ(program_->exitCode(), 0);
  EXPECT_TRUE(applicationLog().contains(kPluginStop + QStringLiteral("\n"))) << "the plugin was asked to stop the tunnel";
  // Written after the stop, just before the end: the log reached the disk to its last line.
  EXPECT_TRUE(applicationLog().contains(QStringLiteral("Prev: VpnStatus.disconnecting, Curr: VpnStatus.disconnected")));
  const QString runner = runnerLog();
  EXPECT_EQ(runner.count(signalLine(name, "按托盘的退出流程退出")), 1) << runner.toStdString();
  EXPECT_FALSE(runner.contains(QStringLiteral("强制退出"))) << "ended by the application, not the host's timer";
}

// A tunnel that will not go down outlasts the tray's 3 s: after a signal the
// application's own bound ends it, in order and with code 0, and a second
// signal meanwhile starts no second exit.
TEST_F(TrayEndToEnd, AfterASignalTheApplicationsOwnStopBoundEndsItAndASecondSignalChangesNothing) {
  startProgram(QStringLiteral("stop-never-ends"));
  connect();
  const auto pid = static_cast<pid_t>(program_->processId());
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Signals do not queue: the second goes once the first was taken.
  ASSERT_TRUE(waitFor([&] { return runnerLog().contains(signalLine("SIGTERM", "按托盘的退出流程退出")); }, kStepMs));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(waitFor([&] { return runnerLog().contains(signalLine("SIGINT", "退出已在进行，忽略")); }, kStepMs));
  ASSERT_TRUE(program_->waitForFinished(kStepMs + 15000)) << "the program did not end";
  EXPECT_EQ(program_->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program_->exitCode(), 0);
  EXPECT_TRUE(applicationLog().contains(QStringLiteral("等待 VPN 断开超时 (15s)"))) << "the application's bound ran out";
  const QString runner = runnerLog();
  EXPECT_FALSE(runner.contains(QStringLiteral("强制退出"))) << runner.toStdString();
  EXPECT_EQ(runner.count(QStringLiteral("按托盘的退出流程退出")), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEndToEnd, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
