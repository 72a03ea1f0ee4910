/*
 * Assembles the host's default services from this platform's tray icon, log-on task and
 * thumbnailer, plus the device-identity functions.
 */
#include "host/host_services.h"

#include "host/common/device_identity.h"
#include "host/platform/auto_start_tasks.h"
#include "host/platform/tray_icon.h"
#include "host/platform/video_thumbnails.h"

namespace host {

HostServices defaultHostServices() {
  // The braces fill HostServices' fields in declaration order, so this list must follow any
  // reordering of that struct.
  return HostServices{platform::systemTrayIcon(), platform::systemAutoStartTasks(),
                      platform::systemVideoThumbnails(), GetDeviceSecureIdBinary, GetFirstInstallTimestamp};
}

}  // namespace host
