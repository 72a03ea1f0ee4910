// The program itself, run as a child process: its plugins must be there, a
// first instance that cannot be reached is never ended, and the exit hooks
// run while the Qt application still exists.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/platform.h"
#include "host/platform/host_platform.h"
#include "host/platform/linux/linux_internal.h"
#include "host/plugins.h"

namespace host {
namespace {

QString readAll(const QString& path) {
  QFile file(path);
  // A file that cannot be opened reads as an empty string, so a missing events file counts as
  // having no events.
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The whole line of the text that holds the piece, without its line end.
QString lineWith(const QString& text, const QString& piece) {
  const qsizetype at = text.indexOf(piece);
  if (at < 0) return {};
  // Traced: for "a\n[x] foo\r\nb" and the piece "foo", start is 2 and end is 9, giving "[x] foo".
  // With no line break before, start is 0; with no CRLF after, the rest of the text is returned.
  const qsizetype start = text.lastIndexOf(QLatin1Char('\n'), at) + 1;
  const qsizetype end = text.indexOf(QStringLiteral("\r\n"), at);
  return text.mid(start, end < 0 ? -1 : end - start);
}

class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test process's own private folders and instance name, handed down.
    environment_ = QProcessEnvironment::systemEnvironment();
    // offscreen lets the child run without a display.
    environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // An English locale makes the message-box text English; LC_ALL and LC_MESSAGES are removed
    // because they would override LANG.
    environment_.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    environment_.remove(QStringLiteral("LC_ALL"));
    environment_.remove(QStringLiteral("LC_MESSAGES"));
    logDir_ = engine::supportDirectory();
    events_ = QDir::tempPath() + QStringLiteral("/events");
  }
  void TearDown() override {
    // Kills any child still running, so no process outlives the test.
    for (auto& process : processes_) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished();
      }
    }
  }

  QProcess& start(std::initializer_list<std::pair<const char*, QString>> extra,
                  const QString& program = QStringLiteral(HOST_TEST_PROGRAM)) {
    QProcessEnvironment env = environment_;
    for (const auto& [key, value] : extra) env.insert(QString::fromLatin1(key), value);
    // Each process is held by a unique_ptr, so the returned reference stays valid when the vector
    // grows.
    auto& process = processes_.emplace_back(std::make_unique<QProcess>());
    process->setProcessEnvironment(env);
    process->start(program, {});
    EXPECT_TRUE(process->waitForStarted());
    return *process;
  }

  int finish(QProcess& process) {
    EXPECT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return process.exitCode();
  }

  bool waitForEvent(const QString& line, int count = 1) {
    // Counts whole lines, each ending in '\n', and waits until at least count of them appear.
    return QTest::qWaitFor([&] { return readAll(events_).count(line + '\n') >= count; }, 20000);
  }

  QString runnerLog() const { return readAll(logDir_ + QStringLiteral("/runner.log")); }

  QProcessEnvironment environment_;
  QString logDir_;
  QString events_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST(ProgramPlugins, EveryListedPluginIsBuiltBesideTheProgram) {
  ASSERT_FALSE(pluginLibraries().empty());
  for (const QString& program : {QStringLiteral(HOST_REAL_PROGRAM), QStringLiteral(HOST_TEST_PROGRAM)}) {
    for (const PluginLibrary& plugin : pluginLibraries()) {
      // A plugin is expected at lib<name>.so beside each program.
      const QString path = QFileInfo(program).absolutePath() + QStringLiteral("/lib") +
                           QString::fromLatin1(plugin.library) + QStringLiteral(".so");
      EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    }
  }
}

TEST_F(ProgramRun, AMissingOrBrokenPluginLibraryKeepsTheProgramFromStarting) {
  // A copy of the program with its application module and every plugin of the
  // list; each case takes one plugin away or breaks it.
  const QString dir = QDir::tempPath() + QStringLiteral("/install");
  ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/data")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(HOST_TEST_PROGRAM), dir + QStringLiteral("/TolvoVPN")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(HOST_SCRIPTED_APP), dir + QStringLiteral("/data/app.so")));
  const QString built = QFileInfo(QStringLiteral(HOST_TEST_PROGRAM)).absolutePath();
  const auto fileName = [](const PluginLibrary& plugin) {
    return QStringLiteral("/lib") + QString::fromLatin1(plugin.library) + QStringLiteral(".so");
  };
  // QFile::copy refuses to overwrite an existing file, so each library is removed before it is
  // copied again.
  const auto installAll = [&] {
    for (const PluginLibrary& plugin : pluginLibraries()) {
      QFile::remove(dir + fileName(plugin));
      if (!QFile::copy(built + fileName(plugin), dir + fileName(plugin))) return false;
    }
    return true;
  };

  const struct {
    const char* what;
    const char* content;  // null: no file
    const char* logged;   // the error line's text after "[NATIVE] "
  } cases[] = {
      {"missing", nullptr, "Plugin library not found: "},
      {"not a library", "not a library\n", "Plugin registration failed: "},
  };
  ASSERT_FALSE(pluginLibraries().empty());
  // Every plugin is tried with both cases, with a full install restored before each one.
  for (const PluginLibrary& broken : pluginLibraries()) {
    const QString plugin = dir + fileName(broken);
    for (const auto& c : cases) {
      const std::string what = std::string(broken.library) + ", " + c.what;
      ASSERT_TRUE(installAll()) << what;
      QFile::remove(plugin);
      if (c.content) {
        QFile file(plugin);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
      }
      // The log is shared and appended to across runs, so only what follows this offset belongs to
      // this run.
      const qsizetype before = runnerLog().size();
      QProcess& program = start({{"TOLVO_TEST_EVENTS", events_}, {"TOLVO_TEST_SCRIPT", "exit-when-shown"}},
                                dir + QStringLiteral("/TolvoVPN"));
      EXPECT_NE(finish(program), 0) << what;

      const QString log = runnerLog().mid(before);
      const QString line = lineWith(log, QStringLiteral("[NATIVE] ") + QString::fromLatin1(c.logged));
      EXPECT_TRUE(line.contains(QStringLiteral("] [error] ["))) << what << ":\n" << log.toStdString();
      if (!c.content) {
        // For a missing library the error line ends with its full path.
        EXPECT_TRUE(line.endsWith(plugin)) << "names the library: " << line.toStdString();
      }
      EXPECT_TRUE(log.contains(QStringLiteral("[NATIVE] 应用窗口创建失败\r\n"))) << what;
      // The application module never ran, so it reached nothing, the service included.
      EXPECT_FALSE(QFile::exists(events_)) << what << ":\n" << readAll(events_).toStdString();
    }
  }

  // The same copy with all its plugins runs.
  ASSERT_TRUE(installAll());
  QProcess& program =
      start({{"TOLVO_TEST_EVENTS", events_}, {"TOLVO_TEST_SCRIPT", "exit-when-shown"}}, dir + QStringLiteral("/TolvoVPN"));
  EXPECT_EQ(finish(program), 0);
  // With every plugin present, the same copy runs, exits with 0 and records its entry first.
  EXPECT_TRUE(readAll(events_).startsWith(QStringLiteral("entry\n"))) << readAll(events_).toStdString();
}

TEST_F(ProgramRun, ExitHooksRunWhileTheApplicationStillExists) {
  QProcess& program =
      start({{"TOLVO_TEST_EVENTS", events_}, {"TOLVO_TEST_SCRIPT", "exit-when-shown record-exit-hooks"}});
  EXPECT_EQ(finish(program), 0);
  EXPECT_TRUE(readAll(events_).contains(QStringLiteral("\nexit hook with the application\n")))
      << readAll(events_).toStdString();
  EXPECT_TRUE(runnerLog().contains(QStringLiteral("[NATIVE] 程序正常退出\r\n")));
}

TEST_F(ProgramRun, AFirstInstanceThatCannotListenIsNeverEndedAndIsReachedOnceItListens) {
  // A folder where the first instance's socket should be: it cannot listen
  // there until the folder goes.
  const QString socket = QString::fromStdString(
      platform::internal::instanceSocketPath(platform::defaultSingleInstanceNames().mutexName).string());
  ASSERT_FALSE(socket.isEmpty());
  // A directory at the socket path makes listening there fail until it is removed.
  ASSERT_TRUE(QDir().mkpath(socket + QStringLiteral("/in-the-way")));

  QProcess& first = start({{"TOLVO_TEST_EVENTS", events_}, {"TOLVO_TEST_SCRIPT", "hide-when-shown"}});
  // "lifecycle paused" in the events shows the first instance drew its window and then hid it.
  ASSERT_TRUE(waitForEvent(QStringLiteral("lifecycle paused"))) << readAll(events_).toStdString();
  const QString failed = lineWith(runnerLog(), QStringLiteral("[NATIVE] Cannot listen for a second start at ") + socket);
  EXPECT_TRUE(failed.contains(QStringLiteral("] [error] ["))) << runnerLog().toStdString();
  // The failure is logged as an error and the first instance keeps retrying.
  EXPECT_TRUE(failed.endsWith(QStringLiteral("; retrying"))) << failed.toStdString();

  const QString boxes = QDir::tempPath() + QStringLiteral("/boxes");
  // The second start writes its message boxes to a file instead of showing them.
  QProcess& second = start({{"TOLVO_TEST_EVENTS", events_ + "2"}, {"TOLVO_TEST_MESSAGE_BOX_FILE", boxes}});
  EXPECT_EQ(finish(second), 0);
  EXPECT_EQ(first.state(), QProcess::Running) << "the live first instance is left running";
  // Each box is written as its icon kind, title and text, followed by a blank line.
  EXPECT_EQ(readAll(boxes), QStringLiteral("information\nTolvoVPN\nTolvoVPN is already running.\n\n"));
  EXPECT_FALSE(QFile::exists(events_ + "2")) << "the second start never runs the application";
  EXPECT_TRUE(lineWith(runnerLog(), QStringLiteral("[NATIVE] The running instance (process %1) cannot be reached; it "
                                                   "is left running")
                                        .arg(first.processId()))
                  .contains(QStringLiteral("] [warning] [")))
      << runnerLog().toStdString();

  // Once the way is clear, the first instance listens, and a later start brings its window back.
  ASSERT_TRUE(QDir(socket).removeRecursively());
  // Listening starts on a later retry once the directory is gone.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return runnerLog().contains(QStringLiteral("[NATIVE] Listening for a second start at ") + socket); }, 20000))
      << runnerLog().toStdString();
  QProcess& third = start({{"TOLVO_TEST_EVENTS", events_ + "3"}});
  EXPECT_EQ(finish(third), 0);
  // A second "lifecycle inactive" in the first instance's own events file is taken as its window
  // being shown again.
  EXPECT_TRUE(waitForEvent(QStringLiteral("lifecycle inactive"), 2)) << "shown again:\n"
                                                                    << readAll(events_).toStdString();
  EXPECT_EQ(first.state(), QProcess::Running);
}

}  // namespace
}  // namespace host
