#include "app/ui/notice_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/icons.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

using S = WindowsScaler;

namespace {
constexpr double kBarUnits = 4;
constexpr double kRadiusUnits = 4;
}  // namespace

NoticeBox::NoticeBox(const QString& icon, const QString& text, QWidget* parent) : QFrame(parent), iconName_(icon) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(S::px(kBarUnits) + S::px(12), S::px(10), S::px(12), S::px(10));
  row->setSpacing(S::px(8));
  icon_ = new QLabel(this);
  icon_->setObjectName(QStringLiteral("noticeBoxIcon"));
  icon_->setPixmap(iconPixmap(icon, theme::kNoticeBar, S::px(18), devicePixelRatioF()));
  icon_->setAlignment(Qt::AlignTop);
  row->addWidget(icon_, 0, Qt::AlignTop);
  text_ = new QLabel(text, this);
  text_->setObjectName(QStringLiteral("noticeBoxText"));
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text_->setFont(S::font(13));
  QPalette pal = text_->palette();
  pal.setColor(QPalette::WindowText, theme::kNoticeText);
  text_->setPalette(pal);
  row->addWidget(text_, 1);
}

QColor NoticeBox::barColour() const { return tone_ == Tone::error ? theme::kErrorBoxBar : theme::kNoticeBar; }

void NoticeBox::setTone(Tone tone) {
  tone_ = tone;
  icon_->setPixmap(iconPixmap(iconName_, barColour(), S::px(18), devicePixelRatioF()));
  QPalette pal = text_->palette();
  pal.setColor(QPalette::WindowText, tone == Tone::error ? theme::kErrorBoxText : theme::kNoticeText);
  text_->setPalette(pal);
  update();
}

void NoticeBox::setText(const QString& text) { text_->setText(text); }

void NoticeBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath box;
  box.addRoundedRect(QRectF(rect()), S::pxF(kRadiusUnits), S::pxF(kRadiusUnits));
  p.setClipPath(box);
  p.fillRect(rect(), tone_ == Tone::error ? theme::kErrorBoxBackground : theme::kNoticeBackground);
  p.fillRect(QRect(0, 0, S::px(kBarUnits), height()), barColour());
}

}  // namespace app
