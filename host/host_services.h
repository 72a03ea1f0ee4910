#pragma once
// The host's services behind its channels: the tray icon, the auto-start task,
// video thumbnails and the device identity. The channels and the window reach
// them only through these interfaces, so each can be swapped in tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {

// The answer when the taskbar window is missing (E_NOTIMPL), as a signed 32-bit value.
inline constexpr int32_t kTrayTaskbarMissing = static_cast<int32_t>(0x80004001u);

// The main window as its tray icon sees it: the tunnel status the menu is
// built from, and the window's actions that the menu and the clicks post.
class TrayWindow {
 public:
  virtual ~TrayWindow() = default;
  virtual int32_t trayStatus() const = 0;
  virtual void postShow() = 0;
  virtual void postTrayToggle() = 0;
  virtual void postTrayExit() = 0;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // The window the icon belongs to, from its creation; null once it is gone.
  virtual void attachWindow(TrayWindow* window) { (void)window; }
  // 0 when the icon was made or is there already, else the failure's code.
  virtual int32_t CreateTrayIcon() = 0;
  // Ignored while there is no icon.
  virtual void UpdateTrayTooltip(const std::string& tooltip) = 0;
  // With the main window: takes the icon out of the notification area.
  virtual void RemoveTrayIcon() = 0;
};

class AutoStartTasks {
 public:
  virtual ~AutoStartTasks() = default;
  // False with `failure` set to the message the caller is given.
  virtual bool CreateAdminTask(const std::string& taskName, const std::string& executablePath,
                               const std::string& arguments, const std::string& description,
                               std::string& failure) = 0;
  virtual bool DeleteAdminTask(const std::string& taskName, std::string& failure) = 0;
};

class VideoThumbnails {
 public:
  virtual ~VideoThumbnails() = default;
  // JPEG bytes of the file's thumbnail fitted into a square of `edge`; none on failure.
  virtual std::vector<uint8_t> GenerateVideoThumbnail(const std::string& path, int32_t edge, int32_t quality) = 0;

  // The same, answered later: `done` is called once, on the caller's thread,
  // now or after the thumbnail has been made. A grab that takes its time (a
  // media player decoding the first frame) overrides this; the default
  // answers at once with the form above.
  using ThumbnailDone = std::function<void(std::vector<uint8_t> jpeg)>;
  virtual void generateVideoThumbnailLater(const std::string& path, int32_t edge, int32_t quality,
                                           ThumbnailDone done) {
    done(GenerateVideoThumbnail(path, edge, quality));
  }
};

struct HostServices {
  std::shared_ptr<TrayIcon> tray;
  std::shared_ptr<AutoStartTasks> autoStart;
  std::shared_ptr<VideoThumbnails> thumbnails;
  std::function<std::vector<uint8_t>()> secureIdBinary;
  std::function<int64_t()> firstInstallTimestamp;
};

// What this build has: the tray icon, the device identity in the credential
// store, the system's log-on task and the video thumbnailer.
HostServices defaultHostServices();

}  // namespace host
