#include "app/ui/overlay_host.h"

#include <QChildEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/ui/toast_util.h"

namespace app {

namespace {
constexpr char kOverlayProperty[] = "tolvoOverlay";
}

OverlayHost::OverlayHost(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("overlayHost")); }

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
