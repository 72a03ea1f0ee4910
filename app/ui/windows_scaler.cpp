/*
 * Converts layout units to logical pixels at 0.75 pixels per unit and builds fonts at those sizes.
 * The scaler widget itself holds one child and keeps it the full size of the scaler.
 * fontFamilies() caches the font family list per language, and font() uses that list.
 */
#include "app/ui/windows_scaler.h"

#include <QFontDatabase>
#include <QResizeEvent>
#include <cmath>

#include "app/src/localization.h"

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
  // 16 units round to 12 px; 0.5 units give 0.375, which rounds to 0 and is raised to 1, so a
  // positive length is never lost.
  return std::max(1, static_cast<int>(std::lround(units * kScale)));
}

QSize WindowsScaler::px(QSizeF units) { return {px(units.width()), px(units.height())}; }

QStringList WindowsScaler::fontFamilies() {
  // Looked up once per language: every label asks.
  static QString forLocale;
  static QStringList families;
  const QString locale = Localization::currentLocale();
  // The cached list is rebuilt only when the language changes.
  if (!families.isEmpty() && locale == forLocale) return families;
  forLocale = locale;
  // Noto Sans CJK has bold faces; WenQuanYi Micro Hei, the fallback, has none.
  QStringList cjk = {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK TC")};
  // Traditional Chinese puts the TC face before the SC one.
  if (locale == QLatin1String("zh-TW")) cjk.swapItemsAt(0, 1);
  families = {QFont().family()};
  for (const QString& family : cjk) {
    if (QFontDatabase::hasFamily(family)) families.push_back(family);
  }
  // Added without a check, as the last fallback.
  families.push_back(QStringLiteral("WenQuanYi Micro Hei"));
  return families;
}

QFont WindowsScaler::font(double sizeUnits, QFont::Weight weight) {
  QFont f;
  f.setFamilies(fontFamilies());
  f.setPixelSize(px(sizeUnits));
  f.setWeight(weight);
  return f;
}

void WindowsScaler::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Sized from the event, since that is the new size being applied.
  if (child_) child_->setGeometry(QRect(QPoint(0, 0), event->size()));
}

}  // namespace app
