#pragma once
// The host's own log: "runner.log" in the host log directory, one named
// logger with a file sink that appends and flushes every record, and a sink
// for the debugger's output. Every message begins with "[NATIVE] ".
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/platform/host_platform.h"

namespace TolvoLogger {

// Appends each record in one write and flushes it to the disk at once.
class shared_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit shared_file_sink(std::filesystem::path path);
  ~shared_file_sink() override;

  const std::filesystem::path& path() const { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::filesystem::path path_;
  std::unique_ptr<host::platform::AppendFile> file_;
};

// Writes to the debugger's output, only while a debugger is attached.
class debugger_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Whether a debugger is attached: the system's answer unless a test gives one.
  explicit debugger_sink(std::function<bool()> attached = {});

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::function<bool()> attached_;
};

}  // namespace TolvoLogger

namespace host {

inline constexpr char kLogPattern[] = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%t] %v";
inline constexpr char kLogFileName[] = "runner.log";

struct LogDirectory {
  std::filesystem::path path;
  bool exists = false;
};

// Builds the host log directory and creates it with its missing parents.
LogDirectory GetLogDirectory();
// The logger on "runner.log" in the host log directory, or null (the reason
// goes to the debugger's output).
std::shared_ptr<spdlog::logger> CreateLogger();
// Process-wide; the first call creates the logger, once. Null when that failed.
std::shared_ptr<spdlog::logger> GetLogger();

void LogInfoText(const std::string& text);
// Appends the calling thread's last system error and its text when there is one.
void LogErrorWithLastError(const std::string& text);

// Levels the host uses; each does nothing without a logger.
void logInfo(const std::string& text);
void logWarning(const std::string& text);
void logError(const std::string& text);
// The error form with a given system code: " (错误代码: N, 详情: text)".
void logErrorWithCode(const std::string& text, uint32_t code);
std::string withErrorCode(const std::string& text, uint32_t code);

// Flushes and shuts the logging library down (the normal end of the program).
void shutdownLog();

namespace internal {
// The logger of CreateLogger on a given directory, for tests, which may also
// stand a debugger in.
std::shared_ptr<spdlog::logger> createLoggerIn(const std::filesystem::path& directory,
                                               std::function<bool()> debuggerAttached = {});
}  // namespace internal

}  // namespace host
