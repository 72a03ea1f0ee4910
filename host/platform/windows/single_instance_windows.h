#pragma once
// The rule that picks the stray processes a start-up may end, as data: Wine
// has one session and one user, so the cases it cannot stage are tested on
// the facts alone.
#include "host/platform/windows/win_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host::platform::internal {

// Terminate, read the image path and the token, and wait for the end (the
// wait needs SYNCHRONIZE on Windows; Wine does not check it).
inline constexpr DWORD kStrayProcessAccess = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

// What is known of a process; empty or unset where it could not be read.
struct ProcessFacts {
  DWORD processId = 0;
  std::wstring executableName;       // as the process list gives it
  std::wstring imagePath;            // the full path of its file
  std::vector<uint8_t> user;         // the token user's SID, as bytes
  std::optional<DWORD> session;      // its terminal-services session
};

// True when `other` is another start of this very program: the same
// executable name and file (without regard to case), the same user and the
// same session. The mutex is machine-wide, but the window search sees only
// this session's windows: an instance of another session is alive, not
// stray. Whatever could not be read of either process keeps it alive.
bool isStrayInstance(const ProcessFacts& own, const ProcessFacts& other);

}  // namespace host::platform::internal
