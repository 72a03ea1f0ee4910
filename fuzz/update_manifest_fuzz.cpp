// The update manifest's reader on arbitrary bytes: it answers fields or a
// problem, never both, never neither, and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/src/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const app::update_manifest::ReadResult result = app::update_manifest::read(bytes);
  const bool ok = result.problem == app::update_manifest::Problem::none;
  if (ok != result.fields.has_value()) std::abort();
  if (!ok && result.error.empty()) std::abort();
  if (ok && !(app::update_manifest::isStrictUtf8(result.fields->version) &&
              app::update_manifest::isStrictUtf8(result.fields->changelog) &&
              app::update_manifest::isStrictUtf8(result.fields->url))) {
    std::abort();
  }
  return 0;
}
