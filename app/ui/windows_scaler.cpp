#include "app/ui/windows_scaler.h"

#include <QResizeEvent>
#include <cmath>

namespace app {

WindowsScaler::WindowsScaler(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  setObjectName(QStringLiteral("windowsScaler"));
  if (child_) {
    child_->setParent(this);
    child_->setGeometry(rect());
    child_->show();
  }
}

int WindowsScaler::px(double units) {
  if (units <= 0) return 0;
  return std::max(1, static_cast<int>(std::lround(units * kScale)));
}

QSize WindowsScaler::px(QSizeF units) { return {px(units.width()), px(units.height())}; }

QFont WindowsScaler::font(double sizeUnits, QFont::Weight weight) {
  QFont f;
  f.setPixelSize(px(sizeUnits));
  f.setWeight(weight);
  return f;
}

void WindowsScaler::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (child_) child_->setGeometry(QRect(QPoint(0, 0), event->size()));
}

}  // namespace app
