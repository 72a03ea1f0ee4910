// Win32: generic credentials of the current user, kept for the local machine.
#include "host/platform/windows/win_text.h"

#include <wincred.h>

#include "host/platform/host_platform.h"

namespace host::platform {

using internal::toWide;

namespace {

// Keeps raw byte blobs under a target name as generic credentials of the current user, persisted
// for the local machine.
class WindowsCredentialStore final : public CredentialStore {
 public:
  CredentialRead read(const std::string& target) override {
    CredentialRead result;
    PCREDENTIALW credential = nullptr;
    // The target is widened for the wide API; on failure ERROR_NOT_FOUND is told apart from other
    // errors, and the error code is kept in both cases.
    if (!CredReadW(toWide(target).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      result.error = GetLastError();
      result.status = result.error == ERROR_NOT_FOUND ? CredentialRead::Status::notFound : CredentialRead::Status::failed;
      return result;
    }
    result.status = CredentialRead::Status::found;
    // A credential with an empty blob still counts as found, with an empty blob.
    if (credential->CredentialBlob && credential->CredentialBlobSize > 0) {
      result.blob.assign(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize);
    }
    // The system allocated the record, so it is freed with CredFree once the blob has been copied.
    CredFree(credential);
    return result;
  }

  bool write(const std::string& target, const std::vector<uint8_t>& blob, const std::string& userName,
             uint32_t* error) override {
    std::wstring targetName = toWide(target);
    std::wstring user = toWide(userName);
    // Copied because CredentialBlob takes a non-const pointer.
    std::vector<uint8_t> bytes = blob;
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.Flags = 0;
    credential.TargetName = targetName.data();
    credential.Comment = nullptr;
    credential.CredentialBlobSize = static_cast<DWORD>(bytes.size());
    // An empty blob is written as a null pointer with size 0.
    credential.CredentialBlob = bytes.empty() ? nullptr : bytes.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = nullptr;
    credential.UserName = user.data();
    if (CredWriteW(&credential, 0)) return true;
    // error may be null, and then the caller only learns false.
    if (error) *error = GetLastError();
    return false;
  }
};

}  // namespace

CredentialStore& systemCredentialStore() {
  static WindowsCredentialStore store;
  return store;
}

}  // namespace host::platform
