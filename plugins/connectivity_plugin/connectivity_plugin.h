#pragma once
// Stand-in for the network-connectivity plugin, on Qt's QNetworkInformation.
// Channel "tolvo/connectivity", in both directions:
//
//   check (from the application)   success [kind, ...]  the connections now
//                                  error UNAVAILABLE    no network-information backend
//   onConnectivityChanged [kind, ...] (to the application), once per change
//
// Kinds: "wifi", "ethernet", "mobile", "vpn", "other", "none". Qt names no
// VPN medium, so this stand-in never reports "vpn" itself. A machine without
// a backend (no NetworkManager, no GLib monitor) reports nothing.
//
// Links the engine only, never the kit.
#include <QtGlobal>

namespace engine {
class PluginRegistrar;
}

// Registering again (another registrar) moves the channel to the new messenger.
extern "C" Q_DECL_EXPORT void ConnectivityPluginRegisterWithRegistrar(engine::PluginRegistrar* registrar);

// Tests only: as if the backend had reported this state, with the values of
// QNetworkInformation::Reachability and ::TransportMedium.
extern "C" Q_DECL_EXPORT void ConnectivityPluginReportForTests(int reachability, int transportMedium);

// Tests only: forget the last state reported, so that the next report goes
// out whatever it is.
extern "C" Q_DECL_EXPORT void ConnectivityPluginResetForTests();
