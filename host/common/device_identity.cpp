/*
 * Keeps a device identity and a first-install time as binary credentials in a CredentialStore.
 * Reads go through `read`, which makes one store call and logs the outcome. The returned status
 * then picks the path. A found entry of the right size is decoded and returned. A failed read
 * returns empty or 0 and leaves the stored entry alone. A missing or wrong-sized entry is replaced
 * by a freshly made value. The free functions at the end each build a DeviceIdentity over the
 * system store with the default targets, GUID generator and clock.
 */
#include "host/common/device_identity.h"

#include <chrono>

#include "host/common/host_log.h"

namespace host {

using platform::CredentialRead;

int64_t currentTimeMilliseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// A null clock falls back to currentTimeMilliseconds. An empty GUID generator is accepted here and
// treated as a failed generation when an identity is needed.
DeviceIdentity::DeviceIdentity(platform::CredentialStore& store, Targets targets, GuidGenerator generateGuid,
                               MillisecondsNow now)
    : store_(store),
      targets_(std::move(targets)),
      generateGuid_(std::move(generateGuid)),
      now_(now ? std::move(now) : MillisecondsNow(currentTimeMilliseconds)) {}

// A found blob of an unexpected size is only logged and is still returned unchanged, so callers
// check the size themselves. A found entry with an empty blob is returned without any log line.
CredentialRead DeviceIdentity::read(const std::string& target, size_t expectedSize) {
  CredentialRead entry = store_.read(target);
  switch (entry.status) {
    case CredentialRead::Status::notFound:
      logInfo("No credential found for target: " + target);
      return entry;
    case CredentialRead::Status::failed:
      logErrorWithCode("Failed to read credential for target: " + target, entry.error);
      return entry;
    case CredentialRead::Status::found: break;
  }
  if (!entry.blob.empty()) {
    if (expectedSize != 0 && expectedSize != entry.blob.size()) {
      logInfo("Credential blob size mismatch for target '" + target + "'. Expected: " + std::to_string(expectedSize) +
              ", Actual: " + std::to_string(entry.blob.size()));
    }
    logInfo("Successfully read binary credential for target: " + target);
  }
  return entry;
}

std::vector<uint8_t> DeviceIdentity::readBinaryCredential(const std::string& target, size_t expectedSize) {
  CredentialRead entry = read(target, expectedSize);
  // notFound, failed and a found empty blob all give an empty vector here, so a caller cannot tell
  // them apart.
  if (entry.status != CredentialRead::Status::found) return {};
  return std::move(entry.blob);
}

bool DeviceIdentity::writeBinaryCredential(const std::string& target, const std::vector<uint8_t>& bytes,
                                           uint32_t* errorOut) {
  uint32_t error = 0;
  if (store_.write(target, bytes, kCredentialUserName, &error)) {
    logInfo("Successfully stored binary credential for target: " + target);
    return true;
  }
  logErrorWithCode("Failed to store binary credential for target: " + target, error);
  // `errorOut` is written only on failure. On success it keeps whatever the caller put there.
  if (errorOut) *errorOut = error;
  return false;
}

std::vector<uint8_t> DeviceIdentity::secureIdBinary() {
  logInfo("Attempting to get DeviceSecureIdBinary.");
  const CredentialRead entry = read(targets_.secureId, 16);
  // A found entry that is not exactly 16 bytes falls through to generation and is overwritten,
  // just as a missing one would be.
  if (entry.status == CredentialRead::Status::found && entry.blob.size() == 16) {
    logInfo("Found existing binary GUID data, returning raw bytes");
    return entry.blob;
  }
  // An entry that is there but cannot be read now may be fine the next time:
  // replacing it would give the device a new identity for good.
  if (entry.status == CredentialRead::Status::failed) return {};

  logInfo("No existing DeviceSecureId found. Generating a new one.");
  // An empty generator, a nullopt result or a result that is not 16 bytes all end with no
  // identity.
  const std::optional<std::vector<uint8_t>> guid = generateGuid_ ? generateGuid_() : std::nullopt;
  if (!guid || guid->size() != 16) {
    LogErrorWithLastError("Failed to generate GUID");
    return {};
  }
  uint32_t error = 0;
  if (writeBinaryCredential(targets_.secureId, *guid, &error)) {
    logInfo("Successfully generated and stored new binary GUID");
  } else {
    logErrorWithCode("Failed to store newly generated binary GUID", error);
  }
  // The new identity is returned even when storing it fails. In that case it is not persisted, so
  // a later call may generate a different one.
  return *guid;
}

int64_t DeviceIdentity::firstInstallTimestamp() {
  logInfo("Attempting to get FirstInstallTimestamp.");
  const CredentialRead entry = read(targets_.firstInstallTimestamp, 8);
  if (entry.status == CredentialRead::Status::found && entry.blob.size() == 8) {
    uint64_t raw = 0;
    // The eight bytes are read little-endian, with byte 0 lowest. For example, 0x10 0x27 followed
    // by six zero bytes gives 10000.
    for (int i = 7; i >= 0; --i) raw = (raw << 8) | entry.blob[static_cast<size_t>(i)];
    const auto value = static_cast<int64_t>(raw);
    logInfo("Found existing FirstInstallTimestamp: " + std::to_string(value));
    return value;
  }
  // As with the identity: a stored time that cannot be read now is kept.
  if (entry.status == CredentialRead::Status::failed) return 0;

  logInfo("No existing FirstInstallTimestamp found. Creating a new one.");
  const int64_t value = now_();
  std::vector<uint8_t> bytes(8);
  // This writes in the same byte order that the read above uses, so the value round-trips.
  // Negative values go through their uint64 bit pattern.
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  uint32_t error = 0;
  if (writeBinaryCredential(targets_.firstInstallTimestamp, bytes, &error)) {
    logInfo("Successfully created and stored new FirstInstallTimestamp: " + std::to_string(value));
  } else {
    logErrorWithCode("Failed to store new FirstInstallTimestamp.", error);
  }
  return value;
}

std::vector<uint8_t> ReadBinaryCredential(const std::string& target, size_t expectedSize) {
  return DeviceIdentity(platform::systemCredentialStore()).readBinaryCredential(target, expectedSize);
}

bool WriteBinaryCredential(const std::string& target, const uint8_t* bytes, size_t size) {
  return DeviceIdentity(platform::systemCredentialStore())
      .writeBinaryCredential(target, std::vector<uint8_t>(bytes, bytes + size));
}

std::vector<uint8_t> GetDeviceSecureIdBinary() {
  return DeviceIdentity(platform::systemCredentialStore()).secureIdBinary();
}

int64_t GetFirstInstallTimestamp() { return DeviceIdentity(platform::systemCredentialStore()).firstInstallTimestamp(); }

}  // namespace host
