#pragma once
// Video thumbnails from the shell: the file's thumbnail (or its type's icon)
// fitted into a square, encoded as JPEG with the imaging component, all in
// memory. Runs in the caller's single-threaded COM apartment. Every failure
// gives no bytes; nothing is logged.
#include "host/platform/windows/win_text.h"

#include <objidl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_services.h"

namespace host::platform {

std::vector<uint8_t> GenerateVideoThumbnail(const std::wstring& path, int32_t edge, int32_t quality);
std::vector<uint8_t> EncodeBitmapToJpeg(HBITMAP bitmap, int32_t quality);

class WindowsVideoThumbnails final : public VideoThumbnails {
 public:
  std::vector<uint8_t> GenerateVideoThumbnail(const std::string& path, int32_t edge, int32_t quality) override;
};

namespace internal {
// The encoding steps onto a given stream; false when any of them failed, the
// frame's and the encoder's commits included, so a half-written JPEG is
// never taken for one.
bool encodeBitmapToJpegStream(HBITMAP bitmap, int32_t quality, IStream* stream);
}  // namespace internal

}  // namespace host::platform
