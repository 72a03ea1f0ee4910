// The tray icon on Win32 with the shell calls observed: the records it
// sends, the missing taskbar, failed adds, the menu read back untracked, and
// the notifications of its hidden window reaching the main window's actions,
// one menu at a time, and the icon coming back when the shell restarts.
#include "host/platform/windows/tray_windows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/common/tray_model.h"
#include "host/platform/host_platform.h"

namespace host::platform {
namespace {

struct Sent {
  DWORD message;
  NOTIFYICONDATAW record;
};

struct ObservedShell {
  bool taskbar = true;
  BOOL addResult = TRUE;
  DWORD addError = 0;
  UINT chosen = 0;
  std::vector<std::wstring> searched;
  std::vector<Sent> sent;
  std::vector<std::wstring> trackedFirstLabels;
  // Runs inside the menu's tracking, as the shell's own notifications would.
  std::function<void(HWND owner)> whileTracking;

  TrayShellCalls calls() {
    TrayShellCalls c;
    c.findWindow = [this](const wchar_t* windowClass) -> HWND {
      searched.emplace_back(windowClass);
      return taskbar ? GetDesktopWindow() : nullptr;
    };
    c.notifyIcon = [this](DWORD message, NOTIFYICONDATAW* data) -> BOOL {
      sent.push_back({message, *data});
      return message == NIM_ADD ? addResult : TRUE;
    };
    c.lastError = [this] { return addError; };
    c.trackMenu = [this](HMENU menu, POINT, HWND owner) -> UINT {
      wchar_t label[64] = {};
      GetMenuStringW(menu, 0, label, 64, MF_BYPOSITION);
      trackedFirstLabels.emplace_back(label);
      if (whileTracking) whileTracking(owner);
      return chosen;
    };
    return c;
  }
};

struct FakeWindow final : TrayWindow {
  int32_t trayStatus() const override { return status; }
  void postShow() override { ++shows; }
  void postTrayToggle() override { ++toggles; }
  void postTrayExit() override { ++exits; }
  int32_t status = 0;
  int shows = 0, toggles = 0, exits = 0;
};

void pumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// What the tray posts to its own window. That window is a real top-level
// window on the desktop every Wine test process of a run shares, and the
// foreground window once a menu was shown: the system may post it messages
// of its own at any moment (input, activation, broadcasts), so the checks
// name only these.
bool postedByTheTray(UINT message) {
  return message == WM_NULL || message == kTrayToggleMessage || message == kTrayExitMessage;
}

// The tray's messages queued for a window, named in their order; every
// queued message is handled.
std::vector<UINT> pumpMessagesOf(HWND window) {
  std::vector<UINT> seen;
  MSG message;
  while (PeekMessageW(&message, window, 0, 0, PM_REMOVE)) {
    if (postedByTheTray(message.message)) seen.push_back(message.message);
    DispatchMessageW(&message);
  }
  return seen;
}

bool queued(HWND window, UINT id) {
  MSG message;
  // Filters of 0 to 0 would mean every message: look at them all, keep them.
  std::vector<MSG> kept;
  bool found = false;
  while (PeekMessageW(&message, window, 0, 0, PM_REMOVE)) {
    kept.push_back(message);
    found = found || message.message == id;
  }
  for (const MSG& m : kept) PostMessageW(m.hwnd, m.message, m.wParam, m.lParam);
  return found;
}

class WindowsTray : public ::testing::Test {
 protected:
  void SetUp() override { host::internal::resetTrayLocale([] { return std::optional<std::string>("zh-CN"); }); }
  void TearDown() override { host::internal::resetTrayLocale(); }

  ObservedShell shell_;
  std::unique_ptr<WindowsTrayIcon> tray_ = std::make_unique<WindowsTrayIcon>(shell_.calls());
};

TEST_F(WindowsTray, AddsOneIconWithItsRecordThenModifiesAndDeletesIt) {
  ASSERT_EQ(tray_->CreateTrayIcon(), 0);
  EXPECT_EQ(shell_.searched, (std::vector<std::wstring>{L"Shell_TrayWnd", L"NotifyIconOverflowWindow"}));
  ASSERT_EQ(shell_.sent.size(), 2u);
  const NOTIFYICONDATAW& add = shell_.sent[0].record;
  EXPECT_EQ(shell_.sent[0].message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(add.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(add.uID, 1001u);
  EXPECT_EQ(add.uFlags, static_cast<UINT>(NIF_TIP | NIF_ICON | NIF_MESSAGE | NIF_SHOWTIP));
  EXPECT_EQ(add.uCallbackMessage, static_cast<UINT>(WM_USER + 100));
  EXPECT_EQ(add.hWnd, tray_->callbackWindow());
  EXPECT_NE(add.hIcon, nullptr);
  EXPECT_EQ(std::wstring(add.szTip), L"澄序VPN");
  EXPECT_EQ(shell_.sent[1].message, static_cast<DWORD>(NIM_SETVERSION));
  EXPECT_EQ(shell_.sent[1].record.uVersion, static_cast<UINT>(NOTIFYICON_VERSION_4));

  // The hidden window is of the tray's own class, never the main window's.
  wchar_t className[64] = {};
  GetClassNameW(tray_->callbackWindow(), className, 64);
  EXPECT_EQ(std::wstring(className), L"TolvoVPNTrayWindow");
  EXPECT_FALSE(IsWindowVisible(tray_->callbackWindow()));

  EXPECT_EQ(tray_->CreateTrayIcon(), 0);
  EXPECT_EQ(shell_.sent.size(), 2u) << "no second add";

  const std::wstring pair = L"\U0001F680";
  const struct {
    std::string sent;
    std::wstring tip;
  } tooltips[] = {
      {"澄序VPN - 已连接", L"澄序VPN - 已连接"},
      {"", L"澄序VPN"},
      {std::string(127, 'a'), std::wstring(127, L'a')},
      {std::string(128, 'a'), std::wstring(127, L'a')},
      {std::string(126, 'a') + "\xF0\x9F\x9A\x80" + std::string(72, 'b'), std::wstring(126, L'a')},
      {std::string(125, 'a') + "\xF0\x9F\x9A\x80", std::wstring(125, L'a') + pair},
  };
  for (const auto& t : tooltips) {
    shell_.sent.clear();
    tray_->UpdateTrayTooltip(t.sent);
    ASSERT_EQ(shell_.sent.size(), 1u);
    EXPECT_EQ(shell_.sent[0].message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(shell_.sent[0].record.uFlags, static_cast<UINT>(NIF_TIP | NIF_SHOWTIP));
    EXPECT_EQ(std::wstring(shell_.sent[0].record.szTip), t.tip) << t.sent;
    EXPECT_EQ(shell_.sent[0].record.szTip[127], L'\0');
  }

  shell_.sent.clear();
  tray_->RemoveTrayIcon();
  ASSERT_EQ(shell_.sent.size(), 1u);
  EXPECT_EQ(shell_.sent[0].message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(shell_.sent[0].record.uID, 1001u);
  tray_->UpdateTrayTooltip("after");
  tray_->RemoveTrayIcon();
  EXPECT_EQ(shell_.sent.size(), 1u) << "nothing without an icon";
}

TEST_F(WindowsTray, WithoutATaskbarOrWhenTheAddFailsThereIsNoIcon) {
  shell_.taskbar = false;
  EXPECT_EQ(tray_->CreateTrayIcon(), static_cast<int32_t>(0x80004001u));
  EXPECT_TRUE(shell_.sent.empty());
  tray_->UpdateTrayTooltip("ignored");
  EXPECT_TRUE(shell_.sent.empty());

  shell_.taskbar = true;
  shell_.addResult = FALSE;
  shell_.addError = ERROR_ACCESS_DENIED;
  EXPECT_EQ(tray_->CreateTrayIcon(), static_cast<int32_t>(ERROR_ACCESS_DENIED));
  shell_.addError = 0;  // no code from the system: still a failure
  EXPECT_EQ(tray_->CreateTrayIcon(), static_cast<int32_t>(0x80004005u));
  EXPECT_FALSE(tray_->created());
  for (const Sent& s : shell_.sent) EXPECT_EQ(s.message, static_cast<DWORD>(NIM_ADD)) << "no version without an icon";

  shell_.addResult = TRUE;
  EXPECT_EQ(tray_->CreateTrayIcon(), 0);
  EXPECT_TRUE(tray_->created());
}

TEST_F(WindowsTray, WithoutTheProgramsIconTheDefaultIsUsed) {
  // This test program carries no icon resource 101.
  ASSERT_EQ(tray_->CreateTrayIcon(), 0);
  EXPECT_FALSE(tray_->hasProgramIcon());
  EXPECT_EQ(tray_->record().hIcon, LoadIconW(nullptr, IDI_APPLICATION));
}

TEST_F(WindowsTray, TheMenuReadsBackByStatus) {
  const struct {
    int32_t status;
    std::wstring first;
  } cases[] = {{0, L"连接 VPN"}, {1, L"取消连接"}, {2, L"断开 VPN"}, {3, L"断开 VPN"}, {4, L"连接 VPN"}, {7, L"连接 VPN"}};
  for (const auto& c : cases) {
    HMENU menu = tray_->buildMenu(c.status);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(GetMenuItemCount(menu), 5);
    const UINT ids[] = {3, 0, 1, 0, 2};
    const std::wstring labels[] = {c.first, L"", L"显示 澄序VPN", L"", L"退出"};
    for (int i = 0; i < 5; ++i) {
      wchar_t label[64] = {};
      GetMenuStringW(menu, static_cast<UINT>(i), label, 64, MF_BYPOSITION);
      EXPECT_EQ(std::wstring(label), labels[i]) << "status " << c.status << " item " << i;
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_FTYPE | MIIM_ID;
      ASSERT_TRUE(GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info));
      EXPECT_EQ((info.fType & MFT_SEPARATOR) != 0, ids[i] == 0);
      if (ids[i] != 0) {
        EXPECT_EQ(info.wID, ids[i]);
      }
    }
    DestroyMenu(menu);
  }
}

TEST_F(WindowsTray, NotificationsReachTheirHandlersAndChoicesComeAfterTheMenu) {
  FakeWindow window;
  window.status = 3;
  tray_->attachWindow(&window);
  ASSERT_EQ(tray_->CreateTrayIcon(), 0);
  HWND hidden = tray_->callbackWindow();
  const auto notify = [&](UINT event) { SendMessageW(hidden, WM_USER + 100, 1001, MAKELPARAM(event, 1001)); };

  notify(WM_LBUTTONUP);
  notify(NIN_SELECT);
  EXPECT_EQ(window.shows, 2);
  notify(WM_MOUSEMOVE);
  notify(WM_LBUTTONDBLCLK);
  EXPECT_TRUE(shell_.trackedFirstLabels.empty());

  shell_.chosen = 3;
  notify(WM_CONTEXTMENU);
  EXPECT_EQ(shell_.trackedFirstLabels, (std::vector<std::wstring>{L"断开 VPN"}));
  EXPECT_EQ(window.toggles, 0) << "handed on only once the menu is gone";
  pumpMessages();
  EXPECT_EQ(window.toggles, 1);

  window.status = 1;
  shell_.chosen = 2;
  notify(WM_RBUTTONUP);
  pumpMessages();
  EXPECT_EQ(window.exits, 1);
  EXPECT_EQ(shell_.trackedFirstLabels.back(), L"取消连接");

  shell_.chosen = 1;
  notify(WM_CONTEXTMENU);
  EXPECT_EQ(window.shows, 3);
  shell_.chosen = 0;
  notify(WM_CONTEXTMENU);
  pumpMessages();
  EXPECT_EQ(window.shows + window.toggles + window.exits, 5) << "nothing chosen, nothing done";

  tray_->attachWindow(nullptr);
  notify(WM_LBUTTONUP);
  notify(WM_CONTEXTMENU);
  EXPECT_EQ(shell_.trackedFirstLabels.size(), 4u) << "no window, no menu";
}

TEST_F(WindowsTray, ARightClickOpensOneMenuThenTheMenuIsLetGo) {
  FakeWindow window;
  tray_->attachWindow(&window);
  ASSERT_EQ(tray_->CreateTrayIcon(), 0);
  HWND hidden = tray_->callbackWindow();
  const auto notify = [&](UINT event) { SendMessageW(hidden, WM_USER + 100, 1001, MAKELPARAM(event, 1001)); };
  (void)pumpMessagesOf(hidden);

  // A right click gives both notifications; either may come first, the
  // second while the first one's menu is open.
  const struct {
    UINT first;
    UINT second;
  } clicks[] = {{WM_RBUTTONUP, WM_CONTEXTMENU}, {WM_CONTEXTMENU, WM_RBUTTONUP}};
  for (const auto& click : clicks) {
    shell_.trackedFirstLabels.clear();
    bool letGoTooEarly = false;
    bool tracking = false;
    shell_.whileTracking = [&](HWND owner) {
      if (tracking) return;  // a second menu: counted, not followed
      tracking = true;
      EXPECT_EQ(owner, hidden);
      letGoTooEarly = queued(hidden, WM_NULL);
      notify(click.second);
    };
    shell_.chosen = 3;
    notify(click.first);
    shell_.whileTracking = nullptr;
    EXPECT_EQ(shell_.trackedFirstLabels.size(), 1u) << "one menu for notification " << click.first;
    EXPECT_FALSE(letGoTooEarly) << "the menu is let go only once tracked";
    const std::vector<UINT> after = pumpMessagesOf(hidden);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), static_cast<UINT>(WM_NULL)) << "posted right after the menu closed";
  }
  EXPECT_EQ(window.toggles, 2) << "each menu's choice once";

  // Closed, the menu opens again; nothing chosen still lets it go.
  shell_.chosen = 0;
  notify(WM_CONTEXTMENU);
  EXPECT_EQ(shell_.trackedFirstLabels.size(), 2u);
  EXPECT_EQ(pumpMessagesOf(hidden), (std::vector<UINT>{WM_NULL}));
}

TEST_F(WindowsTray, WhenTheShellRestartsTheIconIsAddedAgainAsItWas) {
  FakeWindow window;
  tray_->attachWindow(&window);
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(taskbarCreated, 0u);

  ASSERT_EQ(tray_->CreateTrayIcon(), 0);
  HWND hidden = tray_->callbackWindow();
  const HICON icon = tray_->record().hIcon;
  tray_->UpdateTrayTooltip("澄序VPN - 已连接");
  window.status = 3;

  const auto restartShell = [&] {
    shell_.sent.clear();
    SendMessageW(hidden, taskbarCreated, 0, 0);
  };
  const auto expectAdded = [&] {
    ASSERT_EQ(shell_.sent.size(), 2u);
    const NOTIFYICONDATAW& add = shell_.sent[0].record;
    EXPECT_EQ(shell_.sent[0].message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(add.cbSize, sizeof(NOTIFYICONDATAW));
    EXPECT_EQ(add.hWnd, hidden);
    EXPECT_EQ(add.uID, 1001u);
    EXPECT_EQ(add.uFlags, static_cast<UINT>(NIF_TIP | NIF_ICON | NIF_MESSAGE | NIF_SHOWTIP));
    EXPECT_EQ(add.uCallbackMessage, static_cast<UINT>(WM_USER + 100));
    EXPECT_EQ(add.hIcon, icon);
    EXPECT_EQ(std::wstring(add.szTip), L"澄序VPN - 已连接") << "the current tooltip, not the first";
    EXPECT_EQ(shell_.sent[1].message, static_cast<DWORD>(NIM_SETVERSION));
    EXPECT_EQ(shell_.sent[1].record.uVersion, static_cast<UINT>(NOTIFYICON_VERSION_4));
  };

  restartShell();
  expectAdded();
  // The status the menu shows is still the window's.
  shell_.chosen = 0;
  SendMessageW(hidden, WM_USER + 100, 1001, MAKELPARAM(WM_CONTEXTMENU, 1001));
  EXPECT_EQ(shell_.trackedFirstLabels, (std::vector<std::wstring>{L"断开 VPN"}));

  // A shell not ready yet: the icon stays the program's, and the next announcement adds it.
  shell_.addResult = FALSE;
  shell_.addError = ERROR_TIMEOUT;
  restartShell();
  ASSERT_EQ(shell_.sent.size(), 1u);
  EXPECT_TRUE(tray_->created());
  shell_.addResult = TRUE;
  restartShell();
  expectAdded();

  // An icon that is gone stays gone.
  tray_->RemoveTrayIcon();
  restartShell();
  EXPECT_TRUE(shell_.sent.empty());
}

TEST_F(WindowsTray, WhenTheShellRestartsAnIconNeverMadeIsNotAdded) {
  shell_.addResult = FALSE;
  shell_.addError = ERROR_ACCESS_DENIED;
  ASSERT_NE(tray_->CreateTrayIcon(), 0);
  ASSERT_NE(tray_->callbackWindow(), nullptr);
  shell_.sent.clear();
  SendMessageW(tray_->callbackWindow(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(shell_.sent.empty());
}

// The locale as this process was started with it; host/platform/windows's
// CMakeLists runs it with the Unix locale variables set and reads the line.
// (Wine takes the user's locale from them; without the glibc locales
// installed it honours LC_ALL, not LANG.)
TEST(WindowsTrayLocale, PrintsTheLocaleNameWhenAsked) {
  if (!std::getenv("TOLVO_PRINT_TRAY_LOCALE")) GTEST_SKIP() << "run by the locale tests of the build";
  std::printf("tray-locale=%s;\n", userDefaultLocaleName().value_or("(none)").c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace host::platform
