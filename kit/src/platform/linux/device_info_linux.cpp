// Linux stand-in: the distribution's pretty name and the host name.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "kit/src/platform/device_info.h"

namespace kit::platform {

namespace internal {

// Each line beginning PRETTY_NAME= replaces the result, so the last one wins and no such line
// gives empty; for example PRETTY_NAME="My OS 1" gives My OS 1.
std::string prettyNameFromOsRelease(std::string_view text) {
  std::string result;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view key = "PRETTY_NAME=";
    if (line.substr(0, key.size()) != key) continue;
    std::string_view value = line.substr(key.size());
    // Quotes are stripped only when the first and last characters are the same quote character; a
    // lone quote stays in the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Shell-style escapes inside double quotes.
    result.clear();
    for (size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the character after it is kept as it is; a final backslash with
      // nothing after it is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      result += value[i];
    }
  }
  return result;  // the last assignment wins, as in a shell
}

}  // namespace internal

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

DeviceInfo internal::systemDeviceInfo() {
  DeviceInfo info;
  std::string release = readFile("/etc/os-release");
  // Falls back to /usr/lib when /etc's file is missing or empty.
  if (release.empty()) release = readFile("/usr/lib/os-release");
  info.displayVersion = internal::prettyNameFromOsRelease(release);
  // One byte more than gethostname may fill, zeroed, so the name always ends even if it was
  // truncated.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0) info.computerName = host;
  return info;
}

}  // namespace kit::platform
