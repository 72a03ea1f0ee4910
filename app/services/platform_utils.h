#pragma once
// The device identity and the first-install time, from the host's
// platform-information channel. Every call answers a neutral value on failure
// and logs it (tag PLATFORM_UTILS); none throws.
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

namespace app {

class PlatformUtils {
 public:
  PlatformUtils() = delete;

  // The identity text of the host's identity bytes, or none.
  static QCoro::Task<std::optional<QString>> getSecureIdBinary();
  // The same call.
  static QCoro::Task<std::optional<QString>> getSecureId();
  // Local date and time of the host's first-install time stamp, or none.
  static QCoro::Task<std::optional<QDateTime>> getFirstInstallTime();
};

namespace internal {
// URL-safe Base64 with padding, then only A-Z, a-z and 0-9 kept, upper-cased:
// at most 22 characters for 16 bytes.
QString secureIdText(const QByteArray& bytes);
}  // namespace internal

}  // namespace app
