#pragma once
// The rules of chat media that several chat pages share: the kinds of a
// picked file by its extension, the size limits, the MIME types of files and
// the size text.
#include <QString>
#include <cstdint>
#include <string>

namespace app::chat {

// The largest image and the largest video or other file that may be sent, inclusive.
inline constexpr std::int64_t kMaxImageBytes = 20LL * 1024 * 1024;
inline constexpr std::int64_t kMaxFileBytes = 500LL * 1024 * 1024;

// The text after the last "." of a file name, lower-cased; the whole name,
// lower-cased, when it has no dot.
QString extensionOf(const QString& fileName);

bool isImageExtension(const QString& extension);
bool isVideoExtension(const QString& extension);

// What kind of medium a message carries, or a picked file is sent as.
enum class MediaKind { none, image, video, file };
// By a message's type, compared exactly (case-sensitive): "image", "video"
// and "file" carry media; every other type, "system" and "text" among them, none.
MediaKind mediaKindOfType(const std::string& messageType);
inline bool isMediaType(const std::string& messageType) { return mediaKindOfType(messageType) != MediaKind::none; }
// By a picked file's extension (lower-case): a video, else an image, else a file.
MediaKind mediaKindOfExtension(const QString& extension);
// Images that go out as read, without re-compression.
bool isSentAsRead(const QString& extension);
// The MIME type a file is sent with; "application/octet-stream" for an unknown extension.
QString mimeTypeForExtension(const QString& extension);

// "n B" below 1,024; else KB, MB or GB with one decimal, ties rounded away
// from zero (1,280 bytes give "1.3 KB", 1,048,575 give "1024.0 KB").
QString formatFileSize(std::int64_t bytes);

}  // namespace app::chat
