#pragma once
// What each implementation provides beneath the test seams of host_platform.h.
#include <string>
#include <string_view>

#include "host/platform/host_platform.h"

namespace host::platform::internal {

bool systemIsMemberOfAdministrators();
void systemMessageBox(const std::string& title, const std::string& text, MessageIcon icon);
void systemDebugOutput(std::string_view utf8);

}  // namespace host::platform::internal
