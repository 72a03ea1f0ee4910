/*
 * Tests for Logger, with a fake clock and the Qt event loop standing in for real time. Advancing
 * the clock fires the logger's timers: the flush timer within 500 ms and the periodic trim.
 * processEvents runs the flushes that an error or a long queue requests. The tests cover how
 * console and file lines differ, masking, queueing and batch sizes, file creation and permissions,
 * and trimming to the last hour at open and later. They also cover write, reopen and trim
 * failures, the flush at exit, and direct calls to trimLogFile and parseTimestamp. Each fixture
 * test gets a fresh temporary folder and calls Logger::init on it.
 */
#include "kit/src/utils/log.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qcoro/qcorotask.h>

#include "engine/platform.h"
#include "testing/fake_clock.h"

using namespace std::chrono_literals;

namespace {

using kit::Logger;
using testing_support::FakeClock;
using TimePoint = kit::Clock::TimePoint;

// 2025-06-15, with milliseconds that show the padding of the stamp.
const TimePoint kStart{std::chrono::milliseconds(1'750'000'000'042)};

// Formats in local time in the logger's own format, so tests can build the exact lines they
// expect.
QString stamp(TimePoint t) {
  const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// A file that cannot be opened reads as empty, so a missing log gives no lines rather than an
// error.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& content) {
  QFile file(path);
  // ASSERT inside a void helper aborts only this helper; the calling test goes on.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(content), content.size());
}

QStringList linesOf(const QByteArray& content) {
  QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
  // Only the empty piece after the final newline is dropped; empty lines inside the text are kept,
  // which the framed-entry test needs.
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

ino_t inodeOf(const QString& path) {
  struct stat st {};
  // Returns 0 when stat fails, which never equals a real inode in the comparison below.
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Runs `body` and gives what it printed to the console.
QString console(const std::function<void()>& body) {
  // Output still buffered from earlier would otherwise land in the capture.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  return QString::fromStdString(testing::internal::GetCapturedStdout());
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  QString logPath() const { return dir_.path() + QStringLiteral("/logs/tolvovpn.log"); }
  QStringList fileLines() const { return linesOf(readAll(logPath())); }
  // The file's lines after the announcement that opening writes first.
  QStringList entryLines() const { return fileLines().mid(1); }

  // The file must hold only the announcement once this returns, which is what entryLines relies on
  // to skip it.
  void initAndFlush() {
    Logger::init(dir_.path());
    ASSERT_EQ(Logger::logFilePath(), logPath());
    // Advancing the clock to the flush interval fires the timer, so the announcement is written.
    clock_.advance(500ms);  // the flush timer writes the announcement
  }

  // Queued calls (the flush after an error or a long queue) run here.
  static void runLoopStep() { QCoreApplication::processEvents(); }

  // The clock starts at kStart, so the announcement written by initAndFlush carries that stamp.
  FakeClock clock_{kStart};
  QTemporaryDir dir_;
};

// The console line carries the level and a "(file:line)" location. The file line always says INFO,
// even for warnings and errors, and has no location. An empty tag drops its brackets entirely.
TEST_F(LoggerTest, ConsoleCarriesTheLevelAndLocationFileCarriesInfoAndNoLocation) {
  initAndFlush();
  using Call = std::function<void(const QString&, const QString&)>;
  const struct {
    Call call;
    QString level;
    QString tag;
  } cases[] = {
      {[](const QString& m, const QString& t) { Logger::i(m, t); }, "INFO", "MAIN"},
      {[](const QString& m, const QString& t) { Logger::w(m, t); }, "WARN", "VPN"},
      {[](const QString& m, const QString& t) { Logger::e(m, t); }, "ERROR", "API"},
      {[](const QString& m, const QString& t) { Logger::i(m, t); }, "INFO", ""},
      {[](const QString& m, const QString& t) { Logger::w(m, t); }, "WARN", ""},
  };
  for (const auto& c : cases) {
    // Non-ASCII text checks that both outputs keep UTF-8 unchanged.
    const QString message = QStringLiteral("连接 %1 完成").arg(c.level);
    const QString printed = console([&] { c.call(message, c.tag); });
    // Entries are stamped when logged, not when flushed, so the expected stamp is the clock before
    // this advance.
    clock_.advance(500ms);
    const QString tagPart = c.tag.isEmpty() ? QString() : "[" + c.tag + "] ";
    const QString head = stamp(clock_.now() - 500ms) + " [" + c.level + "] [APP] " + tagPart + message;
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(head) + R"( \(log_test\.cpp:\d+\)\n$)")
                    .match(printed)
                    .hasMatch())
        << printed.toStdString();
    EXPECT_EQ(entryLines().back(), stamp(clock_.now() - 500ms) + " [INFO] [APP] " + tagPart + message);
  }
}

TEST_F(LoggerTest, ConsoleLocationNamesTheCallingFileAndLine) {
  // No init happens here: console logging works before the file is set up.
  const QString printed = console([] { Logger::i(QStringLiteral("here")); });
  // The logging call sits one line above, so __LINE__ - 1 is the line the location must name.
  const int line = __LINE__ - 1;
  EXPECT_TRUE(printed.endsWith(QStringLiteral("[INFO] [APP] here (log_test.cpp:%1)\n").arg(line)))
      << printed.toStdString();
}

// Hex id, address and email are masked only in the file; the console shows the message as given.
TEST_F(LoggerTest, FileEntryIsMaskedConsoleLineIsNot) {
  initAndFlush();
  const QString message =
      QStringLiteral("id 0123456789abcdef0123456789abcdef via 10.0.0.5:443 for ann@example.com");
  const QString printed = console([&] { Logger::i(message, QStringLiteral("API")); });
  clock_.advance(500ms);
  EXPECT_TRUE(printed.contains(message));
  EXPECT_TRUE(entryLines().back().endsWith(
      QStringLiteral("[API] id 01234567************************ via 10.*.*.*:443 for ***@***.***")))
      << entryLines().back().toStdString();
}

// An error entry asks for a flush through the event loop, not the timer. In the file the error
// text is masked under "  error:", and the stack follows "  stack:" unmasked, line by line. The
// console prints both unmasked.
TEST_F(LoggerTest, ErrorEntryIsWrittenAfterTheStepWithMaskedErrorAndUnmaskedStack) {
  initAndFlush();
  const QString printed = console([] {
    Logger::e(QStringLiteral("connect failed"), QStringLiteral("VPN"),
              kit::LogError(std::runtime_error("refused by 10.1.2.3")), QStringLiteral("#0 at 10.0.0.1:80\n#1 main"));
  });
  EXPECT_TRUE(printed.contains(QStringLiteral("connect failed (log_test.cpp:")));
  EXPECT_TRUE(printed.contains(QStringLiteral("\nError detail: refused by 10.1.2.3\nStack trace:\n#0 at 10.0.0.1:80\n#1 main\n")));

  // The entry is not written while the call runs; the flush waits for the next event-loop step.
  EXPECT_EQ(entryLines().size(), 0);  // queued, not yet written
  runLoopStep();                      // no timer needed
  // The stamp is kStart + 500ms because the clock has not moved since initAndFlush.
  EXPECT_EQ(entryLines(), (QStringList{stamp(kStart + 500ms) + " [INFO] [APP] [VPN] connect failed",
                                       "  error: refused by 10.*.*.*", "  stack:", "#0 at 10.0.0.1:80", "#1 main"}));
}

// A stack without an error is dropped from both outputs; only the message is logged.
TEST_F(LoggerTest, StackTraceWithoutAnErrorIsPrintedNowhere) {
  initAndFlush();
  const QString printed =
      console([] { Logger::e(QStringLiteral("odd"), QStringLiteral("VPN"), {}, QStringLiteral("#0 secret frame")); });
  runLoopStep();
  EXPECT_FALSE(printed.contains(QStringLiteral("secret frame")));
  EXPECT_FALSE(printed.contains(QStringLiteral("Error detail")));
  EXPECT_EQ(entryLines(), QStringList{stamp(kStart + 500ms) + " [INFO] [APP] [VPN] odd"});
}

// A message with this start phrase is framed in the file: three empty lines, a bar of 80 '='
// characters, the entry, another bar, then one empty line.
TEST_F(LoggerTest, StartPhraseEntryIsFramed) {
  initAndFlush();
  Logger::i(QStringLiteral("========== 应用启动开始 =========="), QStringLiteral("MAIN"));
  clock_.advance(500ms);
  const QString bar(80, QLatin1Char('='));
  EXPECT_EQ(entryLines(),
            (QStringList{"", "", "", bar, stamp(kStart + 500ms) + " [INFO] [APP] [MAIN] ========== 应用启动开始 ==========",
                         bar, ""}));
}

// Fifty waiting entries do not trigger a flush, but the 51st does, and all 51 fit in one batch. Of
// 150 waiting entries, only the first 100 are written at the next loop step; the remaining 50 wait
// for the timer.
TEST_F(LoggerTest, MoreThanFiftyWaitingEntriesAreWrittenAtOnceInBatchesOfHundred) {
  initAndFlush();
  for (int n = 1; n <= 50; ++n) Logger::i(QStringLiteral("entry %1").arg(n));
  runLoopStep();
  EXPECT_EQ(entryLines().size(), 0);
  Logger::i(QStringLiteral("entry 51"));
  runLoopStep();
  EXPECT_EQ(entryLines().size(), 51);

  for (int n = 1; n <= 150; ++n) Logger::i(QStringLiteral("more %1").arg(n));
  runLoopStep();
  EXPECT_EQ(entryLines().size(), 51 + 100);
  EXPECT_TRUE(entryLines().back().endsWith(QStringLiteral("more 100")));
  clock_.advance(500ms);
  EXPECT_EQ(entryLines().size(), 51 + 150);
  EXPECT_TRUE(entryLines().back().endsWith(QStringLiteral("more 150")));
}

TEST_F(LoggerTest, OpeningCreatesTheFolderAndAnnouncesThePathAsTheFirstEntry) {
  // Logged before init, so it goes to the console only and never reaches the file.
  Logger::i(QStringLiteral("before init"));
  const QString directory = dir_.path() + QStringLiteral("/deep/support");
  const QString path = directory + QStringLiteral("/logs/tolvovpn.log");
  // init creates the nested folders and prints the file's path at once.
  const QString printed = console([&] { Logger::init(directory); });
  EXPECT_EQ(Logger::logFilePath(), path);
  EXPECT_TRUE(printed.contains(QStringLiteral("TolvoVPN shared log file: ") + path + "\n"));
  clock_.advance(500ms);
  // The announcement is stamped at init time, and it is the only line, so nothing from before init
  // was kept.
  EXPECT_EQ(linesOf(readAll(path)), QStringList{stamp(kStart) + " [INFO] [APP] [LOG] 共享日志文件: " + path});
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  // Only the permission bits are compared; 0 means stat failed.
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(LoggerTest, LogFileIsUserOnlyInAUserOnlyFolder) {
  // With umask 022, new folders and files would come out 0755 and 0644, so 0700 and 0600 can only
  // come from the logger setting them.
  const mode_t savedMask = ::umask(022);
  const QString logs = dir_.path() + QStringLiteral("/logs");
  const struct {
    const char* name;
    mode_t folderMode;  // 0: no folder yet
    mode_t fileMode;    // 0: no file yet
  } cases[] = {
      {"new folder and file", 0, 0},
      {"older folder and file made wide", 0755, 0644},
      {"older folder, new file", 0777, 0},
      {"already user-only", 0700, 0600},
  };
  for (const auto& c : cases) {
    // Each case starts without a logs folder, then builds the folder and file in the modes the
    // case names.
    QDir(logs).removeRecursively();
    if (c.folderMode) {
      ASSERT_TRUE(QDir().mkpath(logs));
      ASSERT_EQ(::chmod(QFile::encodeName(logs).constData(), c.folderMode), 0);
      if (c.fileMode) {
        writeAll(logPath(), (stamp(kStart) + " [INFO] [APP] older\n").toUtf8());
        ASSERT_EQ(::chmod(QFile::encodeName(logPath()).constData(), c.fileMode), 0);
      }
    }
    Logger::init(dir_.path());
    EXPECT_EQ(Logger::logFilePath(), logPath()) << c.name;
    // Nothing is written yet: the announcement waits in the queue.
    EXPECT_EQ(modeOf(logs), 0700u) << c.name;
    EXPECT_EQ(modeOf(logPath()), 0600u) << c.name;
    clock_.advance(500ms);
    EXPECT_TRUE(fileLines().back().contains(QStringLiteral("共享日志文件"))) << c.name;
    // Checked again after the first write, so appending does not widen the mode.
    EXPECT_EQ(modeOf(logPath()), 0600u) << c.name;
  }
  ::umask(savedMask);
}

// A regular file given as the support folder means the logs folder can never be made. Logging then
// goes to the console only, getLogContent returns nothing, and the file given is left untouched.
TEST_F(LoggerTest, UnusableLogFolderLeavesConsoleOnlyLogging) {
  // The support directory is a file, so its logs folder cannot be created.
  const QString notAFolder = dir_.path() + QStringLiteral("/plain-file");
  writeAll(notAFolder, "x");
  const QString printed = console([&] {
    Logger::init(notAFolder);
    Logger::e(QStringLiteral("still printed"), QStringLiteral("MAIN"), "boom");
  });
  runLoopStep();
  // The trim timer must also fire without a file and change nothing.
  clock_.advance(600s);  // the trim timer runs without a file and does nothing
  EXPECT_TRUE(printed.startsWith(QStringLiteral("Logger init error: "))) << printed.toStdString();
  EXPECT_TRUE(printed.contains(QStringLiteral("still printed")));
  EXPECT_TRUE(Logger::logFilePath().isEmpty());
  EXPECT_EQ(QCoro::waitFor(Logger::getLogContent()), QString());
  EXPECT_EQ(readAll(notAFolder), "x");
}

TEST_F(LoggerTest, LogFileThatCannotBeOpenedLeavesConsoleOnlyLogging) {
  // A folder sitting at the log file's path makes opening fail with the write-failure message.
  ASSERT_TRUE(QDir().mkpath(logPath()));  // a folder where the file should be
  const QString printed = console([&] { Logger::init(dir_.path()); });
  EXPECT_TRUE(printed.startsWith(QStringLiteral("Log file write failed: "))) << printed.toStdString();
  EXPECT_TRUE(Logger::logFilePath().isEmpty());
  EXPECT_EQ(QCoro::waitFor(Logger::getLogContent()), QString());
}

TEST_F(LoggerTest, OpeningTrimsTheFileToTheLastHour) {
  ASSERT_TRUE(QDir().mkpath(dir_.path() + "/logs"));
  QByteArray content;
  // Five lines stamped two hours before the start, oldest first, then one line ten minutes old.
  for (int n = 5; n >= 1; --n) content += (stamp(kStart - 2h - n * 1s) + " [INFO] [APP] old " + QString::number(n) + "\n").toUtf8();
  const QByteArray recent = (stamp(kStart - 10min) + " [INFO] [APP] recent\n").toUtf8();
  writeAll(logPath(), content + recent);
  initAndFlush();
  // The old lines are cut at open, so the recent line comes first and the announcement follows it.
  EXPECT_EQ(fileLines().size(), 2);
  EXPECT_EQ(fileLines().front(), QString::fromUtf8(recent).trimmed());
  EXPECT_TRUE(fileLines().back().contains(QStringLiteral("共享日志文件")));
}

// A 300 MiB file with no newline holds no stamp at all, so trimming finds no recent line. The file
// is kept whole and the announcement lands after its end.
TEST_F(LoggerTest, HugeFileWithoutStampsIsKeptAndAppendedTo) {
  ASSERT_TRUE(QDir().mkpath(dir_.path() + "/logs"));
  constexpr qint64 kSize = 300LL * 1024 * 1024;
  {
    QFile file(logPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // resize leaves a sparse file, so the test does not write 300 MiB.
    ASSERT_TRUE(file.resize(kSize));  // sparse: one endless line of zero bytes
  }
  initAndFlush();
  EXPECT_EQ(Logger::logFilePath(), logPath());
  QFile file(logPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_GT(file.size(), kSize);
  ASSERT_TRUE(file.seek(kSize));
  EXPECT_TRUE(QString::fromUtf8(file.readAll()).contains(QStringLiteral("共享日志文件")));
}

// The trim must cut the file in place rather than replace it. The plugin's O_APPEND descriptor
// then still points at the log, and its later write lands after the kept text.
TEST_F(LoggerTest, PeriodicTrimCutsThePluginsFileInPlace) {
  initAndFlush();
  // The tunnel plugin appends to the same file through its own descriptor.
  const int plugin = ::open(QFile::encodeName(logPath()).constData(), O_WRONLY | O_APPEND);
  ASSERT_GE(plugin, 0);
  // This plugin line has no stamp, so the trim drops it along with the old stamped lines before
  // the cut.
  ASSERT_EQ(::write(plugin, "plugin: early line\n", 19), 19);
  Logger::i(QStringLiteral("old entry"));
  const ino_t inode = inodeOf(logPath());

  // The file has the announcement, the plugin line and "old entry"; every trim up to here finds
  // its first line recent and cuts nothing.
  clock_.advance(55min);  // every trim so far finds its first line recent
  EXPECT_EQ(fileLines().size(), 3);
  Logger::i(QStringLiteral("new entry"));
  // After these trims, "new entry", logged at 55 minutes, is the first line newer than an hour, so
  // the cut starts there.
  clock_.advance(16min);  // the trims at 60 and 70 minutes cut what is older than an hour

  ASSERT_EQ(::write(plugin, "plugin: late line\n", 18), 18);
  ::close(plugin);
  Logger::i(QStringLiteral("after trim"));
  clock_.advance(500ms);

  // The same inode shows that the file was cut in place.
  EXPECT_EQ(inodeOf(logPath()), inode);
  const QStringList lines = fileLines();
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral("new entry")));
  EXPECT_EQ(lines[1], QStringLiteral("plugin: late line"));
  EXPECT_TRUE(lines[2].endsWith(QStringLiteral("after trim")));
}

TEST_F(LoggerTest, QueuedEntriesAreWrittenAtOrderlyExit) {
  initAndFlush();
  Logger::i(QStringLiteral("last words"));
  Logger::w(QStringLiteral("really last"));
  // The exit hooks flush what is still queued, without any timer or loop step.
  engine::runExitHooks();
  const QStringList lines = entryLines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral("really last")));
}

// Lets the log file grow no further, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    // Only the soft limit changes. The limit is the whole file's size, so every append fails once
    // the file has reached it.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the saved limit; the ignored signal stays ignored.
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

class LoggerWriteFailureTest : public LoggerTest {
 protected:
  // Pads the file, so the console capture's own file stays well below the limit.
  qint64 padLogFile() {
    QFile file(logPath());
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    file.write(QByteArray(8 * 1024 * 1024, 'p') + "\n");
    return file.size();
  }
};

// 150 entries trigger an immediate batch of 100, and that batch fails against the full file. The
// failure is printed with the 50 entries left, and the file is reopened under the same path.
TEST_F(LoggerWriteFailureTest, FailedBatchIsReportedAndTheFileReopened) {
  initAndFlush();
  const qint64 size = padLogFile();
  QString printed;
  {
    FileSizeLimit full(static_cast<rlim_t>(size));
    for (int n = 1; n <= 150; ++n) Logger::i(QStringLiteral("lost %1").arg(n));
    // The loop step runs inside the capture, so the failure message is caught.
    printed = console(runLoopStep);
  }
  EXPECT_TRUE(printed.contains(QRegularExpression(R"(^Flush logs failed: .+, queue remaining: 50\n$)")))
      << printed.toStdString();
  EXPECT_EQ(Logger::logFilePath(), logPath());

  clock_.advance(500ms);  // the remaining 50 reach the reopened file; the failed batch stays lost
  const QStringList lines = fileLines();
  // The announcement, the padding line and the 50 later entries; the failed batch is not retried.
  ASSERT_EQ(lines.size(), 2 + 50);
  EXPECT_TRUE(lines[2].endsWith(QStringLiteral("lost 101")));
  EXPECT_TRUE(lines.back().endsWith(QStringLiteral("lost 150")));
}

// Writing fails and reopening fails as well, so file logging is turned off. The last calls check
// that console logging and the trim timer still run without a file.
TEST_F(LoggerWriteFailureTest, FailedReopenTurnsFileLoggingOff) {
  initAndFlush();
  const qint64 size = padLogFile();
  // The folder goes away and a file takes its name: the path cannot be opened again.
  ASSERT_TRUE(QDir(dir_.path()).rename(QStringLiteral("logs"), QStringLiteral("logs.moved")));
  writeAll(dir_.path() + QStringLiteral("/logs"), "not a folder");
  QString printed;
  {
    FileSizeLimit full(static_cast<rlim_t>(size));
    // An error asks for an immediate flush, so one loop step is enough to reach the failing write.
    Logger::e(QStringLiteral("lost"));
    printed = console(runLoopStep);
  }
  EXPECT_TRUE(printed.contains(QStringLiteral("Flush logs failed: "))) << printed.toStdString();
  EXPECT_TRUE(printed.contains(QStringLiteral("Log file reopen failed: "))) << printed.toStdString();
  EXPECT_TRUE(Logger::logFilePath().isEmpty());
  EXPECT_EQ(QCoro::waitFor(Logger::getLogContent()), QString());
  Logger::e(QStringLiteral("console only now"));
  runLoopStep();
  clock_.advance(600s);
}

// A fault injected into the periodic trim's write-back, removed when the test ends.
class TrimFault {
 public:
  // Installs a hook that the trim calls at each of its stages; the destructor removes it, so later
  // tests trim without faults.
  explicit TrimFault(std::function<void(kit::internal::TrimStage)> hook) {
    kit::internal::setTrimHookForTest(std::move(hook));
  }
  ~TrimFault() { kit::internal::setTrimHookForTest({}); }
};

class LoggerTrimFailureTest : public LoggerTest {
 protected:
  // The announcement and one entry at the start, then twenty entries 55 minutes
  // later: the trim at 60 minutes keeps the twenty and cuts the rest.
  void fillForTrim() {
    Logger::init(dir_.path());
    Logger::i(QStringLiteral("old entry"));
    clock_.advance(55min);
    for (int n = 1; n <= 20; ++n) Logger::i(QStringLiteral("kept entry %1").arg(n));
    clock_.advance(500ms);
    // The announcement, "old entry" and the twenty kept entries.
    ASSERT_EQ(fileLines().size(), 22);
  }

  QByteArray keptText() const {
    QByteArray kept;
    // Skips the first two lines, which the trim at 60 minutes cuts.
    for (const QString& line : fileLines().mid(2)) kept += line.toUtf8() + "\n";
    return kept;
  }
};

// The write-back of the kept text fails halfway through. The file must then hold the kept text
// exactly once, followed by new entries, with the same path and no failure message.
TEST_F(LoggerTrimFailureTest, KeptTextThatFailedToGoBackIsAppendedAndLoggingGoesOn) {
  fillForTrim();
  const QByteArray kept = keptText();
  std::optional<FileSizeLimit> full;
  int writeBacks = 0;
  TrimFault fault([&](kit::internal::TrimStage stage) {
    if (stage == kit::internal::TrimStage::WritingBack) {
      ++writeBacks;
      // The limit counts the whole file's size, so only about half of the kept text fits during
      // the write-back.
      full.emplace(static_cast<rlim_t>(kept.size() / 2));  // the disk fills half way through
    } else {
      // Any other stage lifts the limit, so the recovery after the write-back can write freely.
      full.reset();
    }
  });
  // 55 minutes plus 500 ms plus 5 minutes passes the trim due at 60 minutes.
  const QString printed = console([&] { clock_.advance(5min); });  // the trim at 60 minutes
  // The write-back is tried once; no second attempt is made.
  EXPECT_EQ(writeBacks, 1);
  EXPECT_EQ(Logger::logFilePath(), logPath());
  Logger::e(QStringLiteral("after trim"));
  runLoopStep();
  EXPECT_EQ(readAll(logPath()), kept + fileLines().back().toUtf8() + "\n");
  EXPECT_TRUE(fileLines().back().endsWith(QStringLiteral("after trim")));
  EXPECT_FALSE(printed.contains(QStringLiteral("failed"))) << printed.toStdString();
}

// The same fault during the trim at open: the old line goes, and the kept lines are followed only
// by the announcement.
TEST_F(LoggerTrimFailureTest, KeptTextThatFailedToGoBackAtOpenIsAppended) {
  ASSERT_TRUE(QDir().mkpath(dir_.path() + "/logs"));
  QByteArray kept;
  for (int n = 1; n <= 20; ++n) {
    kept += (stamp(kStart - 10min) + " [INFO] [APP] kept " + QString::number(n) + "\n").toUtf8();
  }
  // One line two hours old, then twenty lines ten minutes old, so the cut at open removes exactly
  // the first line.
  writeAll(logPath(), (stamp(kStart - 2h) + " [INFO] [APP] old\n").toUtf8() + kept);
  std::optional<FileSizeLimit> full;
  TrimFault fault([&](kit::internal::TrimStage stage) {
    if (stage == kit::internal::TrimStage::WritingBack) {
      full.emplace(static_cast<rlim_t>(kept.size() / 2));
    } else {
      full.reset();
    }
  });
  initAndFlush();
  EXPECT_EQ(readAll(logPath()), kept + fileLines().back().toUtf8() + "\n");
  EXPECT_TRUE(fileLines().back().contains(QStringLiteral("共享日志文件")));
}

// The logs folder becomes a file while the write-back runs, so the file cannot be reopened after
// the cut. File logging is turned off, this is printed, and later entries still reach the console.
TEST_F(LoggerTrimFailureTest, FailedReopenAfterTheCutIsSaidAndTurnsFileLoggingOff) {
  fillForTrim();
  TrimFault fault([&](kit::internal::TrimStage stage) {
    if (stage != kit::internal::TrimStage::WritingBack) return;
    // The folder goes away and a file takes its name: the path cannot be opened again.
    ASSERT_TRUE(QDir(dir_.path()).rename(QStringLiteral("logs"), QStringLiteral("logs.moved")));
    writeAll(dir_.path() + QStringLiteral("/logs"), "not a folder");
  });
  const QString printed = console([&] { clock_.advance(5min); });
  EXPECT_TRUE(printed.contains(QStringLiteral("Log file reopen failed: "))) << printed.toStdString();
  EXPECT_TRUE(Logger::logFilePath().isEmpty());
  EXPECT_EQ(QCoro::waitFor(Logger::getLogContent()), QString());
  const QString later = console([] {
    Logger::e(QStringLiteral("console only now"));
    runLoopStep();
  });
  EXPECT_TRUE(later.contains(QStringLiteral("console only now")));
}

TEST_F(LoggerTest, LogContentIncludesEntriesStillQueued) {
  initAndFlush();
  Logger::i(QStringLiteral("queued entry"));
  // The content ends with an entry that no flush has written yet, so getLogContent adds the queue
  // to the file's text.
  const QString content = QCoro::waitFor(Logger::getLogContent());
  EXPECT_TRUE(content.contains(QStringLiteral("共享日志文件")));
  EXPECT_TRUE(content.endsWith(QStringLiteral("queued entry\n")));
}

// Enabling twice succeeds both times, but only one entry records it.
TEST_F(LoggerTest, LogCollectionIsRecordedOnce) {
  initAndFlush();
  EXPECT_TRUE(QCoro::waitFor(Logger::enableLogCollection()));
  EXPECT_TRUE(QCoro::waitFor(Logger::enableLogCollection()));
  clock_.advance(500ms);
  EXPECT_EQ(entryLines(), QStringList{stamp(kStart + 500ms) + " [INFO] [APP] [DIAG] Log collection enabled by user"});
}

TEST_F(LoggerTest, FormattedPluginLinesGoToTheConsoleOnlyAsTheyAre) {
  initAndFlush();
  const QString line = QStringLiteral("[PLUGIN] tunnel up via 10.0.0.5:443");
  // The line is printed unchanged, address included, and never queued for the file.
  EXPECT_EQ(console([&] { Logger::writeFormattedLog(line); }), line + "\n");
  clock_.advance(500ms);
  EXPECT_EQ(entryLines().size(), 0);
}

// The cut at open and in the periodic trim, on file contents of their own.
TEST(LogTrimTest, KeepsTheFileFromItsFirstLineAfterTheCutoff) {
  const TimePoint cutoff = kStart - 1h;
  const auto line = [](TimePoint t, const char* text) { return (stamp(t) + " [INFO] [APP] " + text).toStdString(); };
  const std::string old1 = line(cutoff - 30min, "old 1");
  const std::string old2 = line(cutoff - 1s, "old 2");
  const std::string atCut = line(cutoff, "exactly at the cut-off");
  const std::string fresh = line(cutoff + 1ms, "fresh");
  const std::string fresh2 = line(cutoff + 5min, "fresh 2");
  const struct {
    const char* name;
    std::string content;
    std::string expected;
  } cases[] = {
      {"all old: kept whole", old1 + "\n" + old2 + "\n" + atCut + "\n", old1 + "\n" + old2 + "\n" + atCut + "\n"},
      {"first line fresh: unchanged, older lines after it too", fresh + "\n" + old1 + "\n",
       fresh + "\n" + old1 + "\n"},
      {"old lines before the first fresh one go", old1 + "\n" + old2 + "\n" + fresh + "\n" + old1 + "\n" + fresh2,
       fresh + "\n" + old1 + "\n" + fresh2},
      {"unstamped lines go only where they stand before the cut",
       "plugin line\n" + old1 + "\n  error: x\n" + fresh + "\n  stack:\nplugin line\n",
       fresh + "\n  stack:\nplugin line\n"},
      {"malformed stamps are no stamps",
       "2025-06-15T10:00:00.000 x\n2025-06-15 10:00:00,000 x\n2025-06-15 10:00\n" + old1 + "\n" + fresh + "\n",
       fresh + "\n"},
      {"stamp in a continuation piece of a long line does not count",
       old1 + std::string(5000, 'x') + fresh + "\n" + fresh2 + "\n", fresh2 + "\n"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/tolvovpn.log");
    writeAll(path, QByteArray::fromStdString(c.content));
    // Called directly, without a Logger, on a file of the case's own.
    kit::internal::trimLogFile(path, cutoff);
    EXPECT_EQ(readAll(path).toStdString(), c.expected) << c.name;
  }
}

TEST(LogTrimTest, MissingFileIsAFailureAndNothingIsCreated) {
  QTemporaryDir dir;
  const QString path = dir.path() + QStringLiteral("/none.log");
  // A missing file reports Failed, and trimming does not create it.
  EXPECT_EQ(kit::internal::trimLogFile(path, kStart), kit::internal::TrimOutcome::Failed);
  EXPECT_FALSE(QFile::exists(path));
}

// A stamp must start the line and have exactly the form yyyy-MM-dd HH:mm:ss.zzz, with two-digit
// fields and three-digit milliseconds, read in local time. Any text may follow it.
TEST(LogTrimTest, ReadsStampsAsLocalTime) {
  const auto ms = [](const char* text) -> std::optional<qint64> {
    const auto t = kit::internal::parseTimestamp(text);
    if (!t) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  };
  const auto local = [](const char* text) {
    return QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
        .toMSecsSinceEpoch();
  };
  EXPECT_EQ(ms("2025-03-07 09:05:01.042 [INFO] x"), local("2025-03-07 09:05:01.042"));
  EXPECT_EQ(ms("2025-12-31 23:59:59.999"), local("2025-12-31 23:59:59.999"));
  for (const char* none : {"", "2025-03-07 09:05:01.04", "2025-03-07 09:05:01", "x2025-03-07 09:05:01.042",
                           "2025/03/07 09:05:01.042", "2025-03-07 9:05:01.0420", "２025-03-07 09:05:01.042"}) {
    EXPECT_EQ(ms(none), std::nullopt) << none;
  }
}

}  // namespace
