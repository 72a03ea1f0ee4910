#include "host/program_icon.h"

namespace host {

QIcon programIcon() {
  // Every size of the file, so the tray and the window pick the one they draw at.
  static const QIcon icon(QStringLiteral(":/host/tolvovpn.ico"));
  return icon;
}

}  // namespace host
