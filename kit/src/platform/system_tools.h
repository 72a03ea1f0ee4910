#pragma once
// Running the system's command-line tools and opening documents. Plain C++ so
// that the Windows implementation builds without Qt; texts are UTF-8.
//
// Both calls block until the system has answered: callers on the event loop
// run them on a worker (they share nothing with the loop).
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
};

// Runs the tool named `tool` (a bare name such as "schtasks", no path, no
// extension) from the system's own folder, by its absolute path and never
// through a shell, with the parent's environment, and waits for its end.
// Each argument reaches the tool as one argument, whatever it contains.
// Never throws. The Linux stand-in answers the tools it knows (see below) and
// reports the others as not started.
ToolResult runSystemTool(const std::string& tool, const std::vector<std::string>& arguments);

// Tests put a runner of their own in place; an empty one restores the system's.
using ToolRunner = std::function<ToolResult(const std::string& tool, const std::vector<std::string>& arguments)>;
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

// Windows only: one argument quoted so that the C runtime's parser gives it
// back unchanged.
std::wstring quoteWindowsArgument(std::wstring_view argument);

}  // namespace internal

}  // namespace kit::platform
