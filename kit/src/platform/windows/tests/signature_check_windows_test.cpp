// The installer checks on Windows, run for real (under Wine in CI): the
// signature check on the test installers and bad files, the private folder's
// access list and the hold's sharing.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/src/platform/signature_check.h"
#include "kit/src/platform/windows/folder_access.h"

namespace {

using kit::platform::checkFileSignature;
using kit::platform::expectedInstallerSigner;
using kit::platform::HeldFile;
using kit::platform::makePrivateFolder;

// Empty input returns at once, without calling the conversion with a zero length.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// Mirror of narrow: measure with a null buffer, then convert into a string of exactly that size.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
  return out;
}

// The folder of the test program: the build puts the test installers beside it.
std::string programFolder() {
  // The module path is truncated at MAX_PATH. Cutting at the last separator of either kind keeps
  // the folder without a trailing one, so callers add their own backslash.
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return narrow(folder.substr(0, folder.find_last_of(L"\\/")));
}

// A fresh folder for one test under the temporary folder.
class Scratch {
 public:
  // GetTempPathW's result ends in a backslash. The process id and tick count keep one test's
  // folder apart from another's. The result of CreateDirectoryW is not checked here; later file
  // writes would fail if it were missing.
  Scratch() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = narrow(temp) + "tolvo-signature-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount64());
    CreateDirectoryW(widen(path_).c_str(), nullptr);
  }
  // Removes everything the test made, including links and junctions, when the test ends.
  ~Scratch() { removeTree(widen(path_)); }
  const std::string& path() const { return path_; }

 private:
  // Depth-first removal. A folder that is a reparse point (a symbolic link or junction) is removed
  // as the link itself and never entered, so files where it points, possibly outside the scratch
  // folder, are not deleted.
  static void removeTree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        // The find results include "." and "..", which would otherwise recurse into this folder
        // and its parent.
        if (name == L"." || name == L"..") continue;
        const std::wstring child = folder + L"\\" + name;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
          removeTree(child);
        else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveDirectoryW(child.c_str());
        else
          DeleteFileW(child.c_str());
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    // Runs last, once the contents are gone, because only an empty folder can be removed.
    RemoveDirectoryW(folder.c_str());
  }
  std::string path_;
};

// The ASSERTs here return from this helper only; the calling test goes on, and the failure is
// still recorded.
void writeFile(const std::string& path, const std::string& bytes) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(file);
  ASSERT_EQ(written, bytes.size());
}

// Reads in 64 KiB pieces until ReadFile reports zero bytes at end of file. An unopenable path
// gives an empty string, the same as an empty file, so callers that need content assert it is
// non-empty.
std::string readFile(const std::string& path) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  CloseHandle(file);
  return out;
}

TEST(WindowsSignatureCheck, UnsignedAndUntrustedInstallersAreRefused) {
  // The installers are copied by the build into an "installers" folder beside the test program.
  const std::string installers = programFolder() + "\\installers\\";
  struct Case {
    const char* file;
    // Checked below through its first character: a nul means any non-empty reason passes.
    const char* reason;  // empty: any reason
  };
  const Case cases[] = {
      {"unsigned.exe", "the file is not signed"},
      {"other-signer.exe", "the signature is not from a trusted certificate authority"},
      // The test signing authority is not among the system's roots here.
      {"maker-signed.exe", "the signature is not from a trusted certificate authority"},
      {"altered.exe", ""},
  };
  for (const auto& c : cases) {
    const std::string path = installers + c.file;
    // Makes sure each refusal comes from the signature, not from the test file being absent.
    ASSERT_FALSE(readFile(path).empty()) << path;
    const auto result = checkFileSignature(path, expectedInstallerSigner());
    EXPECT_FALSE(result.trusted) << c.file;
    EXPECT_FALSE(result.reason.empty()) << c.file;
    if (*c.reason) {
      EXPECT_EQ(result.reason, c.reason) << c.file;
    }
  }
}

TEST(WindowsSignatureCheck, BadFilesAreRefusedWithAReason) {
  Scratch scratch;
  const std::string dir = scratch.path() + "\\";
  const std::string signedBytes = readFile(programFolder() + "\\installers\\maker-signed.exe");
  // The size check ensures that removing 100 bytes below still leaves most of a real signed
  // program.
  ASSERT_GT(signedBytes.size(), 4096u);
  writeFile(dir + "empty.exe", "");
  writeFile(dir + "text.exe", "MZ is where it starts, but this is only text.\r\n");
  // Cuts the last 100 bytes off a signed program, damaging its tail while keeping its header.
  writeFile(dir + "truncated.exe", signedBytes.substr(0, signedBytes.size() - 100));
  // A folder with an .exe name checks that the signature check refuses what is not a file.
  ASSERT_TRUE(CreateDirectoryW(widen(dir + "folder.exe").c_str(), nullptr));
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {dir + "missing.exe", ""},
      {"", "no file"},
      {dir + "empty.exe", "the file is empty"},
      {dir + "folder.exe", "not a file"},
      {dir + "text.exe", ""},
      {dir + "truncated.exe", ""},
  };
  for (const auto& c : cases) {
    const auto result = checkFileSignature(c.path, expectedInstallerSigner());
    EXPECT_FALSE(result.trusted) << c.path;
    EXPECT_FALSE(result.reason.empty()) << c.path;
    if (*c.reason) {
      EXPECT_EQ(result.reason, c.reason) << c.path;
    }
  }
  // With an empty expected signer the reason is about the signer, not the file's contents, so the
  // signer is judged before the file.
  EXPECT_EQ(checkFileSignature(dir + "text.exe", "").reason, "no signer is trusted");
}

// The folder's owner and access list as SDDL.
std::string securityOf(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return "<unreadable>";
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string out = text ? narrow(text) : "<none>";
  LocalFree(text);
  LocalFree(descriptor);
  return out;
}

// Parses the SDDL and creates the folder with that descriptor. The result is false on bad SDDL, or
// when the folder cannot be made, including when it already exists.
bool makeFolderWith(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const bool made = CreateDirectoryW(widen(path).c_str(), &attributes);
  LocalFree(descriptor);
  return made;
}

// In SDDL terms: owner built-in Administrators (BA), and a protected access list (P) that inherits
// nothing from the parent. Full access (FA) goes only to Administrators and SYSTEM (SY), passed on
// to files and subfolders (OICI).
constexpr wchar_t kPrivate[] = L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

// Wine keeps no access lists on folders: it answers one made from the
// folder's Unix owner and mode, whatever the folder was made with.
bool systemKeepsAccessLists(const Scratch& scratch) {
  // A folder made with kPrivate reads back as exactly kPrivate only where the system stores what
  // it was given. The probe is removed either way, so it does not show up in later checks.
  const std::string probe = scratch.path() + "\\probe";
  const bool kept = makeFolderWith(probe, kPrivate) && widen(securityOf(probe)) == kPrivate;
  RemoveDirectoryW(widen(probe).c_str());
  return kept;
}

TEST(WindowsPrivateFolder, MadeForAdministratorsAndSystemAndReused) {
  Scratch scratch;
  // The call comes before the probe because the probe needs the scratch folder; the two do not
  // touch each other's names.
  const auto made = makePrivateFolder(scratch.path(), "update");
  if (!systemKeepsAccessLists(scratch)) {
    // The folder it made does not carry the access list asked for, so it is not used.
    EXPECT_FALSE(made.ok);
    EXPECT_EQ(made.error, "the folder " + scratch.path() + "\\update belongs to another user");
    GTEST_SKIP() << "this system keeps no access lists on folders: " << securityOf(scratch.path() + "\\update");
  }
  ASSERT_TRUE(made.ok) << made.error << " " << securityOf(scratch.path() + "\\update");
  EXPECT_EQ(made.path, scratch.path() + "\\update");
  // The folder must carry exactly the private list, with nothing inherited from the temporary
  // folder.
  EXPECT_EQ(securityOf(made.path), "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)");

  writeFile(made.path + "\\kept.exe", "kept");
  // The trailing backslash on the base must not change the result. The existing folder is reused,
  // not recreated, so the file written into it survives.
  const auto again = makePrivateFolder(scratch.path() + "\\", "update");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.path, made.path);
  EXPECT_EQ(readFile(made.path + "\\kept.exe"), "kept");
}

TEST(WindowsPrivateFolder, RefusedWhenOthersCanWriteOrNotAFolder) {
  Scratch scratch;
  const std::string base = scratch.path() + "\\";
  // WD is Everyone, given full access.
  ASSERT_TRUE(makeFolderWith(base + "everyone", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)"));
  // Built-in Users (BU) get only a narrow right mask, not full access, and that still counts as
  // others writing.
  ASSERT_TRUE(makeFolderWith(base + "users-add", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x100002;;;BU)"));
  // The Authenticated Users entry is inherit-only (IO): it does not apply to the folder itself,
  // only to what is made in it, and it is still refused.
  ASSERT_TRUE(makeFolderWith(base + "inherited", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;FA;;;AU)"));
  // No D: part means no access list at all, which grants everyone full access.
  ASSERT_TRUE(makeFolderWith(base + "no-list", L"O:BA"));
  // A folder owned by Everyone (WD) is refused as another's even with a private list.
  ASSERT_TRUE(makeFolderWith(base + "user-owned", L"O:WDD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"));
  writeFile(base + "file", "not a folder");
  struct Case {
    const char* name;
    std::string error;
  };
  // Probed after the folders above exist; the probe uses its own name, so it does not disturb
  // them.
  const bool keepsAccessLists = systemKeepsAccessLists(scratch);
  // The last five are refused by name before the disk is touched: empty, "..", a separator, a
  // colon (which would name a stream) and a trailing dot.
  const Case cases[] = {
      {"everyone", "others can write to the folder " + base + "everyone"},
      {"users-add", "others can write to the folder " + base + "users-add"},
      {"inherited", "others can write to the folder " + base + "inherited"},
      {"no-list", "others can write to the folder " + base + "no-list"},
      {"user-owned", "the folder " + base + "user-owned belongs to another user"},
      {"file", base + "file is not a folder"},
      {"", "not a folder name: "},
      {"..", "not a folder name: .."},
      {"a\\b", "not a folder name: a\\b"},
      {"a:b", "not a folder name: a:b"},
      {"trailing.", "not a folder name: trailing."},
  };
  for (const auto& c : cases) {
    const auto result = makePrivateFolder(scratch.path(), c.name);
    EXPECT_FALSE(result.ok) << c.name << " " << securityOf(base + c.name);
    // A refused folder never comes back with a path, so callers cannot use it by mistake.
    EXPECT_TRUE(result.path.empty()) << c.name;
    // Without kept access lists every folder is refused, as owned by the user.
    if (keepsAccessLists || c.error.find("others can write") == std::string::npos) {
      EXPECT_EQ(result.error, c.error) << c.name << " " << securityOf(base + c.name);
    }
  }
  // A refused folder is left as it was.
  if (keepsAccessLists) {
    EXPECT_EQ(securityOf(base + "everyone"), "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)");
  }
}

// This process's user as SDDL text (S-1-5-21-...).
std::wstring processUserSid() {
  // Takes the first of the process's identities as its user. Each identity is a byte vector
  // holding a SID. An empty result means none was found or the conversion failed.
  const auto identities = kit::platform::internal::processIdentities();
  if (identities.empty()) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(PSID(const_cast<BYTE*>(identities.front().data())), &text)) return {};
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// Replaces every "USER" with the SID. The search resumes after the inserted text, so the SID
// itself is never searched. For example, "O:USERD:(A;;FA;;;USER)" gets two replacements.
std::wstring withUser(std::wstring sddl, const std::wstring& user) {
  for (size_t at = sddl.find(L"USER"); at != std::wstring::npos; at = sddl.find(L"USER", at + user.size()))
    sddl.replace(at, 4, user);
  return sddl;
}

// The judgement on access lists as data, so that it holds where the system
// keeps none: a folder of ours that only we may change is closed in place, a
// folder others could write to or own is not touched.
TEST(WindowsPrivateFolder, OwnerAndAccessListAreJudgedAsData) {
  using kit::platform::internal::FolderAccess;
  // Needed because several cases below name this process's user, and a different user would change
  // the verdict.
  const std::wstring user = processUserSid();
  ASSERT_FALSE(user.empty());
  // The cases show four verdicts. kept: only Administrators and SYSTEM can write; denials and
  // creator-owner entries do not count. makePrivate: the folder is ours or merely readable by
  // others. othersCanWrite: anyone else holds a write right, directly, through an inherit-only
  // entry, or because there is no list. othersOwn: the owner is neither us nor Administrators nor
  // SYSTEM.
  const struct {
    const char* what;
    const wchar_t* sddl;  // USER stands for this process's user
    FolderAccess expected;
  } cases[] = {
      {"the private form", kPrivate, FolderAccess::kept},
      {"owned by SYSTEM", L"O:SYD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", FolderAccess::kept},
      {"creator owner and a denial", L"O:BAD:(D;;FA;;;WD)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)", FolderAccess::kept},
      {"the temporary folder's inherited list", L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;USER)",
       FolderAccess::makePrivate},
      {"made by this user unelevated", L"O:USERD:(A;OICI;FA;;;USER)(A;OICI;FA;;;SY)", FolderAccess::makePrivate},
      {"owned by this user, closed", L"O:USERD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", FolderAccess::makePrivate},
      {"others may read", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FR;;;BU)", FolderAccess::makePrivate},
      {"everyone may write", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)",
       FolderAccess::othersCanWrite},
      {"users may add folders", L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x100004;;;BU)", FolderAccess::othersCanWrite},
      {"inherited write for what is made in it", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;FA;;;AU)",
       FolderAccess::othersCanWrite},
      {"this user's, others may write", L"O:USERD:(A;OICI;FA;;;USER)(A;OICI;FW;;;BU)", FolderAccess::othersCanWrite},
      {"no access list", L"O:BA", FolderAccess::othersCanWrite},
      {"owned by everyone", L"O:WDD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", FolderAccess::othersOwn},
      {"owned by another user", L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)",
       FolderAccess::othersOwn},
  };
  const auto identities = kit::platform::internal::processIdentities();
  // The PSIDs point into `identities`, which must stay alive while they are used in the loop.
  std::vector<PSID> self;
  for (const auto& sid : identities) self.push_back(PSID(const_cast<BYTE*>(sid.data())));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring sddl = withUser(c.sddl, user);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Built purely from text, with no folder on disk, so this runs the same under Wine.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                     nullptr))
        << GetLastError();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    // When the descriptor has no access list, null is passed, standing for "no access list".
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    EXPECT_EQ(kit::platform::internal::judgeFolderAccess(owner, present ? dacl : nullptr, self), c.expected);
    LocalFree(descriptor);
  }
}

// A folder of ours with the temporary folder's inherited access list, or
// made by this user, is closed through its handle and used; what is in it
// stays. Needs a system that keeps access lists.
TEST(WindowsPrivateFolder, OurOwnFolderThatIsNotClosedIsMadePrivate) {
  // Skipped without kept lists, because the closing is checked by reading the list back.
  Scratch scratch;
  if (!systemKeepsAccessLists(scratch)) GTEST_SKIP() << "this system keeps no access lists on folders";
  const std::wstring user = processUserSid();
  const std::string base = scratch.path() + "\\";
  // An inherited list, one made by this user, and one where others may read: each must be made
  // private, not refused.
  const struct {
    const char* name;
    const wchar_t* sddl;
  } cases[] = {
      {"inherited", L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;USER)"},
      {"user-made", L"O:USERD:(A;OICI;FA;;;USER)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"readable", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FR;;;BU)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(makeFolderWith(base + c.name, withUser(c.sddl, user).c_str())) << GetLastError();
    writeFile(base + c.name + "\\kept.png", "kept");
    const auto made = makePrivateFolder(scratch.path(), c.name);
    // The folder is kept held after being closed, and the access list afterwards equals kPrivate
    // exactly, with no leftover entries.
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_TRUE(made.folder.isHeld());
    EXPECT_EQ(widen(securityOf(made.path)), std::wstring(kPrivate));
    // Closing changes only the list; the file made before stays with its content.
    EXPECT_EQ(readFile(made.path + "\\kept.png"), "kept");
  }
}

TEST(WindowsPrivateFolder, ALinkInItsPlaceIsRefused) {
  Scratch scratch;
  const std::string base = scratch.path() + "\\";
  ASSERT_TRUE(makeFolderWith(base + "real", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"));
  // ALLOW_UNPRIVILEGED_CREATE lets the link be made without administrator rights where the system
  // permits it; elsewhere the test is skipped, not failed.
  if (!CreateSymbolicLinkW(widen(base + "linked").c_str(), widen(base + "real").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
  const DWORD attributes = GetFileAttributesW(widen(base + "linked").c_str());
  // The refusal is tested only where the link shows as a reparse point, which is what the folder
  // check can see.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "this system does not show the link as one (attributes " << attributes << ")";
  const auto result = makePrivateFolder(scratch.path(), "linked");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "the folder " + base + "linked is a link");
}

// Makes the empty folder `link` a junction (a mount point) to `target`,
// which needs no privilege on Windows; false where the system cannot.
bool makeJunction(const std::wstring& link, const std::wstring& target) {
  // A junction is set on an existing empty folder, which becomes the link.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all, and FILE_FLAG_OPEN_REPARSE_POINT
  // opens the folder itself rather than anything it points to.
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // The mount point's reparse data: tag, length, then the offsets and lengths
  // of the substitute and print names, and both names, each ending in a nul.
  const std::wstring substitute = L"\\??\\" + target;
  const auto substituteBytes = USHORT(substitute.size() * sizeof(wchar_t));
  const auto printBytes = USHORT(target.size() * sizeof(wchar_t));
  // Example: with target "C:\t\real" (9 characters), the substitute has 13 characters, or 26
  // bytes, and the print name 18 bytes. The buffer is 16 + 26 + 2 + 18 + 2 = 64 bytes, the length
  // field is 56 (the size without the 8-byte header), and the print name starts at offset 28 in
  // the names.
  std::vector<BYTE> data(16 + substituteBytes + 2 + printBytes + 2, 0);
  auto put16 = [&](size_t at, USHORT value) { std::memcpy(&data[at], &value, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&data[0], &tag, 4);
  put16(4, USHORT(data.size() - 8));
  // Offsets at 8 and 12 count from the start of the names at byte 16, not from the buffer's start.
  put16(8, 0);
  put16(10, substituteBytes);
  put16(12, USHORT(substituteBytes + 2));
  put16(14, printBytes);
  std::memcpy(&data[16], substitute.data(), substituteBytes);
  std::memcpy(&data[16 + substituteBytes + 2], target.data(), printBytes);
  DWORD returned = 0;
  const BOOL made =
      DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(), DWORD(data.size()), nullptr, 0, &returned, nullptr);
  CloseHandle(handle);
  return made;
}

// A junction is no symbolic link to most checks, and writes go where it points.
TEST(WindowsPrivateFolder, AJunctionInItsPlaceIsRefused) {
  // A junction's writes would land in the real folder, so it must be refused like a link, and
  // nothing may be left held.
  Scratch scratch;
  const std::string base = scratch.path() + "\\";
  ASSERT_TRUE(makeFolderWith(base + "real", kPrivate));
  if (!makeJunction(widen(base + "junction"), widen(base + "real")))
    GTEST_SKIP() << "no junctions here (error " << GetLastError() << ")";
  const DWORD attributes = GetFileAttributesW(widen(base + "junction").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "this system does not show the junction as one (attributes " << attributes << ")";
  const auto result = makePrivateFolder(scratch.path(), "junction");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "the folder " + base + "junction is a link");
  EXPECT_FALSE(result.folder.isHeld());
}

// Where the system keeps no access lists (Wine), the folder's owner and
// access list are not judged, so that the hold itself can be tested there.
class AccessJudgedWhereKept {
 public:
  // Turns the access judgement off only where access lists are not kept. The destructor turns it
  // back on, so later tests judge again. Copying is deleted so that the reset happens exactly
  // once.
  explicit AccessJudgedWhereKept(const Scratch& scratch) {
    kit::platform::internal::skipFolderAccessCheckForTests(!systemKeepsAccessLists(scratch));
  }
  ~AccessJudgedWhereKept() { kit::platform::internal::skipFolderAccessCheckForTests(false); }
  AccessJudgedWhereKept(const AccessJudgedWhereKept&) = delete;
  AccessJudgedWhereKept& operator=(const AccessJudgedWhereKept&) = delete;
};

TEST(WindowsPrivateFolder, HeldSoThatNoOneRenamesOrDeletesIt) {
  Scratch scratch;
  AccessJudgedWhereKept access(scratch);
  const std::string path = scratch.path() + "\\update";
  const std::wstring folder = widen(path);
  const std::wstring moved = widen(path + "-moved");
  {
    auto made = makePrivateFolder(scratch.path(), "update");
    ASSERT_TRUE(made.ok) << made.error;
    ASSERT_TRUE(made.folder.isHeld());
    EXPECT_EQ(made.folder.path(), path);
    EXPECT_FALSE(MoveFileW(folder.c_str(), moved.c_str()));
    // The hold shares no delete access, so renaming and removing fail with a sharing violation
    // rather than a missing right.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(RemoveDirectoryW(folder.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    // Files are still made and removed in it, and a second download holds it too.
    writeFile(path + "\\installer.exe", "installer");
    EXPECT_TRUE(DeleteFileW(widen(path + "\\installer.exe").c_str())) << GetLastError();
    // A second call succeeds while the first still holds the folder, so holds share with each
    // other.
    const auto again = makePrivateFolder(scratch.path(), "update");
    EXPECT_TRUE(again.ok) << again.error;
  }
  // The hold ended with the objects.
  EXPECT_TRUE(MoveFileW(folder.c_str(), moved.c_str())) << GetLastError();
}

TEST(WindowsPrivateFolder, ConfirmsOnlyAFileHeldDirectlyInIt) {
  Scratch scratch;
  AccessJudgedWhereKept access(scratch);
  auto made = makePrivateFolder(scratch.path(), "update");
  ASSERT_TRUE(made.ok) << made.error;
  const std::string installer = made.path + "\\installer.exe";
  writeFile(installer, "installer");
  {
    const HeldFile held = HeldFile::hold(installer);
    ASSERT_TRUE(held.isHeld());
    // An empty string means confirmed.
    EXPECT_EQ(made.folder.confirm(held), "");
  }
  ASSERT_TRUE(CreateDirectoryW(widen(made.path + "\\sub").c_str(), nullptr));
  writeFile(made.path + "\\sub\\inner.exe", "inner");
  writeFile(scratch.path() + "\\elsewhere.exe", "elsewhere");
  // Refused: a file outside the folder, one in a subfolder, and even spellings of the right file
  // with a doubled separator or a "." step.
  for (const std::string& path : {scratch.path() + "\\elsewhere.exe", made.path + "\\sub\\inner.exe",
                                  made.path + "\\\\installer.exe", scratch.path() + "\\.\\update\\installer.exe"}) {
    const HeldFile held = HeldFile::hold(path);
    ASSERT_TRUE(held.isHeld()) << path;
    EXPECT_EQ(made.folder.confirm(held), "the installer " + path + " is not in the folder " + made.path);
  }
  // A held folder with an unheld file, and an unheld folder with a held file, each give their own
  // message.
  EXPECT_EQ(made.folder.confirm(HeldFile()), "the installer is not held");
  EXPECT_EQ(kit::platform::HeldFolder().confirm(HeldFile::hold(installer)), "the folder is not held");
  // After release the folder confirms nothing, even a file that is really in it.
  made.folder.release();
  EXPECT_FALSE(made.folder.isHeld());
  EXPECT_EQ(made.folder.confirm(HeldFile::hold(installer)), "the folder is not held");
}

TEST(WindowsPrivateFolder, AnAccessListOpenedWhileHeldIsNoticed) {
  Scratch scratch;
  if (!systemKeepsAccessLists(scratch)) GTEST_SKIP() << "this system keeps no access lists on folders";
  auto made = makePrivateFolder(scratch.path(), "update");
  ASSERT_TRUE(made.ok) << made.error;
  const std::string installer = made.path + "\\installer.exe";
  writeFile(installer, "installer");
  const HeldFile held = HeldFile::hold(installer);
  ASSERT_TRUE(held.isHeld());
  // First confirmed while the list is private, so the later failure comes only from the change.
  ASSERT_EQ(made.folder.confirm(held), "");
  // Everyone may add files now: changing the access list needs no delete sharing.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring folder = widen(made.path);
  // SetNamedSecurityInfoW takes a non-const name, hence the mutable copy. PROTECTED keeps the new
  // list from merging in what the parent gives.
  const DWORD status = SetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, dacl, nullptr);
  LocalFree(descriptor);
  ASSERT_EQ(status, DWORD(ERROR_SUCCESS));
  // confirm reads the list again, so a change made while the folder is held is reported.
  EXPECT_EQ(made.folder.confirm(held), "others can write to the folder " + made.path);
}

TEST(WindowsHeldFile, NoOneWritesRenamesOrDeletesTheFileWhileItIsHeld) {
  Scratch scratch;
  const std::string path = scratch.path() + "\\installer.exe";
  const std::wstring file = widen(path);
  writeFile(path, "installer");
  {
    std::string error;
    HeldFile held = HeldFile::hold(path, &error);
    ASSERT_TRUE(held.isHeld()) << error;
    EXPECT_EQ(held.path(), path);
    // After the move only `moved` holds the file; the handle is not shared between the two.
    HeldFile moved(std::move(held));
    EXPECT_FALSE(held.isHeld());  // NOLINT(bugprone-use-after-move): the moved-from object holds nothing
    ASSERT_TRUE(moved.isHeld());

    // Asking to write with every sharing mode still fails with a sharing violation, because the
    // hold shares only reading.
    HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    EXPECT_FALSE(MoveFileW(file.c_str(), widen(scratch.path() + "\\moved.exe").c_str()));
    writeFile(scratch.path() + "\\swap.exe", "swapped");
    // Replacing the file by moving another over it is refused too, so its content cannot be
    // swapped while held.
    EXPECT_FALSE(MoveFileExW(widen(scratch.path() + "\\swap.exe").c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));

    // Reading stays possible: the check and the system's open read it.
    HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    EXPECT_EQ(readFile(path), "installer");
    // The signature check runs on the held file and reaches a verdict. The file is plain text, so
    // that verdict is not trusted.
    EXPECT_FALSE(checkFileSignature(path, expectedInstallerSigner()).trusted);
  }
  // The hold ended with the object.
  EXPECT_TRUE(DeleteFileW(file.c_str())) << GetLastError();
}

TEST(WindowsHeldFile, AHeldProgramCanStillBeStarted) {
  Scratch scratch;
  const std::string path = scratch.path() + "\\installer.exe";
  // The unsigned test installer is a real program. The final TRUE refuses to overwrite an existing
  // file.
  ASSERT_TRUE(CopyFileW(widen(programFolder() + "\\installers\\unsigned.exe").c_str(), widen(path).c_str(), TRUE));
  HeldFile held = HeldFile::hold(path);
  ASSERT_TRUE(held.isHeld());
  // CreateProcessW may write into the command line, so it gets a mutable buffer holding the quoted
  // path.
  std::wstring commandLine = L"\"" + widen(path) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(widen(path).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process))
      << GetLastError();
  // Waits up to 60 seconds. exitCode starts at 1, so a failed read of the exit code cannot pass as
  // 0.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  EXPECT_EQ(exitCode, 0u);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Starting the program must not end the hold.
  EXPECT_TRUE(held.isHeld());
}

TEST(WindowsHeldFile, RefusesWhatIsNotARegularFile) {
  Scratch scratch;
  ASSERT_TRUE(CreateDirectoryW(widen(scratch.path() + "\\folder.exe").c_str(), nullptr));
  // A missing file, a folder and an empty path must each come back unheld with an error.
  for (const std::string& path : {scratch.path() + "\\missing.exe", scratch.path() + "\\folder.exe", std::string()}) {
    std::string error;
    HeldFile held = HeldFile::hold(path, &error);
    EXPECT_FALSE(held.isHeld()) << path;
    EXPECT_FALSE(error.empty()) << path;
  }
}

}  // namespace
