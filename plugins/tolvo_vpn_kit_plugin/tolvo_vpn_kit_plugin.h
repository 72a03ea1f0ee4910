#pragma once
// Stand-in for the maker's tunnel plugin. It speaks the plugin's channel
// "tech.quorvane.tolvovpn_kit/method" as the application expects it (methods,
// arguments, answers, error codes, state reports), checks the configuration
// map and whether the node answers a TCP connect, and keeps its log lines in
// the shared log file. It builds no tunnel.
//
// Links the engine only: the kit and its wire schema exist once per process,
// inside the application's libraries.
#include <QtGlobal>

namespace engine {
class PluginRegistrar;
}

// Registering again (another registrar) moves the channel to the new messenger.
extern "C" Q_DECL_EXPORT void TolvoVpnKitPluginCApiRegisterWithRegistrar(engine::PluginRegistrar* registrar);

// Tests only: forget any tunnel an earlier test left, as a fresh load would.
extern "C" Q_DECL_EXPORT void TolvoVpnKitPluginResetForTests();
