// Win32: the single-instance mutex, the search for the running instance's
// window, and ending stray processes of the same program, user and session.
#include "host/platform/windows/single_instance_windows.h"

#include <tlhelp32.h>

#include <memory>
#include <vector>

#include "host/platform/host_platform.h"

namespace host::platform {

using internal::toWide;

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

bool equalsIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Executable names of the running processes by id.
std::wstring processExecutableName(DWORD processId) {
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == processId) return entry.szExeFile;
  }
  return {};
}

struct WindowSearch {
  std::wstring windowClass;
  std::wstring executableName;
  HWND found = nullptr;
};

BOOL CALLBACK inspectWindow(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<WindowSearch*>(parameter);
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  if (processId == 0 || processId == GetCurrentProcessId()) return TRUE;
  wchar_t className[256] = {};
  if (GetClassNameW(window, className, 256) == 0 || search->windowClass != className) return TRUE;
  if (!equalsIgnoringCase(processExecutableName(processId), search->executableName)) return TRUE;
  search->found = window;
  return FALSE;
}

// The user's SID of a process token, as bytes.
std::vector<uint8_t> tokenUser(HANDLE process) {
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
  std::wstring buffer(32768, L'\0');
  DWORD length = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) return {};
  buffer.resize(length);
  return buffer;
}

std::optional<DWORD> processSession(DWORD processId) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(processId, &session)) return std::nullopt;
  return session;
}

// Handles of the mutexes this process holds; kept open until it ends.
std::vector<HANDLE>& heldMutexes() {
  static std::vector<HANDLE> handles;
  return handles;
}

}  // namespace

namespace internal {

bool isStrayInstance(const ProcessFacts& own, const ProcessFacts& other) {
  if (other.processId == own.processId) return false;
  if (own.executableName.empty() || !equalsIgnoringCase(other.executableName, own.executableName)) return false;
  if (own.imagePath.empty() || !equalsIgnoringCase(other.imagePath, own.imagePath)) return false;
  if (own.user.empty() || other.user != own.user) return false;
  return own.session && other.session == own.session;
}

}  // namespace internal

SingleInstanceNames defaultSingleInstanceNames() {
  return SingleInstanceNames{"Global\\TolvoVPN_SingleInstance_Mutex", "APP_RUNNER_WIN32_WINDOW", "TolvoVPN.exe", {}};
}

MutexResult createInstanceMutex(const SingleInstanceNames& names) {
  const std::wstring name = toWide(names.mutexName);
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
  WindowSearch search{toWide(names.windowClass), toWide(names.executableName)};
  EnumWindows(inspectWindow, reinterpret_cast<LPARAM>(&search));
  if (!search.found) return false;
  // Hidden to the tray and minimised before that: it needs both.
  if (!IsWindowVisible(search.found)) ShowWindow(search.found, SW_SHOW);
  if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
  SetForegroundWindow(search.found);
  BringWindowToTop(search.found);
  return true;
}

int endStrayProcesses(const SingleInstanceNames& names) {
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
    if (!process) continue;
    other.imagePath = processImagePath(process.get());
    other.user = tokenUser(process.get());
    other.session = processSession(entry.th32ProcessID);
    if (!internal::isStrayInstance(own, other)) continue;
    if (TerminateProcess(process.get(), 1)) {
      WaitForSingleObject(process.get(), 2000);
      ++ended;
    }
  }
  return ended;
}

void setActivationHandler(std::function<void()>) {}

}  // namespace host::platform
