#include "app/pages/chat/chat_media_viewer_state.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QDateTime>
#include <QImageReader>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMediaTimeRange>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "kit/src/utils/async.h"
#include "kit/src/utils/off_loop.h"

namespace app::chat {

// ---- Texts

QString formatFullScreenTime(std::int64_t createdAtMs, const QTimeZone& zone) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(createdAtMs, zone);
  // A time beyond what a date can hold (a broken message) shows nothing.
  if (!local.isValid()) return {};
  const QDate d = local.date();
  const QTime t = local.time();
  return QStringLiteral("%1-%2-%3 %4:%5")
      .arg(d.year())
      .arg(d.month(), 2, 10, QLatin1Char('0'))
      .arg(d.day(), 2, 10, QLatin1Char('0'))
      .arg(t.hour(), 2, 10, QLatin1Char('0'))
      .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

QString formatFullScreenTime(std::int64_t createdAtMs) {
  return formatFullScreenTime(createdAtMs, QTimeZone::systemTimeZone());
}

QString formatDuration(std::int64_t durationMs) {
  const std::int64_t totalSeconds = std::max<std::int64_t>(durationMs, 0) / 1000;
  const std::int64_t hours = totalSeconds / 3600;
  const std::int64_t minutes = totalSeconds / 60 - hours * 60;
  const std::int64_t seconds = totalSeconds - (totalSeconds / 60) * 60;
  const QString mmss = QStringLiteral("%1:%2")
                           .arg(minutes, 2, 10, QLatin1Char('0'))
                           .arg(seconds, 2, 10, QLatin1Char('0'));
  if (hours == 0) return mmss;
  return QString::number(hours) + u':' + mmss;
}

// ---- Decoding

QImage decodeImageBounded(const QString& file, int maxSide) {
  if (file.isEmpty()) return {};
  QImageReader reader(file);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (size.isValid() && maxSide > 0 && std::max(size.width(), size.height()) > maxSide) {
    // The orientation applies after the scaled decode, so the box is square.
    reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
  }
  QImage image = reader.read();
  if (image.isNull()) return {};
  return image;
}

// ---- The image page

ImageViewerState::ImageViewerState(QString mediaPath, QString fallbackPath, MediaFileFetch fetch, QObject* parent)
    : QObject(parent),
      mediaPath_(std::move(mediaPath)),
      fallbackPath_(std::move(fallbackPath)),
      fetch_(std::move(fetch)) {}

void ImageViewerState::start() {
  if (started_) return;
  started_ = true;
  kit::detached(load(QPointer<ImageViewerState>(this), fetch_, mediaPath_, false));
}

QCoro::Task<void> ImageViewerState::load(QPointer<ImageViewerState> self, MediaFileFetch fetch, QString path,
                                          bool fallback) {
  QString file;
  if (!path.isEmpty() && fetch) {
    try {
      file = co_await fetch(path);
    } catch (const std::exception&) {
      file.clear();  // a failed fetch shows as no file
    }
  }
  QImage image;
  if (!file.isEmpty()) {
    // Up to 3072 pixels a side from a picture of any size: on a worker, while
    // the page's spinner turns.
    try {
      auto decoding = kit::runOffLoop<QImage>([file] { return decodeImageBounded(file); });
      image = co_await std::move(decoding);
    } catch (...) {
      image = QImage();
    }
  }
  if (!self) co_return;
  self->onFile(file, std::move(image), fallback);
}

void ImageViewerState::onFile(const QString& file, QImage image, bool fallback) {
  if (file.isEmpty()) {
    phase_ = Phase::broken;
    emit changed();
    return;
  }
  if (!image.isNull()) {
    image_ = std::move(image);
    showsFallback_ = fallback;
    phase_ = Phase::image;
    emit changed();
    return;
  }
  // The full file does not decode: the thumbnail stands in, unless there is
  // none or it is the same file. A thumbnail that does not decode either is
  // the end.
  if (fallback || fallbackPath_.isEmpty() || fallbackPath_ == mediaPath_) {
    phase_ = Phase::broken;
    emit changed();
    return;
  }
  phase_ = Phase::loading;
  emit changed();
  kit::detached(load(QPointer<ImageViewerState>(this), fetch_, fallbackPath_, true));
}

void ImageZoom::setView(QSizeF view) {
  view_ = view;
  clampOffset();
}

void ImageZoom::setImage(QSizeF image) {
  image_ = image;
  reset();
}

void ImageZoom::reset() {
  zoom_ = 1.0;
  offset_ = {};
}

QSizeF ImageZoom::fitted() const {
  if (image_.isEmpty() || view_.isEmpty()) return {};
  return image_.scaled(view_, Qt::KeepAspectRatio);
}

void ImageZoom::zoomBy(double factor, QPointF anchor) {
  if (!(factor > 0) || !std::isfinite(factor)) return;
  const double next = std::clamp(zoom_ * factor, kMinZoom, kMaxZoom);
  const double applied = next / zoom_;
  // The image point under the anchor stays there: the centre moves away from
  // the anchor by the applied factor.
  const QPointF centre = QPointF(view_.width() / 2, view_.height() / 2) + offset_;
  const QPointF newCentre = anchor + (centre - anchor) * applied;
  zoom_ = next;
  offset_ = newCentre - QPointF(view_.width() / 2, view_.height() / 2);
  clampOffset();
}

void ImageZoom::panBy(QPointF delta) {
  offset_ += delta;
  clampOffset();
}

void ImageZoom::clampOffset() {
  const QSizeF shown = fitted() * zoom_;
  // Along each axis the image covers the view where it is larger, and stays
  // centred where it is smaller.
  const double maxX = std::max(0.0, (shown.width() - view_.width()) / 2);
  const double maxY = std::max(0.0, (shown.height() - view_.height()) / 2);
  offset_.setX(std::clamp(offset_.x(), -maxX, maxX));
  offset_.setY(std::clamp(offset_.y(), -maxY, maxY));
}

QRectF ImageZoom::imageRect() const {
  const QSizeF shown = fitted() * zoom_;
  if (shown.isEmpty()) return {};
  const QPointF centre = QPointF(view_.width() / 2, view_.height() / 2) + offset_;
  return {centre - QPointF(shown.width() / 2, shown.height() / 2), shown};
}

// ---- The video player

namespace {

// Qt's default backend here (gstreamer) aborts without its plugins; ffmpeg
// plays local files and hands frames to a sink, offscreen too. Read once,
// when the first player is made.
void chooseMediaBackend() {
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

}  // namespace

VideoPlayer::VideoPlayer(const QString& file, QObject* parent)
    : QObject(parent), file_(file), sink_(new QVideoSink) {}

VideoPlayer::~VideoPlayer() {
  if (player_) {
    // Stop before the sink goes: the backend must not deliver into a dead sink.
    player_->disconnect(this);
    player_->stop();
    player_->setVideoOutput(nullptr);
  }
  delete player_;
  delete sink_;
}

void VideoPlayer::open() {
  if (player_) return;
  chooseMediaBackend();
  player_ = new QMediaPlayer;
  if (!player_->isAvailable()) {
    finishOpening(false);
    return;
  }
  player_->setVideoOutput(sink_);
  // The sound goes to the system's default output. Without one the clip
  // plays silent, which is no failure: the player is given no output then,
  // as the backend cannot play sound into none. Pausing the player pauses
  // its sound.
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (!device.isNull()) {
    audio_ = new QAudioOutput(device, player_);
    player_->setAudioOutput(audio_);
  }
  connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
    switch (status) {
      case QMediaPlayer::LoadedMedia:
      case QMediaPlayer::BufferingMedia:
      case QMediaPlayer::BufferedMedia:
        // A file with neither picture nor sound is nothing to play.
        finishOpening(player_->hasVideo() || player_->hasAudio());
        break;
      case QMediaPlayer::InvalidMedia:
        finishOpening(false);
        break;
      default:
        break;
    }
    emit changed();
  });
  connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString&) {
    if (error != QMediaPlayer::NoError) finishOpening(false);
    emit changed();
  });
  connect(player_, &QMediaPlayer::positionChanged, this, &VideoPlayer::changed);
  connect(player_, &QMediaPlayer::durationChanged, this, &VideoPlayer::changed);
  connect(player_, &QMediaPlayer::playbackStateChanged, this, &VideoPlayer::changed);
  connect(player_, &QMediaPlayer::bufferProgressChanged, this, &VideoPlayer::changed);
  connect(sink_, &QVideoSink::videoSizeChanged, this, &VideoPlayer::changed);
  player_->setSource(QUrl::fromLocalFile(file_));
}

void VideoPlayer::finishOpening(bool ok) {
  if (openingReported_) return;
  openingReported_ = true;
  emit opened(ok);
}

void VideoPlayer::play() {
  if (player_) player_->play();
}

void VideoPlayer::pause() {
  if (player_) player_->pause();
}

void VideoPlayer::seek(std::int64_t positionMs) {
  if (player_) player_->setPosition(std::clamp<std::int64_t>(positionMs, 0, std::max<std::int64_t>(durationMs(), 0)));
}

bool VideoPlayer::hasAudio() const { return player_ && player_->hasAudio(); }

bool VideoPlayer::isPlaying() const { return player_ && player_->playbackState() == QMediaPlayer::PlayingState; }

std::int64_t VideoPlayer::positionMs() const { return player_ ? player_->position() : 0; }

std::int64_t VideoPlayer::durationMs() const { return player_ ? player_->duration() : 0; }

std::int64_t VideoPlayer::bufferedMs() const {
  if (!player_) return 0;
  const QMediaTimeRange ranges = player_->bufferedTimeRange();
  if (!ranges.isEmpty()) return std::clamp<std::int64_t>(ranges.latestTime() / 1000, 0, durationMs());
  // A local file is there in full once the player has it.
  const auto status = player_->mediaStatus();
  if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia ||
      status == QMediaPlayer::EndOfMedia)
    return durationMs();
  return static_cast<std::int64_t>(std::lround(player_->bufferProgress() * static_cast<double>(durationMs())));
}

double VideoPlayer::aspectRatio() const {
  if (!sink_) return 0;
  const QSize size = sink_->videoSize();
  if (size.width() <= 0 || size.height() <= 0) return 0;
  return static_cast<double>(size.width()) / size.height();
}

// ---- The video page

VideoPlayerPageState::VideoPlayerPageState(QString mediaPath, MediaFileFetch fetch, QObject* parent)
    : QObject(parent), mediaPath_(std::move(mediaPath)), fetch_(std::move(fetch)) {}

VideoPlayerPageState::~VideoPlayerPageState() { close(); }

void VideoPlayerPageState::downloadAndPlay() {
  if (started_ || closed_) return;
  started_ = true;
  kit::detached(run(QPointer<VideoPlayerPageState>(this), fetch_, mediaPath_));
}

QCoro::Task<void> VideoPlayerPageState::run(QPointer<VideoPlayerPageState> self, MediaFileFetch fetch,
                                            QString mediaPath) {
  QString file;
  bool failedFetch = false;
  try {
    if (fetch && !mediaPath.isEmpty()) file = co_await fetch(mediaPath);
  } catch (const std::exception&) {
    failedFetch = true;
  }
  if (!self || self->closed_) co_return;
  if (failedFetch || file.isEmpty()) {
    self->fail();
    co_return;
  }
  self->onFile(file);
}

void VideoPlayerPageState::onFile(const QString& file) {
  player_ = std::make_unique<VideoPlayer>(file);
  VideoPlayer* player = player_.get();
  connect(player, &VideoPlayer::changed, this, [this] {
    if (!closed_) emit changed();
  });
  connect(player, &VideoPlayer::opened, this, [this, player](bool ok) {
    if (closed_ || player != player_.get()) return;
    if (!ok) {
      fail();
      return;
    }
    loading_ = false;
    ready_ = true;
    emit changed();
    player->play();
  });
  emit changed();
  player->open();
}

void VideoPlayerPageState::fail() {
  if (closed_) return;
  loading_ = false;
  failed_ = true;
  ready_ = false;
  emit changed();
}

void VideoPlayerPageState::close() {
  if (closed_) return;
  closed_ = true;
  if (player_) {
    player_->disconnect(this);
    player_.reset();
  }
}

VideoPlayerPageState::Centre VideoPlayerPageState::centre() const {
  if (failed_) return Centre::failure;
  if (loading_ || !ready_) return Centre::spinner;
  return Centre::video;
}

void VideoPlayerPageState::toggleControls() {
  if (closed_) return;
  controlsShown_ = !controlsShown_;
  emit changed();
}

void VideoPlayerPageState::togglePlayback() {
  if (closed_ || !ready_ || !player_) return;
  if (player_->isPlaying())
    player_->pause();
  else
    player_->play();
}

}  // namespace app::chat
