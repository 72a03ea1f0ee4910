// Installing an update: the installer downloaded into the program's own
// folder inside the temporary folder, its signer checked, then opened.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>
#include <coroutine>
#include <exception>
#include <memory>

#include "app/pages/update_dialog.h"
#include "app/services/native_platform_bridge.h"
#include "app/services/off_loop.h"
#include "app/src/update_checker.h"
#include "engine/errors.h"
#include "engine/platform.h"
#include "kit/src/platform/signature_check.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/log.h"

namespace app {

namespace {

using namespace std::chrono_literals;

const QString kTag = QStringLiteral("UPDATE");
constexpr auto kConnectTimeout = 10s;
constexpr auto kSendTimeout = 10s;
constexpr auto kReceiveTimeout = 30s;
constexpr int kMaxRedirects = 5;
constexpr qint64 kReadBuffer = 256 * 1024;

// One download straight into the file, chunk by chunk as it arrives, with the
// client's time-outs on the clock seam. Resumes its waiter once, at the end.
class InstallerTransfer final : public QObject {
 public:
  InstallerTransfer(const QString& url, const QString& target, std::function<void(double)> onProgress)
      : file_(target), onProgress_(std::move(onProgress)) {
    if (!file_.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      failed(QStringLiteral("无法写入安装程序: ") + file_.errorString());
      return;
    }
    created_ = true;
    QNetworkRequest request{QUrl(url)};
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setTransferTimeout(0);  // the time-outs below are ours
    reply_ = internal::downloadClient().get(request);
    reply_->setReadBufferSize(kReadBuffer);
    arm(kConnectTimeout, QStringLiteral("安装程序下载连接超时"));
    // The phases only move forward: Qt may report the handshake after the
    // request has gone out.
    connect(reply_, &QNetworkReply::encrypted, this, [this] {
      if (phase_ != Phase::connecting) return;
      phase_ = Phase::sending;
      arm(kSendTimeout, QStringLiteral("安装程序下载发送超时"));
    });
    connect(reply_, &QNetworkReply::requestSent, this, [this] { armReceive(); });
    connect(reply_, &QNetworkReply::redirected, this, [this] {
      phase_ = Phase::connecting;
      arm(kConnectTimeout, QStringLiteral("安装程序下载连接超时"));
    });
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { onHead(); });
    connect(reply_, &QNetworkReply::readyRead, this, [this] { onReadable(); });
    connect(reply_, &QNetworkReply::finished, this, [this] { onFinished(); });
  }

  ~InstallerTransfer() override {
    deadline_.reset();
    if (reply_) {
      reply_->disconnect(this);
      if (!reply_->isFinished()) reply_->abort();
      reply_->deleteLater();
    }
  }

  bool done() const { return done_; }
  std::coroutine_handle<> waiter;
  std::optional<QString> error;

 private:
  void arm(std::chrono::milliseconds timeout, QString text) {
    deadline_ = kit::clock().singleShot(timeout, [this, text = std::move(text)] { failed(text); });
  }
  void armReceive() {
    phase_ = Phase::receiving;
    arm(kReceiveTimeout, QStringLiteral("安装程序下载接收超时"));
  }

  // The answer whose body is the installer: not a redirect that is followed.
  bool isRedirect() const {
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
           reply_->hasRawHeader("Location");
  }

  void onHead() {
    if (done_) return;
    armReceive();
    const QVariant code = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!code.isValid() || isRedirect()) return;
    const int status = code.toInt();
    if (status < 200 || status > 299) failed(QStringLiteral("安装程序下载失败: HTTP ") + QString::number(status));
  }

  void onReadable() {
    if (done_) return;
    armReceive();
    const QVariant code = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!code.isValid() || isRedirect()) {
      reply_->readAll();
      return;
    }
    onHead();
    if (done_) return;
    while (reply_->bytesAvailable() > 0) {
      const QByteArray chunk = reply_->read(kReadBuffer);
      if (file_.write(chunk) != chunk.size()) {
        failed(QStringLiteral("无法写入安装程序: ") + file_.errorString());
        return;
      }
      written_ += chunk.size();
      reportProgress();
    }
  }

  // Qt's own progress signal comes at most every 150 ms, and at the end it
  // reports the bytes received as the total of a download whose size was not
  // known: the progress is counted here, chunk by chunk, against the answer's
  // own length.
  void reportProgress() {
    if (!onProgress_) return;
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    const qint64 total = length.isValid() ? length.toLongLong() : -1;
    if (total > 0) onProgress_(std::min(1.0, static_cast<double>(written_) / static_cast<double>(total)));
  }

  void onFinished() {
    if (done_) return;
    onReadable();
    if (done_) return;
    if (reply_->error() != QNetworkReply::NoError) {
      failed(QStringLiteral("安装程序下载失败: ") + reply_->errorString());
      return;
    }
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) {
      failed(QStringLiteral("安装程序下载失败: HTTP ") + QString::number(status));
      return;
    }
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() != written_) {
      failed(QStringLiteral("安装程序下载不完整: 收到 %1 字节，应为 %2 字节").arg(written_).arg(length.toLongLong()));
      return;
    }
    if (!file_.flush()) {
      failed(QStringLiteral("无法写入安装程序: ") + file_.errorString());
      return;
    }
    file_.close();
    finish();
  }

  void failed(const QString& text) {
    if (done_) return;
    error = text;
    // A partial file is never left for anyone to open.
    if (file_.isOpen()) file_.close();
    if (created_) file_.remove();
    finish();
  }

  void finish() {
    done_ = true;
    deadline_.reset();
    if (reply_ && !reply_->isFinished()) {
      reply_->disconnect(this);
      reply_->abort();
    }
    if (waiter) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [handle = std::exchange(waiter, {})] { handle.resume(); },
          Qt::QueuedConnection);
    }
  }

  QFile file_;
  std::function<void(double)> onProgress_;
  QNetworkReply* reply_ = nullptr;
  std::unique_ptr<kit::Timer> deadline_;
  qint64 written_ = 0;
  enum class Phase { connecting, sending, receiving };
  Phase phase_ = Phase::connecting;
  bool created_ = false;  // the file is ours to remove
  bool done_ = false;
};

struct TransferEnded {
  InstallerTransfer* transfer;
  bool await_ready() const noexcept { return transfer->done(); }
  void await_suspend(std::coroutine_handle<> handle) { transfer->waiter = handle; }
  void await_resume() const noexcept {}
};

bool isWindowsDeviceName(const QString& name) {
  // The device names apply with any extension and with trailing blanks.
  QString stem = name.section(QLatin1Char('.'), 0, 0);
  while (stem.endsWith(QLatin1Char(' '))) stem.chop(1);
  static const QRegularExpression device(
      QStringLiteral("^(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|COM[0-9\\x{00B9}\\x{00B2}\\x{00B3}]|LPT[0-9\\x{00B9}\\x{00B2}\\x{00B3}])$"),
      QRegularExpression::CaseInsensitiveOption);
  return device.match(stem).hasMatch();
}

// A name that stays inside the folder and that Windows takes as it is.
bool isPlainFileName(const QString& name) {
  if (name.trimmed().isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
  for (const QChar c : name) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
    if (QStringLiteral("/\\:<>\"|?*").contains(c)) return false;
  }
  if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) return false;
  return !isWindowsDeviceName(name);
}

}  // namespace

namespace internal {

QCoro::Task<void> downloadInstaller(QString url, QString target, std::function<void(double)> onProgress) {
  std::unique_ptr<InstallerTransfer> transfer(new InstallerTransfer(url, target, std::move(onProgress)));
  co_await TransferEnded{transfer.get()};
  if (transfer->error) throw UpdateError(UpdateError::Kind::other, *transfer->error);
}

QString installerFileName(const QString& url) {
  const QString fallback = QString::fromLatin1(kDefaultInstallerName);
  const QUrl address(url, QUrl::StrictMode);
  if (url.isEmpty() || !address.isValid()) return fallback;
  const QString path = address.path(QUrl::FullyEncoded);
  if (path.isEmpty()) return fallback;
  QStringList segments = path.split(QLatin1Char('/'));
  if (!segments.isEmpty() && segments.first().isEmpty()) segments.removeFirst();
  if (segments.isEmpty()) return fallback;
  const QString name = QUrl::fromPercentEncoding(segments.last().toUtf8());
  return isPlainFileName(name) ? name : fallback;
}

}  // namespace internal

QCoro::Task<void> UpdateChecker::doUpdate(QPointer<QWidget> context, UpdateInfo info,
                                          std::function<void(double)> onProgress) {
  const QString name = internal::installerFileName(info.url);
  kit::Logger::i(QStringLiteral("开始下载更新 ") + info.version + QStringLiteral(" 到 ") + name, kTag);
  std::exception_ptr failure;
  QString text;
  try {
    // Held until the end, so that the folder checked is the folder the
    // installer is checked and opened in. Each blocking call is made into a
    // task first and awaited after: GCC 12 mishandles temporaries inside a
    // co_await expression.
    auto folder = std::make_shared<kit::platform::PrivateFolderResult>();
    auto makeFolder = runOffLoop<bool>(
        [folder, parent = QDir::toNativeSeparators(engine::temporaryDirectory()).toStdString()] {
          *folder = kit::platform::makePrivateFolder(parent, internal::kInstallerFolderName);
          return folder->ok;
        });
    if (!co_await std::move(makeFolder)) {
      throw UpdateError(UpdateError::Kind::other,
                        QStringLiteral("无法准备安装程序目录: ") + QString::fromStdString(folder->error));
    }
    const QString target = QDir(QString::fromStdString(folder->path)).filePath(name);

    // An old file of the same name goes first.
    const QFileInfo existing(target);
    if (existing.exists() || existing.isSymLink()) {
      QFile old(target);
      if (!old.remove()) {
        throw UpdateError(UpdateError::Kind::other,
                          QStringLiteral("无法删除旧的安装程序 ") + target + QStringLiteral(": ") + old.errorString());
      }
    }

    co_await internal::downloadInstaller(info.url, target, std::move(onProgress));
    // Held from here until it has been opened, so that the file checked is the file opened.
    auto held = std::make_shared<kit::platform::HeldFile>();
    auto hold = runOffLoop<std::string>([held, folder, path = QDir::toNativeSeparators(target).toStdString()] {
      std::string error;
      *held = kit::platform::HeldFile::hold(path, &error);
      // The folder and the file are looked at again through what is held.
      if (held->isHeld()) error = folder->folder.confirm(*held);
      return error;
    });
    const std::string holdError = co_await std::move(hold);
    if (!held->isHeld()) {
      throw UpdateError(UpdateError::Kind::other, QStringLiteral("无法锁定安装程序: ") + QString::fromStdString(holdError));
    }
    if (!holdError.empty()) {
      // Not removed: the path may no longer lead into our folder.
      held->release();
      throw UpdateError(UpdateError::Kind::other,
                        QStringLiteral("安装程序目录已被更改: ") + QString::fromStdString(holdError));
    }
    auto verify = runOffLoop<kit::platform::SignatureCheckResult>([path = QDir::toNativeSeparators(target).toStdString()] {
      return kit::platform::checkFileSignature(path, kit::platform::expectedInstallerSigner());
    });
    const kit::platform::SignatureCheckResult check = co_await std::move(verify);
    if (!check.trusted) {
      held->release();
      QFile::remove(target);  // nobody opens it later by mistake
      throw UpdateError(UpdateError::Kind::other,
                        QStringLiteral("安装程序签名校验失败: ") + QString::fromStdString(check.reason));
    }
    const OpenFileResult opened = co_await NativePlatformBridge::openFile(target);
    held->release();
    folder->folder.release();
    if (opened.type != OpenResultType::done) {
      throw UpdateError(UpdateError::Kind::other, opened.message.isEmpty() ? toString(opened.type) : opened.message);
    }
  } catch (const UpdateError& error) {
    failure = std::current_exception();
    text = error.text();
  } catch (...) {
    failure = std::current_exception();
    text = QString::fromUtf8(engine::describe(failure));
  }
  if (failure) {
    kit::Logger::w(QStringLiteral("更新安装失败: ") + text, kTag);
    if (context) showDownloadFailedDialog(context, text);
    std::rethrow_exception(failure);
  }
  kit::Logger::i(QStringLiteral("安装程序已打开: ") + name, kTag);
}

}  // namespace app
