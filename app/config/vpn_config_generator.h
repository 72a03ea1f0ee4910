#pragma once
// The tunnel configuration: turns a node into the map the tunnel control hands
// to the plugin, from the node, the service's client configuration, the user's
// modes and the device identity, with the address ranges that bypass the
// tunnel. Every road to a tunnel start goes through generateVpnConfig.
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "TolvoAPI.pb.h"
#include "engine/value.h"
#include "kit/src/tolvo_api.h"

namespace app {

// Private IPv4 networks and public DNS resolvers: always direct.
inline constexpr char kBuiltInDirectIpCidrs[] =
    "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,223.5.5.5/32,223.6.6.6/32,119.29.29.29/32,119.28.28.28/32,"
    "114.114.114.114/32,180.76.76.76/32,1.12.12.12/32,120.53.53.53/32";

inline constexpr auto kApiHostLookupLimit = std::chrono::seconds(2);
inline constexpr auto kApiHostLookupWait = std::chrono::seconds(3);
inline constexpr auto kReconnectPollInterval = std::chrono::milliseconds(200);
// A stop that never reaches "disconnected" must not keep a reconnect polling for ever.
inline constexpr auto kReconnectDisconnectLimit = std::chrono::seconds(15);

// What a configuration is made of, read at the moment of the call.
struct VpnConfigInputs {
  kit::ConfigValue clientConfig;  // none: the bandwidth defaults
  kit::NodesValue nodes;          // none: no node addresses
  bool smartCnVpnMode = true;
  bool fastestMode = true;
  bool clusterEnabled = true;
  bool compatibilityMode = false;
  QString secureId;
  QString apiDomainPort;  // host:port of the service
};

// From the user state and the API client, now.
VpnConfigInputs currentVpnConfigInputs();

// The sixteen keys in their order. Never fails: a service host that cannot be
// resolved only leaves out its range.
QCoro::Task<engine::Map> generateVpnConfig(VpnNode node);
QCoro::Task<engine::Map> generateVpnConfig(VpnNode node, VpnConfigInputs inputs);

// Restarts a running tunnel with a fresh configuration for the current node
// (after a change of mode). Gives up when the stop does not end in time.
QCoro::Task<void> reconnectVpnIfConnected();

namespace internal {

// "host:port" -> host; "[v6]:port" -> v6; none for an empty text.
std::optional<QString> extractHostFromDomainPort(const QString& domainPort);

// A dotted-quad IPv4 address, nothing else: four decimal numbers 0-255
// without signs, spaces or leading zeros.
std::optional<quint32> parseIpv4(const QString& text);

// 198.18.x.y with y neither 0 nor 255: the tunnel's own fake addresses.
bool isLeafFakeIpv4(const QString& address);

// The service host as bypass ranges: its IPv4 addresses (not fake) with "/32".
QCoro::Task<QStringList> resolveApiServerDirectCidrs(QString baseDomain);

// The name look-up run on a worker; replaceable for tests. Gets the host and
// its time limit, gives back address texts in the resolver's order.
using HostResolver = std::function<QStringList(const QString& host, std::chrono::milliseconds limit)>;
void setHostResolver(HostResolver resolver);  // empty: the system resolver

// Mbit/s to bytes per second, truncating toward zero; saturates instead of
// overflowing on absurd figures from the service.
int64_t bandwidthBytesPerSecond(int64_t megabits);

// The comma-separated bypass list: the built-in list, then the nodes' IPv4
// addresses in list order, then the API server ranges, without repeats.
QString directIpCidrs(const VpnNodesResponse* nodes, const QStringList& apiCidrs);

// The map itself, once the API server ranges are known.
engine::Map buildVpnConfig(const VpnNode& node, const VpnConfigInputs& inputs, const QStringList& apiCidrs);

// The reconnect, with the node given.
QCoro::Task<void> reconnectWithNode(std::optional<VpnNode> node);

}  // namespace internal

}  // namespace app
