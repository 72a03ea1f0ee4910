#pragma once
// One line of text cut with an ellipsis to the width it is given; never
// wider than its parent allows, whatever the text.
#include <QColor>
#include <QWidget>

namespace app {

class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  // What is drawn at the current width.
  QString shownText() const;
  bool isElided() const { return shownText() != text_; }

  void setColour(const QColor& colour);
  const QColor& colour() const { return colour_; }
  void setAlignment(Qt::Alignment alignment);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString text_;
  QColor colour_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

}  // namespace app
