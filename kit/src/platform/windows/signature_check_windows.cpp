// Not built yet: every call refuses, so nothing unchecked is ever opened.
#include "kit/src/platform/signature_check.h"

#ifndef TOLVO_INSTALLER_SIGNER
#error "TOLVO_INSTALLER_SIGNER comes from the build"
#endif

namespace kit::platform {

std::string expectedInstallerSigner() { return TOLVO_INSTALLER_SIGNER; }

SignatureCheckResult checkFileSignature(const std::string&, const std::string&) {
  return {false, "not checked"};
}

PrivateFolderResult makePrivateFolder(const std::string&, const std::string&) {
  PrivateFolderResult result;
  result.error = "not made";
  return result;
}

HeldFile::~HeldFile() = default;
HeldFile::HeldFile(HeldFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kNone;
}
HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  handle_ = other.handle_;
  path_ = std::move(other.path_);
  other.handle_ = kNone;
  return *this;
}
HeldFile HeldFile::hold(const std::string&, std::string* error) {
  if (error) *error = "not held";
  return {};
}
void HeldFile::release() { handle_ = kNone; }

namespace internal {
void setExtraTrustedAuthority(const std::string&) {}
}  // namespace internal

}  // namespace kit::platform
