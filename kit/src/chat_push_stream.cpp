/*
 * Keeps the stream's listeners in a State that the stream owns, while each Subscription holds only
 * weak references to that State and to its own listener. add() calls every listener that is still
 * active, working over a copy of the list. A callback may therefore listen or cancel during
 * delivery, and an exception from one callback is reported without stopping the rest. Destroying
 * the stream marks all listeners inactive, and a Subscription that outlives it then finds nothing
 * to cancel.
 */
#include "kit/src/chat_push_stream.h"

#include <algorithm>
#include <exception>

#include "engine/errors.h"

namespace kit {

struct ChatPushStream::Listener {
  Callback callback;
  // Cleared by cancel() and by the stream's destructor; add() checks it so that a listener
  // cancelled after a snapshot was taken is still skipped.
  bool active = true;
};

struct ChatPushStream::State {
  std::vector<std::shared_ptr<Listener>> listeners;
};

ChatPushStream::Subscription::Subscription(std::weak_ptr<State> state, std::weak_ptr<Listener> listener)
    : state_(std::move(state)), listener_(std::move(listener)) {}

ChatPushStream::Subscription& ChatPushStream::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The listener this object held is cancelled before it takes the other's, so it is not left in
    // the list with no owner.
    cancel();
    state_ = std::move(other.state_);
    listener_ = std::move(other.listener_);
  }
  return *this;
}

ChatPushStream::Subscription::~Subscription() { cancel(); }

void ChatPushStream::Subscription::cancel() {
  const std::shared_ptr<Listener> listener = listener_.lock();
  listener_.reset();
  if (!listener) return;
  listener->active = false;
  // Removed by pointer equality. If the stream's state is already gone there is no list to remove
  // it from.
  if (const std::shared_ptr<State> state = state_.lock()) std::erase(state->listeners, listener);
  state_.reset();
  // The callback may be running right now: the delivery's own reference keeps it.
}

bool ChatPushStream::Subscription::isActive() const {
  const std::shared_ptr<Listener> listener = listener_.lock();
  return listener && listener->active;
}

ChatPushStream::ChatPushStream() : state_(std::make_shared<State>()) {}

ChatPushStream::~ChatPushStream() {
  for (const auto& listener : state_->listeners) listener->active = false;
}

ChatPushStream::Subscription ChatPushStream::listen(Callback callback) {
  auto listener = std::make_shared<Listener>();
  listener->callback = std::move(callback);
  state_->listeners.push_back(listener);
  return Subscription(state_, listener);
}

void ChatPushStream::add(const ChatPushEvent& event) {
  // This local reference keeps the list alive even if a callback destroys the stream.
  const std::shared_ptr<State> state = state_;  // a listener may destroy the stream's owner
  // A listener added during this delivery misses this event.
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

size_t ChatPushStream::listenerCount() const { return state_->listeners.size(); }

}  // namespace kit
