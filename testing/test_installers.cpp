/*
 * Supplies the signed test installers for the signature check, reusing the set in the temporary
 * folder when all five files are there and otherwise running a shell script that builds and signs
 * them. trustTestSigningAuthority goes through testInstallers, so it may set off signing too; it
 * also registers, once per process, a reset that drops the extra authority after each test.
 */
#include "testing/test_installers.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <stdexcept>

#include "kit/src/platform/signature_check.h"
#include "testing/process_reset.h"

#ifndef TOLVO_TEST_INSTALLER_PROGRAM
#error "TOLVO_TEST_INSTALLER_PROGRAM comes from the build"
#endif

namespace testing_support {

namespace {

TestInstallers installersIn(const QString& folder) {
  return {folder + "/maker-signed.exe", folder + "/unsigned.exe", folder + "/other-signer.exe",
          folder + "/altered.exe", folder + "/authority.pem"};
}

bool complete(const TestInstallers& installers) {
  for (const QString& path : {installers.makerSigned, installers.unsignedProgram, installers.otherSigner,
                              installers.alteredAfterSigning, installers.authority})
    if (!QFileInfo(path).isFile()) return false;
  return true;
}

}  // namespace

TestInstallers testInstallers() {
  const QString folder = QDir::tempPath() + "/tolvo-test-installers";
  TestInstallers installers = installersIn(folder);
  // Reuse only when every one of the five files exists; a single missing file sends the whole
  // folder back through the signer.
  if (complete(installers)) return installers;

  QProcess sign;
  sign.setProgram("/bin/sh");
  sign.setArguments({QStringLiteral(TOLVO_SIGN_TEST_INSTALLERS), QStringLiteral(TOLVO_TEST_INSTALLER_PROGRAM), folder,
                     QString::fromStdString(kit::platform::expectedInstallerSigner())});
  sign.start();
  // Failure covers a run longer than 60 seconds, a crash, or a nonzero exit; the script's standard
  // error becomes the message.
  if (!sign.waitForFinished(60000) || sign.exitStatus() != QProcess::NormalExit || sign.exitCode() != 0)
    throw std::runtime_error("signing the test installers failed: " + sign.readAllStandardError().toStdString());
  // A zero exit is not enough on its own: all five files must exist afterwards.
  if (!complete(installers)) throw std::runtime_error("signing the test installers made no installers");
  return installers;
}

void trustTestSigningAuthority() {
  // The static initializer runs on the first call only, so repeated calls add one reset in all,
  // not one per call.
  static const bool resetAdded = [] {
    addProcessReset([] { kit::platform::internal::setExtraTrustedAuthority({}); });
    return true;
  }();
  (void)resetAdded;
  // Asked for on each call, so a folder emptied since the last test is made again and the
  // authority is set anew after the reset cleared it.
  kit::platform::internal::setExtraTrustedAuthority(testInstallers().authority.toStdString());
}

}  // namespace testing_support
