#pragma once
// The Linux stand-in for the shell's video thumbnails: a media player on the
// file (the ffmpeg backend; the program selects it when nothing else is set),
// its first decoded frame taken from a video sink, fitted into the box and
// encoded as JPEG in memory. A file the player finds no video in gives its
// type's icon from the MIME database and the icon theme (a standard icon
// without a theme). No frame within the wait gives no bytes.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <QImage>
#include <QString>

#include "host/host_services.h"

namespace host::platform {

class LinuxVideoThumbnails final : public VideoThumbnails {
 public:
  explicit LinuxVideoThumbnails(std::chrono::milliseconds frameWait = std::chrono::seconds(5))
      : frameWait_(frameWait) {}

  // Waits on a nested loop; the channel uses the form below.
  std::vector<uint8_t> GenerateVideoThumbnail(const std::string& path, int32_t edge, int32_t quality) override;
  void generateVideoThumbnailLater(const std::string& path, int32_t edge, int32_t quality,
                                   ThumbnailDone done) override;

 private:
  std::chrono::milliseconds frameWait_;
};

namespace internal {
// Shrinks to fit into edge x edge keeping the aspect ratio; smaller stays.
QImage fitIntoBox(const QImage& image, int edge);
// JPEG at quality 0-100; transparency goes onto white. None when it fails.
std::vector<uint8_t> encodeJpeg(const QImage& image, int quality);
// The icon of the file's type at most edge x edge.
QImage typeIcon(const QString& path, int edge);
}  // namespace internal

}  // namespace host::platform
