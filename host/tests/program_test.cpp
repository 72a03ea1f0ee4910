// The program itself, run as a child process beside the scripted application
// module: start-up order, second start, missing rights, console capture and
// exit codes. Every test starts the local test service on a free port and
// points the programs it runs at it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include "engine/platform.h"

namespace {

// Returns an empty string when the file cannot be opened, so a check on a file that was never
// written sees "" rather than failing.
QString readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Skip reason for tests that need the real program to take the service's address from
// TOLVO_LOCAL_SERVER.
constexpr const char* kNeedsLocalServer =
    "needs a build with LOCAL_SERVER (and no TEST_SERVER): only that build takes the service's address from "
    "TOLVO_LOCAL_SERVER";

// Each test gets its own service process and an environment pointing at it, and every process
// started is kept until TearDown.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test process's own private folders and instance name, handed down.
    environment_ = QProcessEnvironment::systemEnvironment();
    // Offscreen platform: the programs need no display.
    environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // English is the baseline. The first test expects "System language detected: English", and the
    // rights test sets LANG per case.
    environment_.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    // LC_ALL and LC_MESSAGES would take precedence over LANG, so they are removed.
    environment_.remove(QStringLiteral("LC_ALL"));
    environment_.remove(QStringLiteral("LC_MESSAGES"));
    // The same folder the child programs write runner.log and their logs into, since they inherit
    // this process's environment.
    logDir_ = engine::supportDirectory();
    events_ = QDir::tempPath() + QStringLiteral("/events");
    // On failure startService returns empty and this assertion ends the test before any program is
    // pointed at a dead address.
    serviceAddress_ = startService();
    ASSERT_FALSE(serviceAddress_.isEmpty());
    environment_.insert(QStringLiteral("TOLVO_LOCAL_SERVER"), serviceAddress_);
  }
  // Kills whatever is still running, the service included, and waits, so no child outlives the
  // test.
  void TearDown() override {
    for (auto& process : processes_) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished();
      }
    }
  }

  // Runs a program with the fixture's environment plus `extra`; on a shared key `extra` wins,
  // since insert overwrites. The QProcess lives on the heap and is kept in processes_, so the
  // returned reference stays valid as the vector grows, and TearDown kills it if it is still
  // running.
  QProcess& start(const QStringList& arguments, const QProcessEnvironment& extra = {},
                  const QString& program = QStringLiteral(HOST_TEST_PROGRAM)) {
    QProcessEnvironment env = environment_;
    for (const QString& key : extra.keys()) env.insert(key, extra.value(key));
    auto& process = processes_.emplace_back(std::make_unique<QProcess>());
    process->setProcessEnvironment(env);
    process->start(program, arguments);
    // EXPECT, not ASSERT: a program that failed to start still shows up in the later checks.
    EXPECT_TRUE(process->waitForStarted());
    return *process;
  }

  static QProcessEnvironment with(std::initializer_list<std::pair<const char*, QString>> values) {
    QProcessEnvironment env;
    for (const auto& [key, value] : values) env.insert(QString::fromLatin1(key), value);
    return env;
  }

  // Waits up to 20 s. NormalExit rules out a crash or kill, so the exit code is meaningful.
  int finish(QProcess& process) {
    EXPECT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return process.exitCode();
  }

  bool waitForEvent(const QString& file, const QString& line, int count = 1) {
    // Counts whole lines with their newline. With count 2, "lifecycle inactive" must appear twice.
    return QTest::qWaitFor([&] { return readAll(file).count(line + '\n') >= count; }, 20000);
  }

  QString runnerLog() const { return readAll(logDir_ + QStringLiteral("/runner.log")); }
  QString applicationLog() const { return readAll(logDir_ + QStringLiteral("/logs/tolvovpn.log")); }

  // The service as its own process on a free port: the address it reports, or
  // empty when it did not come up.
  QString startService() {
    auto& service = *processes_.emplace_back(std::make_unique<QProcess>());
    // Port 0 lets the service choose a free port and report it on its first output line.
    service.start(QStringLiteral(HOST_TEST_SERVICE), {QStringLiteral("--port"), QStringLiteral("0")});
    if (!service.waitForStarted()) return {};
    QByteArray output;
    (void)QTest::qWaitFor(
        [&] {
          output += service.readAllStandardOutput();
          // Collects stdout until the first full line, or until the service has died, at most 20
          // s.
          return output.contains('\n') || service.state() == QProcess::NotRunning;
        }, 20000);
    static const QRegularExpression listening(QStringLiteral("^tolvo-test-service: listening on ws://(\\S+)/ws\n"));
    const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
    // No match leaves the capture empty, which SetUp's assertion turns into a failure showing both
    // streams.
    EXPECT_TRUE(match.hasMatch()) << output.toStdString() << service.readAllStandardError().toStdString();
    return match.captured(1);
  }

  QProcessEnvironment environment_;
  QString serviceAddress_;
  QString logDir_;
  QString events_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST_F(ProgramTest, ANormalRunLogsItsStartAndEndAndHandsTheArgumentsOn) {
  QProcess& program = start({QStringLiteral("--flag"), QStringLiteral("值")},
                            with({{"TOLVO_TEST_EVENTS", events_}, {"TOLVO_TEST_SCRIPT", "exit-when-shown"}}));
  // Taken while the process runs, to compare with the "Process ID" line after it ends.
  const qint64 pid = program.processId();
  EXPECT_EQ(finish(program), 0);
  EXPECT_TRUE(readAll(events_).startsWith(QStringLiteral("entry --flag 值\n")));

  const QString log = runnerLog();
  const QStringList expected{
      "System language detected: English", "========== TolvoVPN Session Started ==========",
      QStringLiteral("Process ID: %1").arg(pid), "Architecture: x64",
      "Administrator privileges: CONFIRMED", QString(46, '='), "应用窗口创建成功", "程序正常退出"};
  // Each search starts where the previous line was found, so the lines must appear in this order.
  // A missing line keeps `at` unchanged so the rest are still checked.
  qsizetype at = 0;
  for (const QString& line : expected) {
    const qsizetype found = log.indexOf(QStringLiteral("[NATIVE] ") + line + QStringLiteral("\r\n"), at);
    EXPECT_GE(found, 0) << line.toStdString() << " in order, in\n" << log.toStdString();
    if (found >= 0) at = found;
  }
}

TEST_F(ProgramTest, ASecondStartBringsTheFirstWindowBackAndEndsWithZero) {
  QProcess& first = start({}, with({{"TOLVO_TEST_EVENTS", events_}, {"TOLVO_TEST_SCRIPT", "hide-when-shown"}}));
  // The first program hides its window once shown and reports "paused".
  ASSERT_TRUE(waitForEvent(events_, "lifecycle paused")) << readAll(events_).toStdString();

  // A separate events file: if the second start ran the application, that file would appear.
  QProcess& second = start({}, with({{"TOLVO_TEST_EVENTS", events_ + "2"}}));
  EXPECT_EQ(finish(second), 0);
  // A second "inactive" means the first window was shown again after the second start.
  EXPECT_TRUE(waitForEvent(events_, "lifecycle inactive", 2)) << "shown again:\n" << readAll(events_).toStdString();
  EXPECT_FALSE(QFile::exists(events_ + "2")) << "the second start never runs the application";
  EXPECT_EQ(first.state(), QProcess::Running);

  const QString log = runnerLog();
  // Both processes append to one runner.log, so the session header appears twice.
  EXPECT_EQ(log.count(QStringLiteral("[NATIVE] ========== TolvoVPN Session Started ==========\r\n")), 2)
      << "both processes' lines are kept";
  EXPECT_TRUE(log.contains(QStringLiteral("[NATIVE] 检测到程序已在运行，激活现有窗口并退出\r\n")));
}

TEST_F(ProgramTest, WithoutAdministratorRightsTheBoxIsShownAndTheExitCodeIsOne) {
  const struct {
    const char* lang;
    const char* title;
    const char* text;
  } cases[] = {
      {"en_US.UTF-8", "Administrator Required",
       "TolvoVPN requires administrator privileges to function properly.\nPlease right-click the program icon and "
       "select \"Run as administrator\"."},
      {"zh_CN.UTF-8", "需要管理员权限",
       "澄序VPN 需要以管理员模式运行才能正常工作。\n请右键点击程序图标，选择\"以管理员身份运行\"。"},
  };
  int run = 0;
  for (const auto& c : cases) {
    // Each language case gets its own message-box file: boxes0, boxes1.
    const QString boxes = QDir::tempPath() + QStringLiteral("/boxes%1").arg(run++);
    QProcess& program = start({}, with({{"TOLVO_TEST_NOT_ADMIN", "1"},
                                        {"TOLVO_TEST_MESSAGE_BOX_FILE", boxes},
                                        {"TOLVO_TEST_EVENTS", events_},
                                        {"LANG", QString::fromLatin1(c.lang)}}));
    EXPECT_EQ(finish(program), 1) << c.lang;
    // The recorded box is its kind, title and text, each on a line, then an empty line.
    EXPECT_EQ(readAll(boxes), QStringLiteral("warning\n%1\n%2\n\n").arg(QString::fromUtf8(c.title), QString::fromUtf8(c.text)));
  }
  // Both cases share events_, so it must be absent after both runs.
  EXPECT_FALSE(QFile::exists(events_)) << "the application never starts";
  EXPECT_FALSE(runnerLog().contains(QStringLiteral("Session Started"))) << "nothing is logged on that path";
  // The last case ran under zh_CN, and the language line is logged even on this path.
  EXPECT_TRUE(runnerLog().contains(QStringLiteral("[NATIVE] System language detected: Chinese Simplified\r\n")));
}

TEST_F(ProgramTest, DebugConsoleWithoutATerminalCapturesTheOutputInLeafLog) {
  QProcess& program = start({QStringLiteral("--debug-console")},
                            with({{"TOLVO_TEST_EVENTS", events_}, {"TOLVO_TEST_SCRIPT", "exit-when-shown"}}));
  EXPECT_EQ(finish(program), 0);
  const QString leaf = logDir_ + QStringLiteral("/leaf.log");
  EXPECT_TRUE(readAll(leaf).contains(QStringLiteral("scripted app entry: --debug-console\n"))) << readAll(leaf).toStdString();
  EXPECT_TRUE(readAll(events_).startsWith(QStringLiteral("entry --debug-console\n")));
  EXPECT_TRUE(runnerLog().contains(QStringLiteral("[NATIVE] stderr/stdout redirected to ") + leaf + QStringLiteral("\r\n")));
  // The console output went to leaf.log, not to the process's stdout.
  EXPECT_FALSE(program.readAllStandardOutput().contains("scripted app entry"));
}

// The real application module reaches the service this test started, not
// the address the build was made with.
TEST_F(ProgramTest, TheApplicationConnectsToTheServiceItWasPointedAt) {
  if (!HOST_TEST_LOCAL_SERVER) GTEST_SKIP() << kNeedsLocalServer;
  // The real program with no extra variables: it gets the service only through TOLVO_LOCAL_SERVER.
  QProcess& program = start({}, {}, QStringLiteral(HOST_REAL_PROGRAM));
  // The log is written in batches: the lines below may come in a later one.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const QString log = applicationLog();
        return log.contains(QStringLiteral("[API] [ws] connected")) &&
               log.contains(QStringLiteral("启动步骤完成: start_tolvo_api"));
      },
      20000))
      << applicationLog().toStdString();
  // The log hides the address's digits, not its port.
  const QString port = serviceAddress_.section(QLatin1Char(':'), -1);
  const QString log = applicationLog();
  // [^,]* lets the host part appear in any masked form; only the port must match.
  EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral("useLocalServer=true, baseDomain=[^,]*:") + port + ',')))
      << port.toStdString() << " in\n" << log.toStdString();
  EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral("\\[ws\\] connecting to ws://[^ ]*:") + port + "/ws\n")));
  EXPECT_TRUE(log.contains(QStringLiteral("启动步骤完成: start_tolvo_api")));
  // Still running after connecting. TearDown kills it.
  EXPECT_EQ(program.state(), QProcess::Running);
}

TEST_F(ProgramTest, WithoutTheApplicationModuleTheWindowFailsAndTheExitCodeIsOne) {
  // A copy of the program with no "data" folder beside it.
  const QString dir = QDir::tempPath() + QStringLiteral("/bare");
  // Repeated runs reuse the folder: mkpath succeeds if it exists, but QFile::copy does not
  // overwrite an existing file.
  QDir().mkpath(dir);
  ASSERT_TRUE(QFile::copy(QStringLiteral(HOST_TEST_PROGRAM), dir + QStringLiteral("/TolvoVPN")));
  const QString libraries = QFileInfo(QStringLiteral(HOST_REAL_PROGRAM)).absolutePath();
  // LD_LIBRARY_PATH lets the copy load shared libraries from the real program's folder, so only
  // the missing "data" folder differs.
  QProcess& program = start({}, with({{"LD_LIBRARY_PATH", libraries}}), dir + QStringLiteral("/TolvoVPN"));
  EXPECT_EQ(finish(program), 1);
  // Some error-level line was written to runner.log before the window failed.
  EXPECT_TRUE(runnerLog().contains(QStringLiteral("] [error] [")));
  EXPECT_TRUE(runnerLog().contains(QStringLiteral("[NATIVE] 应用窗口创建失败\r\n")));
}

}  // namespace
