/*
 * Runs the host's start-up checks before any window exists and decides where the standard streams
 * go. runStartupChecks fixes the order: chooseMessageTexts picks the message-box language and
 * writes the first host-log line, checkAdministrator may end the process with 1, logStartBanner
 * follows, and CheckSingleInstance may end it with 0. Both checks get the same MessageTexts, so
 * their boxes share one language. routeConsole stands apart and prefers the parent console, then a
 * console of its own, then a capture file.
 */
#include "host/common/startup_steps.h"

#include <string>

#include "host/common/host_log.h"
#include "host/common/utf8_path.h"

namespace host {

namespace {

constexpr uint16_t kLangChinese = 0x04;
constexpr char kMutexFailure[] = "Failed to create single instance mutex";

}  // namespace

MessageLanguage messageLanguageFor(uint16_t languageId) {
  // A Windows language id keeps the primary language in its low 10 bits and the sublanguage above
  // them. For 0x0804, primary is 0x04, which is kLangChinese, and sub is 2, so the result is
  // simplified.
  const uint16_t primary = languageId & 0x3ff;
  const uint16_t sub = languageId >> 10;
  if (primary != kLangChinese) return MessageLanguage::english;
  if (sub == 2 || sub == 4) return MessageLanguage::simplifiedChinese;
  if (sub == 1 || sub == 3 || sub == 5) return MessageLanguage::traditionalChinese;
  return MessageLanguage::english;
}

const MessageTexts& messageTextsFor(MessageLanguage language) {
  // The tables are function-local statics built on the first call, so the returned references stay
  // valid for the whole process.
  static const MessageTexts english{
      "Administrator Required",
      "TolvoVPN requires administrator privileges to function properly.\n"
      "Please right-click the program icon and select \"Run as administrator\".",
      "TolvoVPN", "TolvoVPN is already running."};
  static const MessageTexts simplified{"需要管理员权限",
                                       "澄序VPN 需要以管理员模式运行才能正常工作。\n"
                                       "请右键点击程序图标，选择\"以管理员身份运行\"。",
                                       "TolvoVPN", "TolvoVPN已经有实例在运行。"};
  static const MessageTexts traditional{"需要管理員權限",
                                        "澄序VPN 需要以管理員模式運行才能正常工作。\n"
                                        "請右鍵點擊程序圖標，選擇\"以管理員身份運行\"。",
                                        "TolvoVPN", "TolvoVPN已經有實例在運行。"};
  switch (language) {
    case MessageLanguage::simplifiedChinese: return simplified;
    case MessageLanguage::traditionalChinese: return traditional;
    case MessageLanguage::english: break;
  }
  return english;
}

const MessageTexts& chooseMessageTexts() {
  const MessageLanguage language = messageLanguageFor(platform::userDefaultUiLanguage());
  switch (language) {
    case MessageLanguage::simplifiedChinese: logInfo("System language detected: Chinese Simplified"); break;
    case MessageLanguage::traditionalChinese: logInfo("System language detected: Chinese Traditional"); break;
    case MessageLanguage::english: logInfo("System language detected: English"); break;
  }
  return messageTextsFor(language);
}

bool checkAdministrator(const MessageTexts& texts) {
  // Refusing here comes before the banner, so a start without the rights leaves only the language
  // line in the host log.
  if (platform::isMemberOfAdministrators()) return true;
  platform::showMessageBox(texts.administratorTitle, texts.administratorText, platform::MessageIcon::warning);
  return false;
}

void logStartBanner() {
  logInfo("========== TolvoVPN Session Started ==========");
  logInfo("Process ID: " + std::to_string(platform::currentProcessId()));
  logInfo("Architecture: x64");
  logInfo("Administrator privileges: CONFIRMED");
  logInfo(std::string(46, '='));
}

bool CheckSingleInstance(const MessageTexts& texts, const platform::SingleInstanceNames& names) {
  // A fresh mutex lets the process go on. A failed create is logged and stops it. A held mutex
  // means another instance may be running, and bringing that instance forward ends this one
  // without a box.
  switch (platform::createInstanceMutex(names)) {
    case platform::MutexResult::created: return true;
    case platform::MutexResult::failed: LogErrorWithLastError(kMutexFailure); return false;
    case platform::MutexResult::alreadyExists: break;
  }
  if (platform::activateRunningInstance(names)) return false;

  // Held, but nobody answers as the running instance: what holds it is stray.
  platform::endStrayProcesses(names);
  // Gives the ended processes a moment before the single retry. If the retry does not create the
  // mutex, for either reason, the already-running box is shown and false returned.
  platform::sleepMilliseconds(500);
  switch (platform::createInstanceMutex(names)) {
    case platform::MutexResult::created: return true;
    case platform::MutexResult::failed: LogErrorWithLastError(kMutexFailure); break;
    case platform::MutexResult::alreadyExists: break;
  }
  platform::showMessageBox(texts.productName, texts.alreadyRunningText, platform::MessageIcon::information);
  return false;
}

std::optional<int> runStartupChecks(const platform::SingleInstanceNames& names) {
  const MessageTexts& texts = chooseMessageTexts();
  // The banner is only written once the rights are confirmed, which is what its CONFIRMED line
  // relies on.
  if (!checkAdministrator(texts)) return 1;
  logStartBanner();
  if (!CheckSingleInstance(texts, names)) {
    logInfo("检测到程序已在运行，激活现有窗口并退出");
    return 0;
  }
  return std::nullopt;
}

bool hasDebugConsoleSwitch(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    // A substring search, so an argument such as "--debug-console=1" also counts.
    if (argument.find("--debug-console") != std::string::npos) return true;
  }
  return false;
}

ConsoleRoute routeConsole(bool debugConsoleSwitch) {
  // A parent console wins even under a debugger or with the switch. Under a debugger, when no
  // console can be allocated, nothing changes and the switch is never consulted.
  if (platform::attachToParentConsole()) return ConsoleRoute::parentConsole;
  if (platform::debuggerAttached()) {
    return platform::allocateConsole() ? ConsoleRoute::ownConsole : ConsoleRoute::unchanged;
  }
  if (!debugConsoleSwitch) return ConsoleRoute::unchanged;
  const LogDirectory dir = GetLogDirectory();
  // A missing log directory or a failed redirect leaves the streams as they were instead of
  // failing start-up. The success line goes to the host log, not to leaf.log.
  if (!dir.exists) return ConsoleRoute::unchanged;
  const std::filesystem::path file = dir.path / "leaf.log";
  if (!platform::redirectStandardStreams(file)) return ConsoleRoute::unchanged;
  logInfo("stderr/stdout redirected to " + toUtf8(file));
  return ConsoleRoute::captureFile;
}

}  // namespace host
