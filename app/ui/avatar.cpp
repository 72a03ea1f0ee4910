/*
 * Paints a filled circle with either a centred pixmap or centred bold initials. Each setter clears
 * the other kind of content and ends in told(), which mirrors the initials and fill into
 * properties and repaints.
 */
#include "app/ui/avatar.h"

#include <QPainter>
#include <algorithm>

#include "app/ui/icons.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

using S = WindowsScaler;

Avatar::Avatar(double diameterUnits, QWidget* parent) : QWidget(parent) {
  setDiameter(diameterUnits);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The icon pixmap is sized from the width when setIcon runs, so set the diameter before the icon.
void Avatar::setDiameter(double units) { setFixedSize(S::px(units), S::px(units)); }

void Avatar::setInitials(const QString& initials, const QColor& fill) {
  fill_ = fill;
  initials_ = initials;
  icon_ = {};
  told();
}

void Avatar::setTextUnits(double units) {
  textUnits_ = units;
  update();
}

void Avatar::setIcon(const QString& icon, const QColor& iconColour, const QColor& fill) {
  fill_ = fill;
  initials_.clear();
  // Rendered at half the current width and at the device pixel ratio so it stays sharp on scaled
  // screens; a later diameter change does not re-render it.
  icon_ = iconPixmap(icon, iconColour, static_cast<int>(width() * 0.5), devicePixelRatioF());
  told();
}

void Avatar::told() {
  setProperty("initials", initials_);
  setProperty("fill", fill_);
  update();
}

void Avatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  p.drawEllipse(QRectF(rect()));
  if (!icon_.isNull()) {
    // deviceIndependentSize divides by the pixmap's ratio, so the centring works in logical
    // pixels.
    const QSizeF size = icon_.deviceIndependentSize();
    p.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), icon_);
    return;
  }
  QFont f = textUnits_ > 0 ? S::font(textUnits_, QFont::Bold) : font();
  // The default size is two fifths of the height, at least 1 px: a 40 px avatar gets 16 px
  // initials.
  if (textUnits_ <= 0) {
    f.setPixelSize(std::max(1, height() * 2 / 5));
    f.setBold(true);
  }
  p.setFont(f);
  p.setPen(theme::kOnColour);
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, initials_);
}

}  // namespace app
