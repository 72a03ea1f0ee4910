/*
 * Receives connectivity changes from the host plugin over a method channel and hands them to
 * listeners, and asks the plugin once for the current state for each new listener. listen() opens
 * the channel when the listener list goes from empty to one, appends a shared listener record and
 * starts a detached check. The process-wide State list owns each record, while the Subscription
 * and the pending check hold only weak pointers. handleCall validates the arguments with kindsOf,
 * answers the plugin, then delivers to a snapshot of the list. cancel() marks the record inactive,
 * removes it, and closes the channel when the list empties.
 */
#include "app/services/connectivity_events.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "app/services/host_channels.h"
#include "engine/errors.h"
#include "engine/method_channel.h"
#include "engine/qt_value.h"
#include "engine/value.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"

namespace app {

// Owned by the State list; a Subscription and a pending check only observe it. active turns false
// on cancel, so a snapshot taken before the cancel still skips the record.
struct internal::ConnectivityListener {
  ConnectivityEvents::Callback callback;
  bool active = true;
  bool heard = false;  // an event reached it: the plugin's first answer is stale then
};

namespace {

const QString kTag = QStringLiteral("CONNECTIVITY");
constexpr char kChangedMethod[] = "onConnectivityChanged";
constexpr char kCheckMethod[] = "check";

// Listeners are kept in the order they subscribed. channel is non-null only while listeners exist
// and a messenger was set when the first one arrived.
struct State {
  std::vector<std::shared_ptr<internal::ConnectivityListener>> listeners;
  std::unique_ptr<engine::MethodChannel> channel;
};

// Never destroyed: the channel must not outlive the messenger's loop in static destruction.
State& state() {
  static State* s = new State;
  return *s;
}

// The kinds of a call's arguments, or none with the reason in `why`.
std::optional<ConnectivityEvents::Kinds> kindsOf(const engine::Value& arguments, QString* why) {
  // The checks run in order (list, count, then each item's type and length), and the first failure
  // fills `why` and stops. For example, 33 items give "33 kinds, at most 32". An empty list passes
  // and yields empty Kinds. Debug text is cut to 200 characters so a large value cannot bloat the
  // log line.
  if (!arguments.isList()) {
    *why = QStringLiteral("not a list: ") + QString::fromStdString(engine::toDebugString(arguments)).left(200);
    return std::nullopt;
  }
  const engine::List& list = arguments.asList();
  if (list.size() > static_cast<size_t>(ConnectivityEvents::kMaxKinds)) {
    *why = QStringLiteral("%1 kinds, at most %2").arg(list.size()).arg(ConnectivityEvents::kMaxKinds);
    return std::nullopt;
  }
  ConnectivityEvents::Kinds kinds;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].isString()) {
      *why = QStringLiteral("item %1 is not text: ").arg(i) +
             QString::fromStdString(engine::toDebugString(list[i])).left(200);
      return std::nullopt;
    }
    const QString kind = engine::toQString(list[i]);
    // size() counts the QString's UTF-16 code units, not bytes.
    if (kind.size() > ConnectivityEvents::kMaxKindLength) {
      *why = QStringLiteral("item %1 is %2 characters long, at most %3")
                 .arg(i)
                 .arg(kind.size())
                 .arg(ConnectivityEvents::kMaxKindLength);
      return std::nullopt;
    }
    kinds.append(kind);
  }
  return kinds;
}

void deliverTo(const std::vector<std::shared_ptr<internal::ConnectivityListener>>& listeners,
               const ConnectivityEvents::Kinds& kinds) {
  for (const auto& listener : listeners) {
    // A callback earlier in the same delivery may have cancelled this listener; it is still in the
    // snapshot but is now inactive.
    if (!listener->active || !listener->callback) continue;
    // Set before the call, so even a throwing callback counts as having heard, and a later check
    // answer for it is dropped.
    listener->heard = true;
    try {
      listener->callback(kinds);
    } catch (...) {
      engine::reportUncaughtError(std::current_exception());
    }
  }
}

void deliver(const ConnectivityEvents::Kinds& kinds) {
  // Listeners added meanwhile wait for the next event.
  const auto snapshot = state().listeners;
  // The copied shared pointers keep each record alive even if a callback cancels it and erases it
  // from the list.
  deliverTo(snapshot, kinds);
}

void handleCall(const engine::MethodCall& call, engine::MethodReply reply) {
  // Any method other than onConnectivityChanged gets notImplemented and reaches no listener.
  if (call.method != kChangedMethod) {
    reply.notImplemented();
    return;
  }
  QString why;
  const std::optional<ConnectivityEvents::Kinds> kinds = kindsOf(call.arguments, &why);
  if (!kinds) {
    kit::Logger::e(QStringLiteral("Connectivity event rejected: ") + why, kTag);
    // A rejected event is answered with INVALID_ARGS and the reason, and no listener hears it.
    reply.error("INVALID_ARGS", why.toStdString());
    return;
  }
  // The reply goes out before delivery, so the plugin's call succeeds whatever the listeners do;
  // their exceptions are reported inside deliverTo.
  reply.success();
  deliver(*kinds);
}

// The state as the plugin sees it now, as the listener's first event.
QCoro::Task<void> askCurrentState(std::weak_ptr<internal::ConnectivityListener> weak) {
  try {
    // With no messenger set, callHost answers not implemented, which ends the check quietly below.
    const engine::MethodResult result = co_await callHost(kConnectivityChannel, kCheckMethod);
    // Locked only after the await: while waiting, the subscription may have been cancelled or the
    // record dropped.
    const auto listener = weak.lock();
    // heard means a change arrived during the wait, so this answer is older than what the listener
    // already has.
    if (!listener || !listener->active || listener->heard) co_return;
    if (result.isNotImplemented()) co_return;  // no plugin: changes only, if any ever come
    if (result.isError()) {
      kit::Logger::w(QStringLiteral("Connectivity check failed: ") + describeHostError(result.error()), kTag);
      co_return;
    }
    QString why;
    const std::optional<ConnectivityEvents::Kinds> kinds = kindsOf(result.value(), &why);
    if (!kinds) {
      kit::Logger::e(QStringLiteral("Connectivity check answer rejected: ") + why, kTag);
      co_return;
    }
    // Only this listener gets the answer; the others keep what they already heard.
    deliverTo({listener}, *kinds);
  } catch (...) {
    // Anything thrown by the call or the parsing is logged as a warning, and the listener then
    // hears only changes.
    kit::Logger::w(QStringLiteral("Connectivity check failed: ") + kit::LogError(std::current_exception()).text(),
                   kTag);
  }
}

void openChannel() {
  State& s = state();
  // The old handler is released before a new one is registered on the same channel name. With no
  // messenger, channel stays null.
  s.channel.reset();
  engine::BinaryMessenger* messenger = hostMessenger();
  if (!messenger) return;
  s.channel = std::make_unique<engine::MethodChannel>(*messenger, kConnectivityChannel);
  s.channel->setMethodCallHandler(&handleCall);
}

}  // namespace

ConnectivityEvents::Subscription::Subscription(std::weak_ptr<Listener> listener) : listener_(std::move(listener)) {}

// Cancels what this handle listened to before taking over the other's listener; a self-move
// changes nothing.
ConnectivityEvents::Subscription& ConnectivityEvents::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    cancel();
    listener_ = std::move(other.listener_);
  }
  return *this;
}

ConnectivityEvents::Subscription::~Subscription() { cancel(); }

void ConnectivityEvents::Subscription::cancel() {
  const std::shared_ptr<Listener> listener = listener_.lock();
  // Reset first, so a second cancel(), or one from the destructor, finds nothing and returns.
  listener_.reset();
  if (!listener) return;
  listener->active = false;
  State& s = state();
  // Removes by pointer identity; the record lives on only in snapshots and in the local
  // `listener`.
  std::erase(s.listeners, listener);
  // The messenger keeps its own copy of a running handler: closing from inside one is safe.
  if (s.listeners.empty()) s.channel.reset();
}

bool ConnectivityEvents::Subscription::isActive() const {
  const std::shared_ptr<Listener> listener = listener_.lock();
  // False after cancel, after a move away, after resetForTests, and for a default-constructed
  // handle.
  return listener && listener->active;
}

ConnectivityEvents::Subscription ConnectivityEvents::listen(Callback callback) {
  State& s = state();
  // Only the empty-to-one transition opens the channel. If no messenger is set then, it stays
  // closed until every listener has gone and a new one arrives.
  if (s.listeners.empty()) openChannel();
  auto listener = std::make_shared<Listener>();
  listener->callback = std::move(callback);
  s.listeners.push_back(listener);
  // The shared pointer converts to the coroutine's weak pointer, so the pending check does not
  // keep the record alive.
  kit::detached(askCurrentState(listener));
  return Subscription(listener);
}

void ConnectivityEvents::injectForTests(const Kinds& kinds) { deliver(kinds); }

void ConnectivityEvents::resetForTests() {
  State& s = state();
  // Marked inactive so outstanding Subscriptions report inactive and pending checks discard their
  // answers.
  for (const auto& listener : s.listeners) listener->active = false;
  s.listeners.clear();
  s.channel.reset();
}

}  // namespace app
