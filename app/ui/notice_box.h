#pragma once
// A notice inside a dialog: a light-orange box with a darker orange bar
// along its left edge, an icon in the bar's colour and a plain text that
// wraps.
#include <QFrame>

class QLabel;

namespace app {

class NoticeBox : public QFrame {
  Q_OBJECT
 public:
  // `icon` is a bootstrap-icons name (app/ui/icons.h).
  NoticeBox(const QString& icon, const QString& text, QWidget* parent = nullptr);

  // Named "noticeBoxIcon" and "noticeBoxText" until the caller renames them.
  QLabel* iconLabel() const { return icon_; }
  QLabel* textLabel() const { return text_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* icon_;
  QLabel* text_;
};

}  // namespace app
