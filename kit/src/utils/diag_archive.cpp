/*
 * Builds a one-entry, deflated, AES-256 encrypted ZIP entirely in memory with libzip, then edits
 * its header bytes into AE-1 form. packEncryptedZip has libzip write the archive into a buffer
 * source that it keeps alive past zip_close. It reads those bytes back, computes the content's
 * CRC-32 with zlib and hands both to patchToAe1. patchToAe1 finds the end record, follows it to
 * the single central header and that entry's local header, and rewrites fields in place with the
 * little-endian read and write helpers, checking bounds with fits first. packDiagnosticArchive
 * only supplies the build's password and the current time from the kit clock.
 */
#include "kit/src/utils/diag_archive.h"

#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "kit/diag_archive_password.h"

namespace kit {

namespace {

// The level zlib itself defaults to: the log is text and packs well at it.
constexpr zip_uint32_t kDeflateLevel = 6;

// The record signatures, the AES extra-field id, the AES method number and the flag bits that
// patchToAe1 matches or sets.
constexpr quint32 kLocalHeader = 0x04034b50;
constexpr quint32 kCentralHeader = 0x02014b50;
constexpr quint32 kEndOfCentralDirectory = 0x06054b50;
constexpr quint32 kDataDescriptor = 0x08074b50;
constexpr quint16 kAesExtraField = 0x9901;
constexpr quint16 kMethodAes = 99;
constexpr quint16 kFlagDataDescriptor = 0x0008;
constexpr quint16 kFlagUtf8Name = 0x0800;

QString libzipError(zip_error_t* error) { return QString::fromUtf8(zip_error_strerror(error)); }

// Written as `length <= size - at` rather than `at + length <= size` so a large length cannot
// overflow; with a size of 100, at 90 and length 20, the test is 20 <= 10, which is false.
bool fits(const QByteArray& bytes, qsizetype at, qsizetype length) {
  return at >= 0 && length >= 0 && at <= bytes.size() && length <= bytes.size() - at;
}
// Little-endian: the bytes 0x50 0x4b read as 0x4b50.
quint16 read16(const QByteArray& bytes, qsizetype at) {
  return quint16(quint8(bytes[at]) | quint8(bytes[at + 1]) << 8);
}
quint32 read32(const QByteArray& bytes, qsizetype at) {
  return quint32(read16(bytes, at)) | quint32(read16(bytes, at + 2)) << 16;
}
// Like write32, this does no bounds check of its own; each caller in this file first confirms the
// range with fits or with the size test in patchAesField.
void write16(QByteArray& bytes, qsizetype at, quint16 value) {
  bytes[at] = char(value & 0xff);
  bytes[at + 1] = char(value >> 8);
}
void write32(QByteArray& bytes, qsizetype at, quint32 value) {
  write16(bytes, at, quint16(value & 0xffff));
  write16(bytes, at + 2, quint16(value >> 16));
}

// Sets the vendor version of the AES field among the extra fields at `at`.
bool patchAesField(QByteArray& zip, qsizetype at, qsizetype length) {
  const qsizetype end = at + length;
  // Walks the extra block as a chain of id, size and data records; a record whose data runs past
  // the block makes the whole patch fail rather than being skipped.
  while (at + 4 <= end) {
    const quint16 id = read16(zip, at);
    const quint16 size = read16(zip, at + 2);
    if (at + 4 + size > end) return false;
    if (id == kAesExtraField) {
      // The vendor version lives in the first two data bytes, and field data shorter than 7 bytes
      // is refused before anything is written.
      if (size < 7) return false;
      write16(zip, at + 4, 1);  // AE-1: the CRC-32 is stored and checked
      return true;
    }
    at += 4 + size;
  }
  return false;
}

// On an early return, the archive is discarded without being written; after a successful zip_close
// the pointer is released instead.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

}  // namespace

namespace internal {

bool patchToAe1(QByteArray& zip, quint32 crc, QString* error) {
  auto fail = [error](const char* why) {
    if (error) *error = QString::fromLatin1(why);
    return false;
  };
  // The end record: the archive has no comment, but look back over one anyway.
  qsizetype end = -1;
  // The end record is at least 22 bytes, and a trailing comment can add up to 0xffff more, so the
  // scan goes backwards from the last possible start. An archive shorter than 22 bytes never
  // enters the loop and fails below.
  for (qsizetype at = zip.size() - 22; at >= 0 && at >= zip.size() - 22 - 0xffff; --at) {
    if (read32(zip, at) == kEndOfCentralDirectory) {
      end = at;
      break;
    }
  }
  if (end < 0) return fail("no end of central directory");
  // Offset 10 of the end record holds the total entry count; anything other than exactly one entry
  // is refused.
  if (read16(zip, end + 10) != 1) return fail("not a single-entry archive");
  // Offset 16 holds where the central directory starts. The 46-byte fixed part of the central
  // header is checked next, and the name and extra lengths at offsets 28 and 30 size its variable
  // tail.
  const qsizetype central = read32(zip, end + 16);
  if (!fits(zip, central, 46) || read32(zip, central) != kCentralHeader) return fail("no central directory header");
  const quint16 centralName = read16(zip, central + 28);
  const quint16 centralExtra = read16(zip, central + 30);
  if (!fits(zip, central + 46, centralName + centralExtra)) return fail("central directory header cut short");
  // Method 99 at offset 10 marks the entry as AES-encrypted. The compressed size at offset 20 is
  // needed later to find a data descriptor, and offset 42 gives the local header's position.
  if (read16(zip, central + 10) != kMethodAes) return fail("the entry is not AES-encrypted");
  const quint32 compressedSize = read32(zip, central + 20);
  const qsizetype local = read32(zip, central + 42);
  // An all-ones size or offset means the real value sits in a ZIP64 field, which this parser does
  // not read.
  if (compressedSize == 0xffffffff || local == 0xffffffff) return fail("ZIP64 entries are not expected");

  // The local header has a 30-byte fixed part, with its own name and extra lengths at offsets 26
  // and 28. These may differ from the central ones, so each header's extra block is located
  // separately.
  if (!fits(zip, local, 30) || read32(zip, local) != kLocalHeader) return fail("no local header");
  const quint16 localName = read16(zip, local + 26);
  const quint16 localExtra = read16(zip, local + 28);
  if (!fits(zip, local + 30, localName + localExtra)) return fail("local header cut short");
  if (read16(zip, local + 8) != kMethodAes) return fail("the local header is not AES-encrypted");

  // The central header is patched before the local one, so a failure on the local side leaves the
  // central field already changed.
  if (!patchAesField(zip, central + 46 + centralName, centralExtra) ||
      !patchAesField(zip, local + 30 + localName, localExtra)) {
    return fail("no AES extra field");
  }
  const quint16 localFlags = read16(zip, local + 6);
  write16(zip, local + 6, localFlags | kFlagUtf8Name);
  // The CRC goes to offset 14 of the local header and to offset 16 of the central header. The
  // UTF-8 name flag is ORed into the general-purpose flags so the other flag bits stay as they
  // were.
  write32(zip, local + 14, crc);
  write16(zip, central + 8, read16(zip, central + 8) | kFlagUtf8Name);
  write32(zip, central + 16, crc);

  // With flag bit 3 set, a data descriptor follows the compressed data. Its signature is optional:
  // with the signature the CRC is at +4 and the record needs 16 bytes; without it the CRC is at +0
  // and 12 bytes suffice.
  if (localFlags & kFlagDataDescriptor) {
    const qsizetype descriptor = local + 30 + localName + localExtra + qsizetype(compressedSize);
    if (!fits(zip, descriptor, 12)) return fail("data descriptor cut short");
    const bool signature = read32(zip, descriptor) == kDataDescriptor;
    if (signature && !fits(zip, descriptor, 16)) return fail("data descriptor cut short");
    write32(zip, signature ? descriptor + 4 : descriptor, crc);
  }
  return true;
}

ArchiveResult packEncryptedZip(const QString& entryName, const QByteArray& content, const std::string& password,
                               Clock::TimePoint modified) {
  ArchiveResult result;
  auto fail = [&result](const QString& why) {
    result.bytes.clear();
    result.error = why;
    return result;
  };
  if (entryName.isEmpty()) return fail(QStringLiteral("an archive entry needs a name"));

  zip_error_t error;
  zip_error_init(&error);
  // The archive is written into this source; kept past zip_close to read it back.
  std::unique_ptr<zip_source_t, SourceFreer> target(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!target) {
    const QString why = libzipError(&error);
    zip_error_fini(&error);
    return fail(QStringLiteral("cannot create the archive buffer: ") + why);
  }
  // zip_open_from_source takes over the source on success, and closing the archive would otherwise
  // free it. The extra reference keeps it alive for the read-back, and `target` drops that
  // reference on return.
  zip_source_keep(target.get());
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    const QString why = libzipError(&error);
    zip_error_fini(&error);
    return fail(QStringLiteral("cannot open the archive: ") + why);
  }
  zip_error_fini(&error);
  auto archiveError = [&archive] { return QString::fromUtf8(zip_strerror(archive.get())); };

  // libzip reads the content at zip_close; `content` outlives that.
  zip_source_t* entry = zip_source_buffer(archive.get(), content.constData(), zip_uint64_t(content.size()), 0);
  if (!entry) return fail(QStringLiteral("cannot add the entry: ") + archiveError());
  const QByteArray name = entryName.toUtf8();
  const zip_int64_t index = zip_file_add(archive.get(), name.constData(), entry, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // libzip takes ownership of a source only when zip_file_add succeeds, so a failed add must
    // free it here.
    zip_source_free(entry);
    return fail(QStringLiteral("cannot add the entry: ") + archiveError());
  }
  const auto at = zip_uint64_t(index);
  const std::time_t mtime = std::chrono::system_clock::to_time_t(modified);
  // The compression level, modification time and encryption are only recorded here; the actual
  // compressing and encrypting happen inside zip_close.
  if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
      zip_file_set_mtime(archive.get(), at, mtime, 0) < 0 ||
      zip_file_set_encryption(archive.get(), at, ZIP_EM_AES_256, password.c_str()) < 0) {
    return fail(QStringLiteral("cannot set up the entry: ") + archiveError());
  }
  if (zip_close(archive.get()) < 0) return fail(QStringLiteral("cannot write the archive: ") + archiveError());
  archive.release();  // closed: zip_close freed it

  zip_source_t* source = target.get();
  if (zip_source_open(source) < 0) {
    return fail(QStringLiteral("cannot read the archive back: ") + libzipError(zip_source_error(source)));
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  // A missing size, or a size above 2^31 bytes, is refused before the result buffer is resized to
  // hold the whole archive.
  if (zip_source_stat(source, &stat) < 0 || !(stat.valid & ZIP_STAT_SIZE) || stat.size > zip_uint64_t(1) << 31) {
    zip_source_close(source);
    return fail(QStringLiteral("cannot read the archive back: ") + libzipError(zip_source_error(source)));
  }
  result.bytes.resize(qsizetype(stat.size));
  // The whole archive is read in a single call; a short read counts as a failure.
  const zip_int64_t read = zip_source_read(source, result.bytes.data(), stat.size);
  zip_source_close(source);
  if (read < 0 || zip_uint64_t(read) != stat.size) {
    return fail(QStringLiteral("cannot read the archive back: ") + libzipError(zip_source_error(source)));
  }

  // zlib's crc32 takes at most 4 GB a call; feed it in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  // The CRC is taken over the plain content, not the encrypted bytes. With 2.5 GiB of content the
  // pieces are 1 GiB, 1 GiB and 0.5 GiB, each of which fits zlib's uInt length.
  for (qsizetype done = 0; done < content.size();) {
    const auto piece = uInt(std::min<qsizetype>(content.size() - done, qsizetype(1) << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(content.constData() + done), piece);
    done += piece;
  }
  QString patchError;
  if (!patchToAe1(result.bytes, quint32(crc), &patchError)) {
    return fail(QStringLiteral("unexpected archive layout: ") + patchError);
  }
  return result;
}

}  // namespace internal

ArchiveResult packDiagnosticArchive(const QString& entryName, const QByteArray& content) {
  // Taking the time from clock() lets an installed test clock fix the modification time.
  return internal::packEncryptedZip(entryName, content, TOLVO_DIAG_ARCHIVE_PASSWORD, clock().now());
}

}  // namespace kit
