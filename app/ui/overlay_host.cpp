#include "app/ui/overlay_host.h"

#include <QApplication>
#include <QChildEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/ui/page_stack.h"
#include "app/ui/toast_util.h"

namespace app {

namespace {
constexpr char kOverlayProperty[] = "tolvoOverlay";
constexpr char kFocusMemoName[] = "overlayFocusBefore";

// What had the focus before an overlay took it; rides on the overlay.
class FocusMemo : public QObject {
 public:
  FocusMemo(QWidget* before, QObject* overlay) : QObject(overlay), before(before) {
    setObjectName(QLatin1String(kFocusMemoName));
  }
  QPointer<QWidget> before;
};
}  // namespace

OverlayHost::OverlayHost(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("overlayHost"));
  // A click on a bare part of a page keeps the keys in the host (Esc still closes the page).
  setFocusPolicy(Qt::ClickFocus);
}

void OverlayHost::setContent(QWidget* content) {
  if (content_ == content) return;
  if (content_) content_->deleteLater();
  content_ = content;
  if (!content_) return;
  content_->setParent(this);
  content_->setGeometry(rect());
  content_->show();
  content_->lower();
}

void OverlayHost::addOverlay(QWidget* overlay) {
  overlay->setParent(this);
  overlay->setProperty(kOverlayProperty, true);
  overlay->setGeometry(rect());
  overlay->show();
  overlay->raise();
  if (overlay->testAttribute(Qt::WA_TransparentForMouseEvents)) return;
  // Keys go to what the user now looks at; the focus comes back when it closes.
  // With the window away nothing has the application's focus: the window's own
  // last focus is where the user was.
  QWidget* before = QApplication::focusWidget();
  if (!before || before->window() != window()) before = window()->focusWidget();
  new FocusMemo(before, overlay);
  overlay->installEventFilter(this);
  overlay->setFocus(Qt::OtherFocusReason);
}

bool OverlayHost::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    keySeenByOverlay_ = {event, key->timestamp(), key->key()};
  }
  // Only its own closing counts: the window going to the tray hides it too,
  // and it must still know where to give the focus back.
  auto* memo = event->type() == QEvent::Hide && static_cast<QWidget*>(watched)->isHidden()
                   ? watched->findChild<QObject*>(QLatin1String(kFocusMemoName), Qt::FindDirectChildrenOnly)
                   : nullptr;
  if (memo) {
    auto* overlay = static_cast<QWidget*>(watched);
    QPointer<QWidget> before = static_cast<FocusMemo*>(memo)->before;
    delete memo;
    QWidget* focus = QApplication::focusWidget();
    // A hidden overlay keeps no focus: it would take the keys meant for what is shown.
    if (!focus || focus == overlay || overlay->isAncestorOf(focus)) {
      QWidget* next = topModalOverlay();
      // Visible in its window: with the window in the tray nothing is visible.
      if (!next) next = before && before->isVisibleTo(window()) ? before.data() : this;
      next->setFocus(Qt::OtherFocusReason);
    }
  }
  return QWidget::eventFilter(watched, event);
}

QWidget* OverlayHost::topModalOverlay() const {
  const QList<QWidget*> shown = overlays();
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    if (!(*it)->testAttribute(Qt::WA_TransparentForMouseEvents)) return *it;
  }
  return nullptr;
}

void OverlayHost::keyPressEvent(QKeyEvent* event) {
  if (forwardingKey_) {
    // The overlay left it unhandled on its way up: nothing beneath sees it.
    event->accept();
    return;
  }
  if (QWidget* top = topModalOverlay()) {
    // A key from inside the overlay has passed it already.
    const SeenKey seen = std::exchange(keySeenByOverlay_, {});
    if (seen.event != event || seen.timestamp != event->timestamp() || seen.key != event->key()) {
      forwardingKey_ = true;
      QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text(), event->isAutoRepeat(),
                     static_cast<ushort>(event->count()));
      QCoreApplication::sendEvent(top, &copy);
      forwardingKey_ = false;
    }
    event->accept();
    return;
  }
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (plain && event->key() == Qt::Key_Escape) {
    auto* stack = qobject_cast<PageStack*>(content_.data());
    if (!stack && content_) stack = content_->findChild<PageStack*>();
    if (stack && stack->closeTop()) {
      event->accept();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

bool OverlayHost::focusNextPrevChild(bool next) {
  QWidget* top = topModalOverlay();
  if (!top) return QWidget::focusNextPrevChild(next);
  // The window's focus chain, kept to the overlay's controls.
  QList<QWidget*> chain;
  for (QWidget* w = top->nextInFocusChain(); w && w != top; w = w->nextInFocusChain()) {
    if (top->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(top)) {
      chain.push_back(w);
    }
  }
  if (chain.isEmpty()) return true;
  const qsizetype at = chain.indexOf(QApplication::focusWidget());
  const qsizetype n = chain.size();
  const qsizetype to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
  chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

QList<QWidget*> OverlayHost::overlays() const {
  QList<QWidget*> result;
  // children() keeps stacking order: the last is drawn on top.
  for (QObject* child : children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w && w->property(kOverlayProperty).toBool() && !w->isHidden()) result.push_back(w);
  }
  return result;
}

OverlayHost* OverlayHost::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* host = qobject_cast<OverlayHost*>(const_cast<QWidget*>(w))) return host;
  }
  return ToastUtil::messengerKey.host;
}

void OverlayHost::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (content_) content_->setGeometry(rect());
  for (QWidget* overlay : overlays()) overlay->setGeometry(rect());
  emit resized();
}

void OverlayHost::childEvent(QChildEvent* event) {
  QWidget::childEvent(event);
  // Overlays keep their place above the content whatever is added later.
  if (event->type() == QEvent::ChildAdded && content_) content_->lower();
}

Barrier::Barrier(QColor colour, QWidget* parent) : TapArea(parent), colour_(colour) {
  setObjectName(QStringLiteral("overlayBarrier"));
  setAttribute(Qt::WA_NoMousePropagation);
}

void Barrier::setTakesPointer(bool takes) { setAttribute(Qt::WA_TransparentForMouseEvents, !takes); }

void Barrier::paintEvent(QPaintEvent*) {
  if (colour_.alpha() == 0) return;
  QPainter p(this);
  p.fillRect(rect(), colour_);
}

void Barrier::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void Barrier::wheelEvent(QWheelEvent* event) { event->accept(); }

}  // namespace app
