// Linux stand-in of the log-on task: a desktop entry in the user's autostart
// folder, replaced atomically (written beside it, synced, renamed over it).
#include "host/platform/linux/autostart_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "host/common/host_log.h"
#include "host/common/utf8_path.h"
#include "host/platform/auto_start_tasks.h"
#include "host/platform/host_platform.h"

namespace host::platform {

namespace internal {

// Only absolute values count: an unset, empty or relative XDG_CONFIG_HOME falls through to HOME,
// and the empty path returned when neither qualifies is what callers test with dir.empty().
std::filesystem::path autostartDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return {};
}

// Each pass of the outer loop skips blanks, then builds one argument until an unquoted blank. A
// bare quote only toggles quoting, so quotes may sit mid-word: a"b c"d gives the single argument
// ab cd. An argument is pushed even when nothing was appended, so "" gives an empty argument.
std::vector<std::string> splitWindowsArguments(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  const auto blank = [&line](size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    // Trailing blanks end the scan without an extra empty argument; an empty or all-blank line
    // gives an empty vector.
    if (i == line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      if (line[i] == '\\') {
        // Backslashes are literal unless a quote follows them: then each
        // pair is one backslash, and an odd one out makes the quote literal.
        size_t count = 0;
        while (i < line.size() && line[i] == '\\') ++count, ++i;
        // Worked cases: three backslashes then a quote gives one backslash and a literal quote,
        // consumed here. Two backslashes then a quote gives one backslash and leaves the quote to
        // toggle quoting on the next pass. A backslash before anything else is kept as is.
        if (i < line.size() && line[i] == '"') {
          argument.append(count / 2, '\\');
          if (count % 2 == 1) argument += line[i++];
        } else {
          argument.append(count, '\\');
        }
      } else if (line[i] == '"') {
        // Only inside quotes; outside, the first quote opens quoting and the second is handled on
        // the next pass.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument += '"';  // "" inside quotes is one quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument += line[i++];
      }
    }
    out.push_back(std::move(argument));
  }
  return out;
}

namespace {

// A plain string value of the key file: a line break in it would start a key
// of its own.
std::string escapedValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  // Only a leading space needs the \s escape of the key-file format to survive being read back;
  // inner spaces stay plain.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

}  // namespace

// Two layers: shell-style escapes inside double quotes, then the key-file escapes, which double
// each backslash the first layer added. Example: a$b becomes "a\$b", then "a\\$b". 50% becomes
// "50%%", so no field code is expanded. The value always starts with a quote, so the leading-space
// escape never applies.
std::string quotedExecArgument(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then as any value of the key file, with '%' doubled for the Exec key.
  std::string out;
  for (const char c : escapedValue(quoted)) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// With no actions the Exec value is empty. The program path and each argument, re-split by the
// Windows rules, are quoted separately and joined by single spaces. Only the description is
// escaped; the other keys are fixed text.
std::string desktopEntryText(const TaskDefinition& task) {
  std::string exec;
  if (!task.actions.empty()) {
    const TaskExecAction& action = task.actions.front();
    exec = quotedExecArgument(action.path);
    if (action.arguments) {
      for (const std::string& argument : splitWindowsArguments(*action.arguments)) {
        exec += ' ';
        exec += quotedExecArgument(argument);
      }
    }
  }
  return "[Desktop Entry]\nType=Application\nName=TolvoVPN\nComment=" + escapedValue(task.description) +
         "\nExec=" + exec + "\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace internal

namespace {

// The Task Scheduler's words for the faults both platforms share.
std::string errorText(int code) {
  // Other codes fall back to the system's text for the number.
  if (code == ENOENT) return "The system cannot find the file specified.";
  if (code == EACCES || code == EPERM) return "Access is denied.";
  return systemErrorText(static_cast<uint32_t>(code));
}

// Retries partial writes and EINTR. A zero-byte write counts as failure, so the loop cannot spin
// without progress.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// 0 or the system's code.
int replaceFile(const std::filesystem::path& dir, const std::string& fileName, const std::string& content) {
  std::error_code error;
  // Succeeds when the folder already exists.
  std::filesystem::create_directories(dir, error);
  if (error) return error.value();
  // A hidden name beside the target, made unique by mkostemp, so a half-written file never carries
  // the entry's name.
  std::string temporary = (dir / ("." + fileName + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // mkostemp creates the file owner-only; 0644 makes the entry readable like an ordinary file. The
  // fsync puts the bytes on disk before the rename can point the name at them.
  if (::fchmod(fd, 0644) != 0 || !writeAll(fd, content) || ::fsync(fd) != 0) {
    // Saved before close and unlink, which may change errno.
    const int code = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return code;
  }
  ::close(fd);
  // The rename replaces an existing entry in one step, so a reader sees either the old or the new
  // file, never a mix.
  if (::rename(temporary.c_str(), (dir / fileName).c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return code;
  }
  // Syncing the folder makes the rename itself durable. Failures here are ignored because the new
  // entry is already in place.
  if (const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return 0;
}

constexpr char kNoHome[] = "no home folder: neither HOME nor XDG_CONFIG_HOME names an absolute path";

// Code 0 marks failures that come from no system call. The false result lets callers return
// fail(...) directly.
bool fail(std::string& failure, std::string message, int code) {
  failure = std::move(message);
  errno = code;  // the error form of the log line names it
  LogErrorWithLastError(failure);
  return false;
}

// Holds no state; each call reads the folder from the environment again.
class DesktopEntryTasks final : public AutoStartTasks {
 public:
  bool CreateAdminTask(const std::string& taskName, const std::string& executablePath, const std::string& arguments,
                       const std::string& description, std::string& failure) override {
    logInfo("Creating admin task: " + taskName);
    const TaskDefinition task = adminTaskDefinition(taskName, executablePath, arguments, description);
    // Validation comes first, so a refused task leaves the folder untouched.
    if (auto problem = adminTaskProblem(task)) return fail(failure, std::move(*problem), 0);
    const std::filesystem::path dir = internal::autostartDirectory();
    if (dir.empty()) return fail(failure, std::string("Failed to register task: ") + kNoHome, 0);
    // An existing entry of the same name is overwritten.
    if (const int code = replaceFile(dir, task.name + ".desktop", internal::desktopEntryText(task))) {
      return fail(failure, "Failed to register task: " + errorText(code), code);
    }
    logInfo("Successfully created admin task: " + taskName);
    return true;
  }

  bool DeleteAdminTask(const std::string& taskName, std::string& failure) override {
    logInfo("Deleting task: " + taskName);
    if (auto problem = deleteTaskProblem(taskName)) return fail(failure, std::move(*problem), 0);
    const std::filesystem::path dir = internal::autostartDirectory();
    if (dir.empty()) return fail(failure, std::string("Failed to delete task or task not found: ") + kNoHome, 0);
    const std::filesystem::path entry = dir / pathFromUtf8(taskName + ".desktop");
    // A missing entry gives ENOENT, so deleting an absent task fails with the file-not-found text.
    if (::unlink(entry.c_str()) != 0) {
      const int code = errno;
      return fail(failure, "Failed to delete task or task not found: " + errorText(code), code);
    }
    logInfo("Successfully deleted task: " + taskName);
    return true;
  }
};

}  // namespace

// A fresh object on each call; since the class is stateless, any two are interchangeable.
std::shared_ptr<AutoStartTasks> systemAutoStartTasks() { return std::make_shared<DesktopEntryTasks>(); }

}  // namespace host::platform
