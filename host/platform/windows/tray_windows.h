#pragma once
// The notification-area icon on Win32. Qt owns the main window's procedure,
// so the icon's notifications go to a hidden window of the tray's own class;
// it opens the menu, posts the chosen toggle or exit to itself and hands it
// on to the main window once the menu has closed. When the shell restarts
// (explorer.exe ended and started again) it forgets every icon and announces
// itself with "TaskbarCreated": an icon that was there is added again. Shell
// calls pass a thin seam that tests observe.
#include "host/platform/windows/win_text.h"

#include <shellapi.h>

#include <functional>
#include <string>

#include "host/host_services.h"

namespace host::platform {

inline constexpr UINT kTrayIconId = 1001;
inline constexpr UINT kTrayCallbackMessage = WM_USER + 100;
inline constexpr UINT kTrayToggleMessage = WM_USER + 3;
inline constexpr UINT kTrayExitMessage = WM_USER + 4;
inline constexpr wchar_t kTrayWindowClass[] = L"TolvoVPNTrayWindow";
inline constexpr int kProgramIconResource = 101;

// What the tray asks of the system.
struct TrayShellCalls {
  std::function<HWND(const wchar_t* windowClass)> findWindow;
  std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)> notifyIcon;
  std::function<DWORD()> lastError;
  // Tracks the menu at a point and gives the chosen id (0: none).
  std::function<UINT(HMENU menu, POINT at, HWND owner)> trackMenu;
};
TrayShellCalls systemTrayShellCalls();

class WindowsTrayIcon final : public TrayIcon {
 public:
  // `iconModule` holds the program's icon resource 101.
  explicit WindowsTrayIcon(TrayShellCalls shell = systemTrayShellCalls(), HMODULE iconModule = GetModuleHandleW(nullptr));
  ~WindowsTrayIcon() override;
  WindowsTrayIcon(const WindowsTrayIcon&) = delete;
  WindowsTrayIcon& operator=(const WindowsTrayIcon&) = delete;

  int32_t CreateTrayIcon() override;
  void UpdateTrayTooltip(const std::string& tooltip) override;
  void RemoveTrayIcon() override;
  void attachWindow(TrayWindow* window) override { window_ = window; }

  // At the cursor: the menu for the window's tray status, tracked until it
  // closes. A request while it is open is ignored: one right click gives both
  // a button-up and a context-menu notification.
  void ShowTrayMenu();
  // The menu for a status; the caller destroys it.
  HMENU buildMenu(int32_t status) const;

  bool created() const { return created_; }
  // The hidden window that takes the icon's notifications (made with the icon).
  HWND callbackWindow() const { return hidden_; }
  const NOTIFYICONDATAW& record() const { return record_; }
  // Whether the icon is the program's own (resource 101) rather than the system's default.
  bool hasProgramIcon() const { return programIcon_; }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  bool ensureHiddenWindow();
  void replaceIcon(HICON icon, bool program);
  void addAgainAfterShellRestart();
  class Shell;

  TrayShellCalls shell_;
  HMODULE iconModule_;
  NOTIFYICONDATAW record_{};
  HICON icon_ = nullptr;
  bool programIcon_ = false;
  bool created_ = false;
  bool menuOpen_ = false;
  UINT taskbarCreated_ = 0;
  HWND hidden_ = nullptr;
  TrayWindow* window_ = nullptr;
};

}  // namespace host::platform
