#pragma once
// The update check: the download site's manifest fetched over HTTPS with
// bounded retries, the remote version compared with the running one, and the
// installer downloaded into a private folder, its signer checked, and opened.
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

class QNetworkAccessManager;

namespace app {

// One manifest entry; keys that are absent (or null) keep these defaults.
struct UpdateInfo {
  QString version;
  QString changelog;
  QString url;
  bool forceUpdate = false;

  // The manifest's bytes: strict UTF-8, at most 1 MB, one JSON object. Throws
  // UpdateError (format) otherwise, or when a key holds another type.
  static UpdateInfo fromManifest(const QByteArray& bytes);
};

struct UpdateCheckResult {
  std::optional<UpdateInfo> updateInfo;  // only when the remote version is newer
  bool succeeded = false;
  int attemptsUsed = 0;
  std::optional<QString> remoteVersion;  // when succeeded
};

class UpdateError : public std::runtime_error {
 public:
  enum class Kind {
    network,  // the connection failed or broke
    tls,      // the handshake failed
    http,     // a status that is not accepted, or a redirect refused
    timeout,  // a deadline of our own passed
    format,   // the manifest is not what it must be
    other,    // the file system, the check or the open
  };
  UpdateError(Kind kind, const QString& text) : std::runtime_error(text.toStdString()), kind_(kind) {}
  Kind kind() const { return kind_; }
  QString text() const { return QString::fromUtf8(what()); }
  // Whether another manifest attempt may help.
  bool isRetried() const;

 private:
  Kind kind_;
};

class UpdateChecker {
 public:
  UpdateChecker() = delete;

  // The download site (TOLVO_DOWNLOAD_HOST), or what a test put in its place,
  // or the local download site.
  static QString siteAddress();
  static QString manifestUrl();   // https://<site>/downloads/windows_latest.json
  static QString installerUrl();  // https://<site>/downloads/TolvoVPN_X64_latest.exe

  // Builds for the local service only (as its own address): a loopback
  // "host:port" in this variable is the download site, over plain http like
  // the local service itself; anything else is logged and ignored. Read once.
  static const char* const kLocalDownloadSiteVariable;
  // With the local download site only: a PEM file of the authority that signs
  // that site's installers, which the signature check then trusts next to the
  // system's roots (the Windows check trusts what the system trusts).
  static const char* const kLocalSigningAuthorityVariable;

  // Never fails: a failure is logged and answers succeeded false.
  static QCoro::Task<UpdateCheckResult> checkUpdate(int maxAttempts);

  // Downloads, checks and opens the installer in the private folder, held
  // from its check to the open. On any failure (the folder and an old file
  // of the same name included) the download-failed dialog shows over
  // `context` (when it is still there) and the same error is thrown.
  static QCoro::Task<void> doUpdate(QPointer<QWidget> context, UpdateInfo info,
                                    std::function<void(double)> onProgress);

  // Tests: the site as "host:port" (empty restores the built-in one).
  static void setSiteForTests(const QString& hostAndPort);
  // Tests: the shared download client goes, the site is restored, and the
  // local download site is read again at its next use.
  static void resetForTests();
};

namespace internal {

// Semantic-version precedence on the parts before "+", then the build rule;
// false whenever either text is not a semantic version.
bool isNewerVersion(const QString& remote, const QString& running);
// -1, 0 or 1; none when either is not a semantic version (2.0.0 rules).
std::optional<int> compareSemver(const QString& a, const QString& b);

// `value` when the build is for a local service and it is a loopback
// "host:port"; none otherwise, with a warning line when such a build was given
// something else.
std::optional<QString> localDownloadSite(bool localServiceBuild, const QString& value);

// The last path segment of `url` when it is a plain file name that is safe on
// Windows, else "TolvoVPN_X64_latest.exe".
QString installerFileName(const QString& url);
inline constexpr char kDefaultInstallerName[] = "TolvoVPN_X64_latest.exe";
// The installer's own folder inside the temporary folder.
inline constexpr char kInstallerFolderName[] = "TolvoVPN-update";

// The installer's download client: made at its first use, kept for the
// process (resetForTests drops it).
QNetworkAccessManager& downloadClient();

// The installer from `url` into the new file `target` with the download
// client, written as it arrives; a failure removes what was written.
QCoro::Task<void> downloadInstaller(QString url, QString target, std::function<void(double)> onProgress);

// One manifest fetch (one attempt, its own client): the body of a 200 answer.
QCoro::Task<QByteArray> fetchManifest(QString url);

}  // namespace internal

}  // namespace app
