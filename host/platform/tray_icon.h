#pragma once
// The notification-area icon of this system: Shell_NotifyIcon on Windows,
// QSystemTrayIcon on Linux. Both make it in the same steps with the same
// host-log lines and build the same menu from the window's tray status.
#include <memory>

#include "host/host_services.h"

namespace host::platform {

std::shared_ptr<TrayIcon> systemTrayIcon();

}  // namespace host::platform
