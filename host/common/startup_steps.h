#pragma once
// The host's start-up steps that need no window: the message-box language,
// the administrator check, the banner, the single instance and the console.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/host_platform.h"

namespace host {

enum class MessageLanguage { english, simplifiedChinese, traditionalChinese };

struct MessageTexts {
  std::string administratorTitle;
  std::string administratorText;
  std::string productName;
  std::string alreadyRunningText;
};

// From a Windows language id: Chinese with sublanguage 2 or 4 is simplified,
// with 1, 3 or 5 traditional; anything else English.
MessageLanguage messageLanguageFor(uint16_t languageId);
const MessageTexts& messageTextsFor(MessageLanguage language);

// Picks the language from the user's interface language and logs it: the
// host log's first line.
const MessageTexts& chooseMessageTexts();

// Without membership of the Administrators group: the warning box, and false
// (the program then ends with 1). Nothing is logged on that path.
bool checkAdministrator(const MessageTexts& texts);

void logStartBanner();

// True when this process may go on (it now holds the single-instance mutex).
// A mutex that cannot be created is logged with the system's error.
bool CheckSingleInstance(const MessageTexts& texts,
                         const platform::SingleInstanceNames& names = platform::defaultSingleInstanceNames());

// The steps before the window, in their order: the message-box language,
// the administrator check, the banner and the single instance. The exit code
// when the process ends here (1 without the rights, 0 when an instance runs
// already), nothing when it goes on.
std::optional<int> runStartupChecks(
    const platform::SingleInstanceNames& names = platform::defaultSingleInstanceNames());

enum class ConsoleRoute { parentConsole, ownConsole, captureFile, unchanged };
// Whether any argument holds "--debug-console" (anywhere in it, as the
// command line is searched as one text).
bool hasDebugConsoleSwitch(const std::vector<std::string>& arguments);
// Routes the standard streams: onto the parent's console when there is one,
// else onto a console of its own under a debugger, else, with the switch,
// into "leaf.log" in the host log directory.
ConsoleRoute routeConsole(bool debugConsoleSwitch);

}  // namespace host
