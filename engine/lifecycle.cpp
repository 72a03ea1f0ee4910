/*
 * Derives lifecycle states from three window facts and reports each change to a listener. Every
 * setter funnels into setFacts, which stores the facts and calls update only on a net change.
 * update picks a target state and walks through each state in between via report. report records
 * the state before notifying, so a listener that calls state() already sees the new value.
 */
#include "engine/lifecycle.h"

namespace engine {

const char* toString(AppLifecycleState state) {
  switch (state) {
    case AppLifecycleState::resumed: return "resumed";
    case AppLifecycleState::inactive: return "inactive";
    case AppLifecycleState::hidden: return "hidden";
    case AppLifecycleState::paused: return "paused";
    case AppLifecycleState::detached: return "detached";
  }
  return "unknown";
}

LifecycleTracker::LifecycleTracker(Listener listener) : listener_(std::move(listener)) {}

void LifecycleTracker::setShown(bool shown) { setFacts(shown, minimized_, active_); }

void LifecycleTracker::setMinimized(bool minimized) { setFacts(shown_, minimized, active_); }

void LifecycleTracker::setActive(bool active) { setFacts(shown_, minimized_, active); }

void LifecycleTracker::setFacts(bool shown, bool minimized, bool active) {
  if (state_ == AppLifecycleState::detached) return;
  // While nothing has been reported yet, !state_ forces an update on every call; update still
  // stays silent until shown_ is true.
  const bool changed = !state_ || shown != shown_ || minimized != minimized_ || active != active_;
  shown_ = shown;
  minimized_ = minimized;
  active_ = active;
  if (changed) update();
}

void LifecycleTracker::detach() {
  if (state_ == AppLifecycleState::detached) return;
  report(AppLifecycleState::detached);
}

void LifecycleTracker::update() {
  AppLifecycleState target = AppLifecycleState::resumed;
  if (!shown_ || minimized_) {
    target = AppLifecycleState::paused;
  } else if (!active_) {
    target = AppLifecycleState::inactive;
  }
  if (!state_) {
    if (!shown_) return;  // starting up behind a window not yet shown
    report(target);
    return;
  }
  // The four window states are declared in their order of succession.
  int from = static_cast<int>(*state_);
  const int to = static_cast<int>(target);
  // From resumed (0) to paused (3), this reports inactive, hidden, paused, and the way back
  // reports hidden, inactive, resumed; hidden is only ever reached as a step, never as a target.
  while (from != to) {
    from += from < to ? 1 : -1;
    const auto step = static_cast<AppLifecycleState>(from);
    report(step);
    if (state_ != step) return;  // a listener changed the window (or tore it down) meanwhile
  }
}

void LifecycleTracker::report(AppLifecycleState state) {
  state_ = state;
  if (listener_) listener_(state);
}

}  // namespace engine
