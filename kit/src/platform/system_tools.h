#pragma once
// Running the system's command-line tools and opening documents. Plain C++ so
// that the Windows implementation builds without Qt; texts are UTF-8.
//
// Both calls block until the system has answered: callers on the event loop
// run them on a worker (they share nothing with the loop).
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::platform {

struct ToolResult {
  // False when the tool could not be run at all; `error` says why.
  bool started = false;
  int exitCode = -1;
  // Standard output and error, converted from the system's text encoding.
  std::string output;
  std::string errorOutput;
  std::string error;
  // True when the tool was still running at its time limit and was ended;
  // `output` and `errorOutput` then hold what it wrote until then.
  bool timedOut = false;
};

// Each output stream keeps at most this much; the rest is read and dropped,
// so a tool that writes without end neither stalls nor fills the memory.
inline constexpr std::size_t kToolOutputLimit = std::size_t(1) << 20;

// None: wait for the tool's end however long it takes.
using ToolTimeLimit = std::optional<std::chrono::milliseconds>;

// Runs the tool named `tool` (a bare name such as "schtasks", no path, no
// extension) from the system's own folder, by its absolute path and never
// through a shell, and waits for its end. On Windows the tool gets an
// environment of its own rather than the parent's (see toolEnvironment).
// Each argument reaches the tool as one argument, whatever it contains.
// With a time limit, a tool still running when it passes is ended and the
// call answers `timedOut`. "powershell" runs from PowerShell's own folder
// under the system folder. Never throws. The Linux stand-in answers the tools
// it knows (see below) and reports the others as not started.
ToolResult runSystemTool(const std::string& tool, const std::vector<std::string>& arguments,
                         ToolTimeLimit timeLimit = std::nullopt);

// A runner that tests put in place of the system. It is given the caller's
// time limit; one that does not care may take only the tool and arguments.
class ToolRunner {
 public:
  using Function = std::function<ToolResult(const std::string&, const std::vector<std::string>&, ToolTimeLimit)>;

  ToolRunner() = default;
  template <class F>
    requires std::invocable<F&, const std::string&, const std::vector<std::string>&, ToolTimeLimit>
  ToolRunner(F f) : run_(std::move(f)) {}
  template <class F>
    requires(!std::invocable<F&, const std::string&, const std::vector<std::string>&, ToolTimeLimit> &&
             std::invocable<F&, const std::string&, const std::vector<std::string>&>)
  ToolRunner(F f)
      : run_([f = std::move(f)](const std::string& tool, const std::vector<std::string>& arguments,
                                ToolTimeLimit) mutable { return f(tool, arguments); }) {}

  explicit operator bool() const { return static_cast<bool>(run_); }
  ToolResult operator()(const std::string& tool, const std::vector<std::string>& arguments,
                        ToolTimeLimit timeLimit) const {
    return run_(tool, arguments, timeLimit);
  }

 private:
  Function run_;
};
// An empty runner restores the system's.
void overrideToolRunner(ToolRunner runner);

enum class OpenOutcome { opened, fileNotFound, noApplication, permissionDenied, failed };

struct OpenResult {
  OpenOutcome outcome = OpenOutcome::failed;
  std::string message;  // the system's text when it did not open; empty otherwise
};

// Opens the file with the application the system associates with its type
// (the shell's "open" action). The path goes to the system as a path, never
// as part of a command line. Never throws.
OpenResult openDocument(const std::string& path);

// Replaces what openDocument does, for tests that record what would be opened
// instead of starting an application. An empty opener restores the system's.
using DocumentOpener = std::function<OpenResult(const std::string& path)>;
void overrideDocumentOpener(DocumentOpener opener);

namespace internal {

// A tool name is a bare file name without its extension: ASCII letters,
// digits, '-' and '_' only.
bool isBareToolName(std::string_view tool);

// Linux stand-in of the scheduled tasks: the task named N is the desktop entry
// "N.desktop" in the autostart folder ($XDG_CONFIG_HOME/autostart, by default
// ~/.config/autostart), whose Exec line starts with the quoted program path.
// "schtasks /query /tn N" exits 0 when that entry exists and 1 otherwise; with
// "/xml" it prints a Task Scheduler XML whose Command element is the program.
std::string autostartDirectory();
// The program of a desktop entry's text (its [Desktop Entry] group's Exec
// value, unescaped and unquoted); none when there is no Exec line.
std::optional<std::string> programOfDesktopEntry(std::string_view entryText);
std::string escapeXml(std::string_view text);
std::string taskXml(std::string_view command);

#ifndef _WIN32
// Runs a program given by its absolute path, as runSystemTool runs a tool:
// no shell, both streams bounded, ended at the time limit.
ToolResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      ToolTimeLimit timeLimit = std::nullopt);
#endif

// Windows only: one argument quoted so that the C runtime's parser gives it
// back unchanged.
std::wstring quoteWindowsArgument(std::wstring_view argument);

// Windows only: the environment block a tool starts with. The user's default
// variables (without this process's own), except that SystemRoot, windir,
// ComSpec, Path and PSModulePath always name the system's folders, whatever
// the user set: the tools may run elevated. Sorted by name ignoring case, as
// Windows expects, and ended by an empty entry.
std::wstring toolEnvironment(std::vector<std::wstring> userDefaults, std::wstring_view windowsFolder,
                             std::wstring_view systemFolder);

// Windows only: a tool's output in UTF-8, from the code page it was written
// in (UTF-16 with a byte-order mark is recognised whatever the code page).
// Bytes the code page cannot read come back as they were.
std::string decodeToolOutput(const std::string& bytes, unsigned codePage);

}  // namespace internal

}  // namespace kit::platform
