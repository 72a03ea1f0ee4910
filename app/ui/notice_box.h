#pragma once
// A notice inside a dialog: a light-orange box with a darker orange bar
// along its left edge, an icon in the bar's colour and a plain text that
// wraps, optionally under a bold title. The error tone draws the same box in
// reds.
#include <QColor>
#include <QFrame>

class QLabel;

namespace app {

class NoticeBox : public QFrame {
  Q_OBJECT
 public:
  enum class Tone { notice, error };

  // `icon` is a bootstrap-icons name (app/ui/icons.h); an empty name leaves
  // the icon out.
  NoticeBox(const QString& icon, const QString& text, QWidget* parent = nullptr);
  // The same, with a bold title above the text (plain text, wraps).
  NoticeBox(const QString& icon, const QString& title, const QString& text, QWidget* parent = nullptr);

  void setTone(Tone tone);
  Tone tone() const { return tone_; }
  void setText(const QString& text);

  // Named "noticeBoxIcon", "noticeBoxTitle" and "noticeBoxText" until the
  // caller renames them. The title is null in a box made without one.
  QLabel* iconLabel() const { return icon_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* textLabel() const { return text_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor barColour() const;

  QString iconName_;
  Tone tone_ = Tone::notice;
  QLabel* icon_;
  QLabel* title_ = nullptr;
  QLabel* text_;
};

}  // namespace app
