#pragma once
// Full pages pushed and popped on the root; the top one is shown.
#include <QStackedWidget>
#include <functional>

class QVBoxLayout;

namespace app {

// A full page's own set-up: its object name and the page background.
void setUpPage(QWidget* page, const QString& objectName);
// The same, and the column without margins or spacing that fills the page.
QVBoxLayout* setUpPageColumn(QWidget* page, const QString& objectName);

class PageStack : public QStackedWidget {
  Q_OBJECT
 public:
  explicit PageStack(QWidget* parent = nullptr);

  // Replaces every page by this one (the root's home).
  void setRoot(QWidget* page);
  void push(QWidget* page);
  // Removes the top page (never the root) and deletes it later; false when only the root is left.
  bool pop();
  // Pops `page` and every page above it.
  bool popPage(QWidget* page);
  QWidget* top() const;

  // How a page closes when it has more to do than being popped (its close
  // button's way); Esc closes the top page through it.
  static void setCloseHandler(QWidget* page, std::function<void()> close);
  // Closes the top page (never the root) the way its close button does: its
  // close handler, else a pop. False when only the root is left.
  bool closeTop();
  QWidget* root() const { return count() > 0 ? widget(0) : nullptr; }
  int depth() const { return count(); }

  // The stack a widget is shown in: its nearest ancestor stack, else the
  // application's (set by the root).
  static PageStack* of(const QWidget* widget);
  static void setApplicationStack(PageStack* stack);

 signals:
  void pagesChanged();

 private:
  void remove(QWidget* page);
};

}  // namespace app
