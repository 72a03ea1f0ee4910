#pragma once
// The dialog that tells the user what the environment check found: one
// notice per warning, in order, and one button that closes it.
#include <QList>

#include "app/src/windows_environment_checker.h"

class QWidget;

namespace app {

class AppDialog;

// Over the context's window; a tap outside closes it. Null without a host.
AppDialog* showEnvironmentWarningDialog(QWidget* context, const QList<WindowsEnvironmentWarning>& warnings);

}  // namespace app
