#pragma once
// The password-protected ZIP in which a diagnostic log leaves the machine:
// one deflated entry, WinZip AES-256 (AE-1, so readers check the entry's
// CRC-32 too), made in memory. Nothing touches the disk.
#include <QByteArray>
#include <QString>
#include <string>

#include "kit/src/utils/clock.h"

namespace kit {

struct ArchiveResult {
  QByteArray bytes;  // the whole archive; empty on failure
  QString error;     // why it could not be made; empty on success
  bool ok() const { return error.isEmpty(); }
};

// The entry `entryName` (UTF-8, no folder) holding `content`, with the clock's
// current local time as its modification time, encrypted with the diagnostic
// password of this build. Never throws.
ArchiveResult packDiagnosticArchive(const QString& entryName, const QByteArray& content);

namespace internal {

// The same with any password (its bytes are used as they are) and time.
ArchiveResult packEncryptedZip(const QString& entryName, const QByteArray& content, const std::string& password,
                               Clock::TimePoint modified);

// Rewrites a one-entry AES archive as libzip leaves it into AE-1: the vendor
// version of the AES field becomes 1, `crc` goes into the local header, the
// data descriptor (if any) and the central directory, and both headers get
// the UTF-8 name flag. False, with `error` set, when the bytes are not such
// an archive; `zip` may then be half patched.
bool patchToAe1(QByteArray& zip, quint32 crc, QString* error);

}  // namespace internal

}  // namespace kit
