#pragma once
// The three channels the host answers (platform information, window control,
// native platform) and the tray actions it sends to the application.
#include <cstdint>
#include <string>

#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/host_services.h"

namespace host {

inline constexpr char kPlatformInfoChannel[] = "com.tolvovpn.app/platform_info";
inline constexpr char kWindowControlChannel[] = "com.tolvovpn.app/window_control";
inline constexpr char kNativePlatformChannel[] = "com.tolvovpn.app/native_platform";
inline constexpr char kTrayActionsChannel[] = "com.tolvovpn.app/tray_actions";

// What the window-control channel drives: the main window. show, hide and
// exit are queued to the window, so the reply goes out before it acts.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void postShow() = 0;
  virtual void postHide() = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setTrayStatus(int32_t status) = 0;
  virtual void requestExit() = 0;
};

class HostChannels {
 public:
  HostChannels(engine::BinaryMessenger& messenger, WindowControl& window, HostServices services);
  HostChannels(const HostChannels&) = delete;
  HostChannels& operator=(const HostChannels&) = delete;

 private:
  void handlePlatformInfo(const engine::MethodCall& call, engine::MethodReply& reply);
  void handleWindowControl(const engine::MethodCall& call, engine::MethodReply& reply);
  void handleNativePlatform(const engine::MethodCall& call, engine::MethodReply& reply);

  WindowControl& window_;
  HostServices services_;
  engine::MethodChannel platformInfo_;
  engine::MethodChannel windowControl_;
  engine::MethodChannel nativePlatform_;
};

// Sends one tray action without waiting for its answer.
void sendTrayAction(engine::BinaryMessenger& messenger, const std::string& method);

}  // namespace host
