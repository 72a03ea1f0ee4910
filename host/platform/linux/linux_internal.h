#pragma once
// Pieces of the Linux stand-ins that tests reach.
#include <filesystem>
#include <string>

namespace host::platform::internal {

// A Windows language id for a locale name such as "zh_CN", "zh_Hant_HK" or
// "en_US", so the message-box language follows the same rule as on Windows.
uint16_t languageIdForLocale(const std::string& localeName);

// The lock file that stands in for the named mutex, in the user's runtime
// folder; the local socket of the running instance lies beside it.
std::filesystem::path instanceLockPath(const std::string& mutexName);
std::filesystem::path instanceSocketPath(const std::string& mutexName);

// The folder of the credential files.
std::filesystem::path credentialDirectory();

}  // namespace host::platform::internal
