/*
 * Linux has no Zone.Identifier stream, so marking succeeds without touching the file and the
 * stream name is only composed.
 */
#include "kit/src/platform/downloaded_mark.h"

namespace kit::platform {

bool markDownloadedFromInternet(const std::string&, std::string*) { return true; }

namespace internal {
std::wstring zoneIdentifierStreamOf(std::wstring_view path) { return std::wstring(path) + L":Zone.Identifier"; }
}  // namespace internal

}  // namespace kit::platform
