/*
 * Builds a fresh P-256 certificate authority with OpenSSL, then a server certificate that it
 * signs, and loads both certificates and the server key into Qt types through PEM text. Each
 * helper passes OpenSSL's result through check, so the first failing call throws
 * std::runtime_error. The unique_ptr deleters free keys, certificates and memory BIOs on every
 * path, including those throws. trustedTestCertificates makes one set per process on its first
 * call and adds that authority to the default TLS configuration, so sockets built from that
 * default afterwards accept the local server.
 */
#include "testing/service/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QSslConfiguration>
#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {
namespace {

// Deleters for the unique_ptr aliases below, so that OpenSSL objects are freed when a later check
// throws partway through building.
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Turns a failed OpenSSL step into an exception whose text names the step, for example "test
// certificate: key generation failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key newKey() {
  // EVP_EC_gen returns null on failure, and check turns that into an exception.
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context links issuer and subject, so "hash" is computed from cert's own key and
  // "keyid:always" is taken from issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  const int added = X509_add_ext(cert, ext, -1);
  // The extension is freed whatever X509_add_ext returned, before the result is checked, so
  // neither outcome leaks it.
  X509_EXTENSION_free(ext);
  check(added == 1, "adding an extension");
}

// issuer null: self-signed (signed later by the caller either way).
Cert newCertificate(long serial, const char* commonName, EVP_PKEY* key, X509* issuer) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate allocation");
  // The version field counts from zero, so 2 means X.509 v3, which is required for the extensions
  // added later.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until seven days from now, so a clock that runs slightly behind still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tolvo tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // When there is no issuer, the certificate takes its own subject as its issuer name and so
  // becomes self-signed. The signature is always added by the caller, after the extensions.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
  return cert;
}

QByteArray pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The bio test comes first, so PEM_write_bio_X509 is never given a null BIO.
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate encoding");
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer. The QByteArray copies those bytes before
  // the Bio frees the buffer on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Written as unencrypted PEM: no cipher and no passphrase callback.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return QByteArray(data, static_cast<qsizetype>(size));
}

}  // namespace

TestCertificates makeTestCertificates() {
  Key caKey = newKey();
  Cert ca = newCertificate(1, "Tolvo TEST-ONLY authority", caKey.get(), nullptr);
  // Each extension goes on before X509_sign, because the signature covers them. The authority is
  // marked CA:TRUE and may only sign certificates and revocation lists.
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "signing the authority");

  Key serverKey = newKey();
  // Serial 2, issued by ca: newCertificate copies the authority's subject into this certificate's
  // issuer name.
  Cert server = newCertificate(2, "127.0.0.1", serverKey.get(), ca.get());
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // 0.0.0.0 reaches the loopback on Linux but is no loopback address to Qt's
  // proxy rules: the name under which a test sees a proxy bypassed.
  addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,IP:0.0.0.0");
  // keyid:always takes the authority's subject key identifier, which was added above, and fails if
  // that identifier is not there.
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the authority's key, not the server's own key.
  check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "signing the server certificate");

  TestCertificates out;
  out.authority = QSslCertificate(pem(ca.get()), QSsl::Pem);
  out.server = QSslCertificate(pem(server.get()), QSsl::Pem);
  // Loaded as QSsl::Ec to match the P-256 key made by newKey.
  out.serverKey = QSslKey(pem(serverKey.get()), QSsl::Ec, QSsl::Pem);
  // Qt reports a load failure only as a null object, so all three are checked here and the caller
  // gets an exception instead of empty material.
  check(!out.authority.isNull() && !out.server.isNull() && !out.serverKey.isNull(), "loading into Qt");
  return out;
}

void trustTestAuthority(const QSslCertificate& authority) {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  // Adding a certificate ends Qt's on-demand loading of the system roots, so
  // list them explicitly to keep them.
  QList<QSslCertificate> roots = config.caCertificates();
  // An empty list here is filled from systemCaCertificates before the test authority is appended.
  if (roots.isEmpty()) roots = QSslConfiguration::systemCaCertificates();
  roots.append(authority);
  config.setCaCertificates(roots);
  // Only sockets that take the default configuration after this call see the new root.
  QSslConfiguration::setDefaultConfiguration(config);
}

const TestCertificates& trustedTestCertificates() {
  // A function-local static is initialised once, even with several threads. If the lambda throws,
  // nothing is stored and the next call tries again.
  static const TestCertificates made = [] {
    TestCertificates c = makeTestCertificates();
    trustTestAuthority(c.authority);
    return c;
  }();
  return made;
}

}  // namespace testing_support
