/*
 * A QLabel that paints its own pill and text; setBadgeText shows or hides it and fixes its size to
 * sizeHint, and paintEvent fills that whole size.
 */
#include "app/ui/badge.h"

#include <QPainter>

#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

using S = WindowsScaler;

Badge::Badge(QWidget* parent) : QLabel(parent), fill_(theme::kBadgeRed) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  setFont(S::font(11, QFont::Bold));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Starts hidden until it is given text.
  hide();
}

void Badge::setBadgeText(const QString& text) {
  setText(text);
  setVisible(!text.isEmpty());
  // Only non-empty text resizes it; an empty badge keeps its last size while hidden.
  if (!text.isEmpty()) setFixedSize(sizeHint());
}

void Badge::setFillColour(const QColor& colour) {
  fill_ = colour;
  update();
}

QSize Badge::sizeHint() const {
  const int h = S::px(kHeightUnits);
  // The width is the text's advance plus 5 units on each side, never below the height, so a single
  // digit gives a circle.
  return {std::max(h, fontMetrics().horizontalAdvance(text()) + 2 * S::px(5)), h};
}

void Badge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  const QRectF pill(rect());
  // A radius of half the height gives round ends.
  p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
  p.setFont(font());
  p.setPen(theme::kOnColour);
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

}  // namespace app
