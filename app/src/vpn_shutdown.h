#pragma once
// Stopping the tunnel and waiting until it is down, bounded: the one road for
// every caller that must not go on while a tunnel still runs (a reconnect, the
// home screen's node change, the exits).
#include <qcoro/qcorotask.h>

#include "app/config/vpn_config_generator.h"  // kReconnectPollInterval, kReconnectDisconnectLimit

namespace app {

// Sends the stop when the tunnel is connected, connecting or reasserting, then
// tests the status every 200 ms until it is disconnected, at most 15 s. True
// when disconnected; false at the bound, after a warning in the log.
QCoro::Task<bool> stopVpnAndWait();

// Stops a tunnel that runs or comes up (bounded as above), then ends the
// process with `code` through the engine's orderly exit, which flushes the
// logs and removes the tray icon.
QCoro::Task<void> stopThenExit(int code);

// "关闭" on the start-up failure dialog: stops a tunnel the background steps
// may have started, then ends the process with code 1 through the engine's
// orderly exit. Returns at once; the rest runs on the event loop.
void exitAfterFailedStart();

}  // namespace app
