/*
 * Tells whether a path names a file, and its size, from its attributes without opening it. A
 * missing file or path is `missing`; a folder or any other error is `failed`, with a reason.
 */
#include "kit/src/platform/file_check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "kit/src/platform/windows/windows_text.h"

namespace kit::platform {

FileCheck checkFile(const std::string& path) {
  const std::wstring file = internal::widen(path);
  if (file.empty()) return {FileCheck::Kind::failed, 0, "not a file path"};
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {FileCheck::Kind::missing, 0, {}};
    return {FileCheck::Kind::failed, 0, internal::systemErrorText(code)};
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {FileCheck::Kind::failed, 0, "is a folder"};
  // Joins the two 32-bit halves; high 1 and low 5 give 4294967301.
  const std::uintmax_t size = (std::uintmax_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return {FileCheck::Kind::present, size, {}};
}

}  // namespace kit::platform
