// The screen kit's pieces for painted lists: the press recogniser's
// gestures, the eased scroll and the highlight fades, driven by the fake
// clock and by mouse events on a plain widget.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWidget>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/fade_animation.h"
#include "app/ui/press_recognizer.h"
#include "app/ui/scroll_animation.h"
#include "testing/fake_clock.h"

using namespace std::chrono_literals;
using app::FadeAnimation;
using app::PressHandlers;
using app::PressRecognizer;
using app::PressTarget;
using app::ScrollAnimation;

namespace {

// A 200 x 200 widget: the left half is item 1 (holds), the right half item 2
// (does not hold), the bottom quarter nothing.
class Gestures : public ::testing::Test {
 protected:
  // Each handler appends one string to `seen`, so a test checks the whole gesture sequence with a
  // single comparison. The hit test gives no target for y >= 150, which is the bottom quarter of
  // the 200-pixel height. Above that, x < 100 gives key 1 with a true last field and anything else
  // gives key 2 with false. Only the true one is ever turned into a long press.
  void SetUp() override {
    widget.resize(200, 200);
    PressHandlers h;
    h.hit = [](QPoint p) -> std::optional<PressTarget> {
      if (p.y() >= 150) return std::nullopt;
      return p.x() < 100 ? PressTarget{1, 10, true} : PressTarget{2, 20, false};
    };
    // Builds one recorder per gesture name. It records the name followed by the target's key, so a
    // tap on the left half becomes "tap1".
    const auto note = [this](const char* what) {
      return [this, what](const PressTarget& t, QPoint) { seen.push_back(what + std::to_string(t.key)); };
    };
    // A press that hits nothing is still reported, with "-" in place of the key, so a press in the
    // bottom quarter becomes "pressed-".
    h.pressed = [this](const std::optional<PressTarget>& t, QPoint) {
      seen.push_back("pressed" + (t ? std::to_string(t->key) : std::string("-")));
    };
    h.tapped = note("tap");
    h.doubleTapped = note("double");
    h.longPressed = note("long");
    // Records "drag" while moving and "dragEnd" on release, and keeps only the latest end points,
    // so a test can check where the whole drag began and finished.
    h.dragged = [this](const std::optional<PressTarget>& t, QPoint from, QPoint to, bool finished) {
      seen.push_back(std::string(finished ? "dragEnd" : "drag") + (t ? std::to_string(t->key) : std::string("-")));
      dragFrom = from;
      dragTo = to;
    };
    // Made last, once every handler is filled in, because the handlers are moved into it.
    recognizer = new PressRecognizer(&widget, std::move(h));
  }

  // Sends the event synchronously at a widget-local point, with the global position derived from
  // it, so the recognizer has already reacted when the call returns.
  void send(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, QPointF(at), widget.mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(&widget, &e);
  }
  // A press passes the button both as the one that changed and as held. A release holds nothing,
  // and a move always reports the left button as held.
  void press(QPoint at, Qt::MouseButton b = Qt::LeftButton) { send(QEvent::MouseButtonPress, at, b, b); }
  void move(QPoint at) { send(QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton); }
  void release(QPoint at, Qt::MouseButton b = Qt::LeftButton) { send(QEvent::MouseButtonRelease, at, b, {}); }
  // Advances the fake clock by exactly the platform's press-and-hold interval. That is what turns
  // a still press on a holding target into a long press.
  void hold() { clock.advance(std::chrono::milliseconds(QGuiApplication::styleHints()->mousePressAndHoldInterval())); }
  // The platform's drag threshold. The tests move half of it, which stays a tap, or one pixel more
  // than it, which is a drag.
  static int dragDistance() { return QGuiApplication::styleHints()->startDragDistance(); }

  testing_support::FakeClock clock;
  QWidget widget;
  PressRecognizer* recognizer = nullptr;
  std::vector<std::string> seen;
  QPoint dragFrom, dragTo;
};

using Seen = std::vector<std::string>;

TEST_F(Gestures, ATapCountsOnlyOnTheItemAndPartItWasPressedOn) {
  press({20, 20});
  // (30, 25) is still left of x = 100 and above y = 150, so the release counts as a tap on item 1.
  release({30, 25});
  EXPECT_EQ(seen, (Seen{"pressed1", "tap1"}));
  seen.clear();
  // Pressed on one item, released on another; pressed on nothing.
  press({20, 20});
  // Released over item 2, so there is no tap. The press at (20, 180) is below 150, so only
  // "pressed-" is recorded.
  release({150, 20});
  press({20, 180});
  release({20, 180});
  EXPECT_EQ(seen, (Seen{"pressed1", "pressed-"}));
  EXPECT_FALSE(recognizer->isPressed());
}

TEST_F(Gestures, HoldingStillIsALongPressOnlyWhereTheTargetHolds) {
  press({20, 20});
  // Left half, so the target holds and the hold alone fires "long1" before any release.
  hold();
  EXPECT_FALSE(recognizer->isPressed()) << "the long press ends the press";
  release({20, 20});
  EXPECT_EQ(seen, (Seen{"pressed1", "long1"})) << "its release is no tap";
  seen.clear();
  press({150, 20});
  hold();
  release({150, 20});
  // Item 2 does not hold, so the same wait gives no long press and the release is still a tap.
  EXPECT_EQ(seen, (Seen{"pressed2", "tap2"}));
}

TEST_F(Gestures, ARightClickOpensWhatALongPressOpens) {
  press({20, 20}, Qt::RightButton);
  release({20, 20}, Qt::RightButton);
  press({150, 20}, Qt::RightButton);
  press({20, 180}, Qt::RightButton);
  // The right press on item 1 fires "long1" at once, with no "pressed" entry and no tap on
  // release. Right presses on item 2 and on nothing record nothing.
  EXPECT_EQ(seen, (Seen{"long1"}));
  // Not waiting for a hold either.
  hold();
  EXPECT_EQ(seen, (Seen{"long1"}));
}

TEST_F(Gestures, AMovePastTheDragDistanceIsADragAndNoTapOrLongPress) {
  // A small move stays a tap.
  press({20, 20});
  // Half the threshold, e.g. 5 pixels for a threshold of 10, stays within the tap.
  move({20 + dragDistance() / 2, 20});
  release({20 + dragDistance() / 2, 20});
  EXPECT_EQ(seen, (Seen{"pressed1", "tap1"}));
  seen.clear();

  press({20, 20});
  move({20 + dragDistance() + 1, 20});
  EXPECT_TRUE(recognizer->isDragging());
  // Once dragging, holding still adds no long press and no entry.
  hold();
  move({150, 60});  // over another item, still the same drag
  release({160, 70});
  // The key stays the one pressed, even over item 2. There is one "drag1" per move, and the
  // release ends the drag with "dragEnd1".
  EXPECT_EQ(seen, (Seen{"pressed1", "drag1", "drag1", "dragEnd1"}));
  EXPECT_EQ(dragFrom, QPoint(20, 20));
  EXPECT_EQ(dragTo, QPoint(160, 70));
  EXPECT_FALSE(recognizer->isPressed());
  // A move with no button down is nothing.
  seen.clear();
  // No button held, so the recognizer reports nothing.
  send(QEvent::MouseMove, {50, 50}, Qt::NoButton, Qt::NoButton);
  EXPECT_TRUE(seen.empty());
}

TEST_F(Gestures, ADoubleClickIsADoubleTapAfterTheFirstTap) {
  press({150, 20});
  release({150, 20});
  // Sent in the order Qt delivers a double click: press, release, double-click, release. The
  // double-click event adds "double2" without another "pressed", and the last release adds no
  // second tap.
  send(QEvent::MouseButtonDblClick, {150, 20}, Qt::LeftButton, Qt::LeftButton);
  release({150, 20});
  EXPECT_EQ(seen, (Seen{"pressed2", "tap2", "double2"}));
}

// ---- The eased scroll

TEST(ScrollAnimationTest, EasesOutToItsTargetAndRunsDoneOnce) {
  testing_support::FakeClock clock;
  ScrollAnimation scroll;
  std::vector<int> values;
  int done = 0;
  // The callbacks are the per-frame value and a completion. Frames come from timers on the fake
  // clock, so nothing moves until the clock advances.
  scroll.start(0, 1000, 300ms, [&](int v) { values.push_back(v); }, [&] { ++done; });
  EXPECT_TRUE(scroll.isRunning());
  EXPECT_EQ(scroll.target(), 1000);
  clock.advance(150ms);
  ASSERT_FALSE(values.empty());
  // Past the middle at half time: fast at first.
  EXPECT_GT(values.back(), 500);
  EXPECT_LT(values.back(), 1000);
  // 350 ms in total is past the 300 ms span, so the last value must be exactly the target, the
  // values never go down, and done has run.
  clock.advance(200ms);
  EXPECT_EQ(values.back(), 1000);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(scroll.isRunning());
  // Advancing further must not repeat done, and no timer is left waiting.
  clock.advance(100ms);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(clock.pendingTimers(), 0u) << "nothing ticks once it is there";
}

TEST(ScrollAnimationTest, ANewRunOrAStopDropsWhatWaitedForTheOldOne) {
  testing_support::FakeClock clock;
  ScrollAnimation scroll;
  int value = 0;
  std::vector<std::string> done;
  scroll.start(0, 100, 200ms, [&](int v) { value = v; }, [&] { done.push_back("first"); });
  clock.advance(50ms);
  // Restarting at 50 ms drops "first" for good. The zero span reaches -40 on the next frame, 16 ms
  // later, and then runs "second".
  scroll.start(value, -40, 0ms, [&](int v) { value = v; }, [&] { done.push_back("second"); });
  clock.advance(16ms);
  EXPECT_EQ(value, -40) << "a span of zero gets there at the first frame";
  scroll.start(0, 100, 200ms, [&](int v) { value = v; }, [&] { done.push_back("third"); });
  clock.advance(50ms);
  // Stopping freezes the value where it was, and "third" never runs, however long the clock goes
  // on.
  scroll.stop();
  const int stoppedAt = value;
  clock.advance(400ms);
  EXPECT_EQ(value, stoppedAt);
  EXPECT_EQ(done, (std::vector<std::string>{"second"}));

  // A run started from inside a frame takes over cleanly.
  scroll.start(0, 10, 32ms, [&](int v) {
    value = v;
    // When the frame that reaches 10 starts a new run, the new run replaces the one that is
    // calling. The outer completion is dropped and only "inner" finishes, at 20.
    if (v == 10) scroll.start(10, 20, 32ms, [&](int w) { value = w; }, [&] { done.push_back("inner"); });
  }, [&] { done.push_back("outer"); });
  clock.advance(200ms);
  EXPECT_EQ(value, 20);
  EXPECT_EQ(done, (std::vector<std::string>{"second", "inner"}));
}

// ---- The fades

TEST(FadeAnimationTest, FadesInAndOutFromTheDrawnLevelAndRedrawsOnlyTheKeysInMotion) {
  testing_support::FakeClock clock;
  std::vector<std::vector<std::int64_t>> redraws;
  // The second argument of level is the level to report for a key that is not in motion, which is
  // why key 8 returns its 0.3 unchanged. The callback receives the keys that need redrawing on
  // each frame.
  FadeAnimation fades(500ms, [&](const std::vector<std::int64_t>& keys) { redraws.push_back(keys); });
  EXPECT_DOUBLE_EQ(fades.level(7, 0.0), 0.0);
  fades.fadeIn(7);
  EXPECT_TRUE(fades.isRunning());
  clock.advance(250ms);
  EXPECT_NEAR(fades.level(7, 1.0), 0.5, 0.05);
  EXPECT_DOUBLE_EQ(fades.level(8, 0.3), 0.3) << "another key stays where it settled";
  // Turned midway: out from where it is, not from full.
  fades.fadeOut(7);
  // Turning at 250 ms starts the fade-out from about 0.5, not from 1.
  EXPECT_NEAR(fades.level(7, 0.0), 0.5, 0.05);
  clock.advance(250ms);
  // The turned fade takes the full 500 ms again from 0.5. After 250 ms it is at about 0.25, and
  // after 510 ms in total it is settled at 0. This fits a straight line.
  EXPECT_NEAR(fades.level(7, 0.0), 0.25, 0.05);
  clock.advance(260ms);
  EXPECT_DOUBLE_EQ(fades.level(7, 0.0), 0.0);
  EXPECT_FALSE(fades.isRunning());
  // Each redraw lists only key 7, the one in motion.
  for (const auto& keys : redraws) EXPECT_EQ(keys, std::vector<std::int64_t>{7});
  // Once settled nothing ticks or redraws.
  const std::size_t drawn = redraws.size();
  clock.advance(1000ms);
  EXPECT_EQ(redraws.size(), drawn);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
