#pragma once
// A window taken with the keyboard alone: the controls Tab reaches in order,
// whether each shows that it holds the focus, and whether it is in view.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <string>
#include <vector>

namespace testing_support {

// Makes `window` the active window, so focus changes are real ones.
inline void activate(QWidget* window) {
  QApplication::setActiveWindow(window);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}

// Presses Tab (Shift+Tab backwards) on the focused control, starting with no
// control focused, until the focus comes round to the first one reached
// again: the controls reached, in order. `each` runs at every stop.
template <class Each>
std::vector<QWidget*> tabRound(QWidget* window, bool forward, Each each) {
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
  std::vector<QWidget*> reached;
  for (int i = 0; i < 40; ++i) {
    QWidget* from = QApplication::focusWidget();
    QTest::keyClick(from ? from : window, forward ? Qt::Key_Tab : Qt::Key_Backtab);
    QCoreApplication::processEvents();
    QWidget* now = QApplication::focusWidget();
    if (!now || (!reached.empty() && now == reached.front())) break;
    reached.push_back(now);
    each(now);
  }
  return reached;
}
inline std::vector<QWidget*> tabRound(QWidget* window, bool forward = true) {
  return tabRound(window, forward, [](QWidget*) {});
}

inline std::vector<std::string> namesOf(const std::vector<QWidget*>& widgets) {
  std::vector<std::string> names;
  for (const QWidget* w : widgets) {
    names.push_back(w->objectName().isEmpty() ? std::string(w->metaObject()->className())
                                              : w->objectName().toStdString());
  }
  return names;
}

// The stops that look the same with the keyboard's focus as without it: a
// user moving with Tab cannot see that the focus is there.
inline std::vector<std::string> unmarkedStops(const std::vector<QWidget*>& stops) {
  std::vector<QWidget*> unmarked;
  for (QWidget* stop : stops) {
    stop->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    const QImage with = stop->grab().toImage();
    stop->clearFocus();
    QCoreApplication::processEvents();
    const QImage without = stop->grab().toImage();
    if (with == without) unmarked.push_back(stop);
  }
  return namesOf(unmarked);
}

// Whether the whole of `w` is inside the visible part of every scroll area it sits in.
inline bool inView(const QWidget* w) {
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    const auto* area = qobject_cast<const QAbstractScrollArea*>(p);
    if (!area) continue;
    const QWidget* viewport = area->viewport();
    const QRect shown(w->mapTo(viewport, QPoint(0, 0)), w->size());
    if (!viewport->rect().contains(shown)) return false;
  }
  return true;
}

}  // namespace testing_support
