#pragma once
// The "downloaded from the internet" mark that Windows keeps beside a file (the
// Zone.Identifier stream): the shell then warns before running the file, as it
// does for a browser's downloads. Plain C++, UTF-8 paths.
#include <string>
#include <string_view>

namespace kit::platform {

// The stream's text: the Internet zone.
inline constexpr std::string_view kInternetZoneIdentifier = "[ZoneTransfer]\r\nZoneId=3\r\n";

// Windows: writes the mark as the file's Zone.Identifier stream, replacing any
// mark it had; false with `error` set when the stream cannot be written.
// Elsewhere there is no such mark: does nothing and gives true.
bool markDownloadedFromInternet(const std::string& path, std::string* error = nullptr);

namespace internal {
// Windows: the name under which the stream of the file is opened.
std::wstring zoneIdentifierStreamOf(std::wstring_view path);
}  // namespace internal

}  // namespace kit::platform
