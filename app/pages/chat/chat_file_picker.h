#pragma once
// The file picker of the chat room's attach button: the system's own file
// dialog, opened without blocking the event loop. Tests replace it.
#include <qcoro/qcorotask.h>

#include <QString>
#include <functional>

class QWidget;

namespace app::chat {

// The path of one picked file of any type; "" when the user cancelled.
using FilePicker = std::function<QCoro::Task<QString>(QWidget* parent)>;

// Asks the current picker; the dialog belongs to the parent's window.
QCoro::Task<QString> pickFileToSend(QWidget* parent);

// Replaces the system's dialog; an empty picker restores it.
void overrideFilePicker(FilePicker picker);

}  // namespace app::chat
