#pragma once
// The application's name for the kit's helper that runs a blocking call on a
// worker and resumes on the event loop.
#include "kit/src/utils/off_loop.h"

namespace app {
using kit::runOffLoop;
}  // namespace app
