/*
 * Keeps full pages in the stacked widget's order: index 0 is the root and the last page is the top
 * one shown. Each push, pop, popPage and setRoot that changes the pages emits pagesChanged. A
 * close handler rides on its page as a named child object, so it is deleted with the page, and
 * closeTop uses it in preference to a pop. g_applicationStack is the fallback for of().
 */
#include "app/ui/page_stack.h"

#include <QPalette>
#include <QPointer>
#include <QVBoxLayout>

#include "app/ui/theme.h"

namespace app {
namespace {
// A QPointer clears itself when the stack is destroyed, so of() then falls back to null.
QPointer<PageStack> g_applicationStack;
constexpr char kCloseHandlerName[] = "pageCloseHandler";

// Rides on the page as a child, so it goes when the page goes.
class CloseHandler : public QObject {
 public:
  CloseHandler(std::function<void()> close, QObject* page) : QObject(page), close_(std::move(close)) {
    setObjectName(QLatin1String(kCloseHandlerName));
  }
  std::function<void()> close_;
};

// Only direct children are searched, and null is returned when the page has no handler.
CloseHandler* closeHandlerOf(const QWidget* page) {
  return static_cast<CloseHandler*>(
      page->findChild<QObject*>(QLatin1String(kCloseHandlerName), Qt::FindDirectChildrenOnly));
}
}  // namespace

PageStack::PageStack(QWidget* parent) : QStackedWidget(parent) { setObjectName(QStringLiteral("pageStack")); }

// The page leaves the screen at once, but it is deleted only once control returns to the event
// loop, so code still running inside it is not cut short.
void PageStack::remove(QWidget* page) {
  removeWidget(page);
  page->hide();
  page->deleteLater();
}

void PageStack::setRoot(QWidget* page) {
  // A page that is already the only root changes nothing and emits no signal.
  if (root() == page && count() == 1) return;
  while (count() > 0) {
    QWidget* w = widget(count() - 1);
    // If the new root is already in the stack, it is detached without being deleted and then
    // re-added as the sole page.
    if (w == page) {
      removeWidget(w);
      continue;
    }
    remove(w);
  }
  addWidget(page);
  setCurrentWidget(page);
  emit pagesChanged();
}

void PageStack::push(QWidget* page) {
  addWidget(page);
  setCurrentWidget(page);
  emit pagesChanged();
}

bool PageStack::pop() {
  if (count() <= 1) return false;
  remove(widget(count() - 1));
  // After the removal, the new last page becomes the current one.
  setCurrentIndex(count() - 1);
  emit pagesChanged();
  return true;
}

bool PageStack::popPage(QWidget* page) {
  const int at = indexOf(page);
  // The result is false for a page not in the stack (-1) and for the root (0).
  if (at <= 0) return false;
  while (count() > at) remove(widget(count() - 1));
  setCurrentIndex(count() - 1);
  emit pagesChanged();
  return true;
}

void PageStack::setCloseHandler(QWidget* page, std::function<void()> close) {
  if (!page) return;
  // Any previous handler is deleted first, so a page has at most one; an empty function only
  // removes it.
  delete closeHandlerOf(page);
  if (close) new CloseHandler(std::move(close), page);
}

bool PageStack::closeTop() {
  QWidget* page = top();
  // The root is never closed, and an empty stack returns false.
  if (!page || count() <= 1) return false;
  if (auto* handler = closeHandlerOf(page)) {
    // A copy: the handler may delete the page, and itself with it.
    auto close = handler->close_;
    close();
  } else {
    // With no handler, popPage removes the top page, the only one at or above it.
    popPage(page);
  }
  return true;
}

QWidget* PageStack::top() const { return count() > 0 ? widget(count() - 1) : nullptr; }

PageStack* PageStack::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* stack = qobject_cast<PageStack*>(const_cast<QWidget*>(w))) return stack;
  }
  // The fallback may be null if no application stack was set or if it has gone.
  return g_applicationStack;
}

void PageStack::setApplicationStack(PageStack* stack) { g_applicationStack = stack; }

void setUpPage(QWidget* page, const QString& objectName) {
  page->setObjectName(objectName);
  // Without auto-fill, the palette's Window colour would not be painted behind the page.
  page->setAutoFillBackground(true);
  QPalette pal = page->palette();
  pal.setColor(QPalette::Window, theme::kPageBackground);
  page->setPalette(pal);
}

QVBoxLayout* setUpPageColumn(QWidget* page, const QString& objectName) {
  setUpPage(page, objectName);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  return column;
}

}  // namespace app
