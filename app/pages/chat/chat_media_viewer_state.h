#pragma once
// The behaviour of the media pages without widgets: the time and duration
// texts, the image page's fetches and its zoom and pan, and the video page's
// states with its player. The pages in chat_media_viewers.cpp draw from them.
#include <qcoro/qcorotask.h>

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QTimeZone>
#include <cstdint>
#include <memory>

#include "app/pages/chat/chat_media_viewers.h"

class QAudioOutput;
class QMediaPlayer;
class QVideoSink;

namespace app::chat {

// ---- Texts
// YYYY-MM-DD HH:mm in `zone` (the year unpadded, the rest to two digits);
// "" for a time no date can hold.
QString formatFullScreenTime(std::int64_t createdAtMs, const QTimeZone& zone);
// The same in the system's zone.
QString formatFullScreenTime(std::int64_t createdAtMs);
// MM:SS under an hour, H:MM:SS from an hour on; whole seconds, negative as 0.
QString formatDuration(std::int64_t durationMs);

// ---- Decoding
// The longest side (pixels) an image page decodes to: larger images are
// decoded scaled down, so their memory stays bounded.
inline constexpr int kViewerMaxDecodeSide = 3072;
// Decodes a local image file through QImageReader, scaled down to fit
// `maxSide` and turned upright by its orientation; a null image when it does
// not decode (Qt's allocation limit refuses a header that claims too much).
QImage decodeImageBounded(const QString& file, int maxSide = kViewerMaxDecodeSide);

// ---- The image page
class ImageViewerState : public QObject {
  Q_OBJECT
 public:
  enum class Phase { loading, image, broken };

  ImageViewerState(QString mediaPath, QString fallbackPath, MediaFileFetch fetch, QObject* parent = nullptr);

  // Starts the full file's fetch. Once.
  void start();
  Phase phase() const { return phase_; }
  const QImage& image() const { return image_; }
  // Whether what is shown came from the fallback (the thumbnail).
  bool showsFallback() const { return showsFallback_; }

 signals:
  void changed();

 private:
  static QCoro::Task<void> load(QPointer<ImageViewerState> self, MediaFileFetch fetch, QString path, bool fallback);
  void onFile(const QString& file, QImage image, bool fallback);

  const QString mediaPath_;
  const QString fallbackPath_;
  MediaFileFetch fetch_;
  bool started_ = false;
  Phase phase_ = Phase::loading;
  QImage image_;
  bool showsFallback_ = false;
};

// The image's place on the page: fitted inside the view without cropping,
// then zoomed about a point and panned, always within bounds. Lengths in
// pixels of the view.
class ImageZoom {
 public:
  static constexpr double kMinZoom = 1.0;  // fitted
  static constexpr double kMaxZoom = 5.0;

  void setView(QSizeF view);
  void setImage(QSizeF image);
  double zoom() const { return zoom_; }
  // Multiplies the zoom by `factor` (clamped to the bounds) keeping the image
  // point under `anchor` where it is.
  void zoomBy(double factor, QPointF anchor);
  void panBy(QPointF delta);
  void reset();
  // Where the image is drawn.
  QRectF imageRect() const;

 private:
  QSizeF fitted() const;
  void clampOffset();

  QSizeF view_;
  QSizeF image_;
  double zoom_ = 1.0;
  QPointF offset_;  // of the image's centre from the view's centre
};

// ---- The video page
// The platform's video player for one local file: opens it, plays and
// pauses, seeks, and tells of every change. Frames arrive on sink().
class VideoPlayer : public QObject {
  Q_OBJECT
 public:
  explicit VideoPlayer(const QString& file, QObject* parent = nullptr);
  ~VideoPlayer() override;

  // Starts opening; opened() follows once, at once when it cannot start.
  void open();
  void play();
  void pause();
  void seek(std::int64_t positionMs);

  bool isPlaying() const;
  // The file has a sound track.
  bool hasAudio() const;
  // Where the sound goes (the default output); null before open() and on a
  // machine without an output device.
  QAudioOutput* audioOutput() const { return audio_; }
  std::int64_t positionMs() const;
  std::int64_t durationMs() const;
  // How far from the start the file is buffered.
  std::int64_t bufferedMs() const;
  // Width over height, 0 while the player reports none.
  double aspectRatio() const;
  QVideoSink* sink() const { return sink_; }

 signals:
  void opened(bool ok);
  void changed();

 private:
  void finishOpening(bool ok);

  QString file_;
  QMediaPlayer* player_ = nullptr;
  QAudioOutput* audio_ = nullptr;  // owned by the player
  QVideoSink* sink_ = nullptr;
  bool openingReported_ = false;
};

class VideoPlayerPageState : public QObject {
  Q_OBJECT
 public:
  // `fetch` gives the cached file; empty: the media cache's.
  explicit VideoPlayerPageState(QString mediaPath, MediaFileFetch fetch = {}, QObject* parent = nullptr);
  ~VideoPlayerPageState() override;  // releases the player

  // The page opened: fetch the file and open it. Once.
  void downloadAndPlay();
  // The page closed: the player is released and nothing changes any more; a
  // running download goes on and fills the cache.
  void close();

  bool loading() const { return loading_; }
  bool failed() const { return failed_; }
  bool ready() const { return ready_; }
  bool controlsShown() const { return controlsShown_; }
  VideoPlayer* player() const { return player_.get(); }

  // What the centre shows, in order of precedence.
  enum class Centre { failure, spinner, video };
  Centre centre() const;
  bool showsDownloadingText() const { return !failed_ && loading_; }

  void toggleControls();
  void togglePlayback();

 signals:
  // Every change of the values above and of the player.
  void changed();

 private:
  static QCoro::Task<void> run(QPointer<VideoPlayerPageState> self, MediaFileFetch fetch, QString mediaPath);
  void onFile(const QString& file);
  void fail();

  const QString mediaPath_;
  MediaFileFetch fetch_;
  bool started_ = false;
  bool closed_ = false;
  bool loading_ = true;
  bool failed_ = false;
  bool ready_ = false;
  bool controlsShown_ = true;
  std::unique_ptr<VideoPlayer> player_;
};

}  // namespace app::chat
