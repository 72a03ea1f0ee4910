// The executable's resources as Windows reads them from the file: this test
// program carries the same resource object as the program.
#include <gtest/gtest.h>

#include "host/platform/windows/win_text.h"

#include <winver.h>

#include <cstring>
#include <string>
#include <vector>

namespace host {
namespace {

using platform::internal::toUtf8;

// Reads this executable's whole version resource from its file. The result is empty when the file
// has none or reading it fails.
std::vector<uint8_t> ownVersionInfo() {
  wchar_t path[MAX_PATH] = {};
  // On failure the expectation records it, but the size query still runs with the empty path and
  // returns 0.
  EXPECT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) return {};
  std::vector<uint8_t> info(size);
  if (!GetFileVersionInfoW(path, 0, size, info.data())) return {};
  return info;
}

// Builds \StringFileInfo\<block>\<name>, with block being eight hex digits. "(none)" makes a
// missing value show plainly in the failure message instead of matching an empty expectation.
std::string versionString(std::vector<uint8_t>& info, const std::wstring& block, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = L"\\StringFileInfo\\" + block + L"\\" + name;
  if (!VerQueryValueW(info.data(), query.c_str(), &value, &length) || !value || length == 0) return "(none)";
  // The length counts the closing null.
  return toUtf8(std::wstring_view(static_cast<const wchar_t*>(value), length - 1));
}

TEST(ExecutableResources, VersionResourceNamesTheProductAndItsVersion) {
  std::vector<uint8_t> info = ownVersionInfo();
  ASSERT_FALSE(info.empty()) << "no version resource";

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query "\" gives the fixed, binary part of the version resource.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // MAKELONG puts its first argument in the low word. MAKELONG(6, 4) is therefore major 4, minor
  // 6, and the low pair encodes patch 4, build 186.
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(6, 4)));  // 4.6
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(186, 4)));  // .4.186
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // Each translation is a language and code-page pair. The first pair names the string block to
  // read.
  struct Translation {
    WORD language;
    WORD codePage;
  }* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                             &length));
  ASSERT_GE(length, sizeof(Translation));
  wchar_t block[9] = {};
  // Both words print as four lowercase hex digits, which fills eight of the nine slots and leaves
  // room for the null.
  swprintf(block, 9, L"%04x%04x", translation->language, translation->codePage);

  const struct {
    const wchar_t* name;
    std::string value;
  } fields[] = {
      {L"CompanyName", "Quorvane Technology"}, {L"ProductName", "TolvoVPN"},
      {L"FileDescription", "TolvoVPN"},        {L"InternalName", "TolvoVPN"},
      {L"OriginalFilename", "TolvoVPN.exe"},   {L"FileVersion", "4.6.4+186"},
      {L"ProductVersion", "4.6.4+186"},
  };
  for (const auto& field : fields) {
    EXPECT_EQ(versionString(info, block, field.name), field.value) << toUtf8(field.name);
  }
}

#pragma pack(push, 2)
// A group-icon entry as stored in the resource. It matches an icon file's entry except that the
// last field is the RT_ICON resource id rather than a file offset. pack(2) keeps the WORD fields
// unpadded.
struct IconDirectoryEntry {
  BYTE width;  // 0 is 256
  BYTE height;
  BYTE colors;
  BYTE reserved;
  WORD planes;
  WORD bitCount;
  DWORD bytes;
  WORD id;
};
struct IconDirectory {
  WORD reserved;
  WORD type;
  WORD count;
  // Declared with one element. The loop reads entries up to count from the resource data that
  // follows.
  IconDirectoryEntry entries[1];
};
#pragma pack(pop)

TEST(ExecutableResources, IconGroup101HoldsEverySizeAndDrawsTheShape) {
  const HMODULE module = GetModuleHandleW(nullptr);
  const HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(101), reinterpret_cast<LPCWSTR>(RT_GROUP_ICON));
  ASSERT_TRUE(group) << "no icon group 101";
  const auto* directory = static_cast<const IconDirectory*>(LockResource(LoadResource(module, group)));
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->type, 1);
  std::vector<int> sizes;
  for (WORD i = 0; i < directory->count; ++i) {
    const IconDirectoryEntry& entry = directory->entries[i];
    // A width byte of 0 means 256, so the largest image is listed as 256.
    sizes.push_back(entry.width == 0 ? 256 : entry.width);
    EXPECT_EQ(entry.bitCount, 32);
    // Each image the group lists must exist as an RT_ICON resource under the id it gives.
    EXPECT_TRUE(FindResourceW(module, MAKEINTRESOURCEW(entry.id), reinterpret_cast<LPCWSTR>(RT_ICON)));
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 256}));

  // Drawn on white, the 32-pixel icon shows the accent colour over much of it.
  const HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(101), IMAGE_ICON, 32, 32, 0));
  ASSERT_TRUE(icon);
  BITMAPINFO bitmap{};
  bitmap.bmiHeader.biSize = sizeof(bitmap.bmiHeader);
  bitmap.bmiHeader.biWidth = 32;
  // A negative height makes a top-down bitmap: row 0 is the top, and index 31 * 32 is the first
  // pixel of the bottom row.
  bitmap.bmiHeader.biHeight = -32;
  bitmap.bmiHeader.biPlanes = 1;
  bitmap.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  const HDC dc = CreateCompatibleDC(nullptr);
  const HBITMAP section = CreateDIBSection(dc, &bitmap, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_TRUE(section && bits);
  const HGDIOBJ previous = SelectObject(dc, section);
  // Every pixel starts white, so transparent parts of the icon stay white after drawing.
  std::memset(bits, 0xff, 32 * 32 * 4);
  ASSERT_TRUE(DrawIconEx(dc, 0, 0, icon, 32, 32, 0, nullptr, DI_NORMAL));
  // GDI may batch drawing; flushing makes the drawn pixels visible through bits.
  GdiFlush();
  int accent = 0;
  const auto* pixels = static_cast<const uint32_t*>(bits);
  // Only the low 24 bits are compared. With 1024 pixels, more than 341 must match exactly.
  for (int i = 0; i < 32 * 32; ++i) accent += (pixels[i] & 0xffffff) == 0x08CFBB;
  EXPECT_GT(accent, 32 * 32 / 3);
  // Index 31 * 32 is the bottom-left corner.
  EXPECT_EQ(pixels[31 * 32] & 0xffffff, 0xffffffu) << "a corner stays transparent";
  SelectObject(dc, previous);
  DeleteObject(section);
  DeleteDC(dc);
  DestroyIcon(icon);
}

TEST(ExecutableResources, ManifestAsksForAdministratorPerMonitorV2AndWindows10) {
  const HMODULE module = GetModuleHandleW(nullptr);
  // Manifest id 1 is the one the loader applies to an executable.
  const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(RT_MANIFEST));
  ASSERT_TRUE(resource) << "no manifest 1";
  const auto* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
  ASSERT_TRUE(data);
  // The resource has no terminator, so its size bounds the string.
  const std::string manifest(data, SizeofResource(module, resource));
  // Each fragment is matched as exact text, so reordering attributes or changing spacing fails the
  // test even when the meaning is unchanged.
  for (const char* part : {
           R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)",
           R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2</dpiAwareness>)",
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
       }) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }

  // The system's own parser takes it.
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  ACTCTXW context{};
  context.cbSize = sizeof(context);
  context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.lpSource = path;
  context.lpResourceName = MAKEINTRESOURCEW(1);
  // Creating an activation context from the same resource runs the system's manifest parser.
  // INVALID_HANDLE_VALUE means it rejected the manifest, and the error code is printed.
  const HANDLE activation = CreateActCtxW(&context);
  EXPECT_NE(activation, INVALID_HANDLE_VALUE) << GetLastError();
  if (activation != INVALID_HANDLE_VALUE) ReleaseActCtx(activation);
}

}  // namespace
}  // namespace host
