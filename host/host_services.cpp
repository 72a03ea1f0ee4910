#include "host/host_services.h"

#include "host/common/device_identity.h"
#include "host/platform/auto_start_tasks.h"

namespace host {

namespace {

// No tray yet: as if the taskbar were missing, so the application retries
// and then runs without the icon.
class NoTrayIcon final : public TrayIcon {
 public:
  int32_t CreateTrayIcon() override { return kTrayTaskbarMissing; }
  void UpdateTrayTooltip(const std::string&) override {}
  void RemoveTrayIcon() override {}
};

class NoVideoThumbnails final : public VideoThumbnails {
 public:
  std::vector<uint8_t> GenerateVideoThumbnail(const std::string&, int32_t, int32_t) override { return {}; }
};

}  // namespace

HostServices defaultHostServices() {
  return HostServices{std::make_shared<NoTrayIcon>(), platform::systemAutoStartTasks(),
                      std::make_shared<NoVideoThumbnails>(), GetDeviceSecureIdBinary, GetFirstInstallTimestamp};
}

}  // namespace host
