/*
 * Lays out a notice as a row: the icon label, top-aligned, beside a column holding an optional
 * title and the text. The frame paints its own rounded background and left bar. setTone switches
 * the colours of the bar, the background and the labels, and re-renders the icon from the stored
 * name.
 */
#include "app/ui/notice_box.h"

#include <QBoxLayout>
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

NoticeBox::NoticeBox(const QString& icon, const QString& text, QWidget* parent) : NoticeBox(icon, {}, text, parent) {}

NoticeBox::NoticeBox(const QString& icon, const QString& title, const QString& text, QWidget* parent)
    : QFrame(parent), iconName_(icon) {
  auto* row = new QHBoxLayout(this);
  // The left margin leaves room for the painted bar: the bar's width plus 12 units.
  row->setContentsMargins(S::px(kBarUnits) + S::px(12), S::px(10), S::px(12), S::px(10));
  row->setSpacing(S::px(8));
  icon_ = new QLabel(this);
  icon_->setObjectName(QStringLiteral("noticeBoxIcon"));
  // An empty name gives an empty pixmap, and the label is hidden on the next line.
  icon_->setPixmap(iconPixmap(icon, theme::kNoticeBar, S::px(18), devicePixelRatioF()));
  icon_->setAlignment(Qt::AlignTop);
  icon_->setVisible(!icon.isEmpty());
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(S::px(4));
  row->addLayout(column, 1);
  // The test is isNull, not isEmpty: the two-argument constructor passes a null title, while an
  // empty but non-null title still gets its label.
  if (!title.isNull()) {
    title_ = new QLabel(title, this);
    title_->setObjectName(QStringLiteral("noticeBoxTitle"));
    // Plain text means any markup in the title is shown literally.
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    title_->setFont(S::font(14, QFont::Bold));
    column->addWidget(title_);
  }
  text_ = new QLabel(text, this);
  text_->setObjectName(QStringLiteral("noticeBoxText"));
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text_->setFont(S::font(13));
  QPalette pal = text_->palette();
  pal.setColor(QPalette::WindowText, theme::kNoticeText);
  text_->setPalette(pal);
  // The title shares the text's palette, so both change together with the tone.
  if (title_) title_->setPalette(pal);
  column->addWidget(text_);
}

QColor NoticeBox::barColour() const { return tone_ == Tone::error ? theme::kErrorBoxBar : theme::kNoticeBar; }

void NoticeBox::setTone(Tone tone) {
  tone_ = tone;
  // The pixmap is re-rendered because a rendered pixmap cannot be recoloured; for the notice tone,
  // barColour matches the colour the constructor used.
  icon_->setPixmap(iconPixmap(iconName_, barColour(), S::px(18), devicePixelRatioF()));
  QPalette pal = text_->palette();
  pal.setColor(QPalette::WindowText, tone == Tone::error ? theme::kErrorBoxText : theme::kNoticeText);
  text_->setPalette(pal);
  if (title_) title_->setPalette(pal);
  update();
}

// Only the text changes; the palette the tone set is left as it is.
void NoticeBox::setText(const QString& text) { text_->setText(text); }

void NoticeBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath box;
  box.addRoundedRect(QRectF(rect()), S::pxF(kRadiusUnits), S::pxF(kRadiusUnits));
  // The clip makes both fills follow the rounded corners, so the bar's left corners are rounded as
  // well.
  p.setClipPath(box);
  p.fillRect(rect(), tone_ == Tone::error ? theme::kErrorBoxBackground : theme::kNoticeBackground);
  p.fillRect(QRect(0, 0, S::px(kBarUnits), height()), barColour());
}

}  // namespace app
