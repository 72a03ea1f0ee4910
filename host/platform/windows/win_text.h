/*
 * Each conversion is done in two calls. The first passes no buffer and returns the needed length,
 * a string of exactly that length is made, and the second call fills it. The error flags make
 * invalid UTF-8 or an unpaired surrogate fail the sizing call with 0, which yields an empty result
 * rather than replacement characters.
 */
#pragma once
// UTF-8 and UTF-16 through the system's own conversion. An empty text stays
// empty; text that does not convert becomes empty.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace host::platform::internal {

inline std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Lengths are passed explicitly, so the input need not be null-terminated, embedded nulls
  // convert like any other character, and no terminator is counted in the output.
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
  if (length <= 0) return {};
  std::wstring out(static_cast<size_t>(length), L'\0');
  // Same input and flags as the sizing call, with a buffer of exactly the size it reported.
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
  return out;
}

inline std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), length,
                      nullptr, nullptr);
  return out;
}

}  // namespace host::platform::internal
