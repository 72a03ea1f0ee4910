// Windows: the display version from the registry (what Settings shows, e.g.
// "23H2") and the computer's DNS host name.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "kit/src/platform/device_info.h"

namespace kit::platform {

namespace {

// Converts in two passes: the first call with no buffer only measures the UTF-8 byte count, the
// second fills it. The input is taken by length, not up to a NUL, so the result carries no
// terminator; a zero or negative length, or a failed measurement, gives an empty string.
std::string toUtf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::string registryText(const wchar_t* subKey, const wchar_t* name) {
  DWORD bytes = 0;
  // The first call passes no buffer and only learns the size in bytes, terminator included;
  // RRF_RT_REG_SZ refuses any other value type. A missing value, a wrong type or a zero size all
  // give an empty string.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subKey, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
      bytes == 0) {
    return {};
  }
  // One zeroed character more than reported keeps the text terminated. `bytes` is then reset to
  // the whole buffer, because the second call reads it as the capacity.
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subKey, name, RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes) != ERROR_SUCCESS) {
    return {};
  }
  // wcsnlen stops at the first NUL, so the terminator is dropped, and it never reads past the
  // buffer.
  return toUtf8(buffer.data(), static_cast<int>(wcsnlen(buffer.data(), buffer.size())));
}

std::string computerName() {
  DWORD length = 0;
  // Called without a buffer, this fails and sets `length` to the size needed, terminator included.
  // Zero means the name cannot be read.
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &length);
  if (length == 0) return {};
  std::vector<wchar_t> buffer(length + 1, L'\0');
  length = static_cast<DWORD>(buffer.size());
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &length)) return {};
  // On success `length` counts the characters copied, without the terminator.
  return toUtf8(buffer.data(), static_cast<int>(length));
}

}  // namespace

// A value that cannot be read leaves its field empty; no error is reported.
DeviceInfo internal::systemDeviceInfo() {
  constexpr const wchar_t* kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  DeviceInfo info;
  info.displayVersion = registryText(kCurrentVersion, L"DisplayVersion");
  // Releases before 20H2 have only the release id ("2004").
  if (info.displayVersion.empty()) info.displayVersion = registryText(kCurrentVersion, L"ReleaseId");
  info.computerName = computerName();
  return info;
}

}  // namespace kit::platform
