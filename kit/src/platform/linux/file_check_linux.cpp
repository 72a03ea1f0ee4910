/*
 * Sorts a path by its std::filesystem status into present, missing or failed. A path that does not
 * exist counts as missing unless the lookup failed for a reason other than no such file. When the
 * size cannot be read, as for a folder, the result is failed.
 */
#include "kit/src/platform/file_check.h"

#include <filesystem>
#include <system_error>

namespace kit::platform {

FileCheck checkFile(const std::string& path) {
  namespace fs = std::filesystem;
  // Here a path is its bytes: UTF-8 as given.
  const fs::path file(path);
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (!fs::exists(status)) {
    if (error && error != std::errc::no_such_file_or_directory) return {FileCheck::Kind::failed, 0, error.message()};
    return {FileCheck::Kind::missing, 0, {}};
  }
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return {FileCheck::Kind::failed, 0, error.message()};
  return {FileCheck::Kind::present, size, {}};
}

}  // namespace kit::platform
