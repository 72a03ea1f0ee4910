#include "app/ui/page_scroll.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QScrollArea>

#include "app/ui/windows_scaler.h"

namespace app {

namespace {

// Qt scrolls to the focus only when the Tab starts inside the area: a Tab
// from the page's title bar into the body, or round from its last control to
// its first, is followed here.
class FocusFollower : public QObject {
 public:
  explicit FocusFollower(QScrollArea* area) : QObject(area), area_(area) {
    QCoreApplication::instance()->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::FocusIn || !watched->isWidgetType()) return false;
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason) return false;
    auto* focused = static_cast<QWidget*>(watched);
    QWidget* content = area_->widget();
    if (content && content->isAncestorOf(focused)) {
      const int margin = WindowsScaler::px(8);
      area_->ensureWidgetVisible(focused, margin, margin);
    }
    return false;
  }

 private:
  QScrollArea* area_;
};

}  // namespace

QScrollArea* pageScrollArea(QWidget* parent, const QString& objectName) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(objectName);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  new FocusFollower(scroll);
  return scroll;
}

}  // namespace app
