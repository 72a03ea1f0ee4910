#pragma once
// The device identity and the first-install time, kept as two generic
// credentials of the user: the identity is what the service knows this
// installation by, so it is made once and never overwritten while stored.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/host_platform.h"

namespace host {

inline constexpr char kDeviceSecureIdTarget[] = "TolvoVPN.DeviceSecureId.Binary";
inline constexpr char kFirstInstallTimestampTarget[] = "TolvoVPN.FirstInstallTimestamp.Binary";
inline constexpr char kCredentialUserName[] = "TolvoVPNAppUser";

// The blob of a generic credential, or no bytes. `expectedSize` 0 takes any
// size; another size than expected is logged and still given.
std::vector<uint8_t> ReadBinaryCredential(const std::string& target, size_t expectedSize);
bool WriteBinaryCredential(const std::string& target, const uint8_t* bytes, size_t size);

// 16 bytes, or none when no identity can be had (the channel then answers
// UNAVAILABLE).
std::vector<uint8_t> GetDeviceSecureIdBinary();
// Milliseconds since 1970; 0 when the stored entry cannot be read.
int64_t GetFirstInstallTimestamp();

struct IdentityTargets {
  std::string secureId = kDeviceSecureIdTarget;
  std::string firstInstallTimestamp = kFirstInstallTimestampTarget;
};

// The same over a given store and names, for tests.
class DeviceIdentity {
 public:
  using Targets = IdentityTargets;
  using GuidGenerator = std::function<std::optional<std::vector<uint8_t>>()>;
  using MillisecondsNow = std::function<int64_t()>;

  explicit DeviceIdentity(platform::CredentialStore& store, Targets targets = {},
                          GuidGenerator generateGuid = platform::generateGuid, MillisecondsNow now = nullptr);

  std::vector<uint8_t> secureIdBinary();
  int64_t firstInstallTimestamp();

  std::vector<uint8_t> readBinaryCredential(const std::string& target, size_t expectedSize);
  // On failure *error (when given) gets the store's system code.
  bool writeBinaryCredential(const std::string& target, const std::vector<uint8_t>& bytes, uint32_t* error = nullptr);

 private:
  platform::CredentialRead read(const std::string& target, size_t expectedSize);

  platform::CredentialStore& store_;
  Targets targets_;
  GuidGenerator generateGuid_;
  MillisecondsNow now_;
};

// Milliseconds since 1970-01-01 UTC, truncated.
int64_t currentTimeMilliseconds();

}  // namespace host
