#pragma once
// The video thumbnailer of this system: the shell's thumbnail encoded with the
// imaging component on Windows; on Linux the first frame a media player
// decodes. Both fit the picture into the square box (never enlarging it),
// give the file type's icon for a file without a picture of its own, write no
// file and log nothing.
#include <memory>

#include "host/host_services.h"

namespace host::platform {

std::shared_ptr<VideoThumbnails> systemVideoThumbnails();

}  // namespace host::platform
