// Linux stand-in for the credential manager: one file per entry in a folder
// of the user's configuration that only the user can read, each replaced
// atomically (written beside it, synced, renamed over it).
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/platform.h"
#include "host/common/host_log.h"
#include "host/common/utf8_path.h"
#include "host/platform/host_platform.h"
#include "host/platform/linux/linux_internal.h"

namespace host::platform {

namespace {

// File layout: this magic, a 4-byte little-endian user-name length, the name, a 4-byte blob
// length, then the blob.
constexpr char kMagic[] = "TOLVOCRED1";
constexpr size_t kMagicSize = sizeof(kMagic) - 1;
// As the credential manager: a blob holds at most 5 * 512 bytes.
constexpr size_t kMaxBlob = 2560;
constexpr size_t kMaxUserName = 512;
// The largest valid file; read stops collecting bytes once past it.
constexpr size_t kMaxFile = kMagicSize + 8 + kMaxUserName + kMaxBlob;

// Every byte outside letters, digits, '.', '-' and '_' becomes '_', so distinct targets can share
// a file: a/b and a:b both map to a_b.cred. The prefixed '_' keeps names from starting with '.',
// so none looks like a temporary, and "" maps to _.cred.
std::string entryFileName(const std::string& target) {
  std::string name;
  for (char c : target) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    name += plain ? c : '_';
  }
  if (name.empty() || name[0] == '.') name.insert(0, "_");
  return name + ".cred";
}

// Least significant byte first: 300 is written as 0x2C 0x01 0x00 0x00. write caps every size far
// below 32 bits.
void putLength(std::string& out, size_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

bool takeLength(const std::string& in, size_t& pos, size_t& value) {
  // Callers keep pos at most in.size(), so this subtraction cannot wrap.
  if (in.size() - pos < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<size_t>(static_cast<uint8_t>(in[pos + i])) << (8 * i);
  pos += 4;
  return true;
}

// 0 or the system's code.
int makePrivateDirectory(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  // An existing non-folder at the path gives ENOTDIR.
  if (!error && !std::filesystem::is_directory(dir, error)) return ENOTDIR;
  if (error) return error.value();
  // Applied on every write, so a folder with looser permissions is tightened to owner-only.
  return ::chmod(dir.c_str(), 0700) == 0 ? 0 : errno;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

class FileCredentialStore final : public CredentialStore {
 public:
  CredentialRead read(const std::string& target) override {
    CredentialRead result;
    const std::filesystem::path file = internal::credentialDirectory() / entryFileName(target);
    // A symbolic link at the entry's name makes the open fail, which reports failed rather than
    // notFound.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      result.error = static_cast<uint32_t>(errno);
      result.status = errno == ENOENT ? CredentialRead::Status::notFound : CredentialRead::Status::failed;
      return result;
    }
    std::string content;
    char buffer[1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result.error = static_cast<uint32_t>(errno);
        ::close(fd);
        result.status = CredentialRead::Status::failed;
        return result;
      }
      if (n == 0) break;
      content.append(buffer, static_cast<size_t>(n));
      // An oversized file is not read to its end; its size then fails the check below and it is
      // set aside.
      if (content.size() > kMaxFile) break;
    }
    ::close(fd);

    size_t pos = kMagicSize;
    size_t userLength = 0;
    size_t blobLength = 0;
    // A short file fails the magic compare first, so pos never passes the end. The comma
    // expression skips the user name before the blob length is read. Example: name "u" and a
    // 3-byte blob make a file of magic + 4 + 1 + 4 + 3 bytes. One byte more or less breaks the
    // final equality.
    const bool valid = content.size() <= kMaxFile && content.compare(0, kMagicSize, kMagic) == 0 &&
                       takeLength(content, pos, userLength) && userLength <= content.size() - pos &&
                       (pos += userLength, takeLength(content, pos, blobLength)) && blobLength == content.size() - pos;
    if (!valid) return setAside(file, target);
    result.status = CredentialRead::Status::found;
    // Only the blob is returned; the stored user name is skipped.
    result.blob.assign(content.begin() + static_cast<std::ptrdiff_t>(pos), content.end());
    return result;
  }

  // The file is there and readable but holds no entry of ours (empty, cut
  // short, another format): kept beside it for a look and treated as absent,
  // so the caller makes a new value instead of failing at every start.
  static CredentialRead setAside(const std::filesystem::path& file, const std::string& target) {
    CredentialRead result;
    std::filesystem::path corrupt = file;
    corrupt += ".corrupt";
    // Any earlier .corrupt file for the same target is replaced.
    if (::rename(file.c_str(), corrupt.c_str()) != 0) {
      result.status = CredentialRead::Status::failed;
      result.error = static_cast<uint32_t>(errno);
      return result;
    }
    logWarning("Malformed credential for target: " + target + ", moved aside to " + toUtf8(corrupt));
    result.status = CredentialRead::Status::notFound;
    return result;
  }

  bool write(const std::string& target, const std::vector<uint8_t>& blob, const std::string& userName,
             uint32_t* error) override {
    const auto fail = [error](int code) {
      if (error) *error = static_cast<uint32_t>(code);
      return false;
    };
    // Oversized input is refused before the disk is touched.
    if (blob.size() > kMaxBlob || userName.size() > kMaxUserName) return fail(EINVAL);
    const std::filesystem::path dir = internal::credentialDirectory();
    if (const int code = makePrivateDirectory(dir)) return fail(code);

    std::string content(kMagic, kMagicSize);
    putLength(content, userName.size());
    content += userName;
    putLength(content, blob.size());
    content.append(blob.begin(), blob.end());

    const std::filesystem::path file = dir / entryFileName(target);
    std::string temporary = (dir / ("." + entryFileName(target) + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return fail(errno);
    if (!writeAll(fd, content) || ::fsync(fd) != 0) {
      const int code = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail(code);
    }
    ::close(fd);
    // Replaces the old entry in one step; readers never see a partial file.
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
      const int code = errno;
      ::unlink(temporary.c_str());
      return fail(code);
    }
    // Makes the rename durable; failures are ignored once the new file is in place.
    if (const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return true;
  }
};

}  // namespace

namespace internal {

std::filesystem::path credentialDirectory() {
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  const auto& info = engine::packageInfo();
  return pathFromUtf8((config + '/' + info.company + '/' + info.product + "/credentials").toStdString());
}

}  // namespace internal

CredentialStore& systemCredentialStore() {
  // One store for the whole process, built on the first call.
  static FileCredentialStore store;
  return store;
}

}  // namespace host::platform
