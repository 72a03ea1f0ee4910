/*
 * Turns names given by messages into cleaned file names and copies cached media under them into
 * one private folder of the media cache. saveCopyOf ties the pieces together: cleanFileName picks
 * the name, savedFilesDirectory checks the folder, copyFile writes through a save file and then
 * narrows the permissions, and the copy is marked as downloaded. Each step that fails after the
 * copy exists removes the copy and throws.
 */
#include "app/pages/chat/chat_media_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <algorithm>
#include <stdexcept>
#include <string>

#include "app/pages/chat/chat_media_cache.h"
#include "kit/src/platform/downloaded_mark.h"

namespace app::chat {
namespace {

const QString kFallbackName = QStringLiteral("file");

// Takes only the part before the first dot, without trailing spaces, so "con .txt" yields "con"
// and matches.
bool isReservedDeviceName(const QString& name) {
  // Windows treats these as devices whatever follows the first dot, and
  // ignores trailing spaces before it.
  QString stem = name.section(QLatin1Char('.'), 0, 0);
  while (stem.endsWith(QLatin1Char(' '))) stem.chop(1);
  static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|COM[0-9¹²³]|LPT[0-9¹²³])$"),
                                           QRegularExpression::CaseInsensitiveOption);
  return reserved.match(stem).hasMatch();
}

void copyFile(const QString& from, const QString& to) {
  QFile in(from);
  if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
  QSaveFile out(to);
  // Without the direct-write fallback, the target is only ever replaced by a renamed, complete
  // file, never written over in place.
  out.setDirectWriteFallback(false);
  if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error(out.errorString().toStdString());
  QByteArray chunk;
  while (!in.atEnd()) {
    // Reads in 1 MiB chunks; an empty chunk with no error just ends the loop at end of file.
    chunk = in.read(1 << 20);
    if (chunk.isEmpty() && in.error() != QFileDevice::NoError) {
      out.cancelWriting();
      throw std::runtime_error(in.errorString().toStdString());
    }
    if (out.write(chunk) != chunk.size()) {
      const std::string error = out.errorString().toStdString();
      out.cancelWriting();
      throw std::runtime_error(error);
    }
  }
  if (!out.commit()) throw std::runtime_error(out.errorString().toStdString());
  // Readable and writable by the owner only, and never executable, whatever
  // an earlier copy of the name had.
  if (!QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    // A copy whose permissions could not be narrowed is not left behind.
    QFile::remove(to);
    throw std::runtime_error("cannot set the file's permissions");
  }
}

}  // namespace

bool isProgramFileName(const QString& cleanedName) {
  // What the shell runs, installs or follows on "open" rather than handing
  // to a viewer; the program runs elevated and passes that on.
  static const QSet<QString> types = {
      QStringLiteral("exe"),  QStringLiteral("com"),  QStringLiteral("scr"),       QStringLiteral("pif"),
      QStringLiteral("msi"),  QStringLiteral("msp"),  QStringLiteral("bat"),       QStringLiteral("cmd"),
      QStringLiteral("ps1"),  QStringLiteral("psm1"), QStringLiteral("vbs"),       QStringLiteral("vbe"),
      QStringLiteral("js"),   QStringLiteral("jse"),  QStringLiteral("wsf"),       QStringLiteral("wsh"),
      QStringLiteral("hta"),  QStringLiteral("cpl"),  QStringLiteral("msc"),       QStringLiteral("lnk"),
      QStringLiteral("url"),  QStringLiteral("reg"),  QStringLiteral("jar"),       QStringLiteral("appref-ms"),
      QStringLiteral("application"),
  };
  // A name with no dot, such as "exe", has no extension and counts as no program.
  const qsizetype dot = cleanedName.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return false;
  // Compared as the file system compares names, by upper case: "ſ" or "ı"
  // stand for "S" and "I" there.
  const QString extension = cleanedName.mid(dot + 1);
  return types.contains(extension.toLower()) || types.contains(extension.toUpper().toLower());
}

QString cleanFileName(const QString& name) {
  // With neither slash, lastIndexOf gives -1 for both, so the whole name is kept.
  const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  QString base;
  for (QChar c : name.mid(slash + 1)) {
    const char16_t u = c.unicode();
    // Besides ASCII and C1 controls, format characters and every surrogate half become "_", so one
    // character outside the BMP turns into "__".
    const bool bad = u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || QStringView(u"<>:\"/\\|?*").contains(c) ||
                     c.category() == QChar::Other_Format || c.isSurrogate();
    base.append(bad ? QChar(u'_') : c);
  }
  auto trimEnd = [](QString& text) {
    while (text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char(' '))) text.chop(1);
  };
  // Trailing dots go here, so "." and ".." end up empty and become "file".
  trimEnd(base);
  while (base.startsWith(QLatin1Char(' '))) base.remove(0, 1);
  if (base.isEmpty()) return kFallbackName;
  if (isReservedDeviceName(base)) base.prepend(QLatin1Char('_'));
  if (base.size() > kMaxSavedNameLength) {
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    // An extension is kept only when its dot is not the first character and it is at most 16
    // characters long. For example, a 130-unit name ending in ".pdf" becomes its first 116 units
    // plus ".pdf", 120 in all.
    QString extension = dot > 0 ? base.mid(dot) : QString();
    if (extension.size() > 17) extension.clear();
    base = base.left(kMaxSavedNameLength - extension.size()) + extension;
    trimEnd(base);
    if (base.isEmpty()) return kFallbackName;
  }
  return base;
}

QString savedFilesDirectory() {
  // Checked on every use: it is what the copies opened with their
  // application are written into.
  return MediaCache::makePrivateMediaFolder(MediaCache::cacheDirectory(), QStringLiteral("files")).path;
}

QString saveCopyOf(const QString& cachedFile, const QString& name) {
  const QString target = QDir(savedFilesDirectory()).filePath(cleanFileName(name));
  const QFileInfo existing(target);
  // A link at the name is refused before anything is written, so the copy never goes through it.
  if (existing.isSymLink()) throw std::runtime_error("a link stands at the file's name");
  if (existing.exists() && !existing.isFile()) throw std::runtime_error("something else stands at the file's name");
  copyFile(cachedFile, target);
  std::string error;
  if (!kit::platform::markDownloadedFromInternet(QFileInfo(target).absoluteFilePath().toStdString(), &error)) {
    // A copy that could not be marked is removed, not returned.
    QFile::remove(target);
    throw std::runtime_error("cannot mark the file as downloaded: " + error);
  }
  return target;
}

}  // namespace app::chat
