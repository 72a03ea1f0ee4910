#include "app/ui/focus_mark.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>
#include <QPointer>

#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {

namespace {

// Whether the last key or button press of the application was a key.
class LastInput : public QObject {
 public:
  using QObject::QObject;
  bool key_ = false;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
        key_ = true;
        break;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::TouchBegin:
        key_ = false;
        break;
      default:
        break;
    }
    return false;
  }
};

// One watcher on the application, made with the first control.
LastInput* lastInput() {
  static QPointer<LastInput> watcher;
  if (!watcher && QCoreApplication::instance()) {
    watcher = new LastInput(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(watcher);
  }
  return watcher;
}

}  // namespace

FocusMarkState::FocusMarkState() { lastInput(); }

void FocusMarkState::focusIn(Qt::FocusReason reason) {
  // Focus that comes back with the window is shown as it was.
  if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) return;
  const LastInput* input = lastInput();
  keyboard_ = input && input->key_;
}

void FocusMarkState::focusOut(Qt::FocusReason reason) {
  if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) keyboard_ = false;
}

int focusMarkWidth() { return WindowsScaler::px(2); }

void drawFocusMark(QPainter& painter, const QRectF& bounds, double radius) {
  const double w = focusMarkWidth();
  painter.save();
  painter.setOpacity(1.0);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(theme::kFocusMark, w));
  painter.setBrush(Qt::NoBrush);
  const QRectF ring = bounds.adjusted(w / 2, w / 2, -w / 2, -w / 2);
  const double r = std::max(0.0, radius - w / 2);
  painter.drawRoundedRect(ring, r, r);
  painter.restore();
}

}  // namespace app
