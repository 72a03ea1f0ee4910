/*
 * Marks an existing file as downloaded from the Internet by writing kInternetZoneIdentifier into
 * its Zone.Identifier alternate data stream. It reports failure through `error` rather than
 * throwing.
 */
#include "kit/src/platform/downloaded_mark.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "kit/src/platform/windows/windows_text.h"

namespace kit::platform {
namespace {

// Reads GetLastError when it is called, so it must run right after the failing call.
std::string lastError(const char* what) { return std::string(what) + " (error " + std::to_string(GetLastError()) + ")"; }

}  // namespace

namespace internal {
// Appending ":Zone.Identifier" names that stream of the file, e.g. C:\d\a.exe becomes
// C:\d\a.exe:Zone.Identifier.
std::wstring zoneIdentifierStreamOf(std::wstring_view path) { return std::wstring(path) + L":Zone.Identifier"; }
}  // namespace internal

bool markDownloadedFromInternet(const std::string& path, std::string* error) {
  const std::wstring file = internal::widen(path);
  if (file.empty()) {
    if (error) *error = "not a file path";
    return false;
  }
  // The stream belongs to an existing file; never make the file itself here.
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (error) *error = "no such file";
    return false;
  }
  const std::wstring stream = internal::zoneIdentifierStreamOf(file);
  // CREATE_ALWAYS replaces any earlier mark; a share mode of 0 keeps others out while it is
  // written.
  HANDLE handle = CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (error) *error = lastError("cannot open the Zone.Identifier stream");
    return false;
  }
  DWORD written = 0;
  const BOOL ok = WriteFile(handle, kInternetZoneIdentifier.data(), DWORD(kInternetZoneIdentifier.size()), &written,
                            nullptr);
  // The text is taken before CloseHandle, which could change the last error.
  const std::string writeError = ok ? std::string() : lastError("cannot write the Zone.Identifier stream");
  CloseHandle(handle);
  // A write that succeeds but writes fewer bytes still fails.
  if (!ok || written != kInternetZoneIdentifier.size()) {
    if (error) *error = writeError.empty() ? "short write of the Zone.Identifier stream" : writeError;
    return false;
  }
  return true;
}

}  // namespace kit::platform
