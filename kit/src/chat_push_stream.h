#pragma once
// A broadcast of the service's chat pushes: every listener gets every event
// added while it listens; an event added while nobody listens is lost.
#include <functional>
#include <memory>
#include <vector>

#include "TolvoAPI.pb.h"

namespace kit {

class ChatPushStream {
  struct Listener;
  struct State;

 public:
  using Callback = std::function<void(const ChatPushEvent&)>;

  // Listening lasts as long as the handle; cancel() or destruction ends it.
  class [[nodiscard]] Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // Safe from inside the listener itself, and more than once.
    void cancel();
    bool isActive() const;

   private:
    friend class ChatPushStream;
    Subscription(std::weak_ptr<State> state, std::weak_ptr<Listener> listener);
    std::weak_ptr<State> state_;
    std::weak_ptr<Listener> listener_;
  };

  ChatPushStream();
  ~ChatPushStream();
  ChatPushStream(const ChatPushStream&) = delete;
  ChatPushStream& operator=(const ChatPushStream&) = delete;

  Subscription listen(Callback callback);

  // Calls the listeners in the order they started listening, synchronously.
  // A listener that throws goes to engine::reportUncaughtError; the others
  // still get the event. Listeners added meanwhile wait for the next one.
  void add(const ChatPushEvent& event);

  size_t listenerCount() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kit
