#pragma once
// The tunnel error dialog: one description for every kind of tunnel failure,
// drawn with one look and one set of rules.
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace app {

class AppDialog;
class OverlayHost;

struct ErrorDialogAction {
  QString label;
  // Runs after the dialog has closed; none: the button only closes.
  std::function<void()> onPressed;
  bool isPrimary = false;  // drawn in the accent colour
};

struct ErrorDialogConfig {
  QString title;
  QString content;
  std::optional<QString> instructions;
  bool showAntivirusNotice = false;
  bool barrierDismissible = false;
  std::vector<ErrorDialogAction> actions;

  // An empty configuration shows nothing.
  bool isEmpty() const { return title.isEmpty() && content.isEmpty() && actions.empty(); }
};

namespace error_dialog {
// The dialog kinds beside the tunnel error types.
inline constexpr char kAdminRequired[] = "AdminRequired";
inline constexpr char kNativeLibLoadFailed[] = "NativeLibLoadFailed";
}  // namespace error_dialog

// Opens the dialog over the host, not waited for; a later one stacks on top.
// Null for an empty configuration or without a host. Every text is plain.
AppDialog* showErrorDialog(const ErrorDialogConfig& config, OverlayHost* host);

}  // namespace app
