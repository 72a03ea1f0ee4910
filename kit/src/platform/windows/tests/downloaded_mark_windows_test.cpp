// The "downloaded from the internet" mark, written for real and read back as
// data (under Wine in CI).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "kit/src/platform/downloaded_mark.h"

namespace {

// GetTempPathW returns the path's length without the terminating nul, and the path ends in a
// backslash, so callers append a file name directly.
std::wstring tempFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  return std::wstring(buffer, n);
}

// Converts in two passes: the first call, with no output buffer, returns the byte count, and the
// second fills a string of exactly that size. Because the length is passed explicitly, no nul is
// written into the result.
std::string utf8(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// CREATE_ALWAYS truncates whatever is already at the path, and this works the same for a stream
// name. The result is true only when every byte was written.
bool writeFile(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

// Returns "<missing>" when the path cannot be opened, so a failed open never compares equal to
// real content. It reads at most 4096 bytes in one call, which is enough for the short texts these
// tests write.
std::string readFile(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out(4096, '\0');
  DWORD read = 0;
  ReadFile(h, out.data(), DWORD(out.size()), &read, nullptr);
  CloseHandle(h);
  out.resize(read);
  return out;
}

TEST(DownloadedMark, TheStreamIsTheInternetZone) {
  EXPECT_EQ(kit::platform::kInternetZoneIdentifier, "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(kit::platform::internal::zoneIdentifierStreamOf(L"C:\\t\\setup.exe"), L"C:\\t\\setup.exe:Zone.Identifier");
}

// The name has spaces and Chinese letters, so the UTF-8 path handed to the mark must be widened
// correctly for the right file to be found.
TEST(DownloadedMark, AFileGetsTheMarkAndKeepsItsContent) {
  const std::wstring file = tempFolder() + L"tolvo mark \x4e2d\x6587 setup.exe";
  ASSERT_TRUE(writeFile(file, "MZ program"));
  // A mark already there is replaced, not appended to.
  ASSERT_TRUE(writeFile(kit::platform::internal::zoneIdentifierStreamOf(file), "[ZoneTransfer]\r\nZoneId=0\r\nLong"));
  std::string error;
  // Returns false and fills the error text on failure; the error is printed if the assertion
  // fails.
  ASSERT_TRUE(kit::platform::markDownloadedFromInternet(utf8(file), &error)) << error;
  // The older, longer stream content ends in "Long". Exact equality shows that the stream was
  // truncated before writing, not overwritten in place.
  EXPECT_EQ(readFile(kit::platform::internal::zoneIdentifierStreamOf(file)), "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(readFile(file), "MZ program");
  // Deletes the stream before the file so that each test leaves no trace in the temporary folder.
  DeleteFileW(kit::platform::internal::zoneIdentifierStreamOf(file).c_str());
  DeleteFileW(file.c_str());
}

TEST(DownloadedMark, NoFileGetsNoMarkAndNothingIsMade) {
  const std::wstring missing = tempFolder() + L"tolvo-no-such-file.exe";
  std::string error;
  // Marking must fail without creating anything. Writing to "name:Zone.Identifier" would otherwise
  // create an empty base file, which the attribute check below would find.
  EXPECT_FALSE(kit::platform::markDownloadedFromInternet(utf8(missing), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
  // An empty path and a folder are both refused as well.
  EXPECT_FALSE(kit::platform::markDownloadedFromInternet("", &error));
  EXPECT_FALSE(kit::platform::markDownloadedFromInternet(utf8(tempFolder()), &error));  // a folder
}

}  // namespace
