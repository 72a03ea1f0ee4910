#pragma once
// The on/off switch of every page: a track and a thumb, the thumb in the
// accent colour when on and grey when off; dimmed while disabled (a
// disabled switch takes no input). Tab reaches it and Space turns it.
#include <QAbstractButton>
#include <QColor>

#include "app/ui/focus_mark.h"

namespace app {

class ToggleSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  // Its size in units.
  static constexpr double kWidthUnits = 48;
  static constexpr double kHeightUnits = 28;

  explicit ToggleSwitch(QWidget* parent = nullptr);
  // Drawn in `accent` when on.
  explicit ToggleSwitch(QColor accent, QWidget* parent = nullptr);

  QColor accent() const { return accent_; }
  void setAccent(QColor accent);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // Where the thumb is drawn in the present state.
  QRectF thumbRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QColor accent_;
  FocusMarkState focusMark_;
};

}  // namespace app
