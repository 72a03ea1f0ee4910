/*
 * Answers three method channels on a messenger the way the host does, for tests. The constructor
 * installs one handler per channel. Each handler records the call, returns a scripted reply if one
 * is set for that method name, and otherwise runs a built-in answer. That answer checks the
 * arguments and reads the public fields a test sets (secure id, install time, task failure,
 * thumbnail function) or updates the fields that record window state. Task creation and deletion
 * write and remove real desktop-entry files in the autostart folder, which is taken from
 * XDG_CONFIG_HOME or HOME.
 */
#include "testing/scripted_host.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testing_support {
namespace {

// The channel names the three handlers are bound to. The same strings label the recorded calls and
// appear in the trace lines.
constexpr char kPlatformInfo[] = "com.tolvovpn.app/platform_info";
constexpr char kWindowControl[] = "com.tolvovpn.app/window_control";
constexpr char kNativePlatform[] = "com.tolvovpn.app/native_platform";

// An entry counts only when present with the required type.
const std::string* textEntry(const engine::Map& map, const char* key) {
  // Returns a pointer into the map, valid only while the map lives. A value of another type, such
  // as an integer title, gives null just as a missing key does.
  const engine::Value* value = map.find(key);
  return value && value->isString() ? &value->asString() : nullptr;
}

std::optional<int32_t> int32Entry(const engine::Map& map, const char* key) {
  const engine::Value* value = map.find(key);
  // Only an int32 value qualifies; a value of any other type counts as absent, so the caller's
  // default applies.
  if (!value || !value->is<int32_t>()) return std::nullopt;
  return *value->get_if<int32_t>();
}

// Exec quoting of the desktop-entry format: inside double quotes, the double
// quote, backtick, dollar and backslash take a backslash; then the string
// escape doubles every backslash, and a percent sign is written twice.
std::string quotedExecArgument(const std::string& text) {
  // Two passes, in this order: quoting inside double quotes, then the escape of the whole result.
  // For example, a$b becomes "a\$b" after the first pass, then "a\\$b" once the backslash is
  // doubled; 50% ends as "50%%".
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

std::filesystem::path autostartFolder() {
  // XDG_CONFIG_HOME is used only when it is an absolute path. An unset, empty or relative value
  // falls back to HOME/.config/autostart; with no HOME either, the folder is the relative
  // .config/autostart.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".config" / "autostart";
}

}  // namespace

std::string autostartEntryText(const std::string& executablePath, const std::string& arguments,
                               const std::string& description) {
  // Only the program path is quoted. Arguments follow one space exactly as given, and the
  // description goes into the Comment line unchanged, so tests can compare against this exact
  // text.
  std::string exec = quotedExecArgument(executablePath);
  if (!arguments.empty()) exec += " " + arguments;
  return "[Desktop Entry]\nType=Application\nName=TolvoVPN\nComment=" + description + "\nExec=" + exec +
         "\nX-GNOME-Autostart-enabled=true\n";
}

std::string autostartEntryPath(const std::string& taskName) {
  // The task name becomes the file name directly, so a task named N lives at
  // <autostart>/N.desktop.
  return (autostartFolder() / (taskName + ".desktop")).string();
}

ScriptedHost::ScriptedHost(engine::BinaryMessenger& messenger)
    : platformInfoChannel_(messenger, kPlatformInfo),
      windowControlChannel_(messenger, kWindowControl),
      nativePlatformChannel_(messenger, kNativePlatform) {
  // Each handler captures this and answers through its reply before returning, so every call is
  // answered once, synchronously.
  platformInfoChannel_.setMethodCallHandler(
      [this](const engine::MethodCall& call, engine::MethodReply reply) { reply.answer(platformInfo(call)); });
  windowControlChannel_.setMethodCallHandler(
      [this](const engine::MethodCall& call, engine::MethodReply reply) { reply.answer(windowControl(call)); });
  nativePlatformChannel_.setMethodCallHandler(
      [this](const engine::MethodCall& call, engine::MethodReply reply) { reply.answer(nativePlatform(call)); });
}

ScriptedHost::~ScriptedHost() = default;

void ScriptedHost::script(const std::string& method, engine::MethodResult reply) {
  // Overwrites any earlier script for the name. The key is only the method name, so the script
  // overrides a same-named method on all three channels until unscript removes it.
  scripted_[method] = std::move(reply);
}

void ScriptedHost::unscript(const std::string& method) { scripted_.erase(method); }

// Only the window-control handler is cleared; the other two keep answering.
void ScriptedHost::removeWindowControl() { windowControlChannel_.clearMethodCallHandler(); }

std::vector<engine::Value> ScriptedHost::argumentsOf(const std::string& method) const {
  std::vector<engine::Value> out;
  // Collects arguments in call order across every channel, including calls that a script answered.
  for (const auto& c : calls_) {
    if (c.call.method == method) out.push_back(c.call.arguments);
  }
  return out;
}

engine::MethodResult ScriptedHost::platformInfo(const engine::MethodCall& call) {
  // The call is recorded and traced before the script lookup, so scripted answers still show up in
  // calls() and traceLines().
  calls_.push_back({kPlatformInfo, call});
  trace_.push_back("Windows Runner: Received method call '" + call.method + "' on channel " + kPlatformInfo);
  if (auto it = scripted_.find(call.method); it != scripted_.end()) return it->second;

  if (call.method == "getSecureIdBinary") {
    if (secureId.empty())
      return engine::MethodResult::error("UNAVAILABLE", "Failed to get binary secure ID from native code.");
    return engine::MethodResult::success(engine::Bytes(secureId));
  }
  if (call.method == "getFirstInstallTime") {
    // Zero or a negative time answers UNAVAILABLE; 1 and above are returned as a 64-bit integer.
    if (firstInstallTime < 1) {
      return engine::MethodResult::error(
          "UNAVAILABLE", "Failed to get first install time from native code (or time was zero/negative).");
    }
    return engine::MethodResult::success(static_cast<int64_t>(firstInstallTime));
  }
  if (call.method == "createAdminTask") {
    if (!call.arguments.isMap()) return engine::MethodResult::error("InvalidArgument", "Argument type not a map");
    const engine::Map& map = call.arguments.asMap();
    const std::string* name = textEntry(map, "taskName");
    const std::string* path = textEntry(map, "executablePath");
    // Argument checks come before taskFailure, so a malformed call reports InvalidArgument even
    // when a failure is configured. Arguments and description are optional and fall back to empty
    // text and a fixed description.
    if (!name || !path)
      return engine::MethodResult::error("InvalidArgument", "Missing or invalid taskName or executablePath");
    const std::string* arguments = textEntry(map, "arguments");
    const std::string* description = textEntry(map, "description");
    if (taskFailure) return engine::MethodResult::error("TaskCreationError", *taskFailure);
    std::error_code error;
    // A failure to create the folder is ignored here; it shows up through the stream check below
    // when the file cannot be written.
    std::filesystem::create_directories(autostartFolder(), error);
    std::ofstream entry(autostartEntryPath(*name), std::ios::binary | std::ios::trunc);
    entry << autostartEntryText(*path, arguments ? *arguments : std::string(),
                                description ? *description : std::string("TolvoVPN Auto Start Task"));
    if (!entry) return engine::MethodResult::error("TaskCreationError", "Failed to register task: Access is denied.");
    return engine::MethodResult::success(true);
  }
  if (call.method == "deleteTask") {
    if (!call.arguments.isMap())
      return engine::MethodResult::error("InvalidArgument", "Argument type not a map for deleteTask");
    const std::string* name = textEntry(call.arguments.asMap(), "taskName");
    if (!name) return engine::MethodResult::error("InvalidArgument", "Missing or invalid taskName for deleteTask");
    if (taskFailure) return engine::MethodResult::error("TaskDeletionError", *taskFailure);
    // std::remove fails for a task whose entry does not exist, which answers TaskDeletionError.
    if (std::remove(autostartEntryPath(*name).c_str()) != 0) {
      return engine::MethodResult::error("TaskDeletionError",
                                         "Failed to delete task or task not found: The system cannot find the file "
                                         "specified.");
    }
    return engine::MethodResult::success(true);
  }
  if (call.method == "getSecureId") {
    return engine::MethodResult::error("DEPRECATED",
                                       "getSecureId is deprecated on Windows. Use getSecureIdBinary instead.");
  }
  trace_.push_back("Windows Runner: Method '" + call.method + "' not implemented on " + kPlatformInfo);
  return engine::MethodResult::notImplemented();
}

engine::MethodResult ScriptedHost::windowControl(const engine::MethodCall& call) {
  calls_.push_back({kWindowControl, call});
  trace_.push_back("Windows Runner: Received method call '" + call.method + "' on channel " + kWindowControl);
  if (auto it = scripted_.find(call.method); it != scripted_.end()) return it->second;
  // Null when the arguments are not a map; setTitle and updateTrayTooltip treat that like a
  // missing key.
  const engine::Map* map = call.arguments.get_if<engine::Map>();

  if (call.method == "show" || call.method == "hide") {
    windowShown = call.method == "show";
    return engine::MethodResult::success();
  }
  if (call.method == "setTitle") {
    const std::string* text = map ? textEntry(*map, "title") : nullptr;
    if (!text) return engine::MethodResult::error("INVALID_ARGUMENT", "Title must be a string");
    title = *text;
    return engine::MethodResult::success();
  }
  if (call.method == "updateTrayTooltip") {
    const std::string* text = map ? textEntry(*map, "tooltip") : nullptr;
    if (!text) return engine::MethodResult::error("INVALID_ARGUMENT", "Tooltip must be a string");
    trayTooltip = *text;
    return engine::MethodResult::success();
  }
  if (call.method == "updateVpnStatus") {
    // updateVpnStatus takes a bare int32 as its arguments, not a map, unlike the other setters.
    const int32_t* status = call.arguments.get_if<int32_t>();
    if (!status) return engine::MethodResult::error("INVALID_ARGUMENT", "Status must be an integer");
    trayStatus = *status;
    return engine::MethodResult::success();
  }
  if (call.method == "exitApp") {
    exitRequested = true;
    return engine::MethodResult::success();
  }
  if (call.method == "createTrayIcon") return engine::MethodResult::success(createTrayIconResult);
  trace_.push_back("Windows Runner: Method '" + call.method + "' not implemented on " + kWindowControl);
  return engine::MethodResult::notImplemented();
}

engine::MethodResult ScriptedHost::nativePlatform(const engine::MethodCall& call) {
  // This channel records calls but writes no trace lines, and it answers unknown methods as not
  // implemented without tracing them.
  calls_.push_back({kNativePlatform, call});
  if (auto it = scripted_.find(call.method); it != scripted_.end()) return it->second;
  if (call.method != "videoThumbnail") return engine::MethodResult::notImplemented();
  if (!call.arguments.isMap()) return engine::MethodResult::error("INVALID_ARGS", "Expected map arguments");
  const engine::Map& map = call.arguments.asMap();
  const std::string* path = textEntry(map, "path");
  if (!path) return engine::MethodResult::error("INVALID_ARGS", "Expected path string");
  // An absent or non-int32 value defaults to a width of 300 and a quality of 70; the values are
  // passed on unchanged.
  const int32_t maxWidth = int32Entry(map, "maxWidth").value_or(300);
  const int32_t quality = int32Entry(map, "quality").value_or(70);
  // With no thumbnail function set, or one that returns no bytes, the call answers
  // THUMBNAIL_ERROR.
  std::vector<uint8_t> bytes = thumbnail ? thumbnail(*path, maxWidth, quality) : std::vector<uint8_t>();
  if (bytes.empty()) return engine::MethodResult::error("THUMBNAIL_ERROR", "Failed to generate video thumbnail");
  return engine::MethodResult::success(engine::Bytes(std::move(bytes)));
}

}  // namespace testing_support
