#pragma once
// The application's client of the service back end. One object owns the one
// WebSocket bridge, announces the device with a client-configuration request,
// publishes the service's client configuration and node list as two signals,
// keeps both in storage so that the next start shows them at once, follows
// pushes and reconnects, records the tunnel state and sends usage statistics.
#include <qcoro/qcorotask.h>

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TolvoAPI.pb.h"
#include "kit/src/utils/signal.h"
#include "kit/src/ws_bridge.h"

namespace kit {

using NodesValue = std::shared_ptr<const VpnNodesResponse>;       // null: none
using ConfigValue = std::shared_ptr<const ClientConfigResponse>;  // null: none

// Seeded at first access from the storage keys "nodesCache" and "configCache"
// (none when absent or undecodable); every update is a new object.
Signal<NodesValue>& nodesSignal();
Signal<ConfigValue>& configSignal();

class TolvoApi {
 public:
  // Build settings (CMake cache variables TEST_SERVER, LOCAL_SERVER and
  // TOLVO_SERVICE_HOST). The test server wins over the local server.
  static const QString kTestServer;
  static const QString kLocalServer;
  static const bool useTestServer;
  static const bool useLocalServer;
  static QString baseDomain();  // "host:port"
  static QString baseUrl();     // written to the start log only

  // The process's instance, created at first use and kept until the end.
  static TolvoApi& instance();
  // Points the process's instance at another service (tests, demos). Only
  // before the first instance().
  static void setInstanceAddress(QString baseDomain, bool useTls);

  // A client of its own; instance() is the one the application uses.
  TolvoApi(QString baseDomain, bool useTls);
  ~TolvoApi();
  TolvoApi(const TolvoApi&) = delete;
  TolvoApi& operator=(const TolvoApi&) = delete;

  // Announces the device and connects. Throws ConnectError when the first
  // connect fails; nothing retries then.
  QCoro::Task<void> start(QString secureId);

  // Network changed: lifts the probe's cool-down and reconnects at once.
  void notifyNetworkChange();
  // Back in the foreground: reconnects when the connection is down.
  void onForeground();
  // Recorded for the next statistics report; nothing else.
  void updateVpnStatus(bool connected, QString nodeIp = {}, QString nodeCountry = {}, QString nodeName = {});
  // Completes the report with the tunnel state and the node speeds and sends it
  // without a reply; lost while disconnected.
  QCoro::Task<void> sendUserStatistics(UserStatisticsRequest request);
  void dispose();

  const std::optional<QString>& secureId() const { return secureId_; }
  WsBridge& bridge() { return bridge_; }
  bool isVpnConnected() const { return isVpnConnected_; }
  std::int64_t lastPingEndMs() const { return lastPingEndMs_; }
  // Node ip -> the latency probe's last result text.
  std::map<std::string, std::string>& pingCache() { return pingCache_; }

 private:
  void sendClientConfig();
  QCoro::Task<void> sendClientConfigTask();
  void updateNodeList(const VpnNodesResponse& nodes);
  void onReconnected();

  std::optional<QString> secureId_;
  std::optional<ClientConfigRequest> clientConfigRequest_;
  WsBridge bridge_;
  bool isVpnConnected_ = false;
  QString nodeIp_;
  QString nodeCountry_;
  QString nodeName_;
  std::int64_t lastPingEndMs_ = 0;
  std::map<std::string, std::string> pingCache_;
  // Cleared on destruction: a reply that comes later finds nobody home.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

namespace internal {
// What the signals are seeded with: the storage caches decoded, or none.
NodesValue readNodesCache();
ConfigValue readConfigCache();
// "zh_Hant_HK" -> "zh-Hant", "en_US" -> "en": the language and, when the
// locale names one, its script.
QString languageText(const QString& localeName);
// Milliseconds of a speed-test result text ("success,<score>,<ms>"); 999 otherwise.
int resultMilliseconds(const std::string& result);
}  // namespace internal

}  // namespace kit
