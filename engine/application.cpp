/*
 * Wraps every Qt event delivery in a catch-all, so an exception from any receiver goes to
 * reportUncaughtError and the event counts as unhandled.
 */
#include "engine/application.h"

#include "engine/errors.h"

namespace engine {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    reportUncaughtError(std::current_exception());
    return false;
  }
}

}  // namespace engine
