#pragma once
// A count on a small red pill (the unread messages on the support button):
// white bold text, 18 units high and at least as wide; hidden while its
// text is empty. It takes no pointer events, so the button beneath does.
#include <QLabel>

namespace app {

class Badge : public QLabel {
  Q_OBJECT
 public:
  static constexpr double kHeightUnits = 18;

  explicit Badge(QWidget* parent = nullptr);

  // Shows `text` (hidden when empty) and takes the size it needs.
  void setBadgeText(const QString& text);
  // The pill's colour; the unread red until set.
  void setFillColour(const QColor& colour);
  QColor fillColour() const { return fill_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
};

}  // namespace app
