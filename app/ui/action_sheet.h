#pragma once
// A sheet of actions that rises from the bottom of the window over a barrier.
// A tap outside closes it; a choice closes it first and then acts.
#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class QPushButton;

namespace app {

class Barrier;
class OverlayHost;

struct ActionSheetRow {
  QString icon;        // a bootstrap-icons name; no icon when empty
  QString text;
  QString objectName;  // given by the caller, on the row's button
  std::function<void()> onChosen;  // runs after the sheet has closed
  bool destructive = false;        // text and icon in the destructive red
  QColor iconColour;               // when valid, the icon's own colour
};

class ActionSheet : public QWidget {
  Q_OBJECT
 public:
  explicit ActionSheet(std::vector<ActionSheetRow> rows, QWidget* parent = nullptr);

  QPushButton* row(int index) const;
  int rowCount() const { return static_cast<int>(buttons_.size()); }
  QWidget* sheet() const { return sheet_; }

  // Hides it at once and deletes it later; safe more than once.
  void dismiss();
  bool isDismissed() const { return dismissed_; }

 signals:
  void closed();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Esc closes it, as a tap outside does.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void place();

  std::vector<ActionSheetRow> rows_;
  Barrier* barrier_ = nullptr;
  QWidget* sheet_ = nullptr;
  std::vector<QPushButton*> buttons_;
  bool dismissed_ = false;
};

// Shows the sheet on the host; null when there is no host.
ActionSheet* showActionSheet(std::vector<ActionSheetRow> rows, OverlayHost* host,
                             const QString& objectName = QStringLiteral("actionSheet"));

}  // namespace app
