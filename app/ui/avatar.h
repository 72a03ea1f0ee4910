#pragma once
// A round avatar: initials in bold white on a fill colour, or an icon on it.
// It takes no pointer input: the tile or row it sits on does. The initials
// and the fill are also its properties "initials" and "fill", for tests.
#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace app {

class Avatar : public QWidget {
  Q_OBJECT
 public:
  explicit Avatar(double diameterUnits, QWidget* parent = nullptr);

  void setDiameter(double units);
  // Initials drawn in bold white; no icon.
  void setInitials(const QString& initials, const QColor& fill);
  // The initials' size in units; 0 (the default) draws them at two fifths of
  // the diameter.
  void setTextUnits(double units);
  // An icon half the diameter across, centred; no initials.
  void setIcon(const QString& icon, const QColor& iconColour, const QColor& fill);

  QString initials() const { return initials_; }
  QColor fill() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void told();

  QColor fill_;
  QString initials_;
  QPixmap icon_;
  double textUnits_ = 0;
};

}  // namespace app
