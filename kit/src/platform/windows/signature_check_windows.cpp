// The installer checks on Windows: WinVerifyTrust's generic verify action for
// the Authenticode signature, the leaf certificate of its signer for the
// signer's name, an access list of Administrators and SYSTEM for the private
// folder, held by a handle without delete sharing, and a handle without write
// or delete sharing for the hold on the file.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/src/platform/signature_check.h"
#include "kit/src/platform/windows/folder_access.h"
#include "kit/src/platform/windows/windows_text.h"

#ifndef TOLVO_INSTALLER_SIGNER
#error "TOLVO_INSTALLER_SIGNER comes from the build"
#endif

namespace kit::platform {

namespace {

// A name with a NUL inside would be cut short by the system: refused too.
std::wstring widen(std::string_view utf8, bool* ok) {
  std::wstring out = internal::widen(utf8, ok);
  if (out.find(L'\0') != std::wstring::npos) *ok = false;
  return out;
}

using internal::narrow;

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length ? narrow(buffer, length) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "0x%08lX", static_cast<unsigned long>(code));
  return text.empty() ? std::string("error ") + code_text : text + " (" + code_text + ")";
}

SignatureCheckResult refused(std::string reason) { return {false, std::move(reason)}; }

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::string reasonOfTrustResult(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE:
      return "the file is not signed";
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return "the file is not a signed program";
    case TRUST_E_BAD_DIGEST:
      return "the file was changed after it was signed";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_UNTRUSTEDTESTROOT:
    case TRUST_E_EXPLICIT_DISTRUST:
      return "the signature is not from a trusted certificate authority";
    case CERT_E_EXPIRED:
      return "the signing certificate has expired";
    case CERT_E_REVOKED:
      return "the signing certificate has been revoked";
    default:
      return "the signature is not valid: " + systemMessage(static_cast<DWORD>(status));
  }
}

// The single value of one attribute of a certificate's subject; none when it
// is absent or repeated (a subject with two common names names no one signer).
std::optional<std::string> singleAttribute(const CERT_NAME_INFO& name, const char* oid, bool* repeated) {
  std::optional<std::string> found;
  for (DWORD i = 0; i < name.cRDN; ++i) {
    const CERT_RDN& rdn = name.rgRDN[i];
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attribute = rdn.rgRDNAttr[j];
      if (!attribute.pszObjId || std::string_view(attribute.pszObjId) != oid) continue;
      if (found) {
        *repeated = true;
        return std::nullopt;
      }
      const DWORD length = CertRDNValueToStrW(attribute.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attribute.Value),
                                              nullptr, 0);
      std::wstring value(length, L'\0');
      if (length > 0)
        CertRDNValueToStrW(attribute.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attribute.Value), value.data(),
                           length);
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      found = narrow(value.data(), value.size());
    }
  }
  return found;
}

// Chain faults that make a signature worthless whatever the policy says.
constexpr DWORD kChainFaults = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                               CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_EXPLICIT_DISTRUST |
                               CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_CYCLIC;

// The signer's name (the subject's common name, or else its organisation)
// of the leaf certificate in the verified chain. The chain is looked at once
// more: a trust service that passes a chain it found faulty (Wine's passes an
// untrusted root) does not make the signature trusted.
std::optional<std::string> signerName(HANDLE stateData, std::string* error) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(stateData);
  CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* leaf = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (!leaf || !leaf->pCert || !leaf->pCert->pCertInfo) {
    *error = "the signing certificate is missing";
    return std::nullopt;
  }
  bool faulty = signer->dwError != 0 ||
                (signer->pChainContext && (signer->pChainContext->TrustStatus.dwErrorStatus & kChainFaults));
  for (DWORD i = 0; i < signer->csCertChain; ++i) faulty = faulty || signer->pasCertChain[i].dwError != 0;
  if (faulty) {
    *error = "the signature is not from a trusted certificate authority";
    return std::nullopt;
  }
  const CERT_NAME_BLOB& subject = leaf->pCert->pCertInfo->Subject;
  CERT_NAME_INFO* name = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_NAME, subject.pbData, subject.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &name, &size) ||
      !name) {
    *error = "the signer's name cannot be read";
    return std::nullopt;
  }
  bool repeated = false;
  auto found = singleAttribute(*name, szOID_COMMON_NAME, &repeated);
  if (!found && !repeated) found = singleAttribute(*name, szOID_ORGANIZATION_NAME, &repeated);
  LocalFree(name);
  if (!found) *error = repeated ? "the signer's subject names more than one signer" : "the signer has no name";
  return found;
}

// ---- the private folder ----

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

struct WellKnownSids {
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  BYTE system[SECURITY_MAX_SID_SIZE];
  bool ok = false;
  WellKnownSids() {
    DWORD a = sizeof administrators, s = sizeof system;
    ok = CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &a) &&
         CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &s);
  }
  bool isTrusted(PSID sid) const { return EqualSid(sid, PSID(administrators)) || EqualSid(sid, PSID(system)); }
};

bool isCreatorOwner(PSID sid) {
  BYTE creator[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof creator;
  return CreateWellKnownSid(WinCreatorOwnerSid, nullptr, creator, &size) && EqualSid(sid, PSID(creator));
}

// Any right that changes the folder, what it holds, or who may do so.
constexpr ACCESS_MASK kChangingRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                        FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                        GENERIC_ALL | MAXIMUM_ALLOWED;

bool g_skipFolderAccessCheck = false;  // tests under Wine only

// The rights the private folder is held with.
constexpr DWORD kFolderRights = FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Empty when the folder open as `folder` is fit: a real folder, owned by
// Administrators or SYSTEM, whose access list lets no one else change it or
// what is made in it.
std::string judgeFolder(HANDLE folder, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder, &info))
    return "cannot read the folder " + path + ": " + systemMessage(GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "the folder " + path + " is a link";
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return path + " is not a folder";
  if (g_skipFolderAccessCheck) return {};

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return "cannot read the folder's access list " + path + ": " + systemMessage(status);
  std::unique_ptr<void, LocalFreeDeleter> keep(descriptor);
  const WellKnownSids sids;
  if (!sids.ok) return "cannot name Administrators and SYSTEM: " + systemMessage(GetLastError());
  if (!owner || !sids.isTrusted(owner)) return "the folder " + path + " belongs to another user";
  if (!dacl) return "others can write to the folder " + path;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return "cannot read the folder's access list " + path;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return "the folder's access list of " + path + " is not plain";
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = PSID(const_cast<DWORD*>(&allowed->SidStart));
    if ((allowed->Mask & kChangingRights) && !sids.isTrusted(sid) && !isCreatorOwner(sid))
      return "others can write to the folder " + path;
  }
  return {};
}

// How the folder open as `folder` stands, by its owner and access list.
internal::FolderAccess folderAccess(HANDLE folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return internal::FolderAccess::notPlain;
  std::unique_ptr<void, LocalFreeDeleter> keep(descriptor);
  const std::vector<std::vector<BYTE>> identities = internal::processIdentities();
  std::vector<PSID> self;
  for (const auto& sid : identities) self.push_back(PSID(const_cast<BYTE*>(sid.data())));
  return internal::judgeFolderAccess(owner, dacl, self);
}

// Gives the folder open as `folder` the private form in place: the same
// object that was judged, whatever its path leads to meanwhile. Files already
// in it keep their own access lists. Empty when done, otherwise why not.
std::string makePrivateInPlace(HANDLE folder, const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(internal::kPrivateFolderSecurity, SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return "cannot make the folder's access list: " + systemMessage(GetLastError());
  std::unique_ptr<void, LocalFreeDeleter> keep(descriptor);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !owner || !dacl)
    return "cannot make the folder's access list: " + systemMessage(GetLastError());
  const DWORD status =
      SetSecurityInfo(folder, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      owner, nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) return "cannot make the folder " + path + " private: " + systemMessage(status);
  return {};
}

// The path the system gives for what `handle` is open on, with the drive
// letter (\\?\C:\...); empty when it gives none.
std::wstring finalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), DWORD(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
  return {};
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Whether `path` now leads, without following a link at its end, to the
// object `held` is open on.
bool pathLeadsTo(const std::wstring& path, HANDLE held) {
  BY_HANDLE_FILE_INFORMATION heldInfo{}, pathInfo{};
  if (!GetFileInformationByHandle(held, &heldInfo)) return false;
  // Attributes only: this open takes part in no sharing, so the holds stay as they are.
  Handle opened(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  return opened.valid() && GetFileInformationByHandle(opened.get(), &pathInfo) && sameFile(heldInfo, pathInfo);
}

}  // namespace

std::string expectedInstallerSigner() { return TOLVO_INSTALLER_SIGNER; }

SignatureCheckResult checkFileSignature(const std::string& path, const std::string& expectedSigner) {
  if (expectedSigner.empty()) return refused("no signer is trusted");
  if (path.empty()) return refused("no file");
  bool ok = false;
  const std::wstring file = widen(path, &ok);
  if (!ok) return refused("no file");
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return refused("cannot read the file: " + systemMessage(GetLastError()));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return refused("not a file");
  // The check reads this handle: while it is open no one can change the file.
  Handle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return refused("cannot read the file: " + systemMessage(GetLastError()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle.get(), &size)) return refused("cannot read the file: " + systemMessage(GetLastError()));
  if (size.QuadPart == 0) return refused("the file is empty");

  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = file.c_str();
  fileInfo.hFile = handle.get();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  SignatureCheckResult result;
  if (status != ERROR_SUCCESS) {
    result = refused(reasonOfTrustResult(status));
  } else {
    std::string error;
    auto signer = signerName(data.hWVTStateData, &error);
    if (!signer)
      result = refused(error);
    else if (*signer != expectedSigner)
      result = refused("signed by \"" + *signer + "\", not by \"" + expectedSigner + "\"");
    else
      result = {true, {}};
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

PrivateFolderResult makePrivateFolder(const std::string& parent, const std::string& name) {
  PrivateFolderResult result;
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:*?\"<>|") != std::string::npos ||
      name.back() == '.' || name.back() == ' ' || parent.empty()) {
    result.error = "not a folder name: " + name;
    return result;
  }
  std::string path = parent;
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  bool ok = false;
  const std::wstring folder = widen(path, &ok);
  if (!ok) {
    result.error = "not a folder name: " + name;
    return result;
  }

  // Owned by Administrators; full control for Administrators and SYSTEM, for
  // the folder and everything made in it; nothing inherited from the parent.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)",
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    result.error = "cannot make the folder's access list: " + systemMessage(GetLastError());
    return result;
  }
  std::unique_ptr<void, LocalFreeDeleter> keep(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  if (!CreateDirectoryW(folder.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
    result.error = "cannot make the folder " + path + ": " + systemMessage(GetLastError());
    return result;
  }
  const DWORD found = GetFileAttributesW(folder.c_str());
  if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_REPARSE_POINT)) {
    result.error = "the folder " + path + " is a link";
    return result;
  }
  // Judged by what is opened, without following a link or junction, and
  // held: without delete sharing no one can rename, move or delete it while
  // the handle is open. The listing right makes the handle take part in the
  // sharing at all (one with only attribute or control rights does not).
  HANDLE handle = CreateFileW(folder.c_str(), kFolderRights, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    result.error = "cannot open the folder " + path + ": " + systemMessage(GetLastError());
    return result;
  }
  // A folder of our own that is not closed (one made before it was made
  // private, with the temporary folder's access list) is closed through a
  // handle opened again from this one, so the object judged is the object
  // changed. Anyone else's, or one that others could write to, is left alone.
  std::string closing;  // why it could not be closed, when it could not
  if (!g_skipFolderAccessCheck && folderAccess(handle) == internal::FolderAccess::makePrivate) {
    HANDLE changing = ReOpenFile(handle, kFolderRights | WRITE_DAC | WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (changing == INVALID_HANDLE_VALUE) {
      closing = "cannot make the folder " + path + " private: " + systemMessage(GetLastError());
    } else {
      CloseHandle(handle);
      handle = changing;
      closing = makePrivateInPlace(handle, path);
    }
  }
  // Judged as ever afterwards: one that others may only read is still used
  // when it could not be closed.
  result.error = judgeFolder(handle, path);
  if (!result.error.empty() && !closing.empty()) result.error = closing;
  if (!result.error.empty()) {
    CloseHandle(handle);
    return result;
  }
  result.ok = true;
  result.path = path;
  result.folder.take(reinterpret_cast<long long>(handle), path);
  return result;
}




std::string HeldFolder::confirm(const HeldFile& file) const {
  if (!isHeld()) return "the folder is not held";
  if (!file.isHeld()) return "the installer is not held";
  const std::string& filePath = file.path();
  const bool under = filePath.size() > path().size() + 1 && filePath.compare(0, path().size(), path()) == 0 &&
                     (filePath[path().size()] == '\\' || filePath[path().size()] == '/');
  const std::string name = under ? filePath.substr(path().size() + 1) : std::string();
  bool ok = false;
  const std::wstring wideName = widen(name, &ok);
  if (!ok || name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string::npos)
    return "the installer " + filePath + " is not in the folder " + path();
  const HANDLE folder = reinterpret_cast<HANDLE>(handle());
  const HANDLE held = reinterpret_cast<HANDLE>(file.handle());
  if (std::string changed = judgeFolder(folder, path()); !changed.empty()) return changed;
  // Where the system says the two held objects are: the file directly in the folder.
  const std::wstring folderAt = finalPath(folder);
  const std::wstring fileAt = finalPath(held);
  const std::wstring expected = folderAt + L"\\" + wideName;
  if (folderAt.empty() || fileAt.empty() ||
      CompareStringOrdinal(fileAt.c_str(), int(fileAt.size()), expected.c_str(), int(expected.size()), TRUE) !=
          CSTR_EQUAL)
    return "the installer " + filePath + " is not in the folder " + path();
  // The check and the open go by path: the paths must lead to what is held.
  if (!pathLeadsTo(widen(path(), &ok), folder)) return "the folder " + path() + " was replaced after its check";
  if (!pathLeadsTo(widen(filePath, &ok), held))
    return "the installer " + filePath + " is not the one in the folder " + path();
  return {};
}

void internal::HeldHandle::release() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
  path_.clear();
}




HeldFile HeldFile::hold(const std::string& path, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return HeldFile();
  };
  bool ok = false;
  const std::wstring file = widen(path, &ok);
  if (path.empty() || !ok) return fail("no file");
  // Reading stays shared, so the check and the system can open it; writing,
  // renaming and deleting do not.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail("cannot open " + path + ": " + systemMessage(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    CloseHandle(handle);
    return fail(path + " is not a file");
  }
  HeldFile held;
  held.take(reinterpret_cast<long long>(handle), path);
  return held;
}


namespace internal {

FolderAccess judgeFolderAccess(PSID owner, PACL dacl, const std::vector<PSID>& self) {
  const WellKnownSids sids;
  if (!sids.ok) return FolderAccess::notPlain;
  const auto isSelf = [&self](PSID sid) {
    for (PSID own : self) {
      if (own && IsValidSid(own) && EqualSid(own, sid)) return true;
    }
    return false;
  };
  if (!owner || !IsValidSid(owner)) return FolderAccess::othersOwn;
  if (!sids.isTrusted(owner) && !isSelf(owner)) return FolderAccess::othersOwn;
  if (!dacl) return FolderAccess::othersCanWrite;
  bool open = !sids.isTrusted(owner);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return FolderAccess::notPlain;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return FolderAccess::notPlain;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = PSID(const_cast<DWORD*>(&allowed->SidStart));
    if (allowed->Mask == 0 || sids.isTrusted(sid) || isCreatorOwner(sid)) continue;
    // This user's own entry (inherited from the temporary folder) is ours to
    // take away; anyone else who could change it may have put things in it.
    if (isSelf(sid)) {
      open = true;
    } else if (allowed->Mask & kChangingRights) {
      return FolderAccess::othersCanWrite;
    } else {
      open = true;
    }
  }
  return open ? FolderAccess::makePrivate : FolderAccess::kept;
}

std::vector<std::vector<BYTE>> processIdentities() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle keep(token);
  std::vector<std::vector<BYTE>> out;
  const auto read = [&](TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    if (size == 0) return;
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, kind, buffer.data(), size, &size)) return;
    PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    if (!sid || !IsValidSid(sid)) return;
    const auto* bytes = static_cast<const BYTE*>(sid);
    out.emplace_back(bytes, bytes + GetLengthSid(sid));
  };
  read(TokenUser);
  read(TokenOwner);
  return out;
}

// The Windows check trusts what the system trusts.
void setExtraTrustedAuthority(const std::string&) {}

void skipFolderAccessCheckForTests(bool skip) { g_skipFolderAccessCheck = skip; }

}  // namespace internal

}  // namespace kit::platform
