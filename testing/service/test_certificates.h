#pragma once
// TLS material for tests, made fresh in memory for each run: a throw-away
// certificate authority and a server certificate for 127.0.0.1, localhost and
// 0.0.0.0 signed by it. Nothing here is ever trusted outside the test process.
#include <QSslCertificate>
#include <QSslKey>

namespace testing_support {

struct TestCertificates {
  QSslCertificate authority;
  QSslCertificate server;
  QSslKey serverKey;
};

// Throws std::runtime_error when OpenSSL fails.
TestCertificates makeTestCertificates();

// Adds the authority to this process's default TLS configuration, next to the
// system's roots. Verification stays on.
void trustTestAuthority(const QSslCertificate& authority);

// One set for the whole test process, made on first use with its authority
// trusted: for tests that serve TLS from the local service.
const TestCertificates& trustedTestCertificates();

}  // namespace testing_support
