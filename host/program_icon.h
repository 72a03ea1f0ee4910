#pragma once
// The program's icon for Qt's windows and tray icon: the very file that the
// Windows resources carry as icon 101, rendered at build time and compiled in.
#include <QIcon>

namespace host {

// Null only when the compiled-in file cannot be read.
QIcon programIcon();

}  // namespace host
