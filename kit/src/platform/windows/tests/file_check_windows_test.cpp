// The report's file check with program folders named outside the ANSI code
// page (under Wine in CI): found, sized and told apart from a folder.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "kit/src/platform/file_check.h"

namespace {

using kit::platform::FileCheck;

// Same helper as in the mark test: the temporary folder with its trailing backslash, sized by
// GetTempPathW's return value.
std::wstring tempFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  return std::wstring(buffer, n);
}

// Two-pass UTF-8 conversion: the first call measures, the second fills a string of exactly that
// length.
std::string utf8(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Writes `size` bytes of filler, so the size the check reports can be compared with a known
// number. CREATE_ALWAYS truncates a file left by an earlier run.
bool writeFile(const std::wstring& path, std::size_t size) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::string bytes(size, 'w');
  DWORD written = 0;
  const BOOL ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

TEST(FileCheck, FindsAFileInAFolderNamedOutsideTheAnsiCodePage) {
  // The process id keeps folders from separate runs apart.
  const std::wstring base = tempFolder() + L"tolvo-check-" + std::to_wstring(GetCurrentProcessId());
  // Chinese, Cyrillic and Greek letters: no single ANSI code page holds them all.
  const std::wstring folder = base + L"-程序 Программа Ωμέγα";
  // ERROR_ALREADY_EXISTS is accepted so that a run after an interrupted one still proceeds.
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring dll = folder + L"\\wintun.dll";
  ASSERT_TRUE(writeFile(dll, 1234));

  // checkFile takes a UTF-8 path. Finding the file and reporting 1234 bytes shows that the name
  // was not passed through a narrow code page.
  const FileCheck present = kit::platform::checkFile(utf8(dll));
  EXPECT_EQ(present.kind, FileCheck::Kind::present) << present.error;
  EXPECT_EQ(present.size, 1234u);

  const FileCheck missing = kit::platform::checkFile(utf8(folder + L"\\other.dll"));
  EXPECT_EQ(missing.kind, FileCheck::Kind::missing) << missing.error;
  // A missing parent folder is reported as missing, the same as a missing file, not as a failure.
  const FileCheck noFolder = kit::platform::checkFile(utf8(folder + L"-gone\\wintun.dll"));
  EXPECT_EQ(noFolder.kind, FileCheck::Kind::missing) << noFolder.error;

  const std::wstring named = folder + L"\\named.dll";
  ASSERT_TRUE(CreateDirectoryW(named.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  // A folder at the path is a failure with its own text, not present with some size.
  const FileCheck aFolder = kit::platform::checkFile(utf8(named));
  EXPECT_EQ(aFolder.kind, FileCheck::Kind::failed);
  EXPECT_EQ(aFolder.error, "is a folder");

  // The 0xff byte never occurs in valid UTF-8, so the path cannot be converted and the check fails
  // instead of looking up a mangled name.
  EXPECT_EQ(kit::platform::checkFile("").kind, FileCheck::Kind::failed);
  EXPECT_EQ(kit::platform::checkFile("bad \xff utf-8").kind, FileCheck::Kind::failed);

  // Cleanup goes innermost first, because RemoveDirectoryW only removes empty folders.
  RemoveDirectoryW(named.c_str());
  DeleteFileW(dll.c_str());
  RemoveDirectoryW(folder.c_str());
}

}  // namespace
