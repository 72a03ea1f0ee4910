#pragma once
// UTF-8 text to and from paths, whatever the system's narrow code page.
#include <filesystem>
#include <string>
#include <string_view>

namespace host {

inline std::string toUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace host
