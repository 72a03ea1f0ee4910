#pragma once
// The scaler: screens are laid out in units at four thirds of the window's
// size and drawn at three quarters of each unit, so a 300 x 585 client area
// lays out as 400 x 780 units. It is a metrics helper, not a bitmap scale:
// every length and font size goes through px(), so text stays crisp.
#include <QFont>
#include <QSizeF>
#include <QWidget>

namespace app {

class WindowsScaler : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kScale = 0.75;

  // Takes the child and keeps it filling the scaler.
  explicit WindowsScaler(QWidget* child, QWidget* parent = nullptr);

  QWidget* child() const { return child_; }

  // The box in units for a client area in logical pixels.
  static QSizeF layoutBox(QSizeF clientArea) { return clientArea / kScale; }
  // Units to logical pixels, rounded to whole pixels (at least 1 for a
  // positive length), and back.
  static int px(double units);
  static double pxF(double units) { return units * kScale; }
  static double units(double pixels) { return pixels / kScale; }
  static QSize px(QSizeF units);
  // A font of `sizeUnits` units with the given weight. Chinese falls back to
  // a CJK face that has a bold weight, the current language's first.
  static QFont font(double sizeUnits, QFont::Weight weight = QFont::Normal);
  // The family list behind font(): the default family, then the CJK faces.
  static QStringList fontFamilies();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* child_;
};

}  // namespace app
