#pragma once
// A button that is one icon: drawn in a colour at a size in units, centred
// in a square box; dimmed while disabled; a focus ring while it holds the
// keyboard focus (Tab reaches it, Space presses it). The caller names it.
#include <QColor>

#include "app/ui/focus_mark.h"
#include <QPixmap>
#include <QString>
#include <QToolButton>

namespace app {

class IconButton : public QToolButton {
  Q_OBJECT
  Q_PROPERTY(QString iconName READ iconName)
  Q_PROPERTY(QColor iconColour READ iconColour)
 public:
  // `icon` is a bootstrap-icons name (app/ui/icons.h). The box is the icon
  // and 6 units on each side until setBoxUnits says otherwise.
  IconButton(const QString& icon, const QColor& colour, double sizeUnits, const QString& toolTip = {},
             QWidget* parent = nullptr);

  // Another icon or colour (the mode in force, a favourite's star).
  void setIconName(const QString& icon, const QColor& colour);
  QString iconName() const { return icon_; }
  QColor iconColour() const { return colour_; }

  // The square box it takes, in units.
  void setBoxUnits(double units);
  // A light box with a thin border behind the icon, darker while pressed.
  void setFramed(bool framed);
  bool isFramed() const { return framed_; }
  // A filled disc of the colour behind the icon (none while invalid): white
  // icons over a picture.
  void setBackdrop(const QColor& colour);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  double cornerRadius() const;

  QString icon_;
  QColor colour_;
  double sizeUnits_;
  double boxUnits_;
  bool framed_ = false;
  QColor backdrop_;
  QPixmap pixmap_;  // the icon at the last drawn device pixel ratio
  FocusMarkState focusMark_;
};

}  // namespace app
