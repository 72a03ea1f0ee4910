/*
 * Logging core: each call prints one console line at once and, when a log file is open, queues a
 * masked copy in the process-wide State. flushLogs writes up to 100 queued entries per call, from
 * a 500 ms timer, from one queued event-loop call once more than 50 entries wait or after an ERROR
 * call, before the log is read, and in a loop at exit. Every 600 s trimToOneHour flushes, then
 * cuts the file in place to lines stamped within the last hour, closing the writer before the
 * truncation and reopening it after. The writer is unbuffered and owner-only; when it cannot be
 * reopened, path is cleared and the log goes to the console only.
 */
#include "kit/src/utils/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "engine/errors.h"
#include "engine/platform.h"
#include "kit/src/utils/log_mask.h"

namespace kit {
namespace {

using namespace std::chrono_literals;

constexpr size_t kFlushThreshold = 50;  // more than this many waiting entries: flush now
constexpr size_t kBatchSize = 100;
constexpr auto kFlushInterval = 500ms;
constexpr auto kTrimInterval = 600s;
// A trim drops lines stamped up to an hour before it, and trims come 600 s apart, so just before a
// trim the file can span up to 4200 s, 70 minutes.
constexpr auto kKeep = 3600s;
// A line containing this phrase is framed in the file by three blank lines and two rulers of 80
// "=".
constexpr std::string_view kStartPhrase = "应用启动开始";
// The log holds the user's node addresses and errors: user-only, like the storage files.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

struct State {
  std::deque<std::string> queue;
  QString path;                 // empty: no log file
  std::unique_ptr<QFile> writer;
  // Stays true while a batch is written, so a call arriving meanwhile, flushAtExit included,
  // returns at once instead of writing a second batch in between.
  bool flushing = false;
  // At most one queued flush waits on the event loop; the queued call clears this before it
  // flushes.
  bool flushScheduled = false;
  bool collectionEnabled = false;
  std::unique_ptr<Timer> flushTimer;
  std::unique_ptr<Timer> trimTimer;
  // Zero until initFileLogger registers flushAtExit, which keeps a second successful init from
  // registering it twice.
  int exitHook = 0;

  // The date and time up to the second change far less often than log calls come.
  std::int64_t stampSecond = INT64_MIN;
  // "yyyy-MM-dd HH:mm:ss" takes 19 characters; the buffer leaves room for wider year values.
  char stampText[40] = {};
  size_t stampLength = 0;

  // Reused by every call so its capacity stays.
  std::string console;  // scratch for the console line
};

// Never destroyed: log calls may come from anywhere until the process ends, and
// the timers must not outlive the event loop's objects in static destruction.
State& state() {
  static State* s = new State;
  return *s;
}

// Copies ASCII units one by one; at the first unit of 0x80 or above, the whole rest goes through
// toUtf8, so a surrogate pair is never split. "Ré" copies "R", then appends "é" as two bytes.
void appendUtf8(std::string& out, QStringView text) {
  // Tags are short and ASCII: no QByteArray for them.
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i].unicode();
    if (unit >= 0x80) {
      const QByteArray rest = text.mid(i).toUtf8();
      out.append(rest.constData(), static_cast<size_t>(rest.size()));
      return;
    }
    out.push_back(static_cast<char>(unit));
  }
}

// Writes "yyyy-MM-dd HH:mm:ss.mmm" in local time, formatting the part up to the second only when
// the second changes.
void appendTimestamp(std::string& out, Clock::TimePoint now) {
  auto& s = state();
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::int64_t second = ms / 1000;
  std::int64_t milli = ms % 1000;
  // Division truncates toward zero, so times before the epoch are floored here: ms = -1 gives
  // second 0 and milli -1, corrected to second -1 and milli 999.
  if (milli < 0) {
    milli += 1000;
    second -= 1;
  }
  if (second != s.stampSecond) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&t, &local);
    const int n = std::snprintf(s.stampText, sizeof s.stampText, "%04d-%02d-%02d %02d:%02d:%02d",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
    // A failed snprintf leaves the stamp empty rather than appending a negative length.
    s.stampLength = n > 0 ? static_cast<size_t>(n) : 0;
    s.stampSecond = second;
  }
  out.append(s.stampText, s.stampLength);
  // Three digits always: 7 ms becomes ".007".
  const char tail[4] = {'.', char('0' + milli / 100), char('0' + milli / 10 % 10), char('0' + milli % 10)};
  out.append(tail, 4);
}

// Nothing for an empty tag; "LOG" becomes "[LOG] ".
void appendTagPart(std::string& out, const std::string& tag) {
  if (tag.empty()) return;
  out.push_back('[');
  out.append(tag);
  out.append("] ");
}

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

// `line` ends with its line feed.
void printTerminatedLine(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); }

void printLine(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  printLine(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

// Built from UTF-16, so a non-ASCII path converts without depending on the narrow encoding.
std::filesystem::path fsPath(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

// Clears the group and other bits of a file or folder made before it was kept
// user-only.
std::error_code narrowToOwner(const QString& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::perms current = fs::status(fsPath(path), ec).permissions();
  if (ec) return ec;
  // Only group and other bits are cleared; replace with the current owner bits keeps those as they
  // are, so 0644 becomes 0600, and a mode already owner-only is not rewritten.
  const fs::perms wide = fs::perms::group_all | fs::perms::others_all;
  if ((current & wide) != fs::perms::none) {
    fs::permissions(fsPath(path), current & ~wide, fs::perm_options::replace, ec);
  }
  return ec;
}

// Returns null and sets the error text when the file cannot be opened or narrowed. Open's
// permissions apply only to a file it creates; an existing file keeps its mode until narrowToOwner
// clears it.
std::unique_ptr<QFile> openForAppend(const QString& path, QString* error) {
  auto file = std::make_unique<QFile>(path);
  // A new file is user-only before its first byte.
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, kOwnerOnly)) {
    if (error) *error = file->errorString();
    return nullptr;
  }
  if (const std::error_code ec = narrowToOwner(path)) {
    if (error) *error = QString::fromStdString(ec.message());
    return nullptr;
  }
  return file;
}

// After a trim cut the file: the part of the kept text that did not get back in.
void appendUnwritten(const QByteArray& unwritten) {
  auto& s = state();
  // Nothing to do without a writer, as after a failed reopen.
  if (unwritten.isEmpty() || !s.writer) return;
  if (s.writer->write(unwritten) != unwritten.size()) {
    printLine(QStringLiteral("Log trim write-back failed: ") + s.writer->errorString());
  }
}

// Heap-allocated and never destroyed, like State; empty unless a test sets it, so trimLogFile then
// calls nothing.
std::function<void(internal::TrimStage)>& trimHook() {
  static auto* hook = new std::function<void(internal::TrimStage)>;
  return *hook;
}

void flushLogs() {
  auto& s = state();
  if (s.flushing || !s.writer || s.queue.empty()) return;
  s.flushing = true;
  std::string batch;
  // Each entry gets its line feed here; a batch holds at most 100 entries, whatever the queue's
  // length.
  for (size_t taken = 0; taken < kBatchSize && !s.queue.empty(); ++taken) {
    batch.append(s.queue.front());
    batch.push_back('\n');
    s.queue.pop_front();
  }
  // One write per batch: the writer is unbuffered, so the data is in the file
  // when write returns.
  const qint64 written = s.writer->write(batch.data(), static_cast<qint64>(batch.size()));
  if (written != static_cast<qint64>(batch.size())) {
    printLine(QStringLiteral("Flush logs failed: %1, queue remaining: %2")
                  .arg(s.writer->errorString())
                  .arg(s.queue.size()));
    // The writer is reopened on the same path; when that fails the path is cleared, so later
    // queueEntry, flush and trim calls do nothing to the file.
    if (!s.path.isEmpty()) {
      s.writer.reset();
      QString error;
      s.writer = openForAppend(s.path, &error);
      if (!s.writer) {
        printLine(QStringLiteral("Log file reopen failed: ") + error);
        s.path.clear();
      }
    }
  }
  s.flushing = false;
}

void scheduleFlush() {
  auto& s = state();
  QObject* loop = QCoreApplication::instance();
  // Without an application object nothing is queued; entries then wait for a later flush.
  if (s.flushScheduled || !loop) return;
  s.flushScheduled = true;
  QMetaObject::invokeMethod(
      loop,
      [] {
        state().flushScheduled = false;
        flushLogs();
      },
      Qt::QueuedConnection);
}

void queueEntry(std::string line, const LogError& error, const QString& stackTrace) {
  auto& s = state();
  if (!s.writer) return;
  try {
    std::string entry;
    if (std::string_view(line).find(kStartPhrase) != std::string_view::npos) {
      // The framed form adds 166 bytes: three line feeds, two rulers of 80 and three more line
      // feeds.
      entry.reserve(line.size() + 170);
      entry.append("\n\n\n");
      entry.append(80, '=');
      entry.push_back('\n');
      entry.append(line);
      entry.push_back('\n');
      entry.append(80, '=');
      entry.push_back('\n');
    } else {
      entry = std::move(line);
    }
    // The error text is masked like the message; the stack trace is appended as it is, and only
    // together with an error.
    if (error.present()) {
      entry.append("\n  error: ");
      const QByteArray errorText = error.text().toUtf8();
      internal::appendSanitized(entry, std::string_view(errorText.constData(), static_cast<size_t>(errorText.size())));
      if (!stackTrace.isEmpty()) {
        entry.append("\n  stack:\n");
        appendUtf8(entry, stackTrace);
      }
    }
    s.queue.push_back(std::move(entry));
    // Entry 51 is the first to schedule a flush; until then the timer writes them.
    if (s.queue.size() > kFlushThreshold) scheduleFlush();
  } catch (const std::exception& ex) {
    printLine(QStringLiteral("Log queue operation failed: ") + QString::fromUtf8(ex.what()));
  }
}

// The console line carries the level and the source file and line; the file line reuses the
// console's stamp so both carry the same time.
void log(std::string_view level, const QString& message, const QString& tag, const LogError& error,
         const QString& stackTrace, const std::source_location& where) {
  auto& s = state();
  try {
    const auto now = clock().now();
    const QByteArray messageUtf8 = message.toUtf8();
    const std::string_view text(messageUtf8.constData(), static_cast<size_t>(messageUtf8.size()));
    std::string tagUtf8;
    appendUtf8(tagUtf8, tag);

    std::string& console = s.console;
    console.clear();
    appendTimestamp(console, now);
    const size_t stampLength = console.size();
    console.append(" [");
    console.append(level);
    console.append("] [APP] ");
    appendTagPart(console, tagUtf8);
    console.append(text);
    if (where.line() != 0 && where.file_name()[0] != '\0') {
      std::string_view file = where.file_name();
      const size_t slash = file.find_last_of("/\\");
      if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
      console.append(" (");
      console.append(file);
      console.push_back(':');
      console.append(std::to_string(where.line()));
      console.push_back(')');
    }
    console.push_back('\n');
    // Printed unmasked at once; the file copy is masked before it is queued.
    printTerminatedLine(console);
    if (error.present()) {
      printLine(QStringLiteral("Error detail: ") + error.text());
      if (!stackTrace.isEmpty()) printLine(QStringLiteral("Stack trace:\n") + stackTrace);
    }

    if (s.writer) {
      std::string line;
      line.reserve(text.size() + tagUtf8.size() + 48);
      line.append(console, 0, stampLength);
      line.append(" [INFO] [APP] ");
      appendTagPart(line, tagUtf8);
      internal::appendSanitized(line, text);
      queueEntry(std::move(line), error, stackTrace);
    }
  } catch (const std::exception& ex) {
    printLine(QStringLiteral("Log queue operation failed: ") + QString::fromUtf8(ex.what()));
  }
  // Outside the try, so an ERROR call schedules its flush even when formatting threw.
  if (level == "ERROR") scheduleFlush();
}

void flushAtExit() {
  auto& s = state();
  while (s.writer && !s.flushing && !s.queue.empty()) flushLogs();
  std::fflush(stdout);
}

void trimToOneHour() {
  auto& s = state();
  if (s.path.isEmpty()) return;
  flushLogs();
  // The flush just made may have given up the file and cleared the path.
  if (s.path.isEmpty() || !QFileInfo::exists(s.path)) return;
  bool closed = false;
  QByteArray unwritten;
  internal::trimLogFile(
      s.path, clock().now() - kKeep,
      [&] {
        s.writer.reset();
        closed = true;
      },
      &unwritten);
  // False when trimLogFile returned before truncating (nothing to cut, or a read failed); the
  // writer was then never closed.
  if (!closed) return;
  // Whatever became of the rewrite, the log goes on in the same file: a writer
  // left closed would drop every later entry, errors included.
  QString error;
  s.writer = openForAppend(s.path, &error);
  if (!s.writer) {
    printLine(QStringLiteral("Log file reopen failed: ") + error);
    s.path.clear();
    return;
  }
  appendUnwritten(unwritten);
}

bool initFileLogger(const QString& directory) {
  auto& s = state();
  const QString folder = QDir(directory).filePath(QStringLiteral("logs"));
  std::error_code ec;
  const std::filesystem::path folderPath(folder.toStdU16String());
  std::filesystem::create_directories(folderPath, ec);
  // Turns a path that exists but is no folder into an error, as the stat must also succeed.
  if (!ec && !std::filesystem::is_directory(folderPath, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (!ec) ec = narrowToOwner(folder);
  if (ec) {
    printLine(QStringLiteral("Logger init error: ") + QString::fromStdString(ec.message()) +
              QStringLiteral(": ") + folder);
    s.path.clear();
    return false;
  }

  s.path = QDir(folder).filePath(QStringLiteral("tolvovpn.log"));
  QString error;
  QByteArray unwritten;
  if (QFileInfo::exists(s.path)) {
    // Narrowed before the trim rewrites anything.
    if (const std::error_code narrowed = narrowToOwner(s.path)) {
      printLine(QStringLiteral("Log file write failed: ") + QString::fromStdString(narrowed.message()));
      s.path.clear();
      return false;
    }
    // Runs before the writer opens, so nothing needs closing; its outcome is not checked, and a
    // failed write-back leaves the missing tail in unwritten for the append below.
    internal::trimLogFile(s.path, clock().now() - kKeep, {}, &unwritten);
  }
  s.writer = openForAppend(s.path, &error);
  if (!s.writer) {
    printLine(QStringLiteral("Log file write failed: ") + error);
    s.path.clear();
    return false;
  }
  appendUnwritten(unwritten);

  printLine(QStringLiteral("TolvoVPN shared log file: ") + s.path);
  // Goes through the normal path: printed, and queued for the file just opened.
  Logger::i(QStringLiteral("共享日志文件: ") + s.path, QStringLiteral("LOG"));

  // The flush timer starts only when a file is open; the trim timer is started by init either way.
  s.flushTimer = clock().periodic(kFlushInterval, [] { flushLogs(); });
  // Entries still queued at an orderly exit are written, not lost.
  if (s.exitHook == 0) s.exitHook = engine::addExitHook(flushAtExit);
  return true;
}

// Reads stamps with one mktime per minute: a big file has many lines per minute.
class StampReader {
 public:
  // Minute-level stamp parsing: the first 16 characters, "yyyy-MM-dd HH:mm", key the cached mktime
  // result; seconds and milliseconds are added to it, so ":09.123" adds 9 s and 123 ms. tm_isdst =
  // -1 lets mktime decide daylight saving.
  std::optional<Clock::TimePoint> parse(std::string_view line) {
    if (!hasStampShape(line)) return std::nullopt;
    const std::string_view minute = line.substr(0, 16);
    if (!cached_ || minute != std::string_view(minuteKey_, 16)) {
      std::tm local{};
      local.tm_year = number(line, 0, 4) - 1900;
      local.tm_mon = number(line, 5, 2) - 1;
      local.tm_mday = number(line, 8, 2);
      local.tm_hour = number(line, 11, 2);
      local.tm_min = number(line, 14, 2);
      local.tm_sec = 0;
      local.tm_isdst = -1;
      const std::time_t t = std::mktime(&local);
      // An unrepresentable time gives no stamp and drops the cache, so the next line recomputes.
      if (t == static_cast<std::time_t>(-1)) {
        cached_ = false;
        return std::nullopt;
      }
      minuteStart_ = Clock::TimePoint(std::chrono::seconds(t));
      minute.copy(minuteKey_, 16);
      cached_ = true;
    }
    return minuteStart_ + std::chrono::seconds(number(line, 17, 2)) + std::chrono::milliseconds(number(line, 20, 3));
  }

  // Checks only the layout, not the ranges: a month of 13 passes and mktime normalizes it.
  static bool hasStampShape(std::string_view line) {
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd";
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      const char c = line[i];
      if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    return true;
  }

 private:
  // No checks of its own; parse calls it only on lines that passed hasStampShape.
  static int number(std::string_view s, size_t at, size_t width) {
    int v = 0;
    for (size_t i = at; i < at + width; ++i) v = v * 10 + (s[i] - '0');
    return v;
  }

  bool cached_ = false;
  char minuteKey_[16] = {};
  Clock::TimePoint minuteStart_{};
};

}  // namespace

LogError::LogError(const std::exception& error) : text_(QString::fromUtf8(error.what())), present_(true) {}

// A null pointer gives no error and an empty text.
LogError::LogError(const std::exception_ptr& error) : present_(error != nullptr) {
  if (error) text_ = QString::fromUtf8(engine::describe(error));
}

void Logger::init(const QString& directory) {
  initFileLogger(directory);
  // Started even when the file could not be opened; trimToOneHour then returns at once on the
  // empty path.
  state().trimTimer = clock().periodic(kTrimInterval, [] { trimToOneHour(); });
}

void Logger::i(const QString& message, const QString& tag, std::source_location where) {
  log("INFO", message, tag, {}, {}, where);
}

void Logger::w(const QString& message, const QString& tag, std::source_location where) {
  log("WARN", message, tag, {}, {}, where);
}

void Logger::e(const QString& message, const QString& tag, const LogError& error, const QString& stackTrace,
               std::source_location where) {
  log("ERROR", message, tag, error, stackTrace, where);
}

QCoro::Task<QString> Logger::getLogContent() {
  // One flush writes at most 100 entries: with 150 queued, the last 50 are not in the text read.
  flushLogs();
  const QString path = state().path;
  if (path.isEmpty()) co_return QString();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) co_return QString();
  const QByteArray content = file.readAll();
  if (file.error() != QFileDevice::NoError) co_return QString();
  co_return QString::fromUtf8(content);
}

QCoro::Task<bool> Logger::enableLogCollection() {
  auto& s = state();
  // Only the first call logs; later calls just return true.
  if (!s.collectionEnabled) {
    s.collectionEnabled = true;
    i(QStringLiteral("Log collection enabled by user"), QStringLiteral("DIAG"));
  }
  co_return true;
}

// Printed only; this module writes none of the plugin's lines to the file.
void Logger::writeFormattedLog(const QString& line) { printLine(line); }

QString Logger::logFilePath() { return state().path; }

namespace internal {

// A fresh reader each time, so nothing is cached between calls.
std::optional<Clock::TimePoint> parseTimestamp(std::string_view line) { return StampReader().parse(line); }

TrimOutcome trimLogFile(const QString& path, Clock::TimePoint cutoff, const std::function<void()>& beforeRewrite,
                        QByteArray* unwritten) {
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) return TrimOutcome::Failed;

  // Find where the first line stamped after the cut-off starts. Lines longer than
  // the buffer come in pieces; only a piece that starts a line can hold a stamp.
  StampReader reader;
  // readLine reads at most 4095 characters per call, so a 10000-byte line comes in three pieces
  // and only the first is parsed.
  char buffer[4096];
  qint64 position = 0;
  qint64 cut = -1;
  bool atLineStart = true;
  for (;;) {
    const qint64 got = in.readLine(buffer, sizeof buffer);
    if (got <= 0) break;
    if (atLineStart) {
      std::string_view line(buffer, static_cast<size_t>(got));
      if (line.back() == '\n') line.remove_suffix(1);
      const auto stamp = reader.parse(line);
      // Strictly after: a line stamped exactly at the cut-off is dropped.
      if (stamp && *stamp > cutoff) {
        cut = position;
        break;
      }
    }
    // A piece that does not end with a line feed means the next piece continues the same line.
    atLineStart = buffer[got - 1] == '\n';
    position += got;
  }
  if (in.error() != QFileDevice::NoError) return TrimOutcome::Failed;
  // Minus one means no line is newer than the cut-off, zero that the first line already is;
  // neither changes the file.
  if (cut <= 0) return TrimOutcome::Unchanged;

  if (!in.seek(cut)) return TrimOutcome::Failed;
  const QByteArray kept = in.readAll();
  if (in.error() != QFileDevice::NoError) return TrimOutcome::Failed;
  in.close();

  // Run before the truncation so the caller's writer is closed while the file is rewritten.
  if (beforeRewrite) beforeRewrite();
  // The same file, truncated and written: the plugin keeps its own descriptor on
  // it, and a file renamed over it would leave the plugin writing into a deleted
  // one. Appending after the truncation keeps the plugin's lines from being
  // overwritten.
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, kOwnerOnly)) {
    return TrimOutcome::Failed;
  }
  // Truncated in place; with Append, the write lands at the end even when the plugin has added
  // lines since.
  if (!out.resize(0)) return TrimOutcome::Failed;
  const auto& hook = trimHook();
  if (hook) hook(TrimStage::WritingBack);
  // An unbuffered write that fails part way answers what it did write.
  const qint64 written = out.write(kept);
  if (hook) hook(TrimStage::WrittenBack);
  if (written != kept.size()) {
    // A negative result counts as nothing written: 1000 bytes kept and 600 written leave the last
    // 400; -1 leaves all 1000.
    if (unwritten) *unwritten = kept.mid(std::max<qint64>(written, 0));
    return TrimOutcome::Failed;
  }
  return TrimOutcome::Trimmed;
}

// Replaces the hook for every later trim; an empty function switches it off.
void setTrimHookForTest(std::function<void(TrimStage)> hook) { trimHook() = std::move(hook); }

}  // namespace internal

}  // namespace kit
