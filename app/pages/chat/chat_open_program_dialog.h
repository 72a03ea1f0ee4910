#pragma once
// The question before a received program is opened: its name, that it runs
// with this computer's administrator rights, and "Cancel" (Enter, Esc, a tap
// outside) beside "Open".
#include <QString>
#include <functional>

class QWidget;

namespace app {
class AppDialog;
}

namespace app::chat {

// Shows the question on the window of `context`. `answered` runs once: true
// for "Open", false for anything else (also when there is no window to ask
// on). The dialog, or null when it could not be shown.
AppDialog* askToOpenProgram(QWidget* context, const QString& name, std::function<void(bool open)> answered);

}  // namespace app::chat
