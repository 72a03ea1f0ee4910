#pragma once
// The diagnostic report sent with a diagnostic log: versions, the machine, and
// what the system's own tools say about the tunnel driver, adapters, filter
// drivers, routes, proxies, the network configuration and the DNS cache.
// Built in memory and handed back; nothing is stored. Unmasked: the user sees
// what is sent and confirms it first.
#include <QString>
#include <chrono>

#include <qcoro/qcorotask.h>

namespace kit {

class DiagnosticCollector {
 public:
  DiagnosticCollector() = delete;

  // Every tool, the registry reads included, gets this long before it is ended:
  // one that hangs must not hold the report (and the user waiting for it) for ever.
  static constexpr std::chrono::seconds kToolLimit{10};

  // Never fails: a part that fails writes a line of its own and the report goes
  // on. The tools run one at a time, off the event loop.
  static QCoro::Task<QString> collect();
};

namespace internal {

// What the report says about the machine and the program itself.
struct DiagnosticMachine {
  QString osVersion;       // the system's display version ("23H2")
  QString locale;          // the raw system locale name
  QString executablePath;  // absolute, with native separators
  int processors = 0;
  QString qtVersion;       // of the Qt the engine runs on
};

DiagnosticMachine thisMachine();
QCoro::Task<QString> collectDiagnostics(DiagnosticMachine machine);

}  // namespace internal

}  // namespace kit
