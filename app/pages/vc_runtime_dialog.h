#pragma once
// The dialog shown when the Visual C++ runtime is missing: leave, go on, or
// open the vendor's download and leave. A tap outside does not close it.
class QWidget;

namespace app {

class AppDialog;

// Over the context's window; null without a host. Both exits stop a running
// tunnel first (bounded), then end through the engine's orderly exit.
AppDialog* showVCRuntimeDialog(QWidget* context);

}  // namespace app
