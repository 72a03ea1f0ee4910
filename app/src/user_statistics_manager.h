#pragma once
// Usage statistics: a snapshot of the device, the version, the locale and the
// service configuration, sent at start-up and when the window is paused or
// resumed. Nothing is stored or retried; the API client adds the tunnel state.
#include <qcoro/qcorotask.h>

#include <QString>
#include <functional>

namespace app {

class UserStatisticsManager {
 public:
  UserStatisticsManager() = delete;

  // The start-up step: loads the package information once, sends once.
  static QCoro::Task<void> initialize();

  // Takes and sends one snapshot without waiting for it. Before initialize
  // there is nothing to send from: a warning, and nothing goes out.
  static void sendOnce();

  // Tests: forget the single object and the time-zone reader.
  static void resetForTests();
  // Tests: the read of the local zone's name; one that throws has failed.
  // Empty restores the system's.
  static void overrideTimeZoneReaderForTests(std::function<QString()> reader);
};

namespace internal {
// The locale name up to its first "_", or the whole name when it has none.
QString statisticsLanguage(const QString& localeName);
}  // namespace internal

}  // namespace app
