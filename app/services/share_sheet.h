#pragma once
// The system share sheet, reached through its plugin's channel: it offers the
// user to save (or pass on) a copy of a file the application holds. The path
// handed over must already be safe to show and copy (a file the application
// made, under a cleaned name); the sheet only suggests `suggestedName`.
// Never throws and never logs: the caller shows the outcome.
#include <qcoro/qcorotask.h>

#include <QString>
#include <functional>

namespace app {

inline constexpr char kShareChannel[] = "com.tolvovpn.app/share";

struct ShareResult {
  bool saved = false;  // false with an empty error: the user dismissed the sheet
  QString error;       // why it failed; empty unless it did
};

struct ShareRequest {
  QString path;
  QString suggestedName;
  QString mimeType;
};

class ShareSheet {
 public:
  ShareSheet() = delete;
  static QCoro::Task<ShareResult> shareFile(QString path, QString suggestedName, QString mimeType);
};

// Replaces the sheet, for tests that record what would be shared instead of
// opening a dialog. An empty handler restores the plugin's sheet.
using ShareSheetHandler = std::function<ShareResult(const ShareRequest& request)>;
void overrideShareSheet(ShareSheetHandler handler);

}  // namespace app
