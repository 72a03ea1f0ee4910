// SIGTERM (a log-out, a service manager) and SIGINT (Ctrl+C in a terminal)
// brought onto the event loop: the handler only writes the signal's number
// into a pipe, and a socket notifier reads it there, where anything may run.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "host/platform/host_platform.h"

namespace host::platform {

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void writeSignalNumber(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // A full pipe already holds a signal to handle: dropping this one loses nothing.
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

std::function<void(const char*)>& terminationHandler() {
  static std::function<void(const char*)> handler;
  return handler;
}

const char* signalName(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

void readSignals() {
  unsigned char bytes[16];
  ssize_t count;
  while ((count = ::read(signalPipe[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < count; ++i) {
      // Copied: the handler may replace itself.
      const std::function<void(const char*)> handler = terminationHandler();
      if (handler) handler(signalName(bytes[i]));
    }
  }
}

bool catchSignals() {
  if (!QCoreApplication::instance()) return false;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { readSignals(); });
  struct sigaction action {};
  action.sa_handler = &writeSignalNumber;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

void setTerminationHandler(std::function<void(const char* signalName)> handler) {
  terminationHandler() = std::move(handler);
  // From the first handler on, for the life of the process: a signal with no
  // handler set (the program already on its way out) is read and dropped.
  static const bool caught = catchSignals();
  (void)caught;
}

}  // namespace host::platform
