#pragma once
// Whether a file is there, and its size, for the diagnostic report. Plain C++
// with UTF-8 paths: on Windows the path is turned into wide text, never read
// in the ANSI code page, so a folder named in letters outside that code page
// is found like any other.
#include <cstdint>
#include <string>

namespace kit::platform {

struct FileCheck {
  enum class Kind { present, missing, failed };
  Kind kind = Kind::failed;
  std::uintmax_t size = 0;  // when present
  std::string error;        // when failed: why, UTF-8
};

FileCheck checkFile(const std::string& path);

}  // namespace kit::platform
