// The tray takes the program's own icon, resource 101, which this test
// program carries as the program does.
#include <gtest/gtest.h>

#include "host/platform/windows/tray_windows.h"

namespace host::platform {
namespace {

TEST(TrayIconResource, TheTrayShowsTheProgramsIcon101) {
  std::vector<NOTIFYICONDATAW> added;
  TrayShellCalls shell;
  shell.findWindow = [](const wchar_t*) { return GetDesktopWindow(); };
  shell.notifyIcon = [&added](DWORD message, NOTIFYICONDATAW* data) {
    if (message == NIM_ADD) added.push_back(*data);
    return TRUE;
  };
  shell.lastError = [] { return DWORD{0}; };
  shell.trackMenu = [](HMENU, POINT, HWND) { return UINT{0}; };
  WindowsTrayIcon tray(shell);
  ASSERT_EQ(tray.CreateTrayIcon(), 0);
  EXPECT_TRUE(tray.hasProgramIcon());
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].hIcon, LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101)));
  EXPECT_NE(added[0].hIcon, LoadIconW(nullptr, IDI_APPLICATION));
}

}  // namespace
}  // namespace host::platform
