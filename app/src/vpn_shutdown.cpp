/*
 * Stops the tunnel and polls its status until it is disconnected or a time bound passes.
 * stopThenExit chains that wait into the engine's exit, and exitAfterFailedStart starts that chain
 * detached. g_exiting is shared between them so that a repeated request while stopping is ignored.
 */
#include "app/src/vpn_shutdown.h"

#include "engine/platform.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/log.h"
#include "kit/tolvo_vpn_kit.h"

namespace app {
namespace {

const QString kTag = QStringLiteral("VPN");
// Set by exitAfterFailedStart; cleared only when exitProcess returns.
bool g_exiting = false;

bool stoppable(kit::VpnStatus status) {
  return status == kit::VpnStatus::connected || status == kit::VpnStatus::connecting ||
         status == kit::VpnStatus::reasserting;
}

}  // namespace

QCoro::Task<bool> stopVpnAndWait() {
  using kit::TolvoVpnKit;
  using kit::VpnStatus;
  // Any other status, such as one already disconnecting, gets no stop command; the loop below only
  // waits for it.
  if (stoppable(TolvoVpnKit::vpnStatusSignal().peek())) TolvoVpnKit::toggleVpn(std::nullopt);
  kit::Clock& clock = kit::clock();
  const auto started = clock.steadyNow();
  while (TolvoVpnKit::vpnStatusSignal().peek() != VpnStatus::disconnected) {
    // Steady time, so a change of the wall clock cannot shorten or stretch the bound.
    if (clock.steadyNow() - started >= kReconnectDisconnectLimit) {
      kit::Logger::w(QStringLiteral("等待 VPN 断开超时 (%1s)，当前状态=")
                             .arg(std::chrono::duration_cast<std::chrono::seconds>(kReconnectDisconnectLimit).count()) +
                         kit::toString(TolvoVpnKit::vpnStatusSignal().peek()),
                     kTag);
      co_return false;
    }
    co_await clock.sleep(kReconnectPollInterval);
  }
  co_return true;
}

QCoro::Task<void> stopThenExit(int code) {
  try {
    auto stopping = stopVpnAndWait();
    co_await std::move(stopping);
  } catch (...) {
    // Nothing may keep the process from ending.
    engine::reportUncaughtError(std::current_exception());
  }
  engine::exitProcess(code);
  g_exiting = false;  // only reached when a test records exits instead
}

void exitAfterFailedStart() {
  if (g_exiting) return;  // a second press while the tunnel stops changes nothing
  g_exiting = true;
  kit::Logger::i(QStringLiteral("启动失败，关闭程序"), QStringLiteral("MAIN"));
  kit::detached(stopThenExit(1));
}

}  // namespace app
