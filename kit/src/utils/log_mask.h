#pragma once
// Masking of identifiers in log file entries. Runs on every log call, so it is
// a hand-written scanner (a few linear passes, no regular expressions).
#include <string>
#include <string_view>

namespace kit::internal {

// Replaces, in this order and each over the result of the one before:
//   UUIDs (8-4-4-4-12 hex digits)       -> first 8 characters + "-****-****-****-************"
//   runs of 32 or more hex digits         -> first 8 digits, then one "*" per further digit
//   IPv4 addresses with optional ":port"  -> first group + ".*.*.*" + the port part
//   e-mail addresses                      -> "***@***.***"
// Works on UTF-8; every pattern is ASCII, bytes above 0x7F are plain non-word
// characters. Word characters (for the address boundaries) are A-Z, a-z, 0-9, "_".
std::string sanitizeForFile(std::string_view text);

// The same, appending the result to `out`.
void appendSanitized(std::string& out, std::string_view text);

}  // namespace kit::internal
