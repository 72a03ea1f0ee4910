#include "host/platform/windows/tray_windows.h"

#include <cstring>
#include <string>

#include "host/common/host_log.h"
#include "host/common/tray_model.h"
#include "host/platform/tray_icon.h"

namespace host::platform {

namespace {

std::wstring wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// The tooltip into the record's buffer of 128 units, cut to 127.
void setTip(NOTIFYICONDATAW& record, const std::u16string& text) {
  const std::u16string tip = trayTooltip(text);
  std::memset(record.szTip, 0, sizeof record.szTip);
  for (size_t i = 0; i < tip.size() && i < kTrayTooltipUnits; ++i) record.szTip[i] = static_cast<wchar_t>(tip[i]);
}

// What an add sends: a tooltip update narrows the flags to the tooltip alone.
void setAddFlags(NOTIFYICONDATAW& record) {
  // Version 4 hides the tooltip unless NIF_SHOWTIP asks for it.
  record.uFlags = NIF_TIP | NIF_ICON | NIF_MESSAGE | NIF_SHOWTIP;
}

}  // namespace

TrayShellCalls systemTrayShellCalls() {
  TrayShellCalls calls;
  calls.findWindow = [](const wchar_t* windowClass) { return FindWindowW(windowClass, nullptr); };
  calls.notifyIcon = [](DWORD message, NOTIFYICONDATAW* data) { return Shell_NotifyIconW(message, data); };
  calls.lastError = [] { return GetLastError(); };
  calls.trackMenu = [](HMENU menu, POINT at, HWND owner) {
    return static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, owner, nullptr));
  };
  return calls;
}

// The steps of making the icon on the shell.
class WindowsTrayIcon::Shell final : public TrayShell {
 public:
  explicit Shell(WindowsTrayIcon& tray) : tray_(tray) {}

  bool findTaskbar() override { return tray_.shell_.findWindow(L"Shell_TrayWnd") != nullptr; }
  bool findOverflowWindow() override { return tray_.shell_.findWindow(L"NotifyIconOverflowWindow") != nullptr; }
  bool loadProgramIcon() override {
    HICON icon = LoadIconW(tray_.iconModule_, MAKEINTRESOURCEW(kProgramIconResource));
    if (!icon) return false;
    tray_.replaceIcon(icon, true);
    return true;
  }
  void useDefaultIcon() override { tray_.replaceIcon(LoadIconW(nullptr, IDI_APPLICATION), false); }
  bool addIcon(const std::u16string& tooltip, uint32_t& error) override {
    if (!tray_.ensureHiddenWindow()) {
      error = tray_.shell_.lastError();
      return false;
    }
    NOTIFYICONDATAW& record = tray_.record_;
    record = NOTIFYICONDATAW{};
    record.cbSize = sizeof record;
    record.hWnd = tray_.hidden_;
    record.uID = kTrayIconId;
    setAddFlags(record);
    record.uCallbackMessage = kTrayCallbackMessage;
    record.hIcon = tray_.icon_;
    setTip(record, tooltip);
    SetLastError(0);
    if (tray_.shell_.notifyIcon(NIM_ADD, &record)) return true;
    error = tray_.shell_.lastError();
    return false;
  }
  void iconAdded() override {
    tray_.record_.uVersion = NOTIFYICON_VERSION_4;
    tray_.shell_.notifyIcon(NIM_SETVERSION, &tray_.record_);
  }

 private:
  WindowsTrayIcon& tray_;
};

WindowsTrayIcon::WindowsTrayIcon(TrayShellCalls shell, HMODULE iconModule)
    : shell_(std::move(shell)), iconModule_(iconModule) {}

WindowsTrayIcon::~WindowsTrayIcon() {
  RemoveTrayIcon();
  if (hidden_) DestroyWindow(hidden_);
}

void WindowsTrayIcon::replaceIcon(HICON icon, bool program) {
  // Icons from LoadIcon are shared and never destroyed.
  icon_ = icon;
  programIcon_ = program;
}

bool WindowsTrayIcon::ensureHiddenWindow() {
  if (hidden_) return true;
  static const ATOM registered = [] {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &WindowsTrayIcon::procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kTrayWindowClass;
    return RegisterClassW(&windowClass);
  }();
  if (!registered) return false;
  // A plain hidden top-level window: message-only windows get no shell broadcasts.
  hidden_ = CreateWindowExW(0, kTrayWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
  if (!hidden_) return false;
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  // The program runs elevated: without this, the shell's broadcast from the
  // user's lower integrity level never reaches the window.
  if (taskbarCreated_) ChangeWindowMessageFilterEx(hidden_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  return true;
}

void WindowsTrayIcon::addAgainAfterShellRestart() {
  // Only an icon the program made and still has; the record keeps the
  // current tooltip, and the menu reads the status from the window.
  if (!created_) return;
  logInfo("任务栏已重新创建，重新添加托盘图标");
  setAddFlags(record_);
  SetLastError(0);
  if (!shell_.notifyIcon(NIM_ADD, &record_)) {
    DWORD error = shell_.lastError();
    if (error == 0) error = kTrayAddFailedWithoutCode;
    // Still the program's icon: the shell's next announcement tries again.
    logError("托盘图标重新添加失败！错误代码: " + std::to_string(error));
    return;
  }
  record_.uVersion = NOTIFYICON_VERSION_4;
  shell_.notifyIcon(NIM_SETVERSION, &record_);
}

int32_t WindowsTrayIcon::CreateTrayIcon() {
  Shell shell(*this);
  return createTrayIconSteps(created_, shell);
}

void WindowsTrayIcon::UpdateTrayTooltip(const std::string& tooltip) {
  if (!created_) return;
  const std::wstring text = internal::toWide(tooltip);
  setTip(record_, std::u16string(text.begin(), text.end()));
  record_.uFlags = NIF_TIP | NIF_SHOWTIP;
  shell_.notifyIcon(NIM_MODIFY, &record_);
}

void WindowsTrayIcon::RemoveTrayIcon() {
  if (!created_) return;
  shell_.notifyIcon(NIM_DELETE, &record_);
  created_ = false;
}

HMENU WindowsTrayIcon::buildMenu(int32_t status) const {
  HMENU menu = CreatePopupMenu();
  if (!menu) return nullptr;
  for (const TrayMenuItem& item : trayMenuModel(status)) {
    if (item.id == 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(item.id), wide(item.label).c_str());
    }
  }
  return menu;
}

void WindowsTrayIcon::ShowTrayMenu() {
  if (!created_ || !hidden_ || !window_ || menuOpen_) return;
  POINT at{};
  GetCursorPos(&at);
  HMENU menu = buildMenu(window_->trayStatus());
  if (!menu) return;
  // Without the foreground the menu would not close on a click elsewhere.
  SetForegroundWindow(hidden_);
  menuOpen_ = true;
  const UINT chosen = shell_.trackMenu(menu, at, hidden_);
  menuOpen_ = false;
  // Lets the menu close when the user clicks elsewhere: the shell's own
  // advice after tracking a notification icon's menu.
  PostMessageW(hidden_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen == static_cast<UINT>(kTrayItemShow)) {
    window_->postShow();
  } else if (chosen == static_cast<UINT>(kTrayItemExit)) {
    PostMessageW(hidden_, kTrayExitMessage, 0, 0);
  } else if (chosen == static_cast<UINT>(kTrayItemToggle)) {
    PostMessageW(hidden_, kTrayToggleMessage, 0, 0);
  }
}

LRESULT CALLBACK WindowsTrayIcon::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(window, message, wParam, lParam);
  }
  auto* tray = reinterpret_cast<WindowsTrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    if (tray) tray->hidden_ = nullptr;
  }
  if (!tray || message < WM_USER) return DefWindowProcW(window, message, wParam, lParam);
  return tray->handle(message, wParam, lParam);
}

LRESULT WindowsTrayIcon::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  // A registered message: not a constant, so not a case.
  if (taskbarCreated_ != 0 && message == taskbarCreated_) {
    addAgainAfterShellRestart();
    return 0;
  }
  switch (message) {
    case kTrayCallbackMessage:
      switch (LOWORD(lParam)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          ShowTrayMenu();
          break;
        case WM_LBUTTONUP:
        case NIN_SELECT:
          if (window_) window_->postShow();
          break;
        default:
          break;
      }
      return 0;
    case kTrayToggleMessage:
      if (window_) window_->postTrayToggle();
      return 0;
    case kTrayExitMessage:
      if (window_) window_->postTrayExit();
      return 0;
    default:
      return DefWindowProcW(hidden_, message, wParam, lParam);
  }
}

std::shared_ptr<TrayIcon> systemTrayIcon() { return std::make_shared<WindowsTrayIcon>(); }

}  // namespace host::platform
