// The manifest fetch and the version comparison of the update check.
#include "app/src/update_checker.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>
#include <coroutine>
#include <exception>
#include <memory>

#include "app/src/update_manifest.h"
#include "engine/errors.h"
#include "engine/platform.h"
#include "kit/src/platform/signature_check.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/version.h"

#ifndef TOLVO_DOWNLOAD_HOST
// The built-in host; a definition given when compiling replaces it.
#define TOLVO_DOWNLOAD_HOST "downloads.tolvovpn.example"
#endif

namespace app {

namespace {

using namespace std::chrono_literals;

const QString kTag = QStringLiteral("UPDATE");
constexpr auto kConnectTimeout = 10s;
constexpr auto kHeadTimeout = 30s;
constexpr auto kBodyTimeout = 30s;
// The pause after failed attempt i is i times this: 800 ms, then 1600 ms, then 2400 ms.
constexpr auto kRetryStep = 800ms;
// A non-200 body is quoted in the error text up to this many characters.
constexpr qsizetype kQuotedBodyLimit = 512;
// Redirect hops Qt follows before it fails with TooManyRedirectsError.
constexpr int kMaxRedirects = 5;

// The test override of the site as host:port; empty means no override.
QString& siteOverride() {
  static QString site;
  return site;
}

// At most `limit` characters, never half of a surrogate pair.
QString cutText(const QString& text, qsizetype limit) {
  if (text.size() <= limit) return text;
  qsizetype end = limit;
  // Example: with a limit of 512 and a high surrogate at index 511, 511 characters are kept, so
  // the pair is dropped whole.
  if (text.at(end - 1).isHighSurrogate()) --end;
  return text.left(end);
}

// Sorts Qt's reply errors into the kinds isRetried judges: network, tls, http and timeout are
// retried, other is not.
UpdateError::Kind kindOf(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
      return UpdateError::Kind::tls;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
      return UpdateError::Kind::http;
    case QNetworkReply::TimeoutError:
      return UpdateError::Kind::timeout;
    default:
      break;
  }
  // Connection-level and proxy errors; the content and protocol errors come
  // with a status and are judged by it.
  if (error >= QNetworkReply::ConnectionRefusedError && error < QNetworkReply::ContentAccessDenied) {
    return UpdateError::Kind::network;
  }
  // Protocol errors count as http, so they are retried too.
  if (error >= QNetworkReply::ProtocolUnknownError && error <= QNetworkReply::ProtocolFailure) {
    return UpdateError::Kind::http;
  }
  return UpdateError::Kind::other;
}

// One attempt's transfer: its own client, its deadlines on the clock seam, the
// body read as it comes and bounded. Resumes its waiter once, when it ends.
class ManifestTransfer final : public QObject {
 public:
  // The manager is this object's child, so it is deleted with the transfer.
  explicit ManifestTransfer(const QString& url) : manager_(new QNetworkAccessManager(this)) {
    // Every connection direct, whatever the environment's proxy says.
    manager_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    manager_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("connection", "close");
    request.setRawHeader("accept", "application/json");
    // Forces HTTP/1.1 for this request.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setTransferTimeout(0);  // the deadlines below are ours
    reply_ = manager_->get(request);
    reply_->setReadBufferSize(64 * 1024);
    // First phase: the connect deadline runs until requestSent.
    arm(kConnectTimeout, QStringLiteral("update lookup 连接超时"));
    connect(reply_, &QNetworkReply::requestSent, this, [this] {
      // Skipped once a head has counted, so a late requestSent does not replace the body deadline.
      if (!headArrived_) arm(kHeadTimeout, QStringLiteral("update lookup 等待响应超时"));
    });
    connect(reply_, &QNetworkReply::redirected, this, [this] {
      // A redirect starts a new exchange: the head is awaited again under one 40 s deadline that
      // covers both connect and response.
      headArrived_ = false;
      arm(kConnectTimeout + kHeadTimeout, QStringLiteral("update lookup 等待响应超时"));
    });
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { onHead(); });
    connect(reply_, &QNetworkReply::readyRead, this, [this] { onReadable(); });
    connect(reply_, &QNetworkReply::finished, this, [this] { onFinished(); });
  }

  ~ManifestTransfer() override {
    deadline_.reset();
    if (reply_ && !reply_->isFinished()) {
      reply_->disconnect(this);
      reply_->abort();
    }
  }

  bool done() const { return done_; }
  std::coroutine_handle<> waiter;
  QByteArray body;
  std::exception_ptr error;

 private:
  void arm(std::chrono::milliseconds timeout, QString text) {
    // Assigning deadline_ destroys the previous phase's timer.
    deadline_ = kit::clock().singleShot(timeout, [this, text = std::move(text)] {
      fail(UpdateError(UpdateError::Kind::timeout, text));
    });
  }

  int status() const { return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

  void onHead() {
    const QVariant code = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Called on every metaDataChanged and readyRead, so it acts only for the first head that
    // carries a status.
    if (headArrived_ || !code.isValid()) return;
    const int value = code.toInt();
    // Qt follows a redirect status that has a Location, so its head neither counts nor arms the
    // body deadline.
    if ((value == 301 || value == 302 || value == 303 || value == 307 || value == 308) &&
        reply_->hasRawHeader("Location")) {
      return;  // followed; the next answer's head counts
    }
    headArrived_ = true;
    arm(kBodyTimeout, QStringLiteral("update lookup 读取响应超时"));
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    // A 200 whose Content-Length already exceeds the limit fails before any body is read; other
    // statuses are left to the status check.
    if (value == 200 && length.isValid() && length.toLongLong() > qint64(update_manifest::kMaxManifestBytes)) {
      fail(UpdateError(UpdateError::Kind::format, QStringLiteral("update lookup 响应超过 1 MB")));
    }
  }

  void onReadable() {
    if (done_) return;
    // Handles the head here too if it has not been handled yet; otherwise onHead returns at once.
    onHead();
    body += reply_->readAll();
    // The limit holds while the body arrives: past it, a 200 fails as format and any other status
    // fails as http with the start of the body quoted.
    if (body.size() > qsizetype(update_manifest::kMaxManifestBytes)) {
      if (status() == 200) {
        fail(UpdateError(UpdateError::Kind::format, QStringLiteral("update lookup 响应超过 1 MB")));
      } else {
        fail(statusError());
      }
    }
  }

  UpdateError statusError() const {
    return UpdateError(UpdateError::Kind::http, QStringLiteral("update lookup returned HTTP ") +
                                                    QString::number(status()) + QStringLiteral(": ") +
                                                    cutText(QString::fromUtf8(body), kQuotedBodyLimit));
  }

  void onFinished() {
    if (done_) return;
    // Reads what is left before the answer is judged.
    body += reply_->readAll();
    const QVariant code = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError networkError = reply_->error();
    // Refused redirects get their own message before any status is looked at.
    if (networkError == QNetworkReply::TooManyRedirectsError || networkError == QNetworkReply::InsecureRedirectError) {
      fail(UpdateError(UpdateError::Kind::http, QStringLiteral("update lookup redirect refused: ") +
                                                    reply_->errorString()));
    } else if (!code.isValid()) {
      fail(UpdateError(kindOf(networkError), QStringLiteral("update lookup failed: ") + reply_->errorString()));
    } else if (code.toInt() != 200) {
      fail(statusError());
    } else if (networkError != QNetworkReply::NoError) {
      // A 200 whose body broke off.
      fail(UpdateError(kindOf(networkError), QStringLiteral("update lookup failed: ") + reply_->errorString()));
    } else {
      finish();
    }
  }

  void fail(const UpdateError& error) {
    // The first outcome wins: a deadline that fires after a failure, or a finished signal after a
    // timeout, changes nothing.
    if (done_) return;
    this->error = std::make_exception_ptr(error);
    finish();
  }

  void finish() {
    if (done_) return;
    // Marked done before the abort, and the reply is disconnected, so no handler here runs again.
    done_ = true;
    deadline_.reset();
    if (!reply_->isFinished()) {
      reply_->disconnect(this);
      reply_->abort();
    }
    // Resumed from the loop, never inside the reply's or the clock's call.
    if (waiter) {
      // exchange clears waiter, so the coroutine is resumed at most once.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [handle = std::exchange(waiter, {})] { handle.resume(); },
          Qt::QueuedConnection);
    }
  }

  QNetworkAccessManager* manager_;
  QNetworkReply* reply_ = nullptr;
  std::unique_ptr<kit::Timer> deadline_;
  bool headArrived_ = false;
  bool done_ = false;
};

// Plain pointer only: GCC 12 may destroy an awaiter temporary more than once.
struct TransferEnded {
  ManifestTransfer* transfer;
  bool await_ready() const noexcept { return transfer->done(); }
  void await_suspend(std::coroutine_handle<> handle) { transfer->waiter = handle; }
  void await_resume() const noexcept {}
};

// A semantic version: numbers as digit texts (any length), pre-release
// identifiers; none when the text is not one.
struct Semver {
  // The core numbers are kept as text, so numbers of any length compare without overflow.
  QString core[3];
  QStringList prerelease;
};

std::optional<Semver> parseSemver(const QString& text) {
  // Anchored: three numbers without leading zeros, an optional dot-separated pre-release after
  // "-", and an optional build after "+" that is matched but not captured.
  static const QRegularExpression pattern(QStringLiteral(
      "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"
      "(?:-((?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?"
      "(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?$"));
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  Semver version;
  for (int i = 0; i < 3; ++i) version.core[i] = match.captured(i + 1);
  // Example: "1.2.3-beta.11+7" gives the core 1, 2, 3 and the pre-release ["beta", "11"]; the
  // build is dropped.
  if (match.hasCaptured(4) && !match.captured(4).isEmpty()) version.prerelease = match.captured(4).split(QLatin1Char('.'));
  return version;
}

bool isNumeric(const QString& text) {
  if (text.isEmpty()) return false;
  for (const QChar c : text) {
    // Only ASCII digits count, so "1a" is not numeric.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

// Decimal texts without leading zeros: the longer is larger, else the text order.
int compareNumbers(const QString& a, const QString& b) {
  // Example: "10" against "9" differs in length, so 10 is larger; "12" against "19" falls to text
  // order and gives -1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = QString::compare(a, b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

bool UpdateError::isRetried() const {
  // format and other are final: a bad manifest or an unclassified failure ends the check at once.
  return kind_ == Kind::network || kind_ == Kind::tls || kind_ == Kind::http || kind_ == Kind::timeout;
}

UpdateInfo UpdateInfo::fromManifest(const QByteArray& bytes) {
  const update_manifest::ReadResult result =
      update_manifest::read(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  // The reader's error text becomes a format error, which checkUpdate does not retry.
  if (!result.fields) throw UpdateError(UpdateError::Kind::format, QString::fromStdString(result.error));
  UpdateInfo info;
  info.version = QString::fromStdString(result.fields->version);
  info.changelog = QString::fromStdString(result.fields->changelog);
  info.url = QString::fromStdString(result.fields->url);
  info.forceUpdate = result.fields->forceUpdate;
  return info;
}

const char* const UpdateChecker::kLocalDownloadSiteVariable = "TOLVO_LOCAL_DOWNLOAD_SITE";
const char* const UpdateChecker::kLocalSigningAuthorityVariable = "TOLVO_LOCAL_SIGNING_AUTHORITY";

namespace {

// Taken once, like the local service's own address; its signing authority
// with it, so that nothing else ever makes that authority trusted.
struct LocalSite {
  bool taken = false;
  std::optional<QString> site;
  bool authorityTrusted = false;
};

LocalSite& localSiteSlot() {
  static LocalSite slot;
  return slot;
}

const std::optional<QString>& localSite() {
  LocalSite& slot = localSiteSlot();
  // Read once: later changes to the environment are seen only after resetForTests.
  if (slot.taken) return slot.site;
  slot.taken = true;
  slot.site = internal::localDownloadSite(kit::TolvoApi::useLocalServer,
                                          qEnvironmentVariable(UpdateChecker::kLocalDownloadSiteVariable));
  if (!slot.site) return slot.site;
  kit::Logger::i(QStringLiteral("local download site: http://") + *slot.site, kTag);
  if (const QString authority = qEnvironmentVariable(UpdateChecker::kLocalSigningAuthorityVariable);
      !authority.isEmpty()) {
    // Set only after a local site was accepted; authorityTrusted records it so resetForTests
    // undoes only what was set here.
    kit::platform::internal::setExtraTrustedAuthority(authority.toStdString());
    slot.authorityTrusted = true;
    kit::Logger::i(QStringLiteral("installers of the local download site: also trusting the authority in ") + authority,
                   kTag);
  }
  return slot.site;
}

// The site with its scheme: the local download site speaks plain http.
QString siteUrl() {
  // The test override wins over the local site and always uses https; only the local site uses
  // plain http.
  if (siteOverride().isEmpty() && localSite()) return QStringLiteral("http://") + *localSite();
  return QStringLiteral("https://") + UpdateChecker::siteAddress();
}

}  // namespace

QString UpdateChecker::siteAddress() {
  if (!siteOverride().isEmpty()) return siteOverride();
  // Order: the test override, then the local site, then the built-in host.
  return localSite() ? *localSite() : QStringLiteral(TOLVO_DOWNLOAD_HOST);
}

QString UpdateChecker::manifestUrl() { return siteUrl() + QStringLiteral("/downloads/windows_latest.json"); }

QString UpdateChecker::installerUrl() { return siteUrl() + QStringLiteral("/downloads/TolvoVPN_X64_latest.exe"); }

void UpdateChecker::setSiteForTests(const QString& hostAndPort) { siteOverride() = hostAndPort; }

namespace {

QNetworkAccessManager*& downloadClientSlot() {
  static QNetworkAccessManager* client = nullptr;
  return client;
}

}  // namespace

// Made at the first call with no parent, and kept until resetForTests deletes it.
QNetworkAccessManager& internal::downloadClient() {
  QNetworkAccessManager*& client = downloadClientSlot();
  if (!client) {
    client = new QNetworkAccessManager;
    client->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // Never from https to http.
    client->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  }
  return *client;
}

void UpdateChecker::resetForTests() {
  setSiteForTests({});
  if (localSiteSlot().authorityTrusted) kit::platform::internal::setExtraTrustedAuthority({});
  localSiteSlot() = {};
  // exchange leaves the slot null before the delete, so the next downloadClient call makes a new
  // client.
  delete std::exchange(downloadClientSlot(), nullptr);
}

// Example with maxAttempts 3 and a network error each time: attempt 1 fails, sleep 800 ms; attempt
// 2 fails, sleep 1600 ms; attempt 3 fails and breaks without sleeping; attemptsUsed is 3. With 0
// the loop never runs and "unknown error" is logged.
QCoro::Task<UpdateCheckResult> UpdateChecker::checkUpdate(int maxAttempts) {
  int attempts = 0;
  std::optional<QString> lastError;
  try {
    // Reading the running version or building the URL may throw too; the outer catch then answers
    // a default result with attemptsUsed 0.
    const QString running = kit::AppVersion::canonicalFromPackageInfo(engine::packageInfo());
    const QString url = manifestUrl();
    for (int i = 1; i <= maxAttempts; ++i) {
      attempts = i;
      try {
        const QByteArray body = co_await internal::fetchManifest(url);
        const UpdateInfo info = UpdateInfo::fromManifest(body);
        UpdateCheckResult result;
        result.succeeded = true;
        result.attemptsUsed = i;
        result.remoteVersion = info.version;
        // succeeded is set even when the remote is not newer; updateInfo then stays empty.
        if (internal::isNewerVersion(info.version, running)) result.updateInfo = info;
        co_return result;
      } catch (const UpdateError& error) {
        lastError = error.text();
        if (!error.isRetried() || i >= maxAttempts) break;
      } catch (...) {
        // Any exception other than UpdateError ends the retries at once.
        lastError = QString::fromUtf8(engine::describe(std::current_exception()));
        break;
      }
      co_await kit::clock().sleep(kRetryStep * i);
    }
  } catch (...) {
    kit::Logger::w(QStringLiteral("检查更新失败: ") + QString::fromUtf8(engine::describe(std::current_exception())),
                   kTag);
    co_return UpdateCheckResult{};
  }
  kit::Logger::w(QStringLiteral("检查更新失败: ") + lastError.value_or(QStringLiteral("未知错误")), kTag);
  UpdateCheckResult result;
  result.attemptsUsed = attempts;
  co_return result;
}

namespace internal {

std::optional<QString> localDownloadSite(bool localServiceBuild, const QString& value) {
  // A build for the remote service ignores the variable without a warning; only a local build with
  // a value that is not loopback logs one.
  if (!localServiceBuild || value.isEmpty()) return std::nullopt;
  if (std::optional<QString> site = kit::internal::loopbackServer(value)) return site;
  kit::Logger::w(QStringLiteral("%1 ignored: \"%2\" is not a loopback host:port")
                     .arg(QString::fromLatin1(UpdateChecker::kLocalDownloadSiteVariable), value.left(100)),
                 kTag);
  return std::nullopt;
}

QCoro::Task<QByteArray> fetchManifest(QString url) {
  // Gone at the end of the attempt whatever its outcome, its connections with it.
  std::unique_ptr<ManifestTransfer> transfer(new ManifestTransfer(url));
  // A transfer that has already ended continues without suspending; otherwise finish resumes this
  // coroutine from the event loop.
  co_await TransferEnded{transfer.get()};
  // A recorded error is thrown first, so a partial body is never returned.
  if (transfer->error) std::rethrow_exception(transfer->error);
  co_return std::move(transfer->body);
}

std::optional<int> compareSemver(const QString& a, const QString& b) {
  const std::optional<Semver> left = parseSemver(a);
  const std::optional<Semver> right = parseSemver(b);
  if (!left || !right) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (const int order = compareNumbers(left->core[i], right->core[i]); order != 0) return order;
  }
  // A pre-release comes before its release.
  if (left->prerelease.isEmpty() != right->prerelease.isEmpty()) return left->prerelease.isEmpty() ? 1 : -1;
  const qsizetype common = std::min(left->prerelease.size(), right->prerelease.size());
  for (qsizetype i = 0; i < common; ++i) {
    const QString& x = left->prerelease[i];
    const QString& y = right->prerelease[i];
    const bool xNumber = isNumeric(x);
    const bool yNumber = isNumeric(y);
    int order = 0;
    if (xNumber && yNumber) {
      order = compareNumbers(x, y);
    } else if (xNumber != yNumber) {
      order = xNumber ? -1 : 1;  // numeric identifiers come first
    } else {
      // Alphanumeric identifiers compare case-sensitively by code unit, e.g. "Beta" sorts before
      // "alpha".
      const int byText = QString::compare(x, y, Qt::CaseSensitive);
      order = byText < 0 ? -1 : (byText > 0 ? 1 : 0);
    }
    if (order != 0) return order;
  }
  // When all shared identifiers are equal, the shorter list is lower, e.g. 1.0.0-alpha before
  // 1.0.0-alpha.1.
  if (left->prerelease.size() != right->prerelease.size()) return left->prerelease.size() < right->prerelease.size() ? -1 : 1;
  return 0;
}

bool isNewerVersion(const QString& remote, const QString& running) {
  const std::optional<int> order =
      compareSemver(kit::AppVersion::semverPart(remote), kit::AppVersion::semverPart(running));
  // If either text is not a semantic version, the remote is never newer, so no update is offered.
  if (!order) return false;
  if (*order != 0) return *order > 0;
  const std::optional<qint64> remoteBuild = kit::AppVersion::buildPart(remote);
  const std::optional<qint64> runningBuild = kit::AppVersion::buildPart(running);
  // With equal semantic versions, the remote is newer only when it has a build part and the
  // running one has none or a smaller one: 42 against 41 gives true, equal builds give false.
  return remoteBuild && (!runningBuild || *remoteBuild > *runningBuild);
}

}  // namespace internal

}  // namespace app
