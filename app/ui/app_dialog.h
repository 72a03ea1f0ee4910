#pragma once
// Dialogs drawn inside the window: a card over a barrier, the newest on top.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/ui/theme.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace app {

class Barrier;
class OverlayHost;

struct DialogButton {
  QString text;
  QString objectName;
  std::function<void()> onPressed;  // runs after the dialog has closed
  bool primary = false;
};

struct DialogContent {
  QString objectName = QStringLiteral("appDialog");
  QString title;
  // An icon drawn left of the title (a bootstrap-icons name), in its colour.
  QString titleIcon;
  QColor titleIconColour = theme::kText;
  QString body;
  bool bodySelectable = false;
  // Whether a tap on the barrier closes the dialog.
  bool dismissible = true;
  std::vector<DialogButton> buttons;
  // Plain text buttons: a primary one's text in the accent colour, the others
  // in the text colour.
  bool textButtons = false;
  // Widgets that follow the body inside its scroll area, each 16 units below
  // the one before, left-aligned.
  std::function<std::vector<QWidget*>(QWidget* parent)> bodyExtras;
};

class AppDialog : public QWidget {
  Q_OBJECT
 public:
  AppDialog(DialogContent content, QWidget* parent = nullptr);

  const DialogContent& content() const { return content_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* titleIconLabel() const { return titleIcon_; }
  QLabel* bodyLabel() const { return body_; }
  QPushButton* button(int index) const;
  // The button Enter presses: the first primary one, else the only one.
  QPushButton* primaryButton() const;
  QScrollArea* scrollArea() const { return scroll_; }

  // Hides it at once and deletes it later; safe more than once.
  void dismiss();
  bool isDismissed() const { return dismissed_; }

 signals:
  void closed();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Esc closes it when a tap outside would; Enter presses the focused button, else the primary one.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void layoutCard();

  DialogContent content_;
  Barrier* barrier_ = nullptr;
  QWidget* card_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* titleIcon_ = nullptr;
  QWidget* titleRow_ = nullptr;  // the icon and the title, when there is an icon
  QLabel* body_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* bodyStack_ = nullptr;  // the body and its extras, when there are extras
  std::vector<QPushButton*> buttons_;
  bool dismissed_ = false;
};

// Shows a dialog on the host (OverlayHost::of when none is given); null when there is no host.
AppDialog* showAppDialog(DialogContent content, OverlayHost* host);

// Dialogs shown on the host, oldest first.
QList<AppDialog*> shownDialogs(const OverlayHost* host);

}  // namespace app
