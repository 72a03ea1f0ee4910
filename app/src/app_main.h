#pragma once
#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <exception>
#include <functional>

#include "engine/lifecycle.h"
#include "kit/src/utils/broadcast.h"

namespace engine {
class AppContext;
}

namespace app {

// The module's entry: error handlers, localisation, the lifecycle road, the
// root screen.
void main(engine::AppContext& context);

// The engine's lifecycle (resumed, inactive, hidden, paused, detached) for the
// screens that follow it; main() wires the context to it once, for the life
// of the process.
class AppLifecycle {
 public:
  AppLifecycle() = delete;

  using Listener = std::function<void(engine::AppLifecycleState)>;

  // Listening lasts as long as the handle; cancel() or destruction ends it.
  using Subscription = kit::Broadcast<engine::AppLifecycleState>::Subscription;

  static Subscription listen(Listener listener);

  // Hands a state to every listener, in the order they started listening. A
  // listener that throws goes to the uncaught-error handler; the others still
  // run. The context's listener calls it; so do tests.
  static void deliver(engine::AppLifecycleState state);

  static size_t listenerCount();
};

namespace internal {
// Passes the context's lifecycle on to AppLifecycle; main() calls it once.
void followLifecycle(engine::AppContext& context);

// The handler `main` installs for Qt's messages; callable from any thread.
void toolkitMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// The handler `main` installs for errors nobody caught (slots, channel
// handlers, detached tasks): logs them, and the process goes on.
void uncaughtErrorHandler(std::exception_ptr error);
}  // namespace internal

}  // namespace app
