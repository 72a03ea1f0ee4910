/*
 * Re-encodes images as JPEG for the chat, fetches video thumbnails from the host, and opens files
 * with the system's default application. compressImage runs compressImageFile on a worker through
 * runOffLoop and awaits the result back on the loop. videoThumbnail is a single host call.
 * openFile runs the kit's openDocument on a worker and maps its outcome through typeOf. Each
 * public coroutine catches every exception and turns it into none or an error result.
 */
#include "app/services/native_platform_bridge.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <cmath>

#include "app/services/host_channels.h"
#include "app/services/off_loop.h"
#include "engine/errors.h"
#include "kit/src/platform/system_tools.h"

namespace app {
namespace {

// The formats the chat accepts; anything else (SVG among them) is not an image here.
bool acceptedFormat(const QByteArray& format) {
  static const QList<QByteArray> formats = {"jpeg", "jpg", "png", "gif", "webp", "tiff", "tif", "psd", "exr",
                                            "bmp",  "tga", "ico", "pvr", "ppm",  "pgm",  "pbm", "pnm"};
  // The reader's format name is lower-cased before the lookup, so "PNG" and "png" both match.
  return formats.contains(format.toLower());
}

// failed, and any value outside the named cases, map to error.
OpenResultType typeOf(kit::platform::OpenOutcome outcome) {
  switch (outcome) {
    case kit::platform::OpenOutcome::opened:
      return OpenResultType::done;
    case kit::platform::OpenOutcome::fileNotFound:
      return OpenResultType::fileNotFound;
    case kit::platform::OpenOutcome::noApplication:
      return OpenResultType::noAppToOpen;
    case kit::platform::OpenOutcome::permissionDenied:
      return OpenResultType::permissionDenied;
    case kit::platform::OpenOutcome::failed:
      break;
  }
  return OpenResultType::error;
}

}  // namespace

QString toString(OpenResultType type) {
  switch (type) {
    case OpenResultType::done:
      return QStringLiteral("OpenResultType.done");
    case OpenResultType::fileNotFound:
      return QStringLiteral("OpenResultType.fileNotFound");
    case OpenResultType::noAppToOpen:
      return QStringLiteral("OpenResultType.noAppToOpen");
    case OpenResultType::permissionDenied:
      return QStringLiteral("OpenResultType.permissionDenied");
    case OpenResultType::error:
      break;
  }
  // Reached by error and by any value outside the named cases.
  return QStringLiteral("OpenResultType.error");
}

namespace internal {

std::optional<QByteArray> compressImageFile(const QString& path, int quality, std::optional<int> maxWidth,
                                            std::optional<int> maxHeight) {
  QImageReader reader(path);
  // The format comes from the file's bytes, so a renamed file is judged by its content, not its
  // extension.
  reader.setDecideFormatFromContent(true);
  if (!reader.canRead() || !acceptedFormat(reader.format())) return std::nullopt;
  // The header's size decides before any pixel is decoded, so a forged huge
  // size costs nothing.
  const QSize size = reader.size();
  // The product is widened to qint64 so it cannot overflow int. For example, 8192 x 8192 is
  // exactly 67,108,864 and is allowed, while 8193 x 8192 is refused.
  if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > kMaxSourcePixels) return std::nullopt;

  if (maxWidth && *maxWidth >= 1) {
    // A width limit without a height limit gives none; a height below 1 leaves the size unchanged.
    if (!maxHeight) return std::nullopt;
    // Only shrinks: an image already inside the box is never enlarged.
    if (*maxHeight >= 1 && (size.width() > *maxWidth || size.height() > *maxHeight)) {
      // For example, 4000 x 3000 into 1280 x 1280 gives r = min(0.32, 0.4267) = 0.32, so 1280 x
      // 960. max(1, ...) keeps a very thin image at least one pixel wide.
      const double r = std::min(double(*maxWidth) / size.width(), double(*maxHeight) / size.height());
      const QSize fitted(std::max(1, int(std::lround(size.width() * r))),
                         std::max(1, int(std::lround(size.height() * r))));
      // JPEG decodes straight at a reduced scale, then the rest is smoothed
      // (linear) to the exact size.
      reader.setScaledSize(fitted);
    }
  }
  const QImage image = reader.read();
  if (image.isNull()) return std::nullopt;

  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  // Out-of-range quality is pinned: 150 becomes 100 and -5 becomes 0.
  writer.setQuality(std::clamp(quality, 0, 100));
  // A failed encode gives none rather than partial bytes.
  if (!writer.write(image)) return std::nullopt;
  return bytes;
}

}  // namespace internal

QCoro::Task<std::optional<QByteArray>> NativePlatformBridge::compressImage(QString path, int quality,
                                                                           std::optional<int> maxWidth,
                                                                           std::optional<int> maxHeight) {
  try {
    // A picture of up to 64 Mpx takes seconds to decode and encode: on a
    // worker, so the window keeps drawing under the room's overlay.
    auto work = runOffLoop<std::optional<QByteArray>>([path, quality, maxWidth, maxHeight] {
      return internal::compressImageFile(path, quality, maxWidth, maxHeight);
    });
    co_return co_await std::move(work);
  } catch (...) {
  }
  // Reached only after an exception, which yields none like any other failure.
  co_return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> NativePlatformBridge::videoThumbnail(QString path) {
  try {
    engine::Map arguments;
    arguments["path"] = path.toStdString();
    // Only a width limit is sent; the height comes from the host's own fitting.
    arguments["maxWidth"] = kThumbnailBox;
    arguments["quality"] = kThumbnailQuality;
    const engine::MethodResult reply =
        co_await callHost(kNativePlatformChannel, "videoThumbnail", std::move(arguments));
    // An error, no plugin, a value that is not bytes, or empty bytes all give none.
    if (!reply.isSuccess() || !reply.value().isBytes() || reply.value().asBytes().empty()) co_return std::nullopt;
    const engine::Bytes& bytes = reply.value().asBytes();
    // The bytes are copied out, because the engine's buffer belongs to `reply`.
    co_return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  } catch (...) {
  }
  co_return std::nullopt;
}

QCoro::Task<OpenFileResult> NativePlatformBridge::openFile(QString path) {
  try {
    auto open = runOffLoop<kit::platform::OpenResult>(
        [native = QDir::toNativeSeparators(path).toStdString()] { return kit::platform::openDocument(native); });
    const kit::platform::OpenResult result = co_await std::move(open);
    co_return OpenFileResult{typeOf(result.outcome), QString::fromStdString(result.message)};
  } catch (...) {
    // An exception becomes an error result whose message is the exception's description.
    co_return OpenFileResult{OpenResultType::error, QString::fromUtf8(engine::describe(std::current_exception()))};
  }
}

}  // namespace app
