#pragma once
// The application's lifecycle and how it follows the window.
#include <functional>
#include <optional>

namespace engine {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

const char* toString(AppLifecycleState state);

// Turns window facts into lifecycle states. Shown and active is resumed,
// shown but not active is inactive, minimised or hidden is paused. A change
// passes through every state in between in order (resumed, inactive, hidden,
// paused), so hiding a resumed window reports inactive, hidden, paused.
// Nothing is reported before the window is first shown. Detached comes only
// from detach(), once, and ends the reports.
class LifecycleTracker {
 public:
  using Listener = std::function<void(AppLifecycleState)>;

  explicit LifecycleTracker(Listener listener);

  void setShown(bool shown);
  void setMinimized(bool minimized);
  void setActive(bool active);
  // All three at once, reporting only the net change.
  void setFacts(bool shown, bool minimized, bool active);
  void detach();

  // Nothing until the window is first shown.
  std::optional<AppLifecycleState> state() const { return state_; }

 private:
  void update();
  void report(AppLifecycleState state);

  Listener listener_;
  std::optional<AppLifecycleState> state_;
  bool shown_ = false;
  bool minimized_ = false;
  bool active_ = false;
};

}  // namespace engine
