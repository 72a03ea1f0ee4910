// The test seams in front of the system's message boxes, debugger output and
// administrator check, and the frame's theme; the same on every platform.
#include <mutex>
#include <utility>

#include "host/platform/host_platform.h"
#include "host/platform/platform_internal.h"

namespace host::platform {

namespace {

// All seam state sits behind one mutex; an empty handler or an unset administrator value sends the
// call on to the system.
struct Seams {
  std::mutex mutex;
  MessageBoxHandler messageBox;
  DebugOutputHandler debugOutput;
  std::optional<bool> administrator;
};

// Function-local static, so it is built on first use regardless of static initialisation order.
Seams& seams() {
  static Seams s;
  return s;
}

}  // namespace

void overrideAdministratorMembership(std::optional<bool> member) {
  std::lock_guard lock(seams().mutex);
  seams().administrator = member;
}

bool isMemberOfAdministrators() {
  {
    std::lock_guard lock(seams().mutex);
    // An override wins even when it is false; the system is asked only when none is set, after the
    // lock is released.
    if (seams().administrator) return *seams().administrator;
  }
  return internal::systemIsMemberOfAdministrators();
}

void setMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard lock(seams().mutex);
  seams().messageBox = std::move(handler);
}

void showMessageBox(const std::string& title, const std::string& text, MessageIcon icon) {
  MessageBoxHandler handler;
  {
    std::lock_guard lock(seams().mutex);
    // The handler is copied under the lock and called outside it, so a handler may itself set a
    // new handler without deadlock, and a replacement made during the call cannot destroy the
    // running one.
    handler = seams().messageBox;
  }
  if (handler) {
    handler(title, text, icon);
  } else {
    internal::systemMessageBox(title, text, icon);
  }
}

void setDebugOutputHandler(DebugOutputHandler handler) {
  std::lock_guard lock(seams().mutex);
  seams().debugOutput = std::move(handler);
}

void debugOutput(std::string_view utf8) {
  DebugOutputHandler handler;
  {
    std::lock_guard lock(seams().mutex);
    // Same copy-then-call pattern as showMessageBox.
    handler = seams().debugOutput;
  }
  if (handler) {
    handler(utf8);
  } else {
    internal::systemDebugOutput(utf8);
  }
}

// With no readable setting nothing changes and nullopt is returned; a stored 0 means a dark frame
// and returns true, while 1 returns false.
std::optional<bool> applyFrameTheme(uintptr_t nativeWindow) {
  const std::optional<uint32_t> light = readAppsUseLightTheme();
  if (!light) return std::nullopt;
  const bool dark = *light == 0;
  setDarkFrame(nativeWindow, dark);
  return dark;
}

}  // namespace host::platform
