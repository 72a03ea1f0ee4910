#include "app/ui/elided_label.h"

#include <QEvent>
#include <QPainter>
#include <cmath>

#include "app/ui/theme.h"

namespace app {

namespace {
// Line breaks and tabs of outside text would break the one line.
QString oneLine(QString text) {
  for (QChar& c : text) {
    if (c == u'\n' || c == u'\r' || c == u'\t' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u' ';
  }
  return text;
}
}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent), colour_(theme::kText) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
  const QString line = oneLine(text);
  if (line == text_) return;
  text_ = line;
  updateGeometry();
  update();
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text_, Qt::ElideRight, width()); }

void ElidedLabel::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QSize ElidedLabel::sizeHint() const {
  // The whole advance, fractions rounded up: a width rounded down is one the text is cut at.
  const auto width = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text_)));
  return {width, fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(colour_);
  p.drawText(rect(), static_cast<int>(alignment_ | Qt::TextSingleLine), shownText());
}

void ElidedLabel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) updateGeometry();
}

}  // namespace app
