#include "app/pages/chat/chat_media_viewers.h"

#include <QApplication>
#include <QFrame>
#include <QGestureEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPinchGesture>
#include <QPointer>
#include <QStyleHints>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/pages/chat/chat_format.h"
#include "app/pages/chat/chat_media_cache.h"
#include "app/pages/chat/chat_media_viewer_state.h"
#include "app/src/localization.h"
#include "app/ui/elided_label.h"
#include "app/ui/icon_button.h"
#include "app/ui/icons.h"
#include "app/ui/page_stack.h"
#include "app/ui/spinner.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {

using S = WindowsScaler;

namespace {

// Sizes in units.
constexpr double kBarHeight = 56;
constexpr double kTextBodySize = 18;
constexpr double kTextCodeSize = 16;
constexpr double kTextLineHeight = 1.6;
constexpr double kTextMargin = 24;
constexpr double kSymbolSize = 48;
constexpr double kImageCloseSize = 30;
constexpr double kImageCloseInset = 16;
constexpr double kVideoCloseSize = 28;
constexpr double kVideoCloseInset = 12;
constexpr double kControlsInset = 16;
constexpr double kPlayButtonSize = 32;
constexpr double kSpinnerSize = 36;
// Translucent white of the failure texts and symbols.
const QColor kTranslucentWhite = QColor(255, 255, 255, 138);
const QColor kBufferedWhite = QColor(255, 255, 255, 61);  // 24 %
const QColor kRestWhite = QColor(255, 255, 255, 31);      // 12 %

void makeBlack(QWidget* page) {
  QPalette pal = page->palette();
  pal.setColor(QPalette::Window, Qt::black);
  page->setPalette(pal);
}

// A white close button in the top right corner, `inset` units in from the
// top and the right, on a dark disc: it shows on a white picture too.
IconButton* cornerClose(QWidget* page, const QString& objectName, double iconUnits) {
  auto* button = new IconButton(QStringLiteral("x-lg"), Qt::white, iconUnits, {}, page);
  button->setObjectName(objectName);
  button->setBoxUnits(iconUnits + 12);
  button->setBackdrop(theme::kMediaScrim);
  return button;
}

// The video's controls on a dark rounded box over the picture.
class ControlsBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::kMediaScrim);
    p.drawRoundedRect(QRectF(rect()), S::pxF(8), S::pxF(8));
  }
};

void placeTopRight(QWidget* page, QWidget* button, double insetUnits) {
  const QSize size = button->sizeHint();
  button->setGeometry(page->width() - S::px(insetUnits) - size.width(), S::px(insetUnits), size.width(),
                      size.height());
  button->raise();
}

void popOrClose(QWidget* page) {
  if (PageStack* stack = PageStack::of(page)) stack->popPage(page);
}

// A symbol and, under it, a line of text, centred; taps go through.
class CentreNotice : public QWidget {
 public:
  CentreNotice(const QString& objectName, QWidget* parent) : QWidget(parent) {
    setObjectName(objectName);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(this);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(S::px(16));
    symbol_ = new QLabel(this);
    symbol_->setObjectName(objectName + QStringLiteral("Symbol"));
    symbol_->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol_, 0, Qt::AlignHCenter);
    text_ = new QLabel(this);
    text_->setObjectName(objectName + QStringLiteral("Text"));
    text_->setTextFormat(Qt::PlainText);
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    column->addWidget(text_, 0, Qt::AlignHCenter);
  }
  void setSymbol(QWidget* spinner) {
    symbol_->hide();
    qobject_cast<QVBoxLayout*>(layout())->insertWidget(0, spinner, 0, Qt::AlignHCenter);
  }
  void setSymbol(const QString& icon, const QColor& colour) {
    symbol_->setPixmap(iconPixmap(icon, colour, S::px(kSymbolSize), devicePixelRatioF()));
  }
  void setText(const QString& text, const QColor& colour, double sizeUnits) {
    text_->setText(text);
    text_->setVisible(!text.isEmpty());
    text_->setFont(S::font(sizeUnits));
    text_->setStyleSheet(QStringLiteral("color:%1;").arg(colour.name(QColor::HexArgb)));
  }

 private:
  QLabel* symbol_;
  QLabel* text_;
};

// ---- The full-screen text page

class FullScreenTextPage : public QWidget {
 public:
  FullScreenTextPage(const QString& content, const QString& senderNickname, std::int64_t createdAtMs) {
    auto* column = setUpPageColumn(this, QStringLiteral("fullScreenTextPage"));
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("fullScreenTextBar"));
    bar->setFixedHeight(S::px(kBarHeight));
    // A line beneath, as the room's own bar has: the text scrolls under it.
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("#fullScreenTextBar{background:%1;border-bottom:1px solid %2;}")
                           .arg(theme::kPageBackground.name(QColor::HexArgb), theme::kBorderGrey.name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(S::px(8), 0, S::px(16), 0);
    row->setSpacing(S::px(4));
    auto* close = new IconButton(QStringLiteral("x-lg"), theme::kText, 22, {}, bar);
    close->setObjectName(QStringLiteral("fullScreenTextClose"));
    close->setBoxUnits(40);
    connect(close, &QAbstractButton::clicked, this, [this] { popOrClose(this); });
    row->addWidget(close);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->setAlignment(Qt::AlignVCenter);
    auto* nickname = new ElidedLabel(bar);
    nickname->setObjectName(QStringLiteral("fullScreenTextNickname"));
    nickname->setFont(S::font(16, QFont::Bold));
    nickname->setColour(theme::kText);
    nickname->setText(senderNickname);
    titles->addWidget(nickname);
    auto* time = new ElidedLabel(bar);
    time->setObjectName(QStringLiteral("fullScreenTextTime"));
    time->setFont(S::font(11));
    time->setColour(theme::kSecondaryText);
    time->setText(formatFullScreenTime(createdAtMs));
    titles->addWidget(time);
    row->addLayout(titles, 1);
    column->addWidget(bar);

    auto* body = new QTextEdit(this);
    body->setObjectName(QStringLiteral("fullScreenTextBody"));
    body->setFrameShape(QFrame::NoFrame);
    body->setReadOnly(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body->setLineWrapMode(QTextEdit::WidgetWidth);
    body->setStyleSheet(QStringLiteral("QTextEdit{background:%1;}").arg(theme::kPageBackground.name()));
    QTextDocument* document = body->document();
    document->setDocumentMargin(S::px(kTextMargin));
    const MarkdownStyle style{S::font(kTextBodySize), S::font(kTextCodeSize), theme::kText, theme::kAccent,
                              kTextLineHeight};
    document->setDefaultFont(style.base);
    writeMarkdown(*document, content, style);
    // The writing left the edit's cursor after the text; a reader starts at its beginning.
    body->setTextCursor(QTextCursor(document));
    column->addWidget(body, 1);
  }
};

// ---- The image page

class ImageCanvas : public QWidget {
 public:
  ImageCanvas(ImageViewerState* state, QWidget* parent) : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("imageViewerCanvas"));
    setAttribute(Qt::WA_AcceptTouchEvents);
    grabGesture(Qt::PinchGesture);
    spinner_ = new DotSpinner(S::px(kSpinnerSize), Qt::white, this);
    spinner_->setObjectName(QStringLiteral("imageViewerSpinner"));
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(state_, &ImageViewerState::changed, this, [this] { refresh(); });
    refresh();
  }
  std::function<void()> tapped;
  const ImageZoom& zoom() const { return zoom_; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    zoom_.setView(size());
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    switch (state_->phase()) {
      case ImageViewerState::Phase::loading:
        break;
      case ImageViewerState::Phase::image:
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(zoom_.imageRect(), state_->image());
        break;
      case ImageViewerState::Phase::broken: {
        const QPixmap broken =
            iconPixmap(QStringLiteral("file-earmark-break"), kTranslucentWhite, S::px(kSymbolSize), devicePixelRatioF());
        const QSizeF size = QSizeF(broken.size()) / broken.devicePixelRatio();
        p.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), broken);
        break;
      }
    }
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    pressed_ = true;
    moved_ = false;
    pressAt_ = lastAt_ = event->position();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!pressed_) return;
    const QPointF at = event->position();
    if (!moved_ && (at - pressAt_).manhattanLength() >= QGuiApplication::styleHints()->startDragDistance())
      moved_ = true;
    if (moved_) {
      zoom_.panBy(at - lastAt_);
      update();
    }
    lastAt_ = at;
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    // A pan or a pinch is no tap.
    if (!moved_ && !pinched_ && rect().contains(event->position().toPoint()) && tapped) tapped();
    pinched_ = false;
  }
  void wheelEvent(QWheelEvent* event) override {
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0) return;
    zoom_.zoomBy(std::pow(1.25, steps), event->position());
    update();
    event->accept();
  }
  bool event(QEvent* event) override {
    if (event->type() == QEvent::NativeGesture) {
      auto* gesture = static_cast<QNativeGestureEvent*>(event);
      if (gesture->gestureType() == Qt::ZoomNativeGesture) {
        pinched_ = true;
        zoom_.zoomBy(1.0 + gesture->value(), gesture->position());
        update();
        return true;
      }
    }
    if (event->type() == QEvent::Gesture) {
      auto* gestures = static_cast<QGestureEvent*>(event);
      if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
        pinched_ = true;
        if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged)
          zoom_.zoomBy(pinch->scaleFactor(), mapFromGlobal(pinch->centerPoint()));
        update();
        return true;
      }
    }
    return QWidget::event(event);
  }

 private:
  void refresh() {
    spinner_->setVisible(state_->phase() == ImageViewerState::Phase::loading);
    if (state_->phase() == ImageViewerState::Phase::image) zoom_.setImage(state_->image().size());
    zoom_.setView(size());
    update();
  }

  ImageViewerState* state_;
  DotSpinner* spinner_;
  ImageZoom zoom_;
  bool pressed_ = false;
  bool moved_ = false;
  bool pinched_ = false;
  QPointF pressAt_;
  QPointF lastAt_;
};

class ImageViewerPage : public QWidget {
 public:
  ImageViewerPage(const QString& mediaPath, const QString& thumbnailPath, MediaFileFetch fetch)
      : state_(mediaPath, thumbnailPath, std::move(fetch)) {
    auto* column = setUpPageColumn(this, QStringLiteral("imageViewerPage"));
    makeBlack(this);
    canvas_ = new ImageCanvas(&state_, this);
    canvas_->tapped = [this] { popOrClose(this); };
    column->addWidget(canvas_);
    close_ = cornerClose(this, QStringLiteral("imageViewerClose"), kImageCloseSize);
    connect(close_, &QAbstractButton::clicked, this, [this] { popOrClose(this); });
    state_.start();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    placeTopRight(this, close_, kImageCloseInset);
  }

 private:
  ImageViewerState state_;
  ImageCanvas* canvas_;
  IconButton* close_;
};

// ---- The video page

// The latest frame, at the player's aspect ratio (1 while it reports none),
// fitted in the middle.
class VideoSurface : public QWidget {
 public:
  explicit VideoSurface(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("videoPlayerSurface"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setFrame(const QVideoFrame& frame) {
    frame_ = frame;
    update();
  }
  void setAspectRatio(double ratio) {
    ratio_ = ratio > 0 ? ratio : 1.0;
    update();
  }
  QRectF videoRect() const {
    const QSizeF box = QSizeF(ratio_, 1.0).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    return {QPointF((width() - box.width()) / 2, (height() - box.height()) / 2), box};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (!frame_.isValid()) return;
    const QImage image = frame_.toImage();
    if (image.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(videoRect(), image);
  }

 private:
  QVideoFrame frame_;
  double ratio_ = 1.0;
};

// Played in the accent, buffered in white at 24 %, the rest in white at
// 12 %; a press or a drag seeks.
class VideoProgressBar : public QWidget {
 public:
  explicit VideoProgressBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("videoPlayerProgress"));
    setFixedHeight(S::px(20));
    setCursor(Qt::PointingHandCursor);
  }
  std::function<void(std::int64_t)> seek;
  void setValues(std::int64_t position, std::int64_t buffered, std::int64_t duration) {
    position_ = position;
    buffered_ = buffered;
    duration_ = duration;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double h = S::pxF(4);
    const QRectF track(0, (height() - h) / 2, width(), h);
    p.fillRect(track, kRestWhite);
    if (duration_ <= 0) return;
    auto part = [&](std::int64_t value) {
      const double f = std::clamp(static_cast<double>(value) / static_cast<double>(duration_), 0.0, 1.0);
      return QRectF(track.left(), track.top(), track.width() * f, track.height());
    };
    p.fillRect(part(buffered_), kBufferedWhite);
    p.fillRect(part(position_), theme::kAccent);
  }
  void mousePressEvent(QMouseEvent* event) override { seekTo(event->position().x()); }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (event->buttons() & Qt::LeftButton) seekTo(event->position().x());
  }
  void mouseReleaseEvent(QMouseEvent*) override {}

 private:
  void seekTo(double x) {
    if (duration_ <= 0 || width() <= 0 || !seek) return;
    const double f = std::clamp(x / width(), 0.0, 1.0);
    seek(static_cast<std::int64_t>(std::llround(f * static_cast<double>(duration_))));
  }

  std::int64_t position_ = 0;
  std::int64_t buffered_ = 0;
  std::int64_t duration_ = 0;
};

class VideoPlayerPage : public QWidget {
 public:
  VideoPlayerPage(const QString& mediaPath, MediaFileFetch fetch) : state_(mediaPath, std::move(fetch)) {
    setUpPage(this, QStringLiteral("videoPlayerPage"));
    makeBlack(this);
    surface_ = new VideoSurface(this);
    loading_ = new CentreNotice(QStringLiteral("videoPlayerLoading"), this);
    auto* spinner = new DotSpinner(S::px(kSpinnerSize), Qt::white, loading_);
    spinner->setObjectName(QStringLiteral("videoPlayerSpinner"));
    loading_->setSymbol(spinner);
    failure_ = new CentreNotice(QStringLiteral("videoPlayerFailure"), this);
    failure_->setSymbol(QStringLiteral("exclamation-circle-fill"), kTranslucentWhite);
    failure_->setText(app::tr("chat_videoLoadFailed"), kTranslucentWhite, 16);

    close_ = cornerClose(this, QStringLiteral("videoPlayerClose"), kVideoCloseSize);
    connect(close_, &QAbstractButton::clicked, this, [this] { closePage(); });
    PageStack::setCloseHandler(this, [this] { closePage(); });

    controls_ = new ControlsBox(this);
    controls_->setObjectName(QStringLiteral("videoPlayerControls"));
    auto* column = new QVBoxLayout(controls_);
    column->setContentsMargins(S::px(8), S::px(6), S::px(8), S::px(2));
    column->setSpacing(S::px(4));
    progress_ = new VideoProgressBar(controls_);
    progress_->seek = [this](std::int64_t at) {
      if (VideoPlayer* player = state_.player()) player->seek(at);
    };
    column->addWidget(progress_);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    playPause_ = new IconButton(QStringLiteral("play-fill"), Qt::white, kPlayButtonSize, {}, controls_);
    playPause_->setObjectName(QStringLiteral("videoPlayerPlayPause"));
    playPause_->setBoxUnits(kPlayButtonSize + 8);
    connect(playPause_, &QAbstractButton::clicked, this, [this] { state_.togglePlayback(); });
    row->addWidget(playPause_);
    row->addStretch(1);
    time_ = new QLabel(controls_);
    time_->setObjectName(QStringLiteral("videoPlayerTime"));
    time_->setTextFormat(Qt::PlainText);
    time_->setFont(S::font(14));
    time_->setStyleSheet(QStringLiteral("color:white;"));
    row->addWidget(time_);
    column->addLayout(row);

    connect(&state_, &VideoPlayerPageState::changed, this, [this] { refresh(); });
    refresh();
    state_.downloadAndPlay();
  }
  ~VideoPlayerPage() override { state_.close(); }

  VideoPlayerPageState& state() { return state_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    surface_->setGeometry(rect());
    loading_->setGeometry(rect());
    failure_->setGeometry(rect());
    placeTopRight(this, close_, kVideoCloseInset);
    const int inset = S::px(kControlsInset);
    const int h = controls_->sizeHint().height();
    controls_->setGeometry(inset, height() - inset - h, width() - 2 * inset, h);
  }
  void mousePressEvent(QMouseEvent* event) override { pressed_ = event->button() == Qt::LeftButton; }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    if (rect().contains(event->position().toPoint())) state_.toggleControls();
  }

 private:
  void closePage() {
    state_.close();
    popOrClose(this);
  }

  void refresh() {
    using Centre = VideoPlayerPageState::Centre;
    const Centre centre = state_.centre();
    failure_->setVisible(centre == Centre::failure);
    loading_->setVisible(centre == Centre::spinner);
    loading_->setText(state_.showsDownloadingText() ? app::tr("chat_downloadingVideo") : QString(), Qt::white, 14);
    surface_->setVisible(centre == Centre::video);
    VideoPlayer* player = state_.player();
    if (player && player != connectedPlayer_) {
      connectedPlayer_ = player;
      connect(player->sink(), &QVideoSink::videoFrameChanged, surface_,
              [surface = surface_](const QVideoFrame& frame) { surface->setFrame(frame); });
    }
    if (player) surface_->setAspectRatio(player->aspectRatio());

    close_->setVisible(state_.controlsShown());
    const bool controls = state_.controlsShown() && state_.ready() && player;
    controls_->setVisible(controls);
    if (controls) {
      playPause_->setIconName(player->isPlaying() ? QStringLiteral("pause-fill") : QStringLiteral("play-fill"),
                              Qt::white);
      time_->setText(formatDuration(player->positionMs()) + QStringLiteral(" / ") +
                     formatDuration(player->durationMs()));
      progress_->setValues(player->positionMs(), player->bufferedMs(), player->durationMs());
      controls_->raise();
    }
    close_->raise();
  }

  VideoPlayerPageState state_;
  VideoSurface* surface_;
  CentreNotice* loading_;
  CentreNotice* failure_;
  IconButton* close_;
  QWidget* controls_;
  VideoProgressBar* progress_;
  IconButton* playPause_;
  QLabel* time_;
  VideoPlayer* connectedPlayer_ = nullptr;
  bool pressed_ = false;
};

// The video page asks the media cache itself, not the room's fetches.
QCoro::Task<QString> cachedFile(QString mediaPath) {
  const std::optional<QString> file = co_await MediaCache::getFile(std::move(mediaPath));
  co_return file.value_or(QString());
}

MediaFileFetch videoFileFetch() {
  return [](const QString& mediaPath) { return cachedFile(mediaPath); };
}

}  // namespace

QWidget* pushImageViewer(PageStack* stack, const QString& mediaPath, const QString& thumbnailPath,
                         MediaFileFetch fetch) {
  if (!stack) return nullptr;
  auto* page = new ImageViewerPage(mediaPath, thumbnailPath, std::move(fetch));
  stack->push(page);
  return page;
}

QWidget* pushFullScreenText(PageStack* stack, const QString& content, const QString& senderNickname,
                            std::int64_t createdAtMs) {
  if (!stack) return nullptr;
  auto* page = new FullScreenTextPage(content, senderNickname, createdAtMs);
  stack->push(page);
  return page;
}

QWidget* pushVideoPlayer(PageStack* stack, const QString& mediaPath) {
  return pushVideoPlayer(stack, mediaPath, videoFileFetch());
}

QWidget* pushVideoPlayer(PageStack* stack, const QString& mediaPath, MediaFileFetch fetch) {
  if (!stack) return nullptr;
  auto* page = new VideoPlayerPage(mediaPath, std::move(fetch));
  stack->push(page);
  return page;
}

}  // namespace app::chat
