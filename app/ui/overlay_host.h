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

  // The newest overlay that takes input (a barrier that takes the pointer):
  // keys go to it and to nothing beneath.
  QWidget* topModalOverlay() const;

  // The host a widget is drawn in: its nearest ancestor host, else the
  // application's (ToastUtil::messengerKey).
  static OverlayHost* of(const QWidget* widget);

 signals:
  void resized();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void childEvent(QChildEvent* event) override;
  // Desktop keys for every page: the newest overlay that takes input gets
  // them first (Esc closes what a tap outside closes); with none, Esc closes
  // the top full page of the content's page stack.
  void keyPressEvent(QKeyEvent* event) override;
  // Tab stays inside the newest overlay that takes input.
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> content_;
  bool forwardingKey_ = false;
  // The last key an overlay saw on its way up (an overlay that handles a key
  // leaves this behind: the time stamp tells a later event at the same address apart).
  struct SeenKey {
    const QEvent* event = nullptr;
    quint64 timestamp = 0;
    int key = 0;
  } keySeenByOverlay_;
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
