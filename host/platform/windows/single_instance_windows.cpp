// Win32: the single-instance mutex, the search for the running instance's
// window, and ending stray processes of the same program, user and session.
#include "host/platform/windows/single_instance_windows.h"

#include <commctrl.h>
#include <tlhelp32.h>

#include <memory>
#include <vector>

#include "host/platform/host_platform.h"

namespace host::platform {

using internal::toWide;

namespace {

// Deleter for UniqueHandle: both null and INVALID_HANDLE_VALUE mean there is nothing to close,
// since Win32 calls report failure with either one.
struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Ordinal, case-insensitive comparison over the full lengths, as Windows file names compare.
bool equalsIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Executable names of the running processes by id.
std::wstring processExecutableName(DWORD processId) {
  // A fresh snapshot on each call, scanned linearly; a process that has gone, or a failed
  // snapshot, gives an empty name.
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == processId) return entry.szExeFile;
  }
  return {};
}

// Passed through the LPARAM of EnumWindows; found and marked describe the first matching window.
struct WindowSearch {
  std::wstring windowClass;
  std::wstring executableName;
  HWND found = nullptr;
  bool marked = false;
};

// Returning TRUE continues the enumeration and FALSE stops it at the first match; windows of this
// process and of unknown processes are skipped.
BOOL CALLBACK inspectWindow(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<WindowSearch*>(parameter);
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  if (processId == 0 || processId == GetCurrentProcessId()) return TRUE;
  // The toolkit names its windows' classes itself: the main window carries
  // the class name as a property instead.
  const bool marked = !search->windowClass.empty() && GetPropW(window, search->windowClass.c_str()) != nullptr;
  wchar_t className[256] = {};
  // An unmarked window matches only on its exact class name, and either kind must belong to a
  // process with the expected executable name.
  if (!marked && (GetClassNameW(window, className, 256) == 0 || search->windowClass != className)) return TRUE;
  if (!equalsIgnoringCase(processExecutableName(processId), search->executableName)) return TRUE;
  search->found = window;
  search->marked = marked;
  return FALSE;
}

// The main window's own show request: its toolkit shows it, raises it and
// keeps its state true (a window shown from outside stays hidden to Qt, and
// the close button could not hide it again).
constexpr UINT kShowMessage = WM_USER + 1;
constexpr UINT_PTR kMarkSubclassId = 0x546F6C76;  // "Tolv"

// A show request can arrive before the main window's handler is set; pending keeps it so that
// setActivationHandler can run it once.
struct Activation {
  std::function<void()> handler;
  bool pending = false;
};

Activation& activation() {
  static Activation state;
  return state;
}

// Installed by markMainWindow; reference is the heap copy of the mark name, which this procedure
// owns.
LRESULT CALLBACK markedWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                       DWORD_PTR reference) {
  if (message == kShowMessage) {
    if (activation().handler) {
      activation().handler();
    } else {
      activation().pending = true;  // the window is there before its handler
    }
    return 0;
  }
  // WM_NCDESTROY is the last message a window receives, so the property, the subclass and the name
  // copy are released here before default handling.
  if (message == WM_NCDESTROY) {
    const auto* mark = reinterpret_cast<const std::wstring*>(reference);
    RemovePropW(window, mark->c_str());
    RemoveWindowSubclass(window, markedWindowProcedure, kMarkSubclassId);
    delete mark;
  }
  return DefSubclassProc(window, message, wParam, lParam);
}

// The user's SID of a process token, as bytes.
std::vector<uint8_t> tokenUser(HANDLE process) {
  // The first GetTokenInformation call only asks for the size and the second fills the buffer; any
  // failure gives an empty vector, which isStrayInstance never matches.
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return {};
  const UniqueHandle token(rawToken);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<uint8_t> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const uint8_t*>(sid);
  return std::vector<uint8_t>(bytes, bytes + GetLengthSid(sid));
}

std::wstring processImagePath(HANDLE process) {
  // 32768 wide characters covers the longest extended-length path; on success length holds the
  // characters written without the terminator, so the buffer is cut to that.
  std::wstring buffer(32768, L'\0');
  DWORD length = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) return {};
  buffer.resize(length);
  return buffer;
}

std::optional<DWORD> processSession(DWORD processId) {
  DWORD session = 0;
  // A session that cannot be read gives nullopt, which rules the process out as a stray.
  if (!ProcessIdToSessionId(processId, &session)) return std::nullopt;
  return session;
}

// Handles of the mutexes this process holds; kept open until it ends.
std::vector<HANDLE>& heldMutexes() {
  // Never closed: holding the handle keeps the named mutex in existence for the life of the
  // process.
  static std::vector<HANDLE> handles;
  return handles;
}

}  // namespace

namespace internal {

// A stray is another process with the same executable name and full image path (both compared
// case-insensitively), the same user SID and the same known session; an empty own name, path or
// user, or an unknown own session, matches nothing.
bool isStrayInstance(const ProcessFacts& own, const ProcessFacts& other) {
  if (other.processId == own.processId) return false;
  if (own.executableName.empty() || !equalsIgnoringCase(other.executableName, own.executableName)) return false;
  if (own.imagePath.empty() || !equalsIgnoringCase(other.imagePath, own.imagePath)) return false;
  if (own.user.empty() || other.user != own.user) return false;
  return own.session && other.session == own.session;
}

}  // namespace internal

SingleInstanceNames defaultSingleInstanceNames() {
  // The Global prefix makes the mutex name shared across all sessions.
  return SingleInstanceNames{"Global\\TolvoVPN_SingleInstance_Mutex", "APP_RUNNER_WIN32_WINDOW", "TolvoVPN.exe", {}};
}

MutexResult createInstanceMutex(const SingleInstanceNames& names) {
  const std::wstring name = toWide(names.mutexName);
  // Requested as owned; if the name already exists, CreateMutexW still returns a handle without
  // ownership and sets ERROR_ALREADY_EXISTS, so that handle is closed at once.
  const HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  if (!mutex) return MutexResult::failed;  // the caller logs GetLastError
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return MutexResult::alreadyExists;
  }
  heldMutexes().push_back(mutex);
  return MutexResult::created;
}

bool activateRunningInstance(const SingleInstanceNames& names) {
  // Walks the top-level windows for one in another process that either has the class name or
  // carries the mark property.
  WindowSearch search{toWide(names.windowClass), toWide(names.executableName)};
  EnumWindows(inspectWindow, reinterpret_cast<LPARAM>(&search));
  if (!search.found) return false;
  if (search.marked) {
    // It is the foreground's owner now: this start, which the user just made.
    DWORD processId = 0;
    GetWindowThreadProcessId(search.found, &processId);
    // Lets the target process take the foreground, which this process can grant while it holds it,
    // then posts the request that markedWindowProcedure handles.
    AllowSetForegroundWindow(processId);
    PostMessageW(search.found, kShowMessage, 0, 0);
    return true;
  }
  // Hidden to the tray and minimised before that: it needs both.
  if (!IsWindowVisible(search.found)) ShowWindow(search.found, SW_SHOW);
  if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
  SetForegroundWindow(search.found);
  BringWindowToTop(search.found);
  return true;
}

int endStrayProcesses(const SingleInstanceNames& names) {
  // The own facts are gathered once; an empty executablePath falls back to the path of the running
  // executable.
  const std::filesystem::path ownPath = names.executablePath.empty() ? currentExecutablePath() : names.executablePath;
  const internal::ProcessFacts own{GetCurrentProcessId(), toWide(names.executableName), ownPath.wstring(),
                                   tokenUser(GetCurrentProcess()), processSession(GetCurrentProcessId())};

  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return 0;
  int ended = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    internal::ProcessFacts other{entry.th32ProcessID, entry.szExeFile, {}, {}, {}};
    // Processes of other names are not even opened.
    if (!equalsIgnoringCase(other.executableName, own.executableName)) continue;
    const UniqueHandle process(OpenProcess(internal::kStrayProcessAccess, FALSE, entry.th32ProcessID));
    // A process that cannot be opened with the needed access is skipped.
    if (!process) continue;
    other.imagePath = processImagePath(process.get());
    other.user = tokenUser(process.get());
    other.session = processSession(entry.th32ProcessID);
    if (!internal::isStrayInstance(own, other)) continue;
    // Ends with exit code 1 and waits up to 2000 ms; it counts as ended once TerminateProcess
    // succeeds, even if the wait times out.
    if (TerminateProcess(process.get(), 1)) {
      WaitForSingleObject(process.get(), 2000);
      ++ended;
    }
  }
  return ended;
}

bool markMainWindow(uintptr_t nativeWindow, const SingleInstanceNames& names) {
  const HWND window = reinterpret_cast<HWND>(nativeWindow);
  const std::wstring mark = toWide(names.windowClass);
  if (mark.empty() || !IsWindow(window)) return false;
  // An already marked window returns true, so repeated calls install only one subclass.
  if (GetPropW(window, mark.c_str())) return true;
  // The name is copied to the heap so it lives as long as the subclass; markedWindowProcedure
  // deletes it on WM_NCDESTROY.
  auto* reference = new std::wstring(mark);
  if (!SetWindowSubclass(window, markedWindowProcedure, kMarkSubclassId, reinterpret_cast<DWORD_PTR>(reference))) {
    delete reference;
    return false;
  }
  // The property value only has to be non-null for GetPropW in inspectWindow; if it cannot be set,
  // the subclass is undone so that a failed mark leaves nothing behind.
  if (!SetPropW(window, mark.c_str(), reinterpret_cast<HANDLE>(1))) {
    RemoveWindowSubclass(window, markedWindowProcedure, kMarkSubclassId);
    delete reference;
    return false;
  }
  return true;
}

void setActivationHandler(std::function<void()> handler) {
  activation().handler = std::move(handler);
  // A show request that arrived before any handler runs once, as soon as a non-null handler is
  // set; a null handler leaves it pending.
  if (activation().handler && activation().pending) {
    activation().pending = false;
    activation().handler();
  }
}

}  // namespace host::platform
