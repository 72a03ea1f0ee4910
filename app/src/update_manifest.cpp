/*
 * Turns the raw bytes of the update lookup answer into Fields by checking them in a fixed order:
 * size, then strict UTF-8, then a nesting pre-scan, then the JSON parse with exceptions off, then
 * the types of the four keys. Any refusal comes from failure() with its Problem and text and no
 * fields, so only a body that passes every step yields fields.
 */
#include "app/src/update_manifest.h"

#include <nlohmann/json.hpp>

namespace app::update_manifest {

namespace {

// Nesting deeper than this is no manifest; refusing it early keeps the parse
// flat whatever the body holds.
constexpr int kMaxDepth = 64;

// Counts bracket depth outside JSON strings only, so `{"a":"[[["}` reaches depth 1. A backslash
// inside a string marks the next byte as escaped, so in `"\""` the middle quote does not end the
// string.
bool tooDeep(std::string_view bytes) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : bytes) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Returns at the 65th open bracket without scanning the rest of the body.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Leaves fields empty, which keeps the header's rule that fields are set only when problem is
// none.
ReadResult failure(Problem problem, std::string error) {
  ReadResult result;
  result.problem = problem;
  result.error = std::move(error);
  return result;
}

}  // namespace

// The lead byte fixes the sequence length and the allowed range of the second byte, and any later
// bytes must lie in 80–BF. For example, E0 80 80 (overlong) fails because its second byte is below
// A0, ED A0 80 (surrogate) fails above 9F, and F4 90 80 80 (above U+10FFFF) fails above 8F. C0,
// C1, F5–FF and stray continuation bytes fall to the final else.
bool isStrictUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned int low = 0x80;
    unsigned int high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if (c == 0xED) {
      length = 3;
      high = 0x9F;  // no surrogates
    } else if (c >= 0xE1 && c <= 0xEF) {
      length = 3;
    } else if (c == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      length = 4;
    } else if (c == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused before p[i + 1] is read.
    if (n - i < length) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

ReadResult read(std::string_view bytes) {
  if (bytes.size() > kMaxManifestBytes) return failure(Problem::tooLarge, "update lookup 响应超过 1 MB");
  if (!isStrictUtf8(bytes)) return failure(Problem::notUtf8, "update lookup 响应不是有效的 UTF-8");
  const std::string notObject = "update lookup 响应不是 JSON 对象";
  // A body nested too deeply is reported as notObject; it has no Problem of its own.
  if (tooDeep(bytes)) return failure(Problem::notObject, notObject);
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return failure(Problem::notObject, notObject);

  Fields fields;
  // An absent or null key leaves the empty default and passes, and any non-string value fails the
  // read.
  const auto text = [&](const char* key, std::string& into) {
    const auto hit = document.find(key);
    if (hit == document.end() || hit->is_null()) return true;
    if (!hit->is_string()) return false;
    into = hit->get<std::string>();
    return true;
  };
  for (const auto& [key, into] : {std::pair<const char*, std::string*>{"version", &fields.version},
                                  {"changelog", &fields.changelog},
                                  {"url", &fields.url}}) {
    if (!text(key, *into)) return failure(Problem::wrongType, std::string("update lookup 字段类型错误: ") + key);
  }
  // force_update follows the same absent-or-null rule, but it must be a boolean.
  if (const auto hit = document.find("force_update"); hit != document.end() && !hit->is_null()) {
    if (!hit->is_boolean()) return failure(Problem::wrongType, "update lookup 字段类型错误: force_update");
    fields.forceUpdate = hit->get<bool>();
  }
  ReadResult result;
  result.fields = std::move(fields);
  return result;
}

}  // namespace app::update_manifest
