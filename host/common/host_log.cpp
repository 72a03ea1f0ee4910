/*
 * Builds the process logger on spdlog and gives the host its logging helpers. The logger has two
 * sinks. One appends each formatted record to a log file and flushes it. The other forwards
 * records to debugger output, but only while a debugger is attached. GetLogger creates the logger
 * once per process. Every logging helper goes through it and silently drops text when creation
 * failed.
 */
#include "host/common/host_log.h"

#include "host/common/utf8_path.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>
#include <vector>

namespace TolvoLogger {

// The file is opened here once. If it does not open, every later record is dropped by sink_it_.
shared_file_sink::shared_file_sink(std::filesystem::path path)
    : path_(std::move(path)), file_(std::make_unique<host::platform::AppendFile>(path_)) {}

shared_file_sink::~shared_file_sink() = default;

void shared_file_sink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!file_->isOpen()) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // A failed write loses this record only; the next one is tried.
  if (file_->write(std::string_view(formatted.data(), formatted.size()))) file_->flush();
}

void shared_file_sink::flush_() {
  if (file_->isOpen()) file_->flush();
}

debugger_sink::debugger_sink(std::function<bool()> attached)
    : attached_(attached ? std::move(attached) : std::function<bool()>(host::platform::debuggerAttached)) {}

// Attachment is checked on each record, so output starts as soon as a debugger attaches.
void debugger_sink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!attached_()) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  host::platform::debugOutput(std::string_view(formatted.data(), formatted.size()));
}

}  // namespace TolvoLogger

namespace host {

LogDirectory GetLogDirectory() {
  LogDirectory dir{platform::hostLogDirectoryPath(), false};
  std::error_code error;
  std::filesystem::create_directories(dir.path, error);
  // This is true only when directory creation reported no error and the path is a directory. The
  // same error code is reused for the second check.
  dir.exists = !error && std::filesystem::is_directory(dir.path, error);
  return dir;
}

namespace internal {

std::shared_ptr<spdlog::logger> createLoggerIn(const std::filesystem::path& directory,
                                               std::function<bool()> debuggerAttached) {
  try {
    auto fileSink = std::make_shared<TolvoLogger::shared_file_sink>(directory / kLogFileName);
    fileSink->set_level(spdlog::level::trace);
    auto debugSink = std::make_shared<TolvoLogger::debugger_sink>(std::move(debuggerAttached));
    // The logger's own level is debug, so trace records are dropped before they reach the file
    // sink's trace level.
    debugSink->set_level(spdlog::level::debug);
    auto logger = std::make_shared<spdlog::logger>("runner", spdlog::sinks_init_list{fileSink, debugSink});
    logger->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(kLogPattern, spdlog::pattern_time_type::local, "\r\n"));
    logger->set_level(spdlog::level::debug);
    // Every record at debug or above is flushed, so the sinks see a flush after each record that
    // passes.
    logger->flush_on(spdlog::level::debug);
    return logger;
  } catch (const std::exception& e) {
    platform::debugOutput(std::string("Failed to create logger: ") + e.what());
    return nullptr;
  }
}

}  // namespace internal

std::shared_ptr<spdlog::logger> CreateLogger() {
  const LogDirectory dir = GetLogDirectory();
  if (!dir.exists) {
    platform::debugOutput("Failed to create logger: cannot create the log directory " + toUtf8(dir.path));
    return nullptr;
  }
  return internal::createLoggerIn(dir.path);
}

std::shared_ptr<spdlog::logger> GetLogger() {
  static std::once_flag once;
  static std::shared_ptr<spdlog::logger> logger;
  // A null result is cached as well, so a failed creation is not retried for the rest of the
  // process.
  std::call_once(once, [] { logger = CreateLogger(); });
  return logger;
}

namespace {

void write(spdlog::level::level_enum level, const std::string& text) {
  if (const auto logger = GetLogger()) logger->log(level, "[NATIVE] {}", text);
}

}  // namespace

void logInfo(const std::string& text) { write(spdlog::level::info, text); }
void logWarning(const std::string& text) { write(spdlog::level::warn, text); }
void logError(const std::string& text) { write(spdlog::level::err, text); }

void LogInfoText(const std::string& text) { logInfo(text); }

std::string withErrorCode(const std::string& text, uint32_t code) {
  // Code 0 means no error, so the text is returned as it is. Otherwise the code is appended, with
  // the platform's description of it when there is one.
  if (code == 0) return text;
  const std::string detail = platform::systemErrorText(code);
  if (detail.empty()) return text + " (错误代码: " + std::to_string(code) + ")";
  return text + " (错误代码: " + std::to_string(code) + ", 详情: " + detail + ")";
}

void logErrorWithCode(const std::string& text, uint32_t code) { logError(withErrorCode(text, code)); }

void LogErrorWithLastError(const std::string& text) {
  // Taken before anything else can overwrite it.
  const uint32_t code = platform::lastErrorCode();
  logErrorWithCode(text, code);
}

void shutdownLog() {
  // Buffered records are flushed before spdlog shuts down.
  if (const auto logger = GetLogger()) logger->flush();
  spdlog::shutdown();
}

}  // namespace host
