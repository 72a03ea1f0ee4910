// Win32: language, rights, errors, message boxes, debugger output, console,
// the host log's folder and file, the theme and GUIDs.
#include "host/platform/windows/win_text.h"

#include <dwmapi.h>
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <iostream>

#include "host/platform/host_platform.h"
#include "host/platform/platform_internal.h"

namespace host::platform {

using internal::toUtf8;
using internal::toWide;

// GetUserDefaultUILanguage returns a LANGID, which is a 16-bit value, so it fits uint16_t
// unchanged.
uint16_t userDefaultUiLanguage() { return GetUserDefaultUILanguage(); }

std::optional<std::string> userDefaultLocaleName() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  // A result of zero or less means the call failed. LOCALE_NAME_MAX_LENGTH is the largest name the
  // call writes, terminator included.
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) <= 0) return std::nullopt;
  return toUtf8(name);
}

namespace internal {

// Builds the SID of the built-in Administrators group. It then asks whether the calling thread's
// token is a member: with a null token, that is the impersonation token, or else the process
// token.
bool systemIsMemberOfAdministrators() {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                0, &administrators)) {
    return false;
  }
  BOOL member = FALSE;
  const BOOL checked = CheckTokenMembership(nullptr, administrators, &member);
  // The SID is freed before the result is read, whatever the check gave.
  FreeSid(administrators);
  // A failed check reads as not a member, whatever member holds.
  return checked && member;
}

void systemMessageBox(const std::string& title, const std::string& text, MessageIcon icon) {
  // The box has no owner window. MB_TOPMOST keeps it from opening behind other windows. Any icon
  // other than warning shows as information.
  const UINT type = MB_OK | MB_TOPMOST | (icon == MessageIcon::warning ? MB_ICONWARNING : MB_ICONINFORMATION);
  MessageBoxW(nullptr, toWide(text).c_str(), toWide(title).c_str(), type);
}

void systemDebugOutput(std::string_view utf8) { OutputDebugStringW(toWide(utf8).c_str()); }

}  // namespace internal

uint32_t currentProcessId() { return GetCurrentProcessId(); }

// Doubles the buffer until the path fits. GetModuleFileNameW truncates a path that is too long and
// returns the buffer size, so only a length below the size proves the whole path was written.
// Example: a 300-character path in a 260-character buffer returns 260. The buffer grows to 520,
// and the second call returns 300. A zero from the call gives an empty path.
std::filesystem::path currentExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void sleepMilliseconds(uint32_t ms) { Sleep(ms); }

uint32_t lastErrorCode() { return GetLastError(); }

std::string systemErrorText(uint32_t code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer. An unknown code leaves the text empty. A buffer is released
  // with LocalFree whenever one was handed out.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0,
                     nullptr);
  std::string text;
  if (length > 0 && buffer) text = toUtf8(std::wstring_view(buffer, length));
  if (buffer) LocalFree(buffer);
  return text;
}

bool debuggerAttached() { return IsDebuggerPresent() != FALSE; }

bool attachToParentConsole() {
  // Fails when there is no parent console or the process already has one. On success, stdout and
  // stderr are reopened on the console's output so C stream writes reach it.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return false;
  FILE* ignored = nullptr;
  _wfreopen_s(&ignored, L"CONOUT$", L"w", stdout);
  _wfreopen_s(&ignored, L"CONOUT$", L"w", stderr);
  return true;
}

bool allocateConsole() {
  if (!AllocConsole()) return false;
  FILE* ignored = nullptr;
  if (_wfreopen_s(&ignored, L"CONOUT$", L"w", stdout) != 0) _dup2(_fileno(stdout), 1);
  if (_wfreopen_s(&ignored, L"CONOUT$", L"w", stderr) != 0) _dup2(_fileno(stdout), 2);
  // Resynchronises the C++ standard streams with the reopened C streams, so std::cout and
  // std::cerr follow them to the console.
  std::ios::sync_with_stdio();
  return true;
}

bool redirectStandardStreams(const std::filesystem::path& file) {
  // CREATE_ALWAYS empties an existing file. Shared read and write access lets the C runtime reopen
  // the same file below while this handle stays open.
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // Both standard handles share the one file handle, so Win32-level writes to either land in the
  // same file.
  SetStdHandle(STD_OUTPUT_HANDLE, handle);
  SetStdHandle(STD_ERROR_HANDLE, handle);
  FILE* ignored = nullptr;
  // Append mode keeps the C streams' writes after whatever has already gone through the Win32
  // handle.
  _wfreopen_s(&ignored, file.c_str(), L"a", stderr);
  _wfreopen_s(&ignored, file.c_str(), L"a", stdout);
  return true;
}

std::filesystem::path hostLogDirectoryPath() {
  PWSTR folder = nullptr;
  std::filesystem::path path;
  // The folder lies under the user's roaming application data. If the lookup fails or gives an
  // empty path, a fixed folder on drive C is used instead.
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder)) && folder && *folder) {
    path = std::filesystem::path(std::wstring(folder)) / L"Quorvane Technology" / L"TolvoVPN";
  }
  // SHGetKnownFolderPath's buffer must be freed by the caller even when the call fails, so it is
  // freed whenever it is set.
  if (folder) CoTaskMemFree(folder);
  if (path.empty()) path = std::filesystem::path(L"C:\\logs\\TolvoVPN");
  return path;
}

// The file is opened with append-only data access, so each WriteFile lands at the current end of
// file even when other handles write too. OPEN_ALWAYS creates a missing file. A failed open stores
// INVALID_HANDLE_VALUE, which isOpen tests.
AppendFile::AppendFile(const std::filesystem::path& path)
    : handle_(reinterpret_cast<intptr_t>(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr))) {}

AppendFile::~AppendFile() {
  if (isOpen()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool AppendFile::isOpen() const { return reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE; }

bool AppendFile::write(std::string_view bytes) {
  if (!isOpen()) return false;
  DWORD written = 0;
  // A short write counts as a failure, as does any write on a file that did not open.
  return WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) &&
         written == bytes.size();
}

void AppendFile::flush() {
  if (isOpen()) FlushFileBuffers(reinterpret_cast<HANDLE>(handle_));
}

std::optional<uint32_t> readAppsUseLightTheme() {
  DWORD value = 0;
  DWORD size = sizeof(value);
  // A missing key or value, or one not of type DWORD, gives nothing. Otherwise the value is
  // returned as read.
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool setDarkFrame(uintptr_t nativeWindow, bool dark) {
  constexpr DWORD kImmersiveDarkMode = 20;
  const BOOL value = dark ? TRUE : FALSE;
  // Returns whether DWM accepted the attribute. The window handle travels as an integer and is
  // cast back here.
  return SUCCEEDED(
      DwmSetWindowAttribute(reinterpret_cast<HWND>(nativeWindow), kImmersiveDarkMode, &value, sizeof(value)));
}

std::optional<std::vector<uint8_t>> generateGuid() {
  GUID guid;
  if (FAILED(CoCreateGuid(&guid))) return std::nullopt;
  // The GUID's 16 bytes are copied in memory order, so its multi-byte fields come out in the
  // machine's byte order.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
  return std::vector<uint8_t>(bytes, bytes + sizeof(guid));
}

}  // namespace host::platform

namespace host::platform {

// Both S_OK and S_FALSE count as success. Each successful call needs its own
// uninitializeComApartment.
bool initializeComApartment() { return SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
void uninitializeComApartment() { CoUninitialize(); }

// No SIGTERM or SIGINT here: the session ends the program through its window.
void setTerminationHandler(std::function<void(const char*)>) {}

}  // namespace host::platform
