#include "host/platform/linux/video_thumbnails_linux.h"

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QIcon>
#include <QImageWriter>
#include <QMediaPlayer>
#include <QMimeDatabase>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "host/platform/video_thumbnails.h"

namespace host::platform {

namespace internal {

QImage fitIntoBox(const QImage& image, int edge) {
  if (image.isNull() || edge < 1) return {};
  if (image.width() <= edge && image.height() <= edge) return image;
  // Neither side below one pixel, however thin the picture.
  const double ratio = std::min(double(edge) / image.width(), double(edge) / image.height());
  const QSize size(std::clamp(int(std::lround(image.width() * ratio)), 1, edge),
                   std::clamp(int(std::lround(image.height() * ratio)), 1, edge));
  return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::vector<uint8_t> encodeJpeg(const QImage& image, int quality) {
  if (image.isNull()) return {};
  QImage opaque(image.size(), QImage::Format_RGB32);
  opaque.fill(Qt::white);
  {
    QPainter painter(&opaque);
    painter.drawImage(0, 0, image);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(std::clamp(quality, 0, 100));
  if (!writer.write(opaque)) return {};
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

QImage typeIcon(const QString& path, int edge) {
  const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
  QIcon icon = QIcon::fromTheme(type.iconName());
  if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
  if (icon.isNull() && qobject_cast<QApplication*>(QCoreApplication::instance())) {
    icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
  }
  if (icon.isNull()) return {};
  return fitIntoBox(icon.pixmap(QSize(edge, edge)).toImage(), edge);
}

}  // namespace internal

namespace {

// Only an absolute path to a regular file that is there reaches the player:
// not a folder, a device or a pipe (which would block the reader), a relative
// path resolved against whatever the working folder is, or a text cut short
// by a NUL.
bool isExistingRegularFile(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  const std::filesystem::path p(path);
  if (!p.is_absolute()) return false;
  std::error_code error;
  return std::filesystem::is_regular_file(p, error);
}

// One grab: the player, its sink and the wait, gone once it has answered.
class FrameGrab final : public QObject {
 public:
  FrameGrab(const QString& path, int edge, int quality, std::chrono::milliseconds wait,
            VideoThumbnails::ThumbnailDone done)
      : path_(path), edge_(edge), quality_(quality), done_(std::move(done)) {
    player_ = new QMediaPlayer(this);
    sink_ = new QVideoSink(this);
    player_->setVideoSink(sink_);
    connect(sink_, &QVideoSink::videoFrameChanged, this, &FrameGrab::onFrame);
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, &FrameGrab::onStatus);
    connect(player_, &QMediaPlayer::errorOccurred, this, [this] { finishWithIcon(); });
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { finish({}); });
    timer_.start(wait);
  }

  void start() {
    player_->setSource(QUrl::fromLocalFile(path_));
    if (!finished_) player_->play();
  }

 private:
  void onStatus(QMediaPlayer::MediaStatus status) {
    if (finished_) return;
    if (status == QMediaPlayer::InvalidMedia) return finishWithIcon();
    if ((status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) && !player_->hasVideo()) {
      finishWithIcon();
    }
  }

  void onFrame(const QVideoFrame& frame) {
    if (finished_ || !frame.isValid()) return;
    const QImage image = frame.toImage();
    if (image.isNull()) return;  // the next frame may do
    finish(internal::encodeJpeg(internal::fitIntoBox(image, edge_), quality_));
  }

  void finishWithIcon() {
    if (finished_) return;
    finish(internal::encodeJpeg(internal::typeIcon(path_, edge_), quality_));
  }

  // Answers once; the player stops and everything goes on the next turn of
  // the loop, outside the player's own signal.
  void finish(std::vector<uint8_t> jpeg) {
    if (finished_) return;
    finished_ = true;
    timer_.stop();
    disconnect(sink_, nullptr, this, nullptr);
    disconnect(player_, nullptr, this, nullptr);
    player_->stop();
    VideoThumbnails::ThumbnailDone done = std::move(done_);
    deleteLater();
    done(std::move(jpeg));
  }

  QString path_;
  int edge_;
  int quality_;
  VideoThumbnails::ThumbnailDone done_;
  QMediaPlayer* player_ = nullptr;
  QVideoSink* sink_ = nullptr;
  QTimer timer_;
  bool finished_ = false;
};

}  // namespace

void LinuxVideoThumbnails::generateVideoThumbnailLater(const std::string& path, int32_t edge, int32_t quality,
                                                       ThumbnailDone done) {
  if (!isExistingRegularFile(path)) return done({});
  auto* grab = new FrameGrab(QString::fromStdString(path), edge, quality, frameWait_, std::move(done));
  grab->start();
}

// Tests and tools only: the nested loop runs whatever else is queued.
std::vector<uint8_t> LinuxVideoThumbnails::GenerateVideoThumbnail(const std::string& path, int32_t edge,
                                                                  int32_t quality) {
  auto result = std::make_shared<std::optional<std::vector<uint8_t>>>();
  QEventLoop loop;
  QPointer<QEventLoop> guard(&loop);
  generateVideoThumbnailLater(path, edge, quality, [result, guard](std::vector<uint8_t> jpeg) {
    *result = std::move(jpeg);
    if (guard) guard->quit();
  });
  if (!result->has_value()) loop.exec();
  return result->value_or(std::vector<uint8_t>{});
}

std::shared_ptr<VideoThumbnails> systemVideoThumbnails() { return std::make_shared<LinuxVideoThumbnails>(); }

}  // namespace host::platform
