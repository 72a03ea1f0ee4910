#pragma once
// The machine checks made once after start: the program running from a
// temporary folder, and other VPN software holding an active virtual adapter.
// The user is only told; nothing on the machine changes.
#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>

class QWidget;

namespace app {

struct WindowsEnvironmentWarning {
  QString titleKey;
  QString contentKey;
  QVariantMap args;  // named arguments for both keys; empty when they take none
};

class WindowsEnvironmentChecker {
 public:
  WindowsEnvironmentChecker() = delete;

  // Temporary-folder warning first, then the adapter warning; never fails.
  static QCoro::Task<QList<WindowsEnvironmentWarning>> check();

  // Nothing for an empty list or a context that is null or no longer in the
  // window's tree; a hidden window or another page on top still gets it.
  static void showWarningDialog(QWidget* context, const QList<WindowsEnvironmentWarning>& warnings);

  // The two tests, each catching its own errors: a failure is logged and
  // gives no warning.
  static std::optional<WindowsEnvironmentWarning> checkRunningFromTempDir();
  static QCoro::Task<std::optional<WindowsEnvironmentWarning>> checkOtherVpnAdapters();
};

}  // namespace app
