#include "app/ui/progress_overlay.h"

#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/ui/overlay_host.h"
#include "app/ui/spinner.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {
namespace {

ProgressOverlayStyle g_style;
constexpr char kObjectName[] = "progressOverlay";

using S = WindowsScaler;

class ProgressOverlay : public QWidget {
 public:
  explicit ProgressOverlay(const ProgressOverlayStyle& style) {
    setObjectName(QLatin1String(kObjectName));
    QColor mask = style.mask;
    mask.setAlpha(style.mask.alpha() == 255 ? 100 : style.mask.alpha());
    barrier_ = new Barrier(mask, this);
    barrier_->setTakesPointer(style.maskTakesPointer);
    if (!style.maskTakesPointer) setAttribute(Qt::WA_TransparentForMouseEvents);
    card_ = new QWidget(this);
    card_->setObjectName(QStringLiteral("progressOverlayCard"));
    card_->setAttribute(Qt::WA_StyledBackground);
    card_->setStyleSheet(QStringLiteral("#progressOverlayCard{background:%1;border-radius:%2px;}")
                             .arg(style.light ? theme::kDialogBackground.name() : theme::kDarkCard.name(QColor::HexArgb))
                             .arg(S::px(12)));
    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(S::px(20), S::px(20), S::px(20), S::px(20));
    column->setSpacing(S::px(10));
    auto* spinner = new DotSpinner(S::px(44), theme::kAccent, card_);
    spinner->setObjectName(QStringLiteral("progressOverlaySpinner"));
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    text_ = new QLabel(card_);
    text_->setObjectName(QStringLiteral("progressOverlayText"));
    text_->setFont(S::font(14));
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    text_->setStyleSheet(QStringLiteral("color:%1;").arg(style.light ? theme::kText.name() : theme::kOnColour.name()));
    column->addWidget(text_);
  }

  void setText(const QString& text) {
    text_->setText(text);
    text_->setVisible(!text.isEmpty());
    place();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    place();
  }

 private:
  void place() {
    barrier_->setGeometry(rect());
    const int w = text_->text().isEmpty() ? S::px(100) : std::min(width() - S::px(56), S::px(260));
    card_->setFixedWidth(std::max(0, w));
    card_->adjustSize();
    card_->move((width() - card_->width()) / 2, (height() - card_->height()) / 2);
  }

  Barrier* barrier_;
  QWidget* card_;
  QLabel* text_;
};

ProgressOverlay* findOverlay(const OverlayHost* host) {
  return host ? host->findChild<ProgressOverlay*>(QLatin1String(kObjectName), Qt::FindDirectChildrenOnly) : nullptr;
}

}  // namespace

void setProgressOverlayStyle(const ProgressOverlayStyle& style) { g_style = style; }
const ProgressOverlayStyle& progressOverlayStyle() { return g_style; }

void showProgressOverlay(OverlayHost* host, const QString& text) {
  if (!host) return;
  auto* overlay = findOverlay(host);
  if (!overlay) {
    overlay = new ProgressOverlay(g_style);
    host->addOverlay(overlay);
  }
  overlay->raise();
  overlay->setText(text);
}

void hideProgressOverlay(OverlayHost* host) {
  if (auto* overlay = findOverlay(host)) {
    overlay->hide();
    overlay->setObjectName(QString());
    overlay->deleteLater();
  }
}

bool isProgressOverlayShown(const OverlayHost* host) { return findOverlay(host) != nullptr; }

}  // namespace app
