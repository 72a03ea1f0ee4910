// Linux stand-ins: the task tool answers from the autostart folder, and
// documents open through the desktop's opener.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kit/src/platform/system_tools.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace kit::platform {

namespace {

std::mutex g_runnerMutex;
// When set, runSystemTool hands every call to it; it is copied out under g_runnerMutex and called
// unlocked.
ToolRunner g_runner;

std::string lowered(std::string_view text) {
  std::string out(text);
  // Lowercases through unsigned char so that bytes above 127 never reach tolower as negative
  // values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// A result that counts as started, with the exit code and both output texts.
ToolResult finished(int exitCode, std::string output, std::string errorOutput = {}) {
  ToolResult result;
  result.started = true;
  result.exitCode = exitCode;
  result.output = std::move(output);
  result.errorOutput = std::move(errorOutput);
  return result;
}

// A result that carries only the error text; every other field keeps its default.
ToolResult notStarted(std::string error) {
  ToolResult result;
  result.error = std::move(error);
  return result;
}

// The task tool's own texts, as Windows prints them.
constexpr char kNotFound[] = "ERROR: The system cannot find the file specified.\r\n";
constexpr char kAccessDenied[] = "ERROR: Access is denied.\r\n";

ToolResult invalidOption(const std::string& option) {
  return finished(1, {}, "ERROR: Invalid argument/option - '" + option + "'.\r\nType \"SCHTASKS /?\" for usage.\r\n");
}

// A task name maps to a file name: no folders, nothing that leaves the folder.
bool usableTaskName(std::string_view name) {
  // Rejects "." and "..", and below any slash, backslash or NUL, so that name + ".desktop" stays a
  // file directly in the autostart folder; "..\x" is refused.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Emulates only "schtasks /query". /tn takes the next argument as the name, and /xml may be
// followed by "ONE", which it consumes. Options match in any case. Anything else gets the tool's
// invalid-option text and exit code 1.
ToolResult schtasks(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return finished(1, {}, "ERROR: Invalid syntax.\r\nType \"SCHTASKS /?\" for usage.\r\n");
  if (lowered(arguments[0]) != "/query") return invalidOption(arguments[0]);
  std::optional<std::string> name;
  bool xml = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string option = lowered(arguments[i]);
    // A trailing /tn with no value falls through to the invalid-option branch.
    if (option == "/tn" && i + 1 < arguments.size()) {
      name = arguments[++i];
    } else if (option == "/xml") {
      xml = true;
      if (i + 1 < arguments.size() && lowered(arguments[i + 1]) == "one") ++i;
    } else {
      return invalidOption(arguments[i]);
    }
  }
  if (!name) return finished(1, {}, "ERROR: Invalid syntax.\r\nType \"SCHTASKS /?\" for usage.\r\n");
  std::string taskName = *name;
  // Only one leading backslash is removed, so "\sub\x" keeps a backslash and is then answered as
  // not found.
  if (!taskName.empty() && taskName.front() == '\\') taskName.erase(0, 1);  // the root folder
  if (!usableTaskName(taskName)) return finished(1, {}, kNotFound);

  const std::string path = internal::autostartDirectory() + "/" + taskName + ".desktop";
  struct stat info {};
  // stat follows links; a missing entry or one that is not a regular file reads as "cannot find
  // the file".
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return finished(1, {}, kNotFound);
  if (!xml) {
    // The name is padded to 41 columns with at least one space. For example, "Tolvo" (5
    // characters) gets 36 spaces, and a 50-character name gets 1.
    return finished(0,
                    "\r\nFolder: \\\r\nTaskName                                 Next Run Time          Status\r\n"
                    "======================================== ====================== ===============\r\n" +
                        taskName + std::string(taskName.size() < 41 ? 41 - taskName.size() : 1, ' ') +
                        "N/A                    Ready\r\n");
  }
  const auto entry = readWhole(path);
  // A desktop entry that exists but cannot be read is answered as access denied.
  if (!entry) return finished(1, {}, kAccessDenied);
  // An entry without an Exec key yields an empty Command element rather than an error.
  return finished(0, internal::taskXml(internal::programOfDesktopEntry(*entry).value_or(std::string())));
}

// Keeps the first kToolOutputLimit bytes of a stream.
void appendBounded(std::string& sink, const char* data, size_t size) {
  // Once the sink is full, later data is still read by the caller and dropped, so the pipe keeps
  // draining and the child never blocks on a full pipe. If the sink is 10 bytes short of the limit
  // and 4096 bytes arrive, 10 are kept.
  if (sink.size() >= kToolOutputLimit) return;
  sink.append(data, std::min(size, kToolOutputLimit - sink.size()));
}

// Runs a program (absolute path) with the arguments, no shell, and collects
// both output streams. Exit code -1 when it ended by a signal. The child leads
// a process group of its own, so that a time-out ends what it started too.
ToolResult spawnAndWait(const std::string& program, const std::vector<std::string>& arguments,
                        ToolTimeLimit timeLimit) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other programs; the child gets only the copies that dup2
  // puts on fds 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return notStarted(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(out[0]);
    ::close(out[1]);
    return notStarted(std::string("pipe: ") + std::strerror(code));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a tool that asks for input reads end of file instead
  // of waiting.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, which is why the message uses
  // spawned.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent then closes its write ends, so each read end reaches end of file once the child,
  // and anything it started that still holds them, has exited.
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return notStarted("cannot start " + program + ": " + std::strerror(spawned));
  }

  using Clock = std::chrono::steady_clock;
  // A negative limit is clamped to zero, so the first loop pass times out at once; no limit means
  // poll waits with no end.
  const std::optional<Clock::time_point> deadline =
      timeLimit ? std::optional(Clock::now() + std::max(*timeLimit, std::chrono::milliseconds(0))) : std::nullopt;
  bool timedOut = false;
  std::string output;
  std::string errorOutput;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&output, &errorOutput};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    int wait = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left becomes a 1 ms wait instead of 0, which would count as timed
      // out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        timedOut = true;
        break;
      }
      // One poll waits at most 60 seconds, then the time left is worked out again.
      wait = static_cast<int>(std::min<long long>(left, 60'000));
    }
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // A poll error other than EINTR ends reading; the streams still open are closed below.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // revents also covers POLLHUP and POLLERR; the read then returns 0 or fails, and that closes
      // the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // More than 0 bytes are kept. Zero means end of stream, and an error other than EINTR also
      // closes that stream and lowers the open count.
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        appendBounded(*sinks[i], buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes whatever is still open after a time-out or a poll error.
  for (const auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }

  int status = 0;
  // Both streams can close before the process exits, so with a deadline it checks every 2 ms until
  // the child is reaped or the deadline passes.
  if (deadline && !timedOut) {
    // Both streams closed; the tool may still be running.
    while (true) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      if (Clock::now() >= *deadline) {
        timedOut = true;
        break;
      }
      ::usleep(2000);
    }
  }
  // Kills the whole group the child leads, then the child itself in case it left that group.
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Blocking reap: with no deadline, or after the kill, so the child never stays a zombie.
  if (!deadline || timedOut) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A signal death or a time-out reads as exit code -1.
  ToolResult result = finished(WIFEXITED(status) && !timedOut ? WEXITSTATUS(status) : -1, std::move(output),
                               std::move(errorOutput));
  result.timedOut = timedOut;
  return result;
}

// Only trailing whitespace is removed.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

namespace internal {

// Only ASCII letters, digits, '-' and '_' pass, so a name can hold no path, dot or space.
bool isBareToolName(std::string_view tool) {
  if (tool.empty()) return false;
  return std::all_of(tool.begin(), tool.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// XDG_CONFIG_HOME counts only when absolute. Without HOME the result is "/.config/autostart".
std::string autostartDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/autostart";
}

// Takes the last Exec value in the [Desktop Entry] group, undoes the key-file escapes, then reads
// the first command-line argument and turns "%%" into "%". Gives nullopt when there is no Exec or
// a quote is never closed, and an empty string when Exec is blank.
std::optional<std::string> programOfDesktopEntry(std::string_view entryText) {
  bool inMainGroup = false;
  std::optional<std::string> exec;
  while (!entryText.empty()) {
    const size_t end = entryText.find('\n');
    std::string_view line = entryText.substr(0, end);
    entryText = end == std::string_view::npos ? std::string_view() : entryText.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Needs an exact header match; keys in any other group are ignored.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Trailing spaces before '=' are trimmed, so "Exec =x" counts as Exec.
    std::string_view key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key != "Exec") continue;  // Exec[xx] is not a key of its own
    std::string_view value = line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A later Exec replaces an earlier one.
    exec = std::string(value);
  }
  if (!exec) return std::nullopt;

  // The string escapes of the key file come first ...
  std::string value;
  for (size_t i = 0; i < exec->size(); ++i) {
    const char c = (*exec)[i];
    // A backslash at the very end is kept as it is.
    if (c != '\\' || i + 1 == exec->size()) {
      value += c;
      continue;
    }
    const char next = (*exec)[++i];
    switch (next) {
      case 's':
        value += ' ';
        break;
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      case '\\':
        value += '\\';
        break;
      // An unknown escape is kept whole, backslash included, so that the command-line quoting
      // below can read sequences such as \".
      default:
        value += '\\';
        value += next;
    }
  }

  // ... then the quoting of the command line: the first argument is the program.
  size_t at = value.find_first_not_of(" \t");
  // Blank or whitespace-only Exec gives an empty program, not nullopt.
  if (at == std::string::npos) return std::string();
  std::string program;
  // Inside double quotes, a backslash escapes only ", `, $ and \. Any other backslash is literal.
  // For example, "\"/opt/my app/run\" --x" gives /opt/my app/run.
  if (value[at] == '"') {
    bool closed = false;
    for (++at; at < value.size(); ++at) {
      const char c = value[at];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && at + 1 < value.size() && std::strchr("\"`$\\", value[at + 1])) {
        program += value[++at];
      } else {
        program += c;
      }
    }
    if (!closed) return std::nullopt;
  } else {
    // Unquoted, the program runs up to the first space or tab.
    const size_t stop = value.find_first_of(" \t", at);
    program = value.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
  }
  // A literal percent sign is written "%%".
  std::string out;
  // Only "%%" is collapsed; other field codes such as "%f" are left in place.
  for (size_t i = 0; i < program.size(); ++i) {
    out += program[i];
    if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
  }
  return out;
}

// Replaces all five predefined XML entities, so the text can sit in an element or an attribute
// value.
std::string escapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

ToolResult runProgram(const std::string& program, const std::vector<std::string>& arguments, ToolTimeLimit timeLimit) {
  // posix_spawn does no PATH search, so only an absolute path without NUL is run.
  if (program.empty() || program.front() != '/' || program.find('\0') != std::string::npos)
    return notStarted("not an absolute program path: " + program);
  return spawnAndWait(program, arguments, timeLimit);
}

// A fixed logon-trigger task whose single action runs the escaped command.
std::string taskXml(std::string_view command) {
  // The declaration names UTF-16, as the real tool's does; the text itself
  // arrives already decoded.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         "  <Triggers>\r\n"
         "    <LogonTrigger>\r\n"
         "      <Enabled>true</Enabled>\r\n"
         "    </LogonTrigger>\r\n"
         "  </Triggers>\r\n"
         "  <Principals>\r\n"
         "    <Principal id=\"Author\">\r\n"
         "      <LogonType>InteractiveToken</LogonType>\r\n"
         "      <RunLevel>HighestAvailable</RunLevel>\r\n"
         "    </Principal>\r\n"
         "  </Principals>\r\n"
         "  <Actions Context=\"Author\">\r\n"
         "    <Exec>\r\n"
         "      <Command>" +
         escapeXml(command) +
         "</Command>\r\n"
         "    </Exec>\r\n"
         "  </Actions>\r\n"
         "</Task>\r\n";
}

}  // namespace internal

void overrideToolRunner(ToolRunner runner) {
  std::lock_guard lock(g_runnerMutex);
  // An empty runner restores the built-in behaviour.
  g_runner = std::move(runner);
}

ToolResult runSystemTool(const std::string& tool, const std::vector<std::string>& arguments, ToolTimeLimit timeLimit) {
  ToolRunner runner;
  {
    std::lock_guard lock(g_runnerMutex);
    runner = g_runner;
  }
  // An installed runner takes every call, even tool names that the check below would refuse.
  if (runner) return runner(tool, arguments, timeLimit);
  if (!internal::isBareToolName(tool)) return notStarted("not a system tool name: " + tool);
  // schtasks is the only tool emulated; any other bare name is reported as unavailable.
  if (tool == "schtasks") return schtasks(arguments);
  return notStarted(tool + " is not available on this system");
}

namespace {
std::mutex g_openerMutex;
DocumentOpener g_opener;
}  // namespace

void overrideDocumentOpener(DocumentOpener opener) {
  std::lock_guard lock(g_openerMutex);
  g_opener = std::move(opener);
}

OpenResult openDocument(const std::string& path) {
  DocumentOpener opener;
  {
    std::lock_guard lock(g_openerMutex);
    opener = g_opener;
  }
  // An installed opener takes the path as given, before any of the checks below.
  if (opener) return opener(path);
  // An empty path or one containing NUL is answered as not found.
  if (path.empty() || path.find('\0') != std::string::npos) return {OpenOutcome::fileNotFound, "no such file"};
  std::string absolute = path;
  if (absolute.front() != '/') {
    // Absolute, so that the opener can never read it as one of its options.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return {OpenOutcome::failed, std::strerror(errno)};
    absolute = std::string(cwd) + "/" + absolute;
    std::free(cwd);
  }
  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0) {
    const int code = errno;
    // ENOENT and ENOTDIR count as not found, EACCES as permission denied, and anything else as
    // failed.
    const OpenOutcome outcome = code == ENOENT || code == ENOTDIR ? OpenOutcome::fileNotFound
                                : code == EACCES                  ? OpenOutcome::permissionDenied
                                                                  : OpenOutcome::failed;
    return {outcome, std::strerror(code)};
  }
  // access() checks against the real user id, not the effective one.
  if (::access(absolute.c_str(), R_OK) != 0) return {OpenOutcome::permissionDenied, std::strerror(errno)};

  struct Opener {
    const char* program;
    std::vector<std::string> arguments;
  };
  const Opener openers[] = {{"/usr/bin/xdg-open", {absolute}}, {"/usr/bin/gio", {"open", absolute}}};
  for (const auto& opener : openers) {
    // An opener that is not installed or not executable is skipped; the first one that runs
    // decides the outcome.
    if (::access(opener.program, X_OK) != 0) continue;
    // No time limit: it waits until the opener itself exits.
    const ToolResult run = spawnAndWait(opener.program, opener.arguments, std::nullopt);
    if (!run.started) return {OpenOutcome::failed, run.error};
    if (run.exitCode == 0) return {OpenOutcome::opened, {}};
    std::string message = trimmed(run.errorOutput);
    if (message.empty()) message = std::string(opener.program) + " exited with code " + std::to_string(run.exitCode);
    // xdg-open's exit codes: 2 no such file, 3 no tool for it, 4 the action failed.
    const bool xdg = opener.program == openers[0].program;
    if (xdg && run.exitCode == 2) return {OpenOutcome::fileNotFound, message};
    if (xdg && run.exitCode == 3) return {OpenOutcome::noApplication, message};
    // gio's failures, and xdg-open's other codes, count as failed.
    return {OpenOutcome::failed, message};
  }
  // Reached only when neither opener is executable.
  return {OpenOutcome::noApplication, "no program to open documents is installed (xdg-open)"};
}

}  // namespace kit::platform
