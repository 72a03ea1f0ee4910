#pragma once
// The update manifest's reader: the bytes of the download site's answer to the
// four fields of an update, or why they are not one. Plain C++ (no Qt) so that
// the fuzz tree builds it on its own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app::update_manifest {

// Larger answers are refused unread.
inline constexpr std::size_t kMaxManifestBytes = std::size_t(1) << 20;

struct Fields {
  std::string version;
  std::string changelog;
  std::string url;
  bool forceUpdate = false;
};

enum class Problem {
  none,
  tooLarge,     // over kMaxManifestBytes
  notUtf8,      // not strict UTF-8
  notObject,    // no JSON, or JSON but not an object
  wrongType,    // one of the four keys holds a value of another type
};

struct ReadResult {
  std::optional<Fields> fields;  // set exactly when problem is none
  Problem problem = Problem::none;
  std::string error;  // the error's text when there is a problem
};

// Only "version", "changelog", "url" and "force_update" are read; a JSON null
// counts as absent; other keys are ignored.
ReadResult read(std::string_view bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isStrictUtf8(std::string_view bytes);

}  // namespace app::update_manifest
