#pragma once
// The Linux stand-in of the log-on task: the task named N is the desktop
// entry "N.desktop" in the user's autostart folder. The application's task
// tool stand-in reads the same file, so the Exec line keeps its contract:
// the quoted program path first, then each argument quoted on its own.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/task_definition.h"

namespace host::platform::internal {

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else
// $HOME/.config/autostart when HOME is; empty without either (no home to
// write under).
std::filesystem::path autostartDirectory();

// The arguments text of a task split as the program would see them on
// Windows (the C runtime's rules for everything after the program name).
std::vector<std::string> splitWindowsArguments(std::string_view arguments);

// One Exec argument: double-quoted with ", `, $ and \ escaped, then the key
// file's string escapes, and % doubled.
std::string quotedExecArgument(std::string_view argument);

// The whole desktop entry of a task (its first action).
std::string desktopEntryText(const TaskDefinition& task);

}  // namespace host::platform::internal
