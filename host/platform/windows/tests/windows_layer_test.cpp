// The Win32 side under Wine: the single instance across processes, the window
// search, the console's routing, the theme value, the system's error texts,
// the credential entries and the shared log file.
#include <gtest/gtest.h>

#include "host/platform/windows/win_text.h"

#include <wincred.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/common/device_identity.h"
#include "host/common/host_log.h"
#include "host/common/startup_steps.h"
#include "host/platform/host_platform.h"
#include "host/platform/windows/single_instance_windows.h"
#include "host/tests/common/test_names.h"

namespace host {
namespace {

using platform::internal::toUtf8;
using platform::internal::toWide;

std::wstring helperPath() {
  return (platform::currentExecutablePath().parent_path() / L"instance_helper" / L"TolvoVPN.exe").wstring();
}

// A copy of the helper in a folder of the test's own: ending strays of that
// file cannot reach the helpers of tests running beside this one.
std::wstring privateHelperCopy() {
  // The folder name comes from uniqueName, and overwrite_existing lets the copy succeed even when
  // a file of that name is already in the folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / toWide(testing_support::uniqueName("helper"));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(helperPath(), dir / L"TolvoVPN.exe", std::filesystem::copy_options::overwrite_existing);
  return (dir / L"TolvoVPN.exe").wstring();
}

// A helper process that has signalled that it holds what it was asked to.
class Helper {
 public:
  // The ready event's name goes last on the helper's command line, so the helper can open the
  // event and set it once it holds what it was asked to hold.
  explicit Helper(const std::wstring& arguments, const std::wstring& program = helperPath()) {
    const std::wstring readyName = toWide(testing_support::uniqueName("Local\\TolvoReady"));
    // A manual-reset event that starts unset: once the helper sets it, it stays set for the wait
    // below.
    ready_ = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    std::wstring commandLine = L"\"" + program + L"\" " + arguments + L" " + readyName;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // CreateProcessW may write into the command line it is given, which is why a non-const
    // std::wstring is passed through data().
    started_ = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process_) != FALSE;
    if (started_) {
      const HANDLE waitFor[] = {ready_, process_.hProcess};
      // The wait ends on whichever comes first: the event (index 0) or the helper's exit (index
      // 1), or it times out after 30 seconds. Only WAIT_OBJECT_0 counts as ready. A helper that
      // exits early or hangs leaves signalled_ false, so the test fails instead of blocking.
      signalled_ = WaitForMultipleObjects(2, waitFor, FALSE, 30000) == WAIT_OBJECT_0;
    }
  }
  // The helper is ended whether or not it has finished. The wait of up to 5 seconds lets it go
  // away before its handles are closed.
  ~Helper() {
    if (started_) {
      TerminateProcess(process_.hProcess, 0);
      WaitForSingleObject(process_.hProcess, 5000);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    if (ready_) CloseHandle(ready_);
  }

  // True only when the process started and the event fired, not when the helper merely exited.
  bool ready() const { return started_ && signalled_; }
  // A zero timeout polls without blocking: WAIT_TIMEOUT means the process handle is not yet
  // signalled. A helper that never started has a null handle, so the wait does not return
  // WAIT_TIMEOUT and it reads as not running.
  bool running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  // After 60 seconds the wait gives up. A helper still alive then reports STILL_ACTIVE (259) as
  // its code, which no test expects.
  DWORD waitForExit() const {
    WaitForSingleObject(process_.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  HANDLE ready_ = nullptr;
  // Zeroed, so both handles stay null when CreateProcessW fails.
  PROCESS_INFORMATION process_{};
  bool started_ = false;
  bool signalled_ = false;
};

// Runs a helper without a console of its own (as a GUI program runs) and
// gives its exit code.
DWORD runDetached(const std::wstring& arguments) {
  // DETACHED_PROCESS starts the child with no console even though this test process has one. The
  // two sentinel codes tell "could not start" (0xFFFFFFFF) apart from "exit code unreadable"
  // (0xFFFFFFFE). Neither matches the 20-plus-route codes the routing test expects.
  std::wstring commandLine = L"\"" + helperPath() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &process)) {
    return 0xFFFFFFFF;
  }
  WaitForSingleObject(process.hProcess, 60000);
  // This value is kept if GetExitCodeProcess fails.
  DWORD code = 0xFFFFFFFE;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return code;
}

// Passed to the enumeration callback through LPARAM: the property name to look for in, the first
// window carrying it out.
struct MarkSearch {
  std::wstring mark;
  HWND found = nullptr;
};

// Finds a top-level window by the property named by the mark, whatever the window's class. It
// returns null when no window has the property.
HWND markedWindow(const std::string& mark) {
  MarkSearch search{toWide(mark)};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto* s = reinterpret_cast<MarkSearch*>(parameter);
        // GetPropW gives null when the property is absent, and TRUE keeps the enumeration going.
        // The first match stops it with FALSE.
        if (!GetPropW(window, s->mark.c_str())) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Polls every 50 ms for up to 600 tries, about 30 seconds. A last check after the loop still
// counts a condition that turned true during the final sleep.
bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    Sleep(50);
  }
  return condition();
}

// Dispatches every message already queued for this thread's windows without blocking. This is how
// messages posted to the test's own window reach its procedure.
void pumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// Each test starts from the default names but gets a unique mutex name and window class, so tests
// running side by side do not meet each other. executablePath points at the helper. Message boxes
// are not shown: each one is recorded in boxes_ as "title|text".
class SingleInstance : public ::testing::Test {
 protected:
  SingleInstance() {
    names_ = platform::defaultSingleInstanceNames();
    names_.mutexName = testing_support::uniqueName("Local\\TolvoMutex");
    names_.windowClass = testing_support::uniqueName("APP_RUNNER_WIN32_WINDOW");
    names_.executablePath = helperPath();
    platform::setMessageBoxHandler([this](const std::string& title, const std::string& text, platform::MessageIcon) {
      boxes_.push_back(title + "|" + text);
    });
  }
  // Clears the handler so that no later box is written into this destroyed fixture's vector.
  ~SingleInstance() override { platform::setMessageBoxHandler(nullptr); }

  // The names are quoted so that each one reaches the helper as a single argument.
  std::wstring holdArguments() const { return L"hold \"" + toWide(names_.mutexName) + L"\""; }
  std::wstring windowArguments() const {
    return L"window \"" + toWide(names_.mutexName) + L"\" \"" + toWide(names_.windowClass) + L"\"";
  }

  std::wstring markedArguments() const {
    return L"marked \"" + toWide(names_.mutexName) + L"\" \"" + toWide(names_.windowClass) + L"\"";
  }
  std::wstring secondStartArguments() const {
    return L"start \"" + toWide(names_.mutexName) + L"\" \"" + toWide(names_.windowClass) + L"\"";
  }

  platform::SingleInstanceNames names_;
  std::vector<std::string> boxes_;
  // English texts, which the box expected in the other-file test is written in.
  const MessageTexts& texts_ = messageTextsFor(MessageLanguage::english);
};

TEST_F(SingleInstance, TheMutexIsSeenAcrossProcesses) {
  {
    Helper holder(holdArguments());
    ASSERT_TRUE(holder.ready());
    // The helper holds the mutex, so this process sees it as existing.
    EXPECT_EQ(platform::createInstanceMutex(names_), platform::MutexResult::alreadyExists);
  }
  // The holder was ended at the closing brace, which frees the name for this process.
  EXPECT_EQ(platform::createInstanceMutex(names_), platform::MutexResult::created);
  // Held by this process from now on.
  EXPECT_EQ(platform::createInstanceMutex(names_), platform::MutexResult::alreadyExists);
}

TEST_F(SingleInstance, ASecondStartShowsAndRestoresTheRunningWindow) {
  Helper running(windowArguments());
  ASSERT_TRUE(running.ready());
  const HWND window = FindWindowW(toWide(names_.windowClass).c_str(), nullptr);
  ASSERT_TRUE(window);
  ASSERT_FALSE(IsWindowVisible(window));
  ASSERT_TRUE(IsIconic(window));

  // False means this start must not go on. The running window is shown and restored instead, with
  // no box, and the helper keeps running.
  EXPECT_FALSE(CheckSingleInstance(texts_, names_));
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_FALSE(IsIconic(window));
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(running.running());
}

// The program's main window is a toolkit's window with a class of the
// toolkit's naming: its mark finds it, and the second start, not the first,
// ends (before, it ended the first as a stray and took its place).
TEST_F(SingleInstance, ASecondStartBringsForwardAMarkedWindowOfAnotherClassAndEndsWithZero) {
  // This test's own copy of the helper, so the stray check is matched against a file no
  // neighbouring test runs.
  names_.executablePath = privateHelperCopy();
  Helper running(markedArguments(), names_.executablePath.wstring());
  ASSERT_TRUE(running.ready());
  // The class name differs from names_.windowClass, so only the property search can find this
  // window.
  const HWND window = markedWindow(names_.windowClass);
  ASSERT_TRUE(window);
  wchar_t className[256] = {};
  ASSERT_GT(GetClassNameW(window, className, 256), 0);
  ASSERT_NE(toUtf8(className), names_.windowClass);
  ASSERT_FALSE(IsWindowVisible(window));
  ASSERT_TRUE(IsIconic(window));

  Helper second(secondStartArguments(), names_.executablePath.wstring());
  EXPECT_EQ(second.waitForExit(), 0u) << "40: went on as the only instance; 41: showed the already-running box";
  // Polled, because the running instance restores its window on its own time, after the second
  // start has exited.
  EXPECT_TRUE(waitFor([&] { return IsWindowVisible(window) && !IsIconic(window); }))
      << "the running instance shows and restores its window itself";
  EXPECT_TRUE(running.running());
}

// The window is marked before the program's loop and handler are set up:
// a request that came meanwhile waits for the handler, and each later one
// reaches it once.
TEST_F(SingleInstance, AShowRequestToTheMarkedWindowWaitsForItsHandler) {
  // The class procedure is DefWindowProcW alone, so the counting of WM_USER + 1 below relies on
  // what markMainWindow attaches to the window.
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  const std::wstring className = toWide(testing_support::uniqueName("TolvoMarkTest"));
  windowClass.lpszClassName = className.c_str();
  ASSERT_TRUE(RegisterClassW(&windowClass));
  const HWND window = CreateWindowExW(0, className.c_str(), L"TolvoVPN", WS_OVERLAPPED, 0, 0, 100, 100, nullptr,
                                      nullptr, windowClass.hInstance, nullptr);
  ASSERT_TRUE(window);
  ASSERT_TRUE(platform::markMainWindow(reinterpret_cast<uintptr_t>(window), names_));
  // The mark is a window property named by the window-class string.
  EXPECT_TRUE(GetPropW(window, toWide(names_.windowClass).c_str()));

  int shown = 0;
  // Posted while no handler is set. The count then goes 0 before the handler, 1 when the handler
  // is set, and 2 after the second post.
  PostMessageW(window, WM_USER + 1, 0, 0);
  pumpMessages();
  platform::setActivationHandler([&shown] { ++shown; });
  EXPECT_EQ(shown, 1) << "the request before the handler";
  PostMessageW(window, WM_USER + 1, 0, 0);
  pumpMessages();
  EXPECT_EQ(shown, 2);
  platform::setActivationHandler(nullptr);
  DestroyWindow(window);
  UnregisterClassW(className.c_str(), windowClass.hInstance);
}

TEST_F(SingleInstance, AStrayHolderOfTheSameFileIsEndedAndTheMutexTaken) {
  // The stray runs from the same file as executablePath, which is what makes it a stray.
  names_.executablePath = privateHelperCopy();
  Helper stray(holdArguments(), names_.executablePath.wstring());
  ASSERT_TRUE(stray.ready());
  // True: this start goes on after the stray is ended, and the stray reports 1 as its exit code.
  EXPECT_TRUE(CheckSingleInstance(texts_, names_));
  EXPECT_EQ(stray.waitForExit(), 1u);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(SingleInstance, AProcessOfTheSameNameFromAnotherFileIsLeftAlone) {
  Helper other(holdArguments());
  ASSERT_TRUE(other.ready());
  // The paths differ while the file names match, so the holder is left running. The start gives up
  // and shows the already-running box.
  names_.executablePath = platform::currentExecutablePath();  // not the helper's file
  EXPECT_FALSE(CheckSingleInstance(texts_, names_));
  EXPECT_TRUE(other.running());
  EXPECT_EQ(boxes_, (std::vector<std::string>{"TolvoVPN|TolvoVPN is already running."}));
}

TEST_F(SingleInstance, AMutexThatCannotBeCreatedEndsWithoutABoxAndLogsTheSystemError) {
  testing_support::HostLogCapture log;
  // A name with further backslashes after the prefix cannot be created as a mutex.
  names_.mutexName = "Local\\no\\such\\folder";
  EXPECT_FALSE(CheckSingleInstance(texts_, names_));
  EXPECT_TRUE(boxes_.empty());
  // The code is the one CreateMutexW left, with the system's text for it.
  SetLastError(0);
  // The same failing call is made again here to get the code that the log line should carry.
  ASSERT_EQ(CreateMutexW(nullptr, TRUE, L"Local\\no\\such\\folder"), nullptr);
  const DWORD code = GetLastError();
  ASSERT_NE(code, 0u);
  EXPECT_EQ(log.text(), "error [NATIVE] " + withErrorCode("Failed to create single instance mutex", code) + "\n");
}

// Wine has one session and one user: the rule is tried on the facts.
TEST(StrayProcesses, OnlyTheSameFileUserAndSessionAreEnded) {
  using platform::internal::isStrayInstance;
  using platform::internal::ProcessFacts;
  // The user is compared as bytes only: changing the last byte gives another user, and clearing
  // the vector gives an unreadable user.
  const std::vector<uint8_t> user{1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 7};
  const ProcessFacts own{100, L"TolvoVPN.exe", L"C:\\Program Files\\TolvoVPN\\TolvoVPN.exe", user, 1};
  // A copy of this process's facts under another process id, with one change applied per case.
  const auto other = [&](auto change) {
    ProcessFacts facts = own;
    facts.processId = 200;
    change(facts);
    return facts;
  };
  const struct {
    const char* name;
    ProcessFacts facts;
    bool stray;
  } cases[] = {
      {"same file, user and session", other([](ProcessFacts&) {}), true},
      {"names and paths differ only in case", other([](ProcessFacts& f) {
         f.executableName = L"TOLVOVPN.EXE";
         f.imagePath = L"c:\\program files\\tolvovpn\\tolvovpn.exe";
       }), true},
      {"this very process", other([](ProcessFacts& f) { f.processId = 100; }), false},
      {"another name", other([](ProcessFacts& f) { f.executableName = L"Other.exe"; }), false},
      {"another file of the same name", other([](ProcessFacts& f) { f.imagePath = L"D:\\TolvoVPN.exe"; }), false},
      {"image path unreadable", other([](ProcessFacts& f) { f.imagePath.clear(); }), false},
      {"another user", other([](ProcessFacts& f) { f.user.back() = 8; }), false},
      {"user unreadable", other([](ProcessFacts& f) { f.user.clear(); }), false},
      {"another session of the same user", other([](ProcessFacts& f) { f.session = 2; }), false},
      {"session unknown", other([](ProcessFacts& f) { f.session.reset(); }), false},
  };
  // Each case changes a single fact, so a failure names the fact the rule got wrong.
  for (const auto& c : cases) EXPECT_EQ(isStrayInstance(own, c.facts), c.stray) << c.name;

  // What this process cannot read of itself ends nothing.
  for (const auto& unknown : {std::function<void(ProcessFacts&)>([](ProcessFacts& f) { f.session.reset(); }),
                              std::function<void(ProcessFacts&)>([](ProcessFacts& f) { f.user.clear(); }),
                              std::function<void(ProcessFacts&)>([](ProcessFacts& f) { f.imagePath.clear(); })}) {
    // Both sides lack the same fact, so the two values are equal, and still the rule answers
    // false.
    ProcessFacts self = own;
    ProcessFacts twin = other([](ProcessFacts&) {});
    unknown(self);
    unknown(twin);
    EXPECT_FALSE(isStrayInstance(self, twin));
  }
}

TEST(StrayProcesses, AreOpenedSoThatTheirEndCanBeAwaited) {
  // Wine lets a handle without SYNCHRONIZE be waited on; Windows does not.
  constexpr DWORD access = platform::internal::kStrayProcessAccess;
  // Each right is checked alone by masking, so extra rights in the constant do not matter.
  EXPECT_EQ(access & SYNCHRONIZE, static_cast<DWORD>(SYNCHRONIZE));
  EXPECT_EQ(access & PROCESS_TERMINATE, static_cast<DWORD>(PROCESS_TERMINATE));
  EXPECT_EQ(access & PROCESS_QUERY_LIMITED_INFORMATION, static_cast<DWORD>(PROCESS_QUERY_LIMITED_INFORMATION));
}

TEST(WindowsLayer, AdministratorsGroupCheckRunsAndCanBeOverridden) {
  EXPECT_TRUE(platform::isMemberOfAdministrators());  // Wine says yes to everyone
  platform::overrideAdministratorMembership(false);
  EXPECT_FALSE(platform::isMemberOfAdministrators());
  // nullopt drops the override and goes back to the real check.
  platform::overrideAdministratorMembership(std::nullopt);
}

// One test for the value and the frame it picks: tests running beside it
// share the prefix's registry. Wine's window manager attribute is a stub, so
// what the frame was asked to be is as far as it goes here.
TEST(WindowsLayer, TheLightThemeValuePicksTheFrame) {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  const HWND window = CreateWindowExW(0, L"STATIC", L"TolvoVPN", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(window);
  // Gives whether the frame was asked to be dark, or nullopt when no theme value could be read.
  const auto frame = [window] { return platform::applyFrameTheme(reinterpret_cast<uintptr_t>(window)); };
  const struct {
    DWORD value;
    bool dark;
  } cases[] = {{0, true}, {1, false}, {2, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(RegSetValueExW(handle, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.value),
                             sizeof(c.value)),
              ERROR_SUCCESS);
    EXPECT_EQ(platform::readAppsUseLightTheme(), std::optional<uint32_t>(c.value));
    EXPECT_EQ(frame(), std::optional<bool>(c.dark)) << "AppsUseLightTheme " << c.value;
  }
  const wchar_t text[] = L"1";
  // A string, even one reading "1", is not taken as the value. sizeof(text) includes the
  // terminator.
  RegSetValueExW(handle, L"AppsUseLightTheme", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
  EXPECT_EQ(platform::readAppsUseLightTheme(), std::nullopt) << "only a DWORD counts";
  EXPECT_EQ(frame(), std::nullopt);
  RegDeleteValueW(handle, L"AppsUseLightTheme");
  EXPECT_EQ(platform::readAppsUseLightTheme(), std::nullopt);
  EXPECT_EQ(frame(), std::nullopt) << "missing: nothing is set";
  DestroyWindow(window);
  RegCloseKey(handle);
}

// Each case a program without a console of its own, started from a parent
// that has a console or not, under a debugger or not, tells the route it
// took. The parent's console wins over the switch and the debugger;
// "leaf.log" only with neither.
TEST(ConsoleRouting, AParentConsoleFirstThenADebuggerThenTheSwitchsFile) {
  const struct {
    const char* name;
    bool parentConsole;
    bool debugger;
    bool debugSwitch;
    ConsoleRoute route;
  } cases[] = {
      {"parent console and switch", true, false, true, ConsoleRoute::parentConsole},
      {"parent console, debugger and switch", true, true, true, ConsoleRoute::parentConsole},
      {"parent console alone", true, false, false, ConsoleRoute::parentConsole},
      {"debugger and switch", false, true, true, ConsoleRoute::ownConsole},
      {"switch alone", false, false, true, ConsoleRoute::captureFile},
      {"none", false, false, false, ConsoleRoute::unchanged},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The marker is unique per case, so the files and names each case's helper makes do not mix
    // with those of other cases.
    const std::string marker = testing_support::uniqueName("route") + "." + std::to_string(++index);
    // The arguments are the helper mode, three 0/1 flags in the order parent console, debugger,
    // switch, and then the marker.
    const std::wstring arguments = std::wstring(L"chain ") + (c.parentConsole ? L"1 " : L"0 ") +
                                   (c.debugger ? L"1 " : L"0 ") + (c.debugSwitch ? L"1 " : L"0 ") + toWide(marker);
    // The helper exits with 20 plus the underlying value of the route it took.
    EXPECT_EQ(runDetached(arguments), 20u + static_cast<DWORD>(c.route)) << c.name;
  }
}

TEST(WindowsLayer, SystemErrorTexts) {
  const std::string accessDenied = platform::systemErrorText(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(accessDenied.empty());
  // Different codes give different texts.
  EXPECT_NE(platform::systemErrorText(ERROR_NOT_FOUND), accessDenied);
  // A code the system has no text for gives an empty string.
  EXPECT_EQ(platform::systemErrorText(0x2000FFFF), "");
  // withErrorCode still appends the code in decimal: 0x2000FFFF = 536870912 + 65535 = 536936447.
  EXPECT_EQ(withErrorCode("Failed", 0x2000FFFF), "Failed (错误代码: 536936447)");
}

TEST(WindowsLayer, TextConversionKeepsEveryCharacterAndRejectsBrokenUtf8) {
  const std::string text = "澄序VPN \xF0\x9F\x94\x92 Quorvane";
  // A round trip through UTF-16 gives back the same bytes, multi-byte characters included.
  EXPECT_EQ(toUtf8(toWide(text)), text);
  EXPECT_EQ(toWide(""), L"");
  // A malformed sequence gives an empty string, not a partial conversion.
  EXPECT_EQ(toWide("\xC3\x28"), L"");
}

TEST(WindowsLayer, CredentialEntriesAreGenericForTheLocalMachineWithTheAppUser) {
  const std::string target = testing_support::uniqueName("TolvoVPN.DeviceSecureId.Binary");
  // Reading the secure id stores it under the target. The credential is then read back straight
  // from the system to check how it was written.
  DeviceIdentity identity(platform::systemCredentialStore(), {target, target + ".time"});
  const std::vector<uint8_t> id = identity.secureIdBinary();
  ASSERT_EQ(id.size(), 16u);

  PCREDENTIALW credential = nullptr;
  ASSERT_TRUE(CredReadW(toWide(target).c_str(), CRED_TYPE_GENERIC, 0, &credential));
  EXPECT_EQ(credential->Persist, DWORD{CRED_PERSIST_LOCAL_MACHINE});
  EXPECT_EQ(std::wstring(credential->UserName), L"TolvoVPNAppUser");
  // The stored blob is exactly the 16 bytes that secureIdBinary returned.
  EXPECT_EQ(std::vector<uint8_t>(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize),
            id);
  CredFree(credential);

  // A target that was never written reads as notFound, not as an error.
  EXPECT_EQ(platform::systemCredentialStore().read(target + ".missing").status,
            platform::CredentialRead::Status::notFound);
}

TEST(WindowsLayer, TheLogFileTakesLinesWhileAnotherProgramReadsIt) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / toWide(testing_support::uniqueName("日志"));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / kLogFileName;
  {
    platform::AppendFile first(file);
    ASSERT_TRUE(first.write("one\r\n"));
  }
  // FILE_SHARE_WRITE lets the logger open the file for writing while this reader holds it. Reading
  // begins at offset 0.
  const HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  auto logger = internal::createLoggerIn(dir);
  logger->info("[NATIVE] {}", "two");
  char buffer[512] = {};
  DWORD read = 0;
  // Only one read is made: the 511 bytes it allows are enough for both lines. The last byte of the
  // buffer stays zero.
  ReadFile(reader, buffer, sizeof(buffer) - 1, &read, nullptr);
  CloseHandle(reader);
  const std::string text(buffer, read);
  // The earlier line stays first, so the logger appends to the file rather than truncating it. Its
  // own line ends in CRLF.
  EXPECT_EQ(text.rfind("one\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("[NATIVE] two\r\n"), std::string::npos) << text;
  // The logger is released before the folder is removed, so the file is no longer held open. A
  // failed removal is ignored.
  logger.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace host
