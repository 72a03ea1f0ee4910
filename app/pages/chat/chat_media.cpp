/*
 * Sorts chat media by name and type, and writes sizes as text. extensionOf takes a file name's
 * suffix; the image and video sets, mediaKindOfExtension, isSentAsRead and mimeTypeForExtension
 * then match it exactly, so they expect lower case with no dot. mediaKindOfType maps a message's
 * type string on its own. formatFileSize turns a byte count into one-decimal text using only
 * integers. The lookup tables are function-local statics, built on first use and never changed.
 */
#include "app/pages/chat/chat_media.h"

#include <QHash>
#include <QSet>

namespace app::chat {

QString extensionOf(const QString& fileName) {
  // The last dot wins, so "a.tar.GZ" gives "gz". A name ending in a dot gives an empty extension.
  const qsizetype dot = fileName.lastIndexOf(u'.');
  return (dot < 0 ? fileName : fileName.mid(dot + 1)).toLower();
}

bool isImageExtension(const QString& extension) {
  // The match is exact and case-sensitive: "JPG" or ".jpg" is not found.
  static const QSet<QString> images = {
      QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("gif"),
      QStringLiteral("webp"), QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("bmp"),
      QStringLiteral("tiff"), QStringLiteral("tif"),  QStringLiteral("svg")};
  return images.contains(extension);
}

bool isVideoExtension(const QString& extension) {
  static const QSet<QString> videos = {
      QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"), QStringLiteral("webm"),
      QStringLiteral("mkv"), QStringLiteral("3gp"), QStringLiteral("m4v"), QStringLiteral("flv"),
      QStringLiteral("wmv"), QStringLiteral("ts")};
  return videos.contains(extension);
}

MediaKind mediaKindOfType(const std::string& messageType) {
  if (messageType == "image") return MediaKind::image;
  if (messageType == "video") return MediaKind::video;
  if (messageType == "file") return MediaKind::file;
  return MediaKind::none;
}

// Video is tried first. Anything in neither set, the empty extension included, is sent as a file.
MediaKind mediaKindOfExtension(const QString& extension) {
  if (isVideoExtension(extension)) return MediaKind::video;
  if (isImageExtension(extension)) return MediaKind::image;
  return MediaKind::file;
}

bool isSentAsRead(const QString& extension) {
  return extension == u"jpg" || extension == u"jpeg" || extension == u"heic" || extension == u"heif";
}

QString mimeTypeForExtension(const QString& extension) {
  static const QHash<QString, QString> types = {
      {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
      {QStringLiteral("txt"), QStringLiteral("text/plain")},
      {QStringLiteral("doc"), QStringLiteral("application/msword")},
      {QStringLiteral("docx"), QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
      {QStringLiteral("xls"), QStringLiteral("application/vnd.ms-excel")},
      {QStringLiteral("xlsx"), QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")},
      {QStringLiteral("ppt"), QStringLiteral("application/vnd.ms-powerpoint")},
      {QStringLiteral("pptx"),
       QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")},
      {QStringLiteral("zip"), QStringLiteral("application/zip")},
      {QStringLiteral("rar"), QStringLiteral("application/x-rar-compressed")},
      {QStringLiteral("json"), QStringLiteral("application/json")},
      {QStringLiteral("xml"), QStringLiteral("application/xml")},
      {QStringLiteral("csv"), QStringLiteral("text/csv")},
      {QStringLiteral("html"), QStringLiteral("text/html")},
      {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")},
      {QStringLiteral("wav"), QStringLiteral("audio/wav")},
      {QStringLiteral("aac"), QStringLiteral("audio/aac")},
      {QStringLiteral("log"), QStringLiteral("text/plain")},
      {QStringLiteral("md"), QStringLiteral("text/markdown")},
  };
  // An extension missing from the table, empty included, falls back to the generic binary type.
  return types.value(extension, QStringLiteral("application/octet-stream"));
}

QString formatFileSize(std::int64_t bytes) {
  // Negative counts land here too, for example "-5 B".
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  // The first unit whose count times 1,024 exceeds the bytes is chosen. GB is the fallback, so 2
  // TiB shows as "2048.0 GB".
  static constexpr Unit units[] = {{1LL << 10, " KB"}, {1LL << 20, " MB"}, {1LL << 30, " GB"}};
  const Unit* unit = &units[2];
  for (const Unit& u : units) {
    if (bytes < u.size * 1024) {
      unit = &u;
      break;
    }
  }
  // Whole tenths in integers, so that a tie (x.x5) always goes up and no
  // floating-point error moves it.
  const std::int64_t whole = bytes / unit->size;
  const std::int64_t rest = bytes % unit->size;
  // Adding half a unit before the division rounds up at the tie. For 1,280 bytes: whole is 1, rest
  // is 256, and (2,560 + 512) / 1,024 = 3, so tenths is 13 and the text is "1.3 KB". The carry can
  // reach the next whole number: 1,048,575 bytes give tenths 10,240, which is "1024.0 KB".
  const std::int64_t tenths = whole * 10 + (rest * 10 + unit->size / 2) / unit->size;
  return QString::number(tenths / 10) + u'.' + QString::number(tenths % 10) + QLatin1String(unit->name);
}

}  // namespace app::chat
