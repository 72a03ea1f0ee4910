#pragma once
// The application side of the connectivity plugin's channel: each change of
// the machine's connections arrives as a list of kinds, handed to every
// listener in the order they started listening.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace app {

class ConnectivityEvents {
  struct Listener;

 public:
  ConnectivityEvents() = delete;

  // "wifi", "ethernet", "mobile", "vpn", "other", "none"; kinds we do not
  // know are passed on as they are.
  using Kinds = QStringList;
  using Callback = std::function<void(const Kinds&)>;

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
    friend class ConnectivityEvents;
    explicit Subscription(std::weak_ptr<Listener> listener);
    std::weak_ptr<Listener> listener_;
  };

  // The first listener opens the channel's handler on the engine's messenger.
  static Subscription listen(Callback callback);

  // Tests: delivers an event as if the plugin had sent it.
  static void injectForTests(const Kinds& kinds);

  // Tests: drops every listener and the channel's handler.
  static void resetForTests();
};

}  // namespace app
