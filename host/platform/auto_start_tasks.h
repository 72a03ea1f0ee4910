#pragma once
// The log-on task of this system: the Task Scheduler on Windows, a desktop
// autostart entry on Linux. Both log as the host does and answer the same
// failure messages for the same faults.
#include <memory>

#include "host/host_services.h"

namespace host::platform {

std::shared_ptr<AutoStartTasks> systemAutoStartTasks();

}  // namespace host::platform
