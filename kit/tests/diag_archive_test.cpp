// The diagnostic archive, opened by an independent reader (7z) and read back
// byte by byte. The password never reaches the test's output: it goes to 7z
// as an argument only, and no failure message prints the command.
#include "kit/src/utils/diag_archive.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "kit/diag_archive_password.h"
#include "testing/fake_clock.h"

namespace {

using kit::ArchiveResult;

// The password comes from a build-time macro; the wrong passwords below are derived from it rather
// than written out.
constexpr char kPassword[] = TOLVO_DIAG_ARCHIVE_PASSWORD;
// Default entry name for pack(). Several tests check that it appears verbatim, as UTF-8, in both
// headers.
const QString kEntry = QStringLiteral("tolvovpn_diag_2025-03-05T14-07-09.log");

// ZIP header fields are little-endian. le32 joins two le16 halves, low half first, and every
// offset passed must lie inside b.
quint16 le16(const QByteArray& b, qsizetype at) { return quint16(quint8(b[at]) | quint8(b[at + 1]) << 8); }
quint32 le32(const QByteArray& b, qsizetype at) { return quint32(le16(b, at)) | quint32(le16(b, at + 2)) << 16; }

// One 7z run. exitCode stays -1 when the file could not be written, the process timed out, or it
// did not exit normally; output holds standard output only.
struct Reader {
  int exitCode = -1;
  QByteArray output;
};

// 7z on the archive's bytes, saved under `name` in a folder of the test's own.
Reader sevenZip(const QStringList& command, const QByteArray& archive, const QString& password,
                const QString& name = QStringLiteral("archive.zip")) {
  QTemporaryDir dir;
  const QString path = dir.filePath(name);
  QFile file(path);
  // A failed or short write returns the default Reader with code -1, so the test fails on that
  // code instead of running 7z on a partial file.
  if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size()) return {};
  file.close();
  QProcess process;
  // The password travels as a single -p<password> argument. The archive path goes last, after the
  // command and its switches.
  process.start(QStringLiteral("7z"), command + QStringList{QStringLiteral("-p") + password, path});
  // Allows up to two minutes per run. On timeout the process is killed and waited on before
  // returning -1.
  if (!process.waitForFinished(120000)) {
    process.kill();
    process.waitForFinished();
    return {};
  }
  // An abnormal exit maps to -1, so a crash cannot pass as exit code 0. Only stdout is kept, which
  // is where listings and -so extraction write.
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput()};
}

ArchiveResult pack(const QByteArray& text, const QString& name = kEntry) {
  return kit::packDiagnosticArchive(name, text);
}

// The archive's one entry: where its headers and data begin.
struct Layout {
  qsizetype local = 0, central = 0, localExtra = 0, centralExtra = 0, data = 0;
};
// Locates the single entry through the end-of-central-directory record. Offset 16 of that record
// gives where the central directory starts, and offset 42 of the central header gives where the
// local header starts.
Layout layoutOf(const QByteArray& zip) {
  Layout at;
  // Searches from the back because the end record closes the file, and its four signature bytes
  // could also occur earlier inside the encrypted data.
  const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
  EXPECT_GE(end, 0);
  at.central = le32(zip, end + 16);
  at.local = le32(zip, at.central + 42);
  // Checks the central and local header signatures, so a wrong offset fails here instead of
  // yielding bogus positions.
  EXPECT_EQ(le32(zip, at.central), 0x02014b50u);
  EXPECT_EQ(le32(zip, at.local), 0x04034b50u);
  // The central header has 46 fixed bytes, then the name, whose length is at offset 28, so its
  // extras start after the name. The local header has 30 fixed bytes, with name length at 26 and
  // extra length at 28, and its data follows the extras.
  at.centralExtra = at.central + 46 + le16(zip, at.central + 28);
  at.localExtra = at.local + 30 + le16(zip, at.local + 26);
  at.data = at.localExtra + le16(zip, at.local + 28);
  return at;
}
// The AES field (0x9901) among the extra fields at `at`; -1 when absent.
qsizetype aesField(const QByteArray& zip, qsizetype at, qsizetype length) {
  // Walks the extras as id(2), size(2), body(size) records, stepping 4 + size each time, and stops
  // once fewer than 4 bytes remain.
  for (const qsizetype end = at + length; at + 4 <= end; at += 4 + le16(zip, at + 2)) {
    if (le16(zip, at) == 0x9901) return at;
  }
  return -1;
}

TEST(DiagnosticArchive, TheReaderGivesBackTheExactTextUnderTheLogsName) {
  QByteArray big;
  // Numbered lines up to at least 3,000,000 bytes, so no two lines are identical.
  for (int i = 0; big.size() < 3'000'000; ++i) big += "2025-03-05 14:07:09.042 [INFO] [APP] [VPN] line " + QByteArray::number(i) + "\n";
  const struct {
    const char* what;
    QByteArray text;
    QString name;
  } cases[] = {
      {"a report with Windows line ends and Chinese",
       QByteArray("========== DIAGNOSTIC REPORT ==========\r\n共享日志文件: C:\\Users\\李\r\n\n(No log file content available.)"),
       kEntry},
      {"an empty text", QByteArray(), kEntry},
      {"three megabytes of log", big, kEntry},
      {"every byte value", [] {
         QByteArray all;
         // i*7 % 256 for i from 0 to 4095 covers all 256 byte values, because 7 shares no factor
         // with 256; each value appears 16 times (4096/256), in a scrambled order.
         for (int i = 0; i < 4096; ++i) all += char(i * 7 % 256);
         return all;
       }(), kEntry},
      {"a name outside ASCII", QByteArray("x"), QStringLiteral("诊断_日志.log")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ArchiveResult archive = pack(c.text, c.name);
    ASSERT_TRUE(archive.ok()) << archive.error.toStdString();

    // "t" checks the authentication code and, for AE-1, the CRC-32.
    const Reader test = sevenZip({QStringLiteral("t")}, archive.bytes, kPassword);
    EXPECT_EQ(test.exitCode, 0) << test.output.toStdString();
    const Reader listing = sevenZip({QStringLiteral("l"), QStringLiteral("-slt")}, archive.bytes, kPassword);
    ASSERT_EQ(listing.exitCode, 0) << listing.output.toStdString();
    const QString listed = QString::fromUtf8(listing.output);
    EXPECT_EQ(listed.count(QStringLiteral("\nPath = ")), 2) << listed.toStdString();  // the archive, then one entry
    EXPECT_TRUE(listed.contains(QStringLiteral("\nPath = ") + c.name + QLatin1Char('\n'))) << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("\nMethod = AES-256 Deflate"))) << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("\nEncrypted = +"))) << listed.toStdString();

    const Reader extracted = sevenZip({QStringLiteral("x"), QStringLiteral("-so")}, archive.bytes, kPassword);
    EXPECT_EQ(extracted.exitCode, 0);
    // Compares byte for byte. On failure only the two sizes are printed, so large or binary text
    // never floods the output.
    EXPECT_TRUE(extracted.output == c.text) << extracted.output.size() << " bytes back of " << c.text.size();
  }
}

TEST(DiagnosticArchive, TheReaderNamesTheEntryLikeTheArchiveWithLog) {
  const QString archiveName = QStringLiteral("tolvovpn_diag_2025-03-05T14-07-09.zip");
  // Packed under the default .log entry name, but saved as a .zip file named after the same stamp.
  const ArchiveResult archive = pack("log", kEntry);
  ASSERT_TRUE(archive.ok());
  const Reader listing = sevenZip({QStringLiteral("l"), QStringLiteral("-slt"), QStringLiteral("-ba")},
                                  archive.bytes, kPassword, archiveName);
  ASSERT_EQ(listing.exitCode, 0);
  // -ba drops 7z's own header lines, so only the entry's Path line should remain.
  const QStringList paths = QString::fromUtf8(listing.output).split(QLatin1Char('\n')).filter(QRegularExpression("^Path = "));
  ASSERT_EQ(paths.size(), 1) << listing.output.toStdString();
  // The entry name is the archive's file name with ".zip" (chopped(4)) replaced by ".log".
  EXPECT_EQ(paths[0], QStringLiteral("Path = ") + archiveName.chopped(4) + QStringLiteral(".log"));
}

TEST(DiagnosticArchive, AWrongPasswordIsRefused) {
  const QByteArray text = "2025-03-05 14:07:09.042 [INFO] [APP] secret-free but private\n";
  const ArchiveResult archive = pack(text);
  ASSERT_TRUE(archive.ok());
  QString wrong = QString::fromLatin1(kPassword);
  // Three wrong passwords: the real one with its first character switched between '0' and '1', its
  // lowercase form, and a single letter.
  wrong[0] = wrong[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
  for (const QString& password : {wrong, QString::fromLatin1(kPassword).toLower(), QStringLiteral("x")}) {
    const Reader extracted = sevenZip({QStringLiteral("x"), QStringLiteral("-so")}, archive.bytes, password);
    EXPECT_NE(extracted.exitCode, 0);
    // Besides a failing exit code, none of the plaintext may appear on stdout.
    EXPECT_FALSE(extracted.output.contains("private"));
  }
}

TEST(DiagnosticArchive, HeadersCarryAe1WithTheCrcTheUtf8FlagAndTheTime) {
  // A local time with an even second: the ZIP time keeps two-second steps.
  const QDateTime local(QDate(2025, 3, 5), QTime(14, 7, 8));
  // The fake clock starts at that local time, and the packer takes the header time and date from
  // the installed clock.
  testing_support::FakeClock fakeClock(kit::Clock::TimePoint(std::chrono::milliseconds(local.toMSecsSinceEpoch())));
  const QByteArray text = "2025-03-05 14:07:09.042 [INFO] [APP] hello\n";
  const ArchiveResult archive = pack(text);
  ASSERT_TRUE(archive.ok());
  const QByteArray& zip = archive.bytes;
  const Layout at = layoutOf(zip);

  // What 7z computes from the decrypted text is what the headers carry.
  const Reader listing = sevenZip({QStringLiteral("l"), QStringLiteral("-slt")}, zip, kPassword);
  const QRegularExpressionMatch crcLine =
      QRegularExpression(QStringLiteral("\nCRC = ([0-9A-F]{8})\n")).match(QString::fromUtf8(listing.output));
  ASSERT_TRUE(crcLine.hasMatch()) << listing.output.toStdString();
  const quint32 crc = crcLine.captured(1).toUInt(nullptr, 16);
  // A nonzero CRC makes the header comparison below meaningful, since an all-zero CRC field would
  // match trivially.
  EXPECT_NE(crc, 0u);

  // The same checks run on both headers. In the local header the flags sit at 6, the method at 8,
  // the CRC at 14 and the extra length at 28. In the central header each sits two bytes later
  // because of its extra version field, with the extra length at 30.
  for (const auto& [header, flags, method, crcAt, extra, extraLength] :
       {std::tuple{"local", at.local + 6, at.local + 8, at.local + 14, at.localExtra, le16(zip, at.local + 28)},
        std::tuple{"central", at.central + 8, at.central + 10, at.central + 16, at.centralExtra,
                   le16(zip, at.central + 30)}}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(le16(zip, flags) & 0x0001, 0x0001);  // encrypted
    EXPECT_EQ(le16(zip, flags) & 0x0800, 0x0800);  // UTF-8 name
    // Method 99 marks AES encryption; the real compression method is stored inside the AES extra
    // field.
    EXPECT_EQ(le16(zip, method), 99);
    EXPECT_EQ(le32(zip, crcAt), crc);
    const qsizetype aes = aesField(zip, extra, extraLength);
    ASSERT_GE(aes, 0);
    // The AES field body is 7 bytes: vendor version (2), vendor id (2), strength (1) and method
    // (2).
    EXPECT_EQ(le16(zip, aes + 2), 7);
    EXPECT_EQ(le16(zip, aes + 4), 1);  // vendor version: AE-1
    EXPECT_EQ(zip.mid(aes + 6, 2), "AE");
    EXPECT_EQ(quint8(zip[aes + 8]), 3);  // AES-256
    EXPECT_EQ(le16(zip, aes + 9), 8);    // deflate inside
  }
  EXPECT_EQ(zip.mid(at.central + 46, le16(zip, at.central + 28)), kEntry.toUtf8());
  EXPECT_EQ(zip.mid(at.local + 30, le16(zip, at.local + 26)), kEntry.toUtf8());

  // MS-DOS time and date of the local time.
  const quint16 time = le16(zip, at.local + 10);
  const quint16 date = le16(zip, at.local + 12);
  // DOS date packs the year since 1980 in bits 9–15, the month in 5–8 and the day in 0–4. DOS time
  // packs hours in 11–15, minutes in 5–10 and seconds/2 in 0–4, so 14:07:08 stores 4.
  EXPECT_EQ(QDate(1980 + (date >> 9), (date >> 5) & 0xf, date & 0x1f), local.date());
  EXPECT_EQ(QTime(time >> 11, (time >> 5) & 0x3f, (time & 0x1f) * 2), local.time());
  // The central header must carry the same time and date as the local one.
  EXPECT_EQ(le16(zip, at.central + 12), time);
  EXPECT_EQ(le16(zip, at.central + 14), date);

  // The reader really checks that CRC: a wrong one fails the test.
  QByteArray wrongCrc = zip;
  // patchToAe1 rewrites the CRC on a copy with its lowest bit flipped. When 7z then fails its
  // test, that proves the reader checks this field.
  ASSERT_TRUE(kit::internal::patchToAe1(wrongCrc, crc ^ 1, nullptr));
  EXPECT_NE(sevenZip({QStringLiteral("t")}, wrongCrc, kPassword).exitCode, 0);
}

TEST(DiagnosticArchive, EachArchiveHasAFreshSalt) {
  const QByteArray text = "the same text\n";
  testing_support::FakeClock fakeClock;  // the same second, too
  const ArchiveResult first = pack(text);
  const ArchiveResult second = pack(text);
  ASSERT_TRUE(first.ok() && second.ok());
  // The 16-byte salt opens the entry's data (AES-256).
  const QByteArray firstSalt = first.bytes.mid(layoutOf(first.bytes).data, 16);
  const QByteArray secondSalt = second.bytes.mid(layoutOf(second.bytes).data, 16);
  EXPECT_EQ(firstSalt.size(), 16);
  EXPECT_NE(firstSalt, secondSalt);
  EXPECT_NE(first.bytes, second.bytes);
}

TEST(DiagnosticArchive, ThePatchRefusesWhatIsNotAOneEntryAesArchive) {
  const ArchiveResult good = pack("text");
  ASSERT_TRUE(good.ok());
  QByteArray twoEntries = good.bytes;
  // Offset 10 of the end record holds the total entry count; setting it to 2 makes the archive
  // claim two entries.
  twoEntries[twoEntries.lastIndexOf(QByteArray("PK\x05\x06", 4)) + 10] = 2;
  QByteArray plain = good.bytes;
  plain[layoutOf(plain).central + 10] = 8;  // deflate without AES
  QByteArray wildOffset = good.bytes;
  // Offset 44 is the top byte of the local header's offset; 0x7f moves it to about 2.13 billion
  // bytes.
  wildOffset[layoutOf(wildOffset).central + 44] = char(0x7f);  // local header far past the end
  QByteArray noAesField = good.bytes;
  // Zeroes the low byte of the 0x9901 id in the local header's AES field, so its id reads 0x9900
  // and no AES field is found.
  noAesField[aesField(noAesField, layoutOf(noAesField).localExtra, le16(noAesField, layoutOf(noAesField).local + 28))] = 0;
  const struct {
    const char* what;
    QByteArray bytes;
  } cases[] = {
      {"nothing", QByteArray()},
      {"garbage", QByteArray(300, '\xa5')},
      {"only an end record", QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0')},
      {"cut before the end record", good.bytes.left(good.bytes.size() - 1)},
      {"the end record alone", good.bytes.right(22)},
      {"two entries", twoEntries},
      {"not encrypted", plain},
      {"a local header out of bounds", wildOffset},
      {"no AES field in the local header", noAesField},
  };
  for (const auto& c : cases) {
    QByteArray bytes = c.bytes;
    QString error;
    // Every malformed input must be refused with a nonempty error message; the CRC value passed
    // does not matter.
    EXPECT_FALSE(kit::internal::patchToAe1(bytes, 0x12345678, &error)) << c.what;
    EXPECT_FALSE(error.isEmpty()) << c.what;
  }
  // An empty entry name is refused outright.
  EXPECT_FALSE(kit::packDiagnosticArchive(QString(), "text").ok());
}

}  // namespace
