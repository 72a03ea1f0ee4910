#pragma once
// The application module's one log. Every call prints an unmasked line to the
// console at once and queues a masked entry for the log file, which is written in
// batches; the file is shared with the tunnel plugin, which appends to it too.
#include <QByteArray>
#include <QString>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "kit/src/utils/clock.h"

namespace kit {

// The error attached to an error call, kept as its text.
class LogError {
 public:
  LogError() = default;  // no error
  LogError(const QString& text) : text_(text), present_(true) {}
  LogError(const char* text) : text_(QString::fromUtf8(text)), present_(true) {}
  LogError(const std::exception& error);
  LogError(const std::exception_ptr& error);  // a null pointer is no error

  bool present() const { return present_; }
  const QString& text() const { return text_; }

 private:
  QString text_;
  bool present_ = false;
};

class Logger {
 public:
  Logger() = delete;

  // Opens the file `logs/tolvovpn.log` in `directory` (trimmed to the last hour)
  // and starts the periodic trim. Never fails: without a file the log goes to the
  // console only.
  static void init(const QString& directory);

  // Synchronous, never throw, and usable before init (console only then).
  static void i(const QString& message, const QString& tag = {},
                std::source_location where = std::source_location::current());
  static void w(const QString& message, const QString& tag = {},
                std::source_location where = std::source_location::current());
  // Also has the queue written as soon as the current event-loop step ends. The
  // stack trace is kept only together with an error.
  static void e(const QString& message, const QString& tag = {}, const LogError& error = {},
                const QString& stackTrace = {}, std::source_location where = std::source_location::current());

  // Flushes, then the whole file; "" without a file or when it cannot be read.
  static QCoro::Task<QString> getLogContent();

  // Records, once, that the user switched log collection on. Always true.
  static QCoro::Task<bool> enableLogCollection();

  // Sink of the plugin's lines, which arrive formatted: console only, unmasked.
  static void writeFormattedLog(const QString& line);

  // Empty when there is no log file (never opened, or file logging given up).
  static QString logFilePath();
};

namespace internal {

// Local time of a line's leading "yyyy-MM-dd HH:mm:ss.zzz" stamp, if it has one.
std::optional<Clock::TimePoint> parseTimestamp(std::string_view line);

enum class TrimOutcome { Unchanged, Trimmed, Failed };

// Cuts the file `path` in place (truncate and write, same file) so that it starts
// with its first line stamped strictly after `cutoff`. Left unchanged when that
// line is the first or there is none. Reads line by line: a huge file without
// stamps costs no memory. `beforeRewrite` runs just before the file is truncated.
// When the file was cut but the kept text did not all get back into it, the part
// still missing is left in `unwritten`, for the caller to append.
TrimOutcome trimLogFile(const QString& path, Clock::TimePoint cutoff,
                        const std::function<void()>& beforeRewrite = {}, QByteArray* unwritten = nullptr);

// Test seam: runs just before and just after the kept text is written back over
// the cut file, so a test can make that write or what follows it fail.
enum class TrimStage { WritingBack, WrittenBack };
void setTrimHookForTest(std::function<void(TrimStage)> hook);

}  // namespace internal

}  // namespace kit
