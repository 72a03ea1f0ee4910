#pragma once
// The application side of the connectivity plugin's channel: each change of
// the machine's connections arrives as a list of kinds, handed to every
// listener in the order they started listening. A new listener's first event
// is the state the plugin reports when asked, unless a change came first.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace app {

inline constexpr char kConnectivityChannel[] = "tolvo/connectivity";

namespace internal {
struct ConnectivityListener;
}

class ConnectivityEvents {
  using Listener = internal::ConnectivityListener;

 public:
  ConnectivityEvents() = delete;

  // "wifi", "ethernet", "mobile", "vpn", "other", "none"; kinds we do not
  // know are passed on as they are.
  using Kinds = QStringList;
  using Callback = std::function<void(const Kinds&)>;

  // At most this many kinds of at most kMaxKindLength characters each: the
  // plugin's calls are outside input.
  static constexpr int kMaxKinds = 32;
  static constexpr int kMaxKindLength = 64;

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

  // The first listener opens the channel's handler on the host messenger
  // (app/services/host_channels.h); the last one to go closes it. A listener
  // that throws goes to engine::reportUncaughtError; the others still hear.
  static Subscription listen(Callback callback);

  // Tests: delivers an event as if the plugin had sent it.
  static void injectForTests(const Kinds& kinds);

  // Tests: drops every listener and the channel's handler.
  static void resetForTests();
};

}  // namespace app
