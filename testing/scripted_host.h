#pragma once
// A test double of the host's side of the platform-information,
// window-control and native-platform channels, on a real messenger. It checks arguments and
// answers with the host's codes and texts; what the host's services would
// give (identity, install time, tasks, thumbnails) is set by the test, and
// any method's reply can be replaced by a scripted one.
//
// Tasks follow the host's Linux auto-start stand-in: the task named N is the
// desktop entry N.desktop in the autostart folder, whose Exec line starts
// with the quoted program path.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "engine/method_result.h"

namespace testing_support {

class ScriptedHost {
 public:
  struct Call {
    std::string channel;
    engine::MethodCall call;
  };

  // Answers the three channels of `messenger` until destroyed.
  explicit ScriptedHost(engine::BinaryMessenger& messenger);
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  // The credential store: no bytes answers UNAVAILABLE.
  std::vector<uint8_t> secureId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // Milliseconds since 1970; below 1 answers UNAVAILABLE.
  int64_t firstInstallTime = 1'700'000'000'000;
  // Set: creating and deleting tasks fail with this message.
  std::optional<std::string> taskFailure;
  // The window as window-control calls left it.
  std::string title;
  bool windowShown = true;
  std::string trayTooltip;
  int32_t trayStatus = 0;
  bool exitRequested = false;
  // createTrayIcon's answer: 0 made (or already there), else the error code.
  int32_t createTrayIconResult = 0;
  // The thumbnail service; empty bytes answer THUMBNAIL_ERROR.
  std::function<std::vector<uint8_t>(const std::string& path, int32_t maxWidth, int32_t quality)> thumbnail;

  // Replaces the host's answer to `method` (on either channel).
  void script(const std::string& method, engine::MethodResult reply);
  void unscript(const std::string& method);
  // Without a handler on the window-control channel, as before the host opened it.
  void removeWindowControl();

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<engine::Value> argumentsOf(const std::string& method) const;
  // The host's debug-output trace lines.
  const std::vector<std::string>& traceLines() const { return trace_; }

 private:
  engine::MethodResult platformInfo(const engine::MethodCall& call);
  engine::MethodResult windowControl(const engine::MethodCall& call);
  engine::MethodResult nativePlatform(const engine::MethodCall& call);

  engine::MethodChannel platformInfoChannel_;
  engine::MethodChannel windowControlChannel_;
  engine::MethodChannel nativePlatformChannel_;
  std::map<std::string, engine::MethodResult> scripted_;
  std::vector<Call> calls_;
  std::vector<std::string> trace_;
};

// The desktop entry of a task as the auto-start stand-in writes it.
std::string autostartEntryText(const std::string& executablePath, const std::string& arguments,
                               const std::string& description);
std::string autostartEntryPath(const std::string& taskName);

}  // namespace testing_support
