#pragma once
// The layer that every screen lives in: the content (the root's page stack)
// fills it, and dialogs, the progress overlay and message bars are drawn as
// overlays over it inside the same window, the newest on top.
#include <QColor>
#include <QPointer>
#include <QWidget>

#include "app/ui/tap_area.h"

namespace app {

class OverlayHost : public QWidget {
  Q_OBJECT
 public:
  explicit OverlayHost(QWidget* parent = nullptr);

  // Takes the content and keeps it filling the host, beneath every overlay.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }

  // Adds a full-size overlay above everything shown so far.
  void addOverlay(QWidget* overlay);
  // Full-size overlays still shown, oldest first.
  QList<QWidget*> overlays() const;

  // The host a widget is drawn in: its nearest ancestor host, else the
  // application's (ToastUtil::messengerKey).
  static OverlayHost* of(const QWidget* widget);

 signals:
  void resized();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void childEvent(QChildEvent* event) override;

 private:
  QPointer<QWidget> content_;
};

// Dims what is beneath and takes every pointer event, so the screen beneath
// takes no input. A tap on it only emits tapped() (a TapArea's tap); whoever
// shows it decides whether that closes anything ("cannot be dismissed by
// tapping outside" means nobody listens).
class Barrier : public TapArea {
  Q_OBJECT
 public:
  explicit Barrier(QColor colour, QWidget* parent = nullptr);

  void setTakesPointer(bool takes);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  QColor colour_;
};

}  // namespace app
