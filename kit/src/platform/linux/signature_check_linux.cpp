// Linux stand-in of the signature check: osslsigncode verifies the
// Authenticode signature (digest and certificate chain) against the system's
// trusted roots, and OpenSSL reads the signer's subject from the signature it
// extracts. The private folder is mode 0700; the holds are open descriptors,
// which lock no names, so confirm() compares what the paths lead to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "kit/src/platform/signature_check.h"
#include "kit/src/platform/system_tools.h"

#ifndef TOLVO_INSTALLER_SIGNER
#error "TOLVO_INSTALLER_SIGNER comes from the build"
#endif

namespace kit::platform {

namespace {

constexpr char kOsslsigncode[] = "/usr/bin/osslsigncode";
constexpr char kSystemRoots[] = "/etc/ssl/certs/ca-certificates.crt";
// osslsigncode reads the whole file; an installer takes well under this.
constexpr std::chrono::seconds kCheckTimeLimit{120};

std::mutex g_authorityMutex;
std::string g_extraAuthority;  // PEM file, tests only
std::string g_bundle;          // the system's roots and the extra authority, made on first use
std::string g_bundleFolder;

std::string errnoText(int error) { return std::strerror(error); }

std::string temporaryBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base == '/' ? base : "/tmp";
}

// A new folder of mode 0700 under the temporary folder; empty when it cannot be made.
std::string makeScratchFolder(const char* prefix) {
  std::string pattern = temporaryBase() + "/" + prefix + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return ::mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

SignatureCheckResult refused(std::string reason) { return {false, std::move(reason)}; }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder of our own (mode 0700), removed with the object.
class ScratchFolder {
 public:
  ScratchFolder() : path_(makeScratchFolder("tolvo-signature")) {}
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The certificate authorities the check trusts: the system's roots, plus the
// tests' authority when one is set (one bundle file, since osslsigncode takes
// a single CA file).
std::optional<std::string> trustedRootsFile(std::string* error) {
  std::lock_guard lock(g_authorityMutex);
  if (g_extraAuthority.empty()) return std::string(kSystemRoots);
  // The bundle lives in the temporary folder, which may have been emptied since.
  if (!g_bundle.empty() && ::access(g_bundle.c_str(), R_OK) == 0) return g_bundle;
  auto system = readFile(kSystemRoots);
  auto extra = readFile(g_extraAuthority);
  if (!extra) {
    *error = "cannot read the extra certificate authority " + g_extraAuthority;
    return std::nullopt;
  }
  std::string folder = makeScratchFolder("tolvo-roots");
  if (folder.empty()) {
    *error = "cannot make a folder for the trusted roots: " + errnoText(errno);
    return std::nullopt;
  }
  std::string bundle = folder + "/roots.pem";
  std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
  out << system.value_or("") << '\n' << *extra << '\n';
  if (!out.flush()) {
    *error = "cannot write the trusted roots";
    return std::nullopt;
  }
  g_bundleFolder = folder;
  g_bundle = bundle;
  return g_bundle;
}

// Why osslsigncode refused, in words, from what it printed.
std::string reasonFromVerifyOutput(const ToolResult& result) {
  const std::string text = result.output + "\n" + result.errorOutput;
  if (text.find("No signature found") != std::string::npos) return "the file is not signed";
  if (text.find("MISMATCH") != std::string::npos) return "the file was changed after it was signed";
  if (text.find("Signature verification: failed") != std::string::npos)
    return "the signature is not from a trusted certificate authority";
  if (text.find("Initialization error or unsupported input file type") != std::string::npos)
    return "the file is not a signed program";
  return "the signature is not valid";
}

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

// The single value of one name attribute; none when it is absent or repeated
// (a subject with two common names names no one signer).
std::optional<std::string> singleEntry(X509_NAME* name, int nid, bool* repeated) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  if (X509_NAME_get_index_by_NID(name, nid, index) >= 0) {
    *repeated = true;
    return std::nullopt;
  }
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return std::nullopt;
  std::string value(reinterpret_cast<char*>(utf8), std::size_t(length));
  OPENSSL_free(utf8);
  return value;
}

// The subject name of the signature's one signer: its common name, or else
// its organisation.
std::optional<std::string> signerName(const std::string& signatureFile, std::string* error) {
  auto der = readFile(signatureFile);
  if (!der || der->empty()) {
    *error = "the signature cannot be read";
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &bytes, long(der->size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) {
    *error = "the signature cannot be read";
    return std::nullopt;
  }
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) {
    *error = "the signature does not have exactly one signer";
    return std::nullopt;
  }
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  if (!signers || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    *error = "the signing certificate is missing";
    return std::nullopt;
  }
  X509_NAME* subject = X509_get_subject_name(sk_X509_value(signers, 0));
  bool repeated = false;
  auto name = singleEntry(subject, NID_commonName, &repeated);
  if (!name && !repeated) name = singleEntry(subject, NID_organizationName, &repeated);
  sk_X509_free(signers);
  if (!name) *error = repeated ? "the signer's subject names more than one signer" : "the signer has no name";
  return name;
}

// Empty when the folder open as `fd` is fit: owned by this user and writable
// by no one else.
std::string judgeFolder(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return "cannot read the folder " + path + ": " + errnoText(errno);
  if (!S_ISDIR(info.st_mode)) return path + " is not a folder";
  if (info.st_uid != ::geteuid()) return "the folder " + path + " belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others can write to the folder " + path;
  return {};
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

}  // namespace

std::string expectedInstallerSigner() { return TOLVO_INSTALLER_SIGNER; }

SignatureCheckResult checkFileSignature(const std::string& path, const std::string& expectedSigner) {
  try {
    if (expectedSigner.empty()) return refused("no signer is trusted");
    if (path.empty() || path.find('\0') != std::string::npos) return refused("no file");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return refused("cannot read the file: " + errnoText(errno));
    if (!S_ISREG(info.st_mode)) return refused("not a file");
    if (info.st_size == 0) return refused("the file is empty");

    std::string error;
    auto roots = trustedRootsFile(&error);
    if (!roots) return refused(error);
    // Revocation lists are not fetched: the stand-in makes no network requests.
    ToolResult verify = internal::runProgram(kOsslsigncode, {"verify", "-CAfile", *roots, "-ignore-cdp", "-in", path},
                                             kCheckTimeLimit);
    if (!verify.started) return refused("the signature check could not run: " + verify.error);
    if (verify.timedOut) return refused("the signature check took too long");
    if (verify.exitCode != 0 || verify.output.find("\nSucceeded") == std::string::npos)
      return refused(reasonFromVerifyOutput(verify));

    ScratchFolder scratch;
    if (scratch.path().empty()) return refused("cannot make a folder for the signature: " + errnoText(errno));
    const std::string signature = scratch.path() + "/signature.p7";
    ToolResult extract =
        internal::runProgram(kOsslsigncode, {"extract-signature", "-in", path, "-out", signature}, kCheckTimeLimit);
    if (!extract.started || extract.timedOut || extract.exitCode != 0)
      return refused("the signature cannot be read");
    auto signer = signerName(signature, &error);
    if (!signer) return refused(error);
    if (*signer != expectedSigner) return refused("signed by \"" + *signer + "\", not by \"" + expectedSigner + "\"");
    return {true, {}};
  } catch (const std::exception& e) {
    return refused(std::string("the signature check failed: ") + e.what());
  }
}

PrivateFolderResult makePrivateFolder(const std::string& parent, const std::string& name) {
  PrivateFolderResult result;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || parent.empty() || parent.find('\0') != std::string::npos) {
    result.error = "not a folder name: " + name;
    return result;
  }
  std::string path = parent;
  if (path.back() != '/') path += '/';
  path += name;

  bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    result.error = "cannot make the folder " + path + ": " + errnoText(errno);
    return result;
  }
  // Opened without following a link, then judged by what was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      result.error = "the folder " + path + " is a link";
    else if (error == ENOTDIR)
      result.error = path + " is not a folder";
    else
      result.error = "cannot open the folder " + path + ": " + errnoText(error);
    return result;
  }
  if (made && ::fchmod(fd, 0700) != 0) {
    result.error = "cannot protect the folder " + path + ": " + errnoText(errno);
  } else {
    result.error = judgeFolder(fd, path);
  }
  if (!result.error.empty()) {
    ::close(fd);
    return result;
  }
  result.ok = true;
  result.path = path;
  result.folder.take(fd, path);
  return result;
}




std::string HeldFolder::confirm(const HeldFile& file) const {
  if (!isHeld()) return "the folder is not held";
  if (!file.isHeld()) return "the installer is not held";
  const std::string prefix = path() + "/";
  const std::string& filePath = file.path();
  const std::string name = filePath.compare(0, prefix.size(), prefix) == 0 ? filePath.substr(prefix.size()) : "";
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return "the installer " + filePath + " is not in the folder " + path();
  const int fd = int(handle());
  if (std::string changed = judgeFolder(fd, path()); !changed.empty()) return changed;
  // Nothing here locks a name: the folder's path must still lead to the
  // folder held, and the installer held must be the one in it.
  struct stat held {}, atPath {};
  if (::fstat(fd, &held) != 0 || ::lstat(path().c_str(), &atPath) != 0 || !sameFile(held, atPath))
    return "the folder " + path() + " was replaced after its check";
  struct stat heldFile {}, inFolder {}, fileAtPath {};
  if (::fstat(int(file.handle()), &heldFile) != 0 || ::fstatat(fd, name.c_str(), &inFolder, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(heldFile, inFolder) || ::lstat(filePath.c_str(), &fileAtPath) != 0 || !sameFile(heldFile, fileAtPath))
    return "the installer " + filePath + " is not the one in the folder " + path();
  return {};
}

void internal::HeldHandle::release() {
  if (handle_ != kNone) ::close(int(handle_));
  handle_ = kNone;
  path_.clear();
}




HeldFile HeldFile::hold(const std::string& path, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return HeldFile();
  };
  if (path.empty() || path.find('\0') != std::string::npos) return fail("no file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("cannot open " + path + ": " + errnoText(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(path + " is not a file");
  }
  HeldFile held;
  held.take(fd, path);
  return held;
}


namespace internal {

void skipFolderAccessCheckForTests(bool) {}

void setExtraTrustedAuthority(const std::string& pemPath) {
  std::lock_guard lock(g_authorityMutex);
  if (pemPath == g_extraAuthority) return;
  g_extraAuthority = pemPath;
  if (!g_bundleFolder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(g_bundleFolder, ignored);
  }
  g_bundle.clear();
  g_bundleFolder.clear();
}

}  // namespace internal

}  // namespace kit::platform
