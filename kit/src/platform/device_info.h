#pragma once
// What the client tells the service about the machine. Plain C++ so that the
// Windows implementation builds without Qt.
#include <functional>
#include <string>
#include <string_view>

namespace kit::platform {

struct DeviceInfo {
  // The release name the system shows for its installed version ("23H2" on
  // Windows; the distribution's pretty name on the Linux stand-in).
  std::string displayVersion;
  std::string computerName;
};

// Never throws: a value that cannot be read stays empty.
DeviceInfo deviceInfo();

// Replaces what deviceInfo answers, for tests that need known values. An
// empty reader restores the system's.
using DeviceInfoReader = std::function<DeviceInfo()>;
void overrideDeviceInfoReader(DeviceInfoReader reader);

namespace internal {
// What the system itself says (the platform's implementation).
DeviceInfo systemDeviceInfo();

// Linux stand-in only. PRETTY_NAME of an os-release text, unquoted; empty when absent.
std::string prettyNameFromOsRelease(std::string_view text);
}  // namespace internal

}  // namespace kit::platform
