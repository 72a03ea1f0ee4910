#pragma once
// Images re-compressed for the chat, video thumbnails from the host's
// native-platform channel, and files opened with their default application.
// None of these throws and none logs.
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <optional>

namespace app {

enum class OpenResultType { done, fileNotFound, noAppToOpen, permissionDenied, error };

// "OpenResultType." followed by the value's name.
QString toString(OpenResultType type);

struct OpenFileResult {
  OpenResultType type = OpenResultType::done;
  QString message;  // the system's text when the file did not open
};

class NativePlatformBridge {
 public:
  NativePlatformBridge() = delete;

  static constexpr int kThumbnailBox = 300;
  static constexpr int kThumbnailQuality = 70;

  // The image at `path` as a JPEG at `quality` (0-100), fitted into
  // maxWidth x maxHeight when maxWidth is at least 1 (then maxHeight is
  // needed too; below 1 it leaves the size alone). None when the file is not
  // an image of a known format or is too large to decode.
  static QCoro::Task<std::optional<QByteArray>> compressImage(QString path, int quality,
                                                              std::optional<int> maxWidth = std::nullopt,
                                                              std::optional<int> maxHeight = std::nullopt);
  // A JPEG that fits into 300 x 300, made by the host; none on any failure.
  static QCoro::Task<std::optional<QByteArray>> videoThumbnail(QString path);
  // The outcome of the system's open call.
  static QCoro::Task<OpenFileResult> openFile(QString path);
};

namespace internal {
// Images with more pixels than this are refused before they are decoded;
// Qt's own allocation limit (128 MiB a picture) bounds the rest.
inline constexpr qint64 kMaxSourcePixels = qint64(64) * 1024 * 1024;
// The work of compressImage, on the calling thread.
std::optional<QByteArray> compressImageFile(const QString& path, int quality, std::optional<int> maxWidth,
                                            std::optional<int> maxHeight);
}  // namespace internal

}  // namespace app
