#pragma once
// A broadcast of events on one thread: every listener gets every event added
// while it listens, in the order the listeners started listening; an event
// added while nobody listens is lost. Listening lasts as long as the handle.
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/errors.h"

namespace kit {

template <class Event>
class Broadcast {
  struct Listener {
    std::function<void(const Event&)> callback;
    bool active = true;
  };
  struct State {
    std::vector<std::shared_ptr<Listener>> listeners;
  };

 public:
  using Callback = std::function<void(const Event&)>;

  // cancel() or destruction ends the listening.
  class [[nodiscard]] Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
        listener_ = std::move(other.listener_);
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    // Safe from inside the listener itself, and more than once.
    void cancel() {
      const std::shared_ptr<Listener> listener = listener_.lock();
      listener_.reset();
      if (!listener) return;
      listener->active = false;
      if (const std::shared_ptr<State> state = state_.lock()) std::erase(state->listeners, listener);
      state_.reset();
      // The callback may be running right now: the delivery's own reference keeps it.
    }
    bool isActive() const {
      const std::shared_ptr<Listener> listener = listener_.lock();
      return listener && listener->active;
    }

   private:
    friend class Broadcast;
    Subscription(std::weak_ptr<State> state, std::weak_ptr<Listener> listener)
        : state_(std::move(state)), listener_(std::move(listener)) {}
    std::weak_ptr<State> state_;
    std::weak_ptr<Listener> listener_;
  };

  Broadcast() : state_(std::make_shared<State>()) {}
  ~Broadcast() {
    for (const auto& listener : state_->listeners) listener->active = false;
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  Subscription listen(Callback callback) {
    auto listener = std::make_shared<Listener>();
    listener->callback = std::move(callback);
    state_->listeners.push_back(listener);
    return Subscription(state_, listener);
  }

  // Calls the listeners synchronously. A listener that throws goes to
  // engine::reportUncaughtError; the others still get the event. Listeners
  // added meanwhile wait for the next one; those cancelled meanwhile miss it.
  void add(const Event& event) {
    const std::shared_ptr<State> state = state_;  // a listener may destroy the broadcast's owner
    const std::vector<std::shared_ptr<Listener>> snapshot = state->listeners;
    for (const auto& listener : snapshot) {
      if (!listener->active || !listener->callback) continue;
      try {
        listener->callback(event);
      } catch (...) {
        engine::reportUncaughtError(std::current_exception());
      }
    }
  }

  size_t listenerCount() const { return state_->listeners.size(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kit
