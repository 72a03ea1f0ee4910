// The Linux stand-in of the installer checks: the Authenticode signature and
// its signer on the test installers, hostile files, the private folder and
// the hold on a file.
#include "kit/src/platform/signature_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/test_installers.h"

namespace {

using kit::platform::checkFileSignature;
using kit::platform::expectedInstallerSigner;
using kit::platform::HeldFile;
using kit::platform::makePrivateFolder;

// Converts a Qt string for the checked functions, which take std::string, and for gtest messages.
std::string str(const QString& text) { return text.toStdString(); }

// This helper uses ASSERT, so a failure returns early from the helper only. The calling test goes
// on unless it checks for fatal failures.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << str(path);
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// Returns an empty array when the file cannot be opened, so an unreadable file looks the same as
// an empty one.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(SignatureCheck, OnlyTheMakerSignedInstallerIsTrusted) {
  // Pins the signer name that later checks and reasons compare against exactly.
  ASSERT_EQ(expectedInstallerSigner(), "Quorvane Technology");
  // Without this call the test authority is not trusted, and even the maker-signed installer is
  // refused, as a later test shows.
  testing_support::trustTestSigningAuthority();
  const auto installers = testing_support::testInstallers();
  struct Case {
    QString path;
    bool trusted;
    const char* reason;
  };
  // Each refusal carries its own fixed reason, and the trusted installer carries an empty one.
  const Case cases[] = {
      {installers.makerSigned, true, ""},
      {installers.unsignedProgram, false, "the file is not signed"},
      {installers.otherSigner, false, "the signature is not from a trusted certificate authority"},
      {installers.alteredAfterSigning, false, "the file was changed after it was signed"},
  };
  for (const auto& c : cases) {
    const auto result = checkFileSignature(str(c.path), expectedInstallerSigner());
    EXPECT_EQ(result.trusted, c.trusted) << str(c.path) << ": " << result.reason;
    EXPECT_EQ(result.reason, c.reason) << str(c.path);
  }
}

TEST(SignatureCheck, AValidSignatureOfAnotherSignerIsRefused) {
  testing_support::trustTestSigningAuthority();
  const std::string maker = str(testing_support::testInstallers().makerSigned);
  // Another name, a prefix, a trailing space and a change of case are all refused, so the signer
  // name is matched exactly. The reason quotes both the actual signer and the requested one.
  for (const std::string signer : {"Someone Else", "Quorvane", "Quorvane Technology ", "quorvane technology"}) {
    const auto result = checkFileSignature(maker, signer);
    EXPECT_FALSE(result.trusted) << signer;
    EXPECT_EQ(result.reason, "signed by \"Quorvane Technology\", not by \"" + signer + "\"");
  }
  // An empty signer name refuses the file with a reason of its own.
  const auto noSigner = checkFileSignature(maker, "");
  EXPECT_FALSE(noSigner.trusted);
  EXPECT_EQ(noSigner.reason, "no signer is trusted");
}

TEST(SignatureCheck, TheTestAuthorityIsTrustedOnlyWhenTheTestSaysSo) {
  const std::string maker = str(testing_support::testInstallers().makerSigned);
  // This test has made no trust call yet, so the file is refused for its authority.
  const auto untrusted = checkFileSignature(maker, expectedInstallerSigner());
  EXPECT_FALSE(untrusted.trusted);
  EXPECT_EQ(untrusted.reason, "the signature is not from a trusted certificate authority");

  testing_support::trustTestSigningAuthority();
  EXPECT_TRUE(checkFileSignature(maker, expectedInstallerSigner()).trusted);
  // The trusted roots live in the temporary folder; emptying it changes nothing.
  for (const auto& entry : std::filesystem::directory_iterator(str(QDir::tempPath())))
    if (entry.path().filename().string().starts_with("tolvo-roots.")) std::filesystem::remove_all(entry.path());
  EXPECT_TRUE(checkFileSignature(maker, expectedInstallerSigner()).trusted);

  // Setting an empty extra authority withdraws the trust the test call added, so the same file is
  // refused again.
  kit::platform::internal::setExtraTrustedAuthority({});
  EXPECT_FALSE(checkFileSignature(maker, expectedInstallerSigner()).trusted);
}

TEST(SignatureCheck, BadFilesAreRefusedWithAReason) {
  testing_support::trustTestSigningAuthority();
  const QString dir = QDir::tempPath() + "/bad-installers";
  // mkpath makes a directory named like an installer, for the "not a file" case.
  ASSERT_TRUE(QDir().mkpath(dir + "/folder.exe"));
  const QByteArray signedBytes = readFile(testing_support::testInstallers().makerSigned);
  // Guards the copies below, since readFile gives an empty array on failure. A signed file of over
  // 4096 bytes also leaves even its half at more than 2048.
  ASSERT_GT(signedBytes.size(), 4096);
  writeFile(dir + "/empty", {});
  writeFile(dir + "/empty.exe", {});
  writeFile(dir + "/text.exe", "MZ is where it starts, but this is only text.\n");
  writeFile(dir + "/truncated.exe", signedBytes.left(signedBytes.size() - 100));
  writeFile(dir + "/half.exe", signedBytes.left(signedBytes.size() / 2));
  writeFile(dir + "/garbage.exe", QByteArray(8192, '\xff'));
  // A link to a missing target is reported like a missing file, so the check follows the link
  // instead of refusing it as a link.
  ASSERT_EQ(::symlink("/nonexistent/installer.exe", str(dir + "/dangling.exe").c_str()), 0);
  struct Case {
    QString path;
    const char* reason;  // empty: any reason
  };
  const Case cases[] = {
      {dir + "/missing.exe", "cannot read the file: No such file or directory"},
      {dir + "/dangling.exe", "cannot read the file: No such file or directory"},
      {"", "no file"},
      {dir + "/empty", "the file is empty"},
      {dir + "/empty.exe", "the file is empty"},
      {dir + "/folder.exe", "not a file"},
      {dir + "/text.exe", ""},
      {dir + "/truncated.exe", ""},
      {dir + "/half.exe", ""},
      {dir + "/garbage.exe", ""},
  };
  for (const auto& c : cases) {
    const auto result = checkFileSignature(str(c.path), expectedInstallerSigner());
    EXPECT_FALSE(result.trusted) << str(c.path);
    EXPECT_FALSE(result.reason.empty()) << str(c.path);
    // An empty expected reason accepts any non-empty reason, for malformed contents whose exact
    // message is not pinned here.
    if (*c.reason) {
      EXPECT_EQ(result.reason, c.reason) << str(c.path);
    }
  }
}

// lstat reports a link's own mode rather than its target's. Masking with 07777 keeps the
// permission, setuid, setgid and sticky bits, so 01777 stays apart from 0777. The result is -1
// when lstat fails.
int modeOf(const QString& path) {
  struct stat info {};
  return ::lstat(str(path).c_str(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

TEST(PrivateFolder, MadeForTheOwnerOnlyAndReusedWhenSound) {
  const QString parent = QDir::tempPath();
  const mode_t previous = ::umask(0);  // a lax umask must not widen the folder
  const auto made = makePrivateFolder(str(parent), "update");
  ::umask(previous);
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.path, str(parent + "/update"));
  EXPECT_EQ(modeOf(parent + "/update"), 0700);

  writeFile(parent + "/update/kept.exe", "kept");
  // A trailing slash on the parent gives the same path, and the existing folder is reused with its
  // contents intact.
  const auto again = makePrivateFolder(str(parent) + "/", "update");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.path, made.path);
  EXPECT_EQ(readFile(parent + "/update/kept.exe"), "kept");

  // Readable by others but writable by no one else is sound.
  ASSERT_TRUE(QDir().mkpath(parent + "/readable"));
  ASSERT_EQ(::chmod(str(parent + "/readable").c_str(), 0755), 0);
  EXPECT_TRUE(makePrivateFolder(str(parent), "readable").ok);
}

TEST(PrivateFolder, RefusedWhenALinkOthersCanWriteOrNotAFolder) {
  const QString parent = QDir::tempPath();
  ASSERT_TRUE(QDir().mkpath(parent + "/real"));
  ASSERT_EQ(::chmod(str(parent + "/real").c_str(), 0700), 0);
  // The link points at a sound 0700 folder, yet it is refused for being a link.
  ASSERT_EQ(::symlink(str(parent + "/real").c_str(), str(parent + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", str(parent + "/dangling").c_str()), 0);
  for (const char* name : {"group-writable", "world-writable", "sticky"}) ASSERT_TRUE(QDir(parent).mkdir(name));
  ASSERT_EQ(::chmod(str(parent + "/group-writable").c_str(), 0770), 0);
  ASSERT_EQ(::chmod(str(parent + "/world-writable").c_str(), 0707), 0);
  // 01777 is writable by everyone despite the sticky bit, so it is refused like the plain writable
  // modes.
  ASSERT_EQ(::chmod(str(parent + "/sticky").c_str(), 01777), 0);
  writeFile(parent + "/file", "not a folder");

  struct Case {
    const char* name;
    std::string error;
  };
  const std::string base = str(parent) + "/";
  const Case cases[] = {
      {"linked", "the folder " + base + "linked is a link"},
      {"dangling", "the folder " + base + "dangling is a link"},
      {"group-writable", "others can write to the folder " + base + "group-writable"},
      {"world-writable", "others can write to the folder " + base + "world-writable"},
      {"sticky", "others can write to the folder " + base + "sticky"},
      {"file", base + "file is not a folder"},
      {"", "not a folder name: "},
      {".", "not a folder name: ."},
      {"..", "not a folder name: .."},
      {"a/b", "not a folder name: a/b"},
  };
  // Names that are empty, a dot entry, or contain a slash are refused as not a folder name, and
  // the errors carry the parent joined with the name.
  for (const auto& c : cases) {
    const auto result = makePrivateFolder(str(parent), c.name);
    EXPECT_FALSE(result.ok) << c.name;
    // A refusal gives an empty path along with ok being false.
    EXPECT_TRUE(result.path.empty()) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
  }
  // A refused folder is left as it was.
  EXPECT_EQ(modeOf(parent + "/world-writable"), 0707);
  // The link is not replaced by a real folder either.
  EXPECT_TRUE(QFileInfo(parent + "/linked").isSymLink());

  // The missing parent is not made along the way, and the error says the folder could not be made.
  const auto missingParent = makePrivateFolder(str(parent + "/no/such"), "update");
  EXPECT_FALSE(missingParent.ok);
  EXPECT_NE(missingParent.error.find("cannot make the folder"), std::string::npos) << missingParent.error;
}

TEST(PrivateFolder, RefusedWhenAnotherUserOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const QString parent = QDir::tempPath();
  ASSERT_TRUE(QDir(parent).mkdir("foreign"));
  ASSERT_EQ(::chmod(str(parent + "/foreign").c_str(), 0700), 0);
  ASSERT_EQ(::chown(str(parent + "/foreign").c_str(), 65534, 65534), 0);
  const auto result = makePrivateFolder(str(parent), "foreign");
  EXPECT_FALSE(result.ok);
  // The folder is refused for its owner even though its mode is 0700.
  EXPECT_EQ(result.error, "the folder " + str(parent) + "/foreign belongs to another user");
}

// Counts this process's open descriptors by listing /proc/self/fd. The tests compare only
// differences between counts, so any descriptor the listing itself uses cancels out.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// What a process of the same user can do to the folder or the file between
// the check and the use; confirm() notices each.
TEST(PrivateFolder, HeldAndConfirmedOnlyWhileTheHeldFileLiesInTheFolderAsMade) {
  const QString parent = QDir::tempPath();
  const QString folder = parent + "/held";
  const QString installer = folder + "/installer.exe";
  // make() expects a freshly made folder, held under the same path it reports, and then writes the
  // installer into it.
  const auto make = [&] {
    auto made = makePrivateFolder(str(parent), "held");
    EXPECT_TRUE(made.ok) << made.error;
    EXPECT_TRUE(made.folder.isHeld());
    EXPECT_EQ(made.folder.path(), made.path);
    writeFile(installer, "installer");
    return made;
  };
  // fresh() removes the folder, the moved-away copy and the stray file, so each case makes its
  // folder anew instead of reusing the one from the previous case.
  const auto fresh = [&] {
    QDir(folder).removeRecursively();
    QDir(folder + "-moved").removeRecursively();
    QFile::remove(parent + "/elsewhere.exe");
  };
  const struct {
    const char* why;
    std::function<void()> change;  // after the folder is held, before the file is
    std::function<void()> changeHeld;  // after both are held
    std::string error;
  } cases[] = {
      {"nothing changed", {}, {}, ""},
      {"the folder moved away and another in its place",
       [&] {
         // After the rename, the folder path names a new owner-only folder with a planted
         // installer, and that installer is what gets held. confirm() still reports the folder as
         // replaced.
         ASSERT_EQ(::rename(str(folder).c_str(), str(folder + "-moved").c_str()), 0);
         ASSERT_TRUE(QDir().mkdir(folder));
         ASSERT_EQ(::chmod(str(folder).c_str(), 0700), 0);
         writeFile(installer, "planted");
       },
       {}, "the folder " + str(folder) + " was replaced after its check"},
      {"the folder moved away after the file was held",
       {},
       [&] {
         ASSERT_EQ(::rename(str(folder).c_str(), str(folder + "-moved").c_str()), 0);
         ASSERT_TRUE(QDir().mkdir(folder));
         ASSERT_EQ(::chmod(str(folder).c_str(), 0700), 0);
       },
       "the folder " + str(folder) + " was replaced after its check"},
      {"the file replaced after it was held",
       {},
       [&] {
         writeFile(folder + "/other.exe", "planted");
         // The rename puts a new file at the installer's path while held keeps the old one, so the
         // file in the folder is no longer the held one.
         ASSERT_EQ(::rename(str(folder + "/other.exe").c_str(), str(installer).c_str()), 0);
       },
       "the installer " + str(installer) + " is not the one in the folder " + str(folder)},
      {"the folder opened to others", {}, [&] { ASSERT_EQ(::chmod(str(folder).c_str(), 0777), 0); },
       "others can write to the folder " + str(folder)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fresh();
    const auto made = make();
    if (c.change) {
      // An ASSERT inside the lambda only returns from the lambda, and this wrapper stops the case
      // when the change itself failed.
      ASSERT_NO_FATAL_FAILURE(c.change());
    }
    std::string error;
    const HeldFile held = HeldFile::hold(str(installer), &error);
    // Holding succeeds in every case, so the difference shows only in confirm().
    ASSERT_TRUE(held.isHeld()) << error;
    if (c.changeHeld) {
      ASSERT_NO_FATAL_FAILURE(c.changeHeld());
    }
    // confirm() returns an empty string when the folder and the file are as made, and otherwise
    // the problem as text.
    EXPECT_EQ(made.folder.confirm(held), c.error);
  }
  fresh();

  // Only a file held directly in the folder, by the folder's own path.
  const auto made = make();
  ASSERT_TRUE(QDir(folder).mkdir("sub"));
  writeFile(folder + "/sub/inner.exe", "inner");
  writeFile(parent + "/elsewhere.exe", "elsewhere");
  // The last two paths name the very installer inside the folder, yet they are refused because
  // they are not spelled as the folder's path followed by the file name.
  for (const QString& path : {parent + "/elsewhere.exe", folder + "/sub/inner.exe", folder + "//installer.exe",
                              parent + "/./held/installer.exe"}) {
    const HeldFile held = HeldFile::hold(str(path));
    ASSERT_TRUE(held.isHeld()) << str(path);
    EXPECT_NE(made.folder.confirm(held).find("is not in the folder"), std::string::npos) << str(path);
  }
  // Default-constructed objects hold nothing, and confirm() names the side that is not held.
  EXPECT_EQ(made.folder.confirm(HeldFile()), "the installer is not held");
  EXPECT_EQ(kit::platform::HeldFolder().confirm(HeldFile::hold(str(installer))), "the folder is not held");
  fresh();
}

TEST(PrivateFolder, TheHoldEndsWithTheObjectOrItsRelease) {
  const QString parent = QDir::tempPath();
  const int before = openDescriptors();
  {
    auto made = makePrivateFolder(str(parent), "held");
    ASSERT_TRUE(made.ok) << made.error;
    // The held folder keeps one descriptor open.
    EXPECT_EQ(openDescriptors(), before + 1);
    kit::platform::HeldFolder moved(std::move(made.folder));
    EXPECT_FALSE(made.folder.isHeld());  // NOLINT(bugprone-use-after-move): the moved-from object holds nothing
    EXPECT_TRUE(moved.isHeld());
    // The move passes the descriptor along without opening another.
    EXPECT_EQ(openDescriptors(), before + 1);
    moved.release();
    EXPECT_FALSE(moved.isHeld());
    EXPECT_EQ(openDescriptors(), before);
    // A refused folder holds nothing.
    ASSERT_EQ(::chmod(str(parent + "/held").c_str(), 0777), 0);
    const auto refused = makePrivateFolder(str(parent), "held");
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.folder.isHeld());
    { const auto scoped = makePrivateFolder(str(parent), "scoped"); }
    EXPECT_EQ(openDescriptors(), before);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(HeldFile, HoldsARegularFileUntilReleasedOrDestroyed) {
  const QString path = QDir::tempPath() + "/held.exe";
  writeFile(path, "installer");
  const int before = openDescriptors();
  {
    std::string error;
    // hold() reports why it failed through an optional error pointer, and other calls pass none.
    HeldFile held = HeldFile::hold(str(path), &error);
    ASSERT_TRUE(held.isHeld()) << error;
    EXPECT_EQ(held.path(), str(path));
    EXPECT_EQ(openDescriptors(), before + 1);

    HeldFile moved(std::move(held));
    EXPECT_FALSE(held.isHeld());  // NOLINT(bugprone-use-after-move): the moved-from object holds nothing
    EXPECT_TRUE(moved.isHeld());
    HeldFile assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.isHeld());
    EXPECT_EQ(openDescriptors(), before + 1);

    HeldFile other = HeldFile::hold(str(path));
    EXPECT_EQ(openDescriptors(), before + 2);
    // Move-assigning over a handle that holds a file closes that file's descriptor, which brings
    // the count from two extra down to one.
    other = std::move(assigned);  // the hold it had ends
    EXPECT_EQ(openDescriptors(), before + 1);
    other.release();
    EXPECT_FALSE(other.isHeld());
    EXPECT_EQ(openDescriptors(), before);
    // Releasing an already released handle is allowed and changes nothing.
    other.release();
  }
  EXPECT_EQ(openDescriptors(), before);
  { HeldFile scoped = HeldFile::hold(str(path)); }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(HeldFile, RefusesWhatIsNotARegularFile) {
  const QString dir = QDir::tempPath();
  writeFile(dir + "/target.exe", "x");
  // The link points at a regular file but is still refused, so hold() does not follow links.
  ASSERT_EQ(::symlink(str(dir + "/target.exe").c_str(), str(dir + "/link.exe").c_str()), 0);
  ASSERT_TRUE(QDir(dir).mkdir("folder.exe"));
  // A missing file, a link, a directory and an empty path are each refused with a non-empty error.
  for (const QString& path : {dir + "/missing.exe", dir + "/link.exe", dir + "/folder.exe", QString()}) {
    std::string error;
    HeldFile held = HeldFile::hold(str(path), &error);
    EXPECT_FALSE(held.isHeld()) << str(path);
    EXPECT_FALSE(error.empty()) << str(path);
  }
}

}  // namespace
