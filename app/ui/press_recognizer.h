#pragma once
// Presses on a painted list read as the gestures of a touch list: a tap, a
// double tap, a long press (a right click counts as one, as on a desktop),
// and a drag once the pointer has moved past the platform's drag distance.
// It watches the events of one widget (a list's viewport) and lets every one
// through; what lies under a point is the caller's to say, through `hit`.
#include <QObject>
#include <QPoint>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace kit {
class Timer;
}

namespace app {

// What a press is on: an item of the list and a part of it.
struct PressTarget {
  std::int64_t key = 0;  // the item (a row's id)
  int part = 0;          // the part of it; a tap counts only on the same key and part
  bool holds = false;    // whether a long press (or a right click) acts on this part
};

struct PressHandlers {
  // What lies under a point of the watched widget; nullopt for nothing.
  std::function<std::optional<PressTarget>(QPoint pos)> hit;
  // Every left press, on a target or on nothing, before any other gesture.
  std::function<void(const std::optional<PressTarget>& target, QPoint pos)> pressed;
  // A left press and its release on the same key and part, with no long press or drag between.
  std::function<void(const PressTarget& target, QPoint pos)> tapped;
  std::function<void(const PressTarget& target, QPoint pos)> doubleTapped;
  // The button held for the platform's press-and-hold time without moving,
  // or a right click; only on a target that holds.
  std::function<void(const PressTarget& target, QPoint pos)> longPressed;
  // A right click, asked first: true when it was taken for something of its
  // own (a menu of selected text); otherwise it counts as a long press.
  std::function<bool(QPoint pos)> rightClicked;
  // The pointer moved with the left button down, past the drag distance from
  // the press at `from`: then on every move, and once more with `finished`
  // at the release. No tap or long press follows a drag.
  std::function<void(const std::optional<PressTarget>& pressedOn, QPoint from, QPoint to, bool finished)> dragged;
};

class PressRecognizer : public QObject {
  Q_OBJECT
 public:
  // Watches `watched` for as long as both live.
  explicit PressRecognizer(QWidget* watched, PressHandlers handlers = {});
  ~PressRecognizer() override;

  void setHandlers(PressHandlers handlers) { handlers_ = std::move(handlers); }
  // Whether a left press is going on (until its release, a long press or a drag's end).
  bool isPressed() const { return press_.has_value(); }
  bool isDragging() const { return press_ && press_->dragging; }
  // Forgets the press going on: nothing more comes of it.
  void cancel();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Press {
    std::optional<PressTarget> target;
    QPoint pos;
    bool dragging = false;
  };
  void onPress(QPoint pos);
  void onMove(QPoint pos);
  void onRelease(QPoint pos);
  void onDoubleClick(QPoint pos);
  void onRightPress(QPoint pos);
  std::optional<PressTarget> hitAt(QPoint pos) const;

  PressHandlers handlers_;
  std::optional<Press> press_;
  std::unique_ptr<kit::Timer> holdTimer_;
};

}  // namespace app
