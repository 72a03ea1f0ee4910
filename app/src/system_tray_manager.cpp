/*
 * Runs the tray side of the program. initialize asks WindowController for a tray icon, then keeps
 * a status effect and registers a method channel for the host's tray menu. The effect forwards
 * each VPN status number to the host and, once initialised, a translated tooltip. Of the two tray
 * actions, one starts or stops the tunnel from the selected node, and the other stops the VPN and
 * then quits. destroy only clears the flag, so tooltips stop while status numbers keep being sent.
 */
#include "app/src/system_tray_manager.h"

#include <stdexcept>

#include "app/config/vpn_config_generator.h"
#include "app/services/host_channels.h"
#include "app/services/window_controller.h"
#include "app/src/localization.h"
#include "app/src/user.h"
#include "app/src/vpn_shutdown.h"
#include "engine/platform.h"
#include "kit/src/utils/async.h"

namespace app {

namespace {

using kit::TolvoVpnKit;
using kit::VpnStatus;

// Connecting and reasserting count as up, so a tray toggle during them stops the tunnel instead of
// starting another.
bool tunnelUp(VpnStatus status) {
  return status == VpnStatus::connected || status == VpnStatus::connecting || status == VpnStatus::reasserting;
}

QString statusKey(VpnStatus status) {
  switch (status) {
    case VpnStatus::connecting:
    case VpnStatus::reasserting:
      return QStringLiteral("connecting");
    case VpnStatus::connected:
      return QStringLiteral("connected");
    case VpnStatus::disconnected:
    // Disconnecting shows the disconnected text.
    case VpnStatus::disconnecting:
      break;
  }
  return QStringLiteral("disconnected");
}

}  // namespace

// E.g. connected gives the "appTitle" text, " - ", then the "connected" text; a missing
// translation shows the key instead.
QString trayTooltipFor(VpnStatus status) {
  return Localization::tr(QStringLiteral("appTitle")) + QStringLiteral(" - ") + Localization::tr(statusKey(status));
}

SystemTrayManager& SystemTrayManager::instance() {
  static SystemTrayManager* const manager = new SystemTrayManager;
  return *manager;
}

QCoro::Task<void> SystemTrayManager::initialize() {
  if (initialized_) co_return;
  auto creating = WindowController::createTrayIcon();
  if (!co_await std::move(creating)) throw std::runtime_error("Failed to create tray icon after retries");
  // Checked again after the await: another initialize may have finished while this one waited, and
  // going on would replace the effect and channel it set up.
  if (initialized_) co_return;  // a second initialize finished meanwhile

  // The current status comes at once, before the flag is set: the host's
  // number, but no tooltip until the first change.
  statusWatch_ = kit::effect([this] {
    const VpnStatus status = TolvoVpnKit::vpnStatusSignal().get();
    kit::untracked([this, status] { onVpnStatusChanged(status); });
  });
  // Without a host messenger no channel is made and tray menu actions never arrive, yet the
  // manager still counts as initialised.
  if (engine::BinaryMessenger* messenger = hostMessenger()) {
    trayActions_ = std::make_unique<engine::MethodChannel>(*messenger, kTrayActionsChannel);
    trayActions_->setMethodCallHandler(
        [this](const engine::MethodCall& call, engine::MethodReply reply) { handleTrayAction(call, std::move(reply)); });
  }
  initialized_ = true;
}

QCoro::Task<void> SystemTrayManager::destroy() {
  initialized_ = false;
  co_return;
}

void SystemTrayManager::resetForTests() {
  SystemTrayManager& self = instance();
  self.statusWatch_.dispose();
  self.trayActions_.reset();
  self.initialized_ = false;
}

void SystemTrayManager::onVpnStatusChanged(VpnStatus status) {
  if (initialized_) kit::detached(WindowController::updateTrayTooltip(trayTooltipFor(status)));
  kit::detached(WindowController::updateVpnStatus(static_cast<int32_t>(status)));
}

void SystemTrayManager::handleTrayAction(const engine::MethodCall& call, engine::MethodReply reply) {
  // Answered before the action runs; unknown methods are answered the same way and otherwise
  // ignored.
  reply.success();
  if (call.method == "toggleVpn") {
    kit::detached(toggleVpn());
  } else if (call.method == "exitApp") {
    kit::detached(exitApp());
  }
}

QCoro::Task<void> SystemTrayManager::toggleVpn() {
  try {
    if (tunnelUp(TolvoVpnKit::vpnStatusSignal().peek())) {
      TolvoVpnKit::toggleVpn(std::nullopt);
      co_return;
    }
    const NodeWithReasonValue current = User::instance().currentNodeWithReason.peek();
    // Nothing happens unless a node is selected and it holds a node value.
    if (!current || !current->node) co_return;
    auto generating = generateVpnConfig(*current->node);
    engine::Map config = co_await std::move(generating);
    TolvoVpnKit::toggleVpn(std::move(config));
  } catch (...) {
    // A tray toggle that cannot be carried out changes nothing.
  }
}

QCoro::Task<void> SystemTrayManager::exitApp() {
  try {
    // Bounded: the host ends the program 3 s after the action anyway, and a
    // stop that never ends must not keep the process alive without a host.
    auto stopping = stopVpnAndWait();
    co_await std::move(stopping);
    auto destroying = instance().destroy();
    co_await std::move(destroying);
  } catch (...) {
  }
  // Reached on every path, so the process exits with 0 even when stopping the VPN or destroy
  // threw.
  engine::exitProcess(0);
}

}  // namespace app
