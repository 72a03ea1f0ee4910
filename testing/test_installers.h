#pragma once
// Test installers for the signature check: one small Windows program, built
// by the mingw-w64 compiler, signed in this test process with certificates it
// makes. Nothing here is trusted outside the test process.
#include <QString>

namespace testing_support {

struct TestInstallers {
  // Signed by a code-signing certificate whose subject is the expected
  // signer, issued by the test signing authority.
  QString makerSigned;
  QString unsignedProgram;
  // Signed by a self-issued certificate of the same subject.
  QString otherSigner;
  // The maker-signed program with one byte of its code changed.
  QString alteredAfterSigning;
  // The test signing authority's certificate (PEM).
  QString authority;
};

// The installers in the temporary folder, signed for
// kit::platform::expectedInstallerSigner(); made again when the folder has
// been emptied since the last call. Throws std::runtime_error when signing fails.
TestInstallers testInstallers();

// Trusts the test signing authority in this process's signature check, next
// to the system's roots, until the end of the test.
void trustTestSigningAuthority();

}  // namespace testing_support
