/*
 * Builds the modal progress overlay and the handle that owns it. A handle from showProgressOverlay
 * holds a guarded pointer to one ProgressOverlay, a full-size widget with a dimming barrier and a
 * centred card whose fixed box holds either a dot spinner or a percentage ring above an optional
 * text. The style is a process-wide value read once, when an overlay is built, so changing it
 * later leaves shown overlays as they are. Every handle call goes through overlayOf, so a deleted
 * or hidden overlay turns it into a no-op.
 */
#include "app/ui/progress_overlay.h"

#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/overlay_host.h"
#include "app/ui/spinner.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {
namespace {

// The style for overlays built from now on; ProgressOverlay copies what it needs in its
// constructor.
ProgressOverlayStyle g_style;
// isProgressOverlayShown finds overlays on a host by this object name, so no other overlay may use
// it.
constexpr char kObjectName[] = "progressOverlay";

using S = WindowsScaler;

// A ring filled clockwise from the top to `percent`, the whole percent inside.
class ProgressRing : public QWidget {
 public:
  ProgressRing(int sizePx, bool light, QWidget* parent) : QWidget(parent), light_(light) {
    setObjectName(QStringLiteral("progressOverlayRing"));
    setFixedSize(sizePx, sizePx);
  }

  void setPercent(double percent) {
    percent_ = std::clamp(percent, 0.0, 100.0);
    update();
  }
  double percent() const { return percent_; }
  // Floors, so 99.9 percent reads "99%" and only a full 100 reads "100%".
  QString text() const { return QStringLiteral("%1%").arg(static_cast<int>(std::floor(percent_))); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double stroke = S::pxF(4);
    // Insets the circle by half the stroke so the pen stays inside the widget.
    const QRectF ring = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    p.setPen(QPen(theme::kProgressTrack, stroke));
    p.drawEllipse(ring);
    p.setPen(QPen(theme::kAccent, stroke, Qt::SolidLine, Qt::RoundCap));
    // Qt's angles run anticlockwise from three o'clock in sixteenths of a degree.
    p.drawArc(ring, 90 * 16, -static_cast<int>(std::lround(percent_ / 100.0 * 360 * 16)));
    p.setPen(light_ ? theme::kText : theme::kOnColour);
    p.setFont(S::font(13, QFont::DemiBold));
    p.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  bool light_;
  double percent_ = 0;
};

class ProgressOverlay : public QWidget {
 public:
  explicit ProgressOverlay(const ProgressOverlayStyle& style) {
    setObjectName(QLatin1String(kObjectName));
    QColor mask = style.mask;
    // A fully opaque mask, as with the default black, becomes alpha 100; any colour already
    // translucent keeps its own alpha.
    mask.setAlpha(style.mask.alpha() == 255 ? 100 : style.mask.alpha());
    barrier_ = new Barrier(mask, this);
    barrier_->setTakesPointer(style.maskTakesPointer);
    // Without this the overlay itself would still catch presses beside the card.
    if (!style.maskTakesPointer) setAttribute(Qt::WA_TransparentForMouseEvents);
    card_ = new QWidget(this);
    card_->setObjectName(QStringLiteral("progressOverlayCard"));
    card_->setAttribute(Qt::WA_StyledBackground);
    card_->setStyleSheet(QStringLiteral("#progressOverlayCard{background:%1;border-radius:%2px;}")
                             .arg(style.light ? theme::kDialogBackground.name(QColor::HexArgb)
                                              : theme::kDarkCard.name(QColor::HexArgb))
                             .arg(S::px(12)));
    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(S::px(20), S::px(20), S::px(20), S::px(20));
    column->setSpacing(S::px(10));
    // The spinner and the ring share one box, so the card keeps its height when one replaces the other.
    auto* box = new QWidget(card_);
    box->setFixedSize(S::px(52), S::px(52));
    spinner_ = new DotSpinner(S::px(44), theme::kAccent, box);
    spinner_->setObjectName(QStringLiteral("progressOverlaySpinner"));
    spinner_->move((box->width() - spinner_->width()) / 2, (box->height() - spinner_->height()) / 2);
    // The ring fills the whole box while the spinner sits centred in it, so both occupy the same
    // place.
    ring_ = new ProgressRing(box->width(), style.light, box);
    ring_->hide();
    column->addWidget(box, 0, Qt::AlignHCenter);
    text_ = new QLabel(card_);
    text_->setObjectName(QStringLiteral("progressOverlayText"));
    text_->setFont(S::font(14));
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::PlainText);
    text_->setStyleSheet(QStringLiteral("color:%1;").arg(style.light ? theme::kText.name() : theme::kOnColour.name()));
    column->addWidget(text_);
  }

  void setText(const QString& text) {
    text_->setText(text);
    text_->setVisible(!text.isEmpty());
    // The card width depends on whether there is text, so it is laid out again.
    place();
  }

  void setProgress(double progress) {
    // NaN counts as "no percentage yet".
    const bool ring = progress >= 0;
    if (ring) ring_->setPercent(progress);
    ring_->setVisible(ring);
    spinner_->setVisible(!ring);
  }

  // Hiding first makes overlayOf treat the overlay as gone at once, before deleteLater removes it.
  void close() {
    hide();
    deleteLater();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    place();
  }

 private:
  void place() {
    barrier_->setGeometry(rect());
    // Widths in unscaled units: text caps the card at 260 and at 56 less than the overlay, never
    // below 160; a 300-wide overlay gives a 244-wide card, a 150-wide one still 160.
    const int widest = std::min(width() - S::px(56), S::px(260));
    const int w = text_->text().isEmpty() ? S::px(160) : std::max(S::px(160), widest);
    card_->setFixedWidth(std::max(0, w));
    // The height follows the text's wrapped lines at the fixed width, then the card is centred.
    card_->adjustSize();
    card_->move((width() - card_->width()) / 2, (height() - card_->height()) / 2);
  }

  Barrier* barrier_;
  QWidget* card_;
  DotSpinner* spinner_;
  ProgressRing* ring_;
  QLabel* text_;
};

// Null when the overlay was deleted (the QPointer clears itself) or hidden by close; only widgets
// built by showProgressOverlay are ever held here.
ProgressOverlay* overlayOf(const QPointer<QWidget>& widget) {
  return widget && widget->isVisibleTo(widget->parentWidget()) ? static_cast<ProgressOverlay*>(widget.data())
                                                                : nullptr;
}

}  // namespace

void setProgressOverlayStyle(const ProgressOverlayStyle& style) { g_style = style; }
const ProgressOverlayStyle& progressOverlayStyle() { return g_style; }

ProgressOverlayHandle::~ProgressOverlayHandle() { close(); }

// The moved-from handle is left empty, so its destructor closes nothing.
ProgressOverlayHandle::ProgressOverlayHandle(ProgressOverlayHandle&& other) noexcept
    : overlay_(std::exchange(other.overlay_, nullptr)) {}

ProgressOverlayHandle& ProgressOverlayHandle::operator=(ProgressOverlayHandle&& other) noexcept {
  if (this != &other) {
    // The overlay this handle owned so far is closed before it takes the other's.
    close();
    overlay_ = std::exchange(other.overlay_, nullptr);
  }
  return *this;
}

void ProgressOverlayHandle::setText(const QString& text) {
  if (auto* overlay = overlayOf(overlay_)) overlay->setText(text);
}

void ProgressOverlayHandle::setProgress(double progress) {
  if (auto* overlay = overlayOf(overlay_)) overlay->setProgress(progress);
}

void ProgressOverlayHandle::close() {
  if (auto* overlay = overlayOf(overlay_)) overlay->close();
  // Cleared even when nothing was shown, so later calls do nothing.
  overlay_ = nullptr;
}

bool ProgressOverlayHandle::isShown() const { return overlayOf(overlay_) != nullptr; }

ProgressOverlayHandle showProgressOverlay(OverlayHost* host, const QString& text, double progress) {
  if (!host) return {};
  // Text and progress are set before the host takes the overlay, so it first appears in its final
  // state.
  auto* overlay = new ProgressOverlay(g_style);
  overlay->setText(text);
  overlay->setProgress(progress);
  host->addOverlay(overlay);
  return ProgressOverlayHandle(overlay);
}

bool isProgressOverlayShown(const OverlayHost* host) {
  if (!host) return false;
  // Counts every overlay with the progress object name, whichever handle owns it.
  for (QWidget* w : host->overlays()) {
    if (w->objectName() == QLatin1String(kObjectName)) return true;
  }
  return false;
}

}  // namespace app
