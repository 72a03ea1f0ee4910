#pragma once
// Checking a downloaded program before it is opened: its Authenticode
// signature and its signer, the private folder it is downloaded into, held
// from its check until the installer has been opened, and a hold on the file
// that keeps other processes from changing or replacing it between the check
// and the open. Plain C++ so that the Windows
// implementation builds without Qt; paths and texts are UTF-8.
//
// The calls block on the file system (and, for the signature, on the system's
// trust service): callers on the event loop run them on a worker.
#include <string>
#include <utility>

namespace kit::platform {

struct SignatureCheckResult {
  // True only when the signature is valid, chains to a trusted root and the
  // signing certificate's subject is the expected signer.
  bool trusted = false;
  // Why the file is not trusted; empty when it is.
  std::string reason;
};

// The signer whose programs the client opens: a build setting
// (TOLVO_INSTALLER_SIGNER), by default the company of the package information.
std::string expectedInstallerSigner();

// Checks the Authenticode signature of the file at `path` and that the
// signing certificate's subject (its common name, or else its organisation)
// is `expectedSigner` exactly. An empty expected signer trusts nothing.
// Never throws; every failure, also one to run the check at all, answers
// not trusted with a reason.
SignatureCheckResult checkFileSignature(const std::string& path, const std::string& expectedSigner);

namespace internal {

// An open handle (a HANDLE on Windows, a descriptor on Linux) and the path it
// was opened by, closed with the object. Movable, not copyable.
class HeldHandle {
 public:
  HeldHandle() = default;
  ~HeldHandle() { release(); }
  HeldHandle(HeldHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)), path_(std::move(other.path_)) {}
  HeldHandle& operator=(HeldHandle&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, kNone);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  HeldHandle(const HeldHandle&) = delete;
  HeldHandle& operator=(const HeldHandle&) = delete;

  static constexpr long long kNone = -1;
  bool isHeld() const { return handle_ != kNone; }
  long long handle() const { return handle_; }
  const std::string& path() const { return path_; }
  // Takes over an open handle, ending any earlier hold.
  void take(long long handle, std::string path) {
    release();
    handle_ = handle;
    path_ = std::move(path);
  }
  // Ends the hold early.
  void release();

 private:
  long long handle_ = kNone;
  std::string path_;
};

}  // namespace internal

// A file held open for reading without write or delete sharing, so that no
// other process can write to, rename or delete it while the hold lasts (on
// the Linux stand-in: an open descriptor, which keeps the checked file's
// contents reachable but does not lock the name). Hold it from the end of the
// download until the file has been opened. Movable, not copyable; the hold
// ends with the object.
class HeldFile : public internal::HeldHandle {
 public:
  // Opens `path` (a regular file, not a link) for the hold. On failure the
  // answer holds nothing and `error` (when given) says why. Never throws.
  static HeldFile hold(const std::string& path, std::string* error = nullptr);
};

struct PrivateFolderResult;

// The private folder, held open from its check until the installer in it has
// been opened, so that the folder checked is the folder used. On Windows the
// handle shares no delete, so that no one can rename, move or delete the
// folder while it is held; the Linux stand-in keeps a descriptor, which
// locks nothing, and relies on confirm(). Movable, not copyable; the hold
// ends with the object.
class HeldFolder : public internal::HeldHandle {
 public:
  // Checks again, by the handles, that the folder held is still owned and
  // protected as it was made, that `file` is held and lies directly in it
  // (its path is the folder's, a separator and a name), and that both paths
  // still lead to what is held. Empty when all holds, otherwise why not.
  // Never throws.
  std::string confirm(const HeldFile& file) const;
};

struct PrivateFolderResult {
  bool ok = false;
  std::string path;   // the folder, when ok
  std::string error;  // why not, otherwise
  HeldFolder folder;  // held when ok, nothing otherwise
};

// The folder `name` (a plain name, no separators) inside `parent`, made so
// that only this program can write to it: on Windows an access list that
// grants Administrators and SYSTEM only, on Linux mode 0700 owned by this
// user. An existing folder is used again when it is a real folder (not a
// link or junction), owned as above and writable by no one else. On Windows a
// folder of this user's own that no one else can change, but whose access
// list is not that one (inherited from the temporary folder, made before it
// was made private), is given it through the handle first. Anything else is
// refused and left alone. The folder is judged through the handle that the
// answer goes on holding. Never throws.
PrivateFolderResult makePrivateFolder(const std::string& parent, const std::string& name);

namespace internal {

// Tests, and a build for the local service with its local download site (the
// update check): a PEM file of one more certificate authority that the Linux
// stand-in trusts next to the system's roots; empty trusts the system's only.
// The Windows check trusts what the system trusts and ignores this.
void setExtraTrustedAuthority(const std::string& pemPath);

// Tests only: Wine keeps no access lists on folders, so there the private
// folder's owner and access list are not judged, when it is made nor in
// confirm(); everything else is. The Linux stand-in judges always.
void skipFolderAccessCheckForTests(bool skip);

}  // namespace internal

}  // namespace kit::platform
