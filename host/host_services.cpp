#include "host/host_services.h"

#include "host/common/device_identity.h"
#include "host/platform/auto_start_tasks.h"
#include "host/platform/tray_icon.h"

namespace host {

namespace {

class NoVideoThumbnails final : public VideoThumbnails {
 public:
  std::vector<uint8_t> GenerateVideoThumbnail(const std::string&, int32_t, int32_t) override { return {}; }
};

}  // namespace

HostServices defaultHostServices() {
  return HostServices{platform::systemTrayIcon(), platform::systemAutoStartTasks(),
                      std::make_shared<NoVideoThumbnails>(), GetDeviceSecureIdBinary, GetFirstInstallTimestamp};
}

}  // namespace host
