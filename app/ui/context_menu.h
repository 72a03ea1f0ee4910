#pragma once
// A small menu at the pointer, as a right click on selectable text opens on
// a desktop, drawn inside the window over a clear barrier. A press outside
// or Esc closes it; a choice closes it first and then acts.
#include <QPoint>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class QPushButton;

namespace app {

class Barrier;
class OverlayHost;

struct ContextMenuItem {
  QString text;
  QString objectName;              // on the item's button
  std::function<void()> onChosen;  // runs after the menu has closed
};

class ContextMenu : public QWidget {
  Q_OBJECT
 public:
  // `at` in the host's coordinates: the menu's top-left corner, moved in so that it fits.
  ContextMenu(std::vector<ContextMenuItem> items, QPoint at, QWidget* parent = nullptr);

  QPushButton* item(int index) const;
  int itemCount() const { return static_cast<int>(buttons_.size()); }
  QWidget* panel() const { return panel_; }

  // Hides it at once and deletes it later; safe more than once.
  void dismiss();
  bool isDismissed() const { return dismissed_; }

 signals:
  void closed();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void place();

  std::vector<ContextMenuItem> items_;
  QPoint at_;
  Barrier* barrier_ = nullptr;
  QWidget* panel_ = nullptr;
  std::vector<QPushButton*> buttons_;
  bool dismissed_ = false;
};

// Shows the menu on the host at `at` (host coordinates); null when there is no host.
ContextMenu* showContextMenu(std::vector<ContextMenuItem> items, QPoint at, OverlayHost* host,
                             const QString& objectName = QStringLiteral("contextMenu"));

}  // namespace app
