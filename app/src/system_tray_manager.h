#pragma once
// The tray icon from the application's side: made once during start-up,
// then kept in step with the tunnel status (tooltip and the host's menu
// status), and the host's tray actions answered: connect or disconnect, exit.
#include <qcoro/qcorotask.h>

#include <QString>
#include <memory>

#include "engine/method_channel.h"
#include "kit/src/utils/signal.h"
#include "kit/tolvo_vpn_kit.h"

namespace app {

inline constexpr char kTrayActionsChannel[] = "com.tolvovpn.app/tray_actions";

// The tooltip for a tunnel status: tr("appTitle") + " - " + the status's key.
QString trayTooltipFor(kit::VpnStatus status);

class SystemTrayManager {
 public:
  static SystemTrayManager& instance();

  // Makes the icon (WindowController::createTrayIcon), then follows the
  // tunnel status and answers the tray actions. Fails with "Failed to create
  // tray icon after retries" when no icon could be made; does nothing when
  // already initialized.
  QCoro::Task<void> initialize();
  // Clears the initialized flag; the icon stays.
  QCoro::Task<void> destroy();
  bool initialized() const { return initialized_; }

  // Forgets the status watch, the tray channel and the flag.
  static void resetForTests();

 private:
  SystemTrayManager() = default;
  void onVpnStatusChanged(kit::VpnStatus status);
  void handleTrayAction(const engine::MethodCall& call, engine::MethodReply reply);
  static QCoro::Task<void> toggleVpn();
  static QCoro::Task<void> exitApp();

  bool initialized_ = false;
  kit::Effect statusWatch_;
  std::unique_ptr<engine::MethodChannel> trayActions_;
};

}  // namespace app
