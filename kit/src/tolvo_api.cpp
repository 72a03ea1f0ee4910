/*
 * Implements the service client. A process-wide instance wraps one WsBridge, and its address comes
 * from an explicit instance address first, then from the build settings. start() builds the
 * client-configuration request, wires the bridge's push and reconnect callbacks, connects, and
 * then sends that request. Its reply and any pushes update the two signals and are written to
 * storage as byte lists, which readMessage decodes to seed the signals on their first access.
 * Reconnects resend the kept request, node lists get the ping cache merged in before publishing,
 * and statistics reports take their node speeds from the current node list.
 */
#include "kit/src/tolvo_api.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QList>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <limits>
#include <source_location>
#include <stdexcept>
#include <vector>

#include "engine/platform.h"
#include "kit/src/platform/device_info.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/storage.h"
#include "kit/src/utils/version.h"
#include "kit/src/wire.h"

#ifndef TOLVO_TEST_SERVER
#define TOLVO_TEST_SERVER ""
#endif
#ifndef TOLVO_LOCAL_SERVER
#define TOLVO_LOCAL_SERVER ""
#endif
#ifndef TOLVO_SERVICE_HOST
#define TOLVO_SERVICE_HOST "service.tolvovpn.example"
#endif

namespace kit {
namespace {

const QString kTag = QStringLiteral("API");
const QString kStorageTag = QStringLiteral("Storage");
const QString kNodesKey = QStringLiteral("nodesCache");
const QString kConfigKey = QStringLiteral("configCache");

void info(const QString& message, std::source_location where = std::source_location::current()) {
  Logger::i(message, kTag, where);
}

QString text(const std::string& s) { return QString::fromStdString(s); }

// Null when the global storage throws StorageError; every caller then behaves as if nothing were
// stored.
StorageContainer* mainStorage() {
  try {
    return &GlobalStorage::storage();
  } catch (const StorageError&) {
    Logger::w(QStringLiteral("access storage failed"), kStorageTag);
    return nullptr;
  }
}

// Stored as a list of byte values, one integer 0-255 per byte.
template <class M>
std::shared_ptr<const M> readMessage(const QString& key) {
  StorageContainer* storage = mainStorage();
  if (storage == nullptr) return nullptr;
  try {
    if (!storage->hasData(key)) return nullptr;
    const std::optional<QJsonArray> list = storage->read<QJsonArray>(key);
    if (!list) return nullptr;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(list->size()));
    for (const QJsonValue& element : *list) {
      // A non-number becomes -1 so it fails the range check below; 256, 1.5 or a string throw, and
      // the catch turns that into a logged error and no value.
      const double value = element.isDouble() ? element.toDouble() : -1;
      // Anything but a whole number 0-255 means the cache is damaged: better
      // none than a message decoded from altered bytes.
      if (!(value >= 0 && value <= 255 && std::floor(value) == value)) {
        throw StorageError("element " + std::to_string(bytes.size()) + " is not a byte value");
      }
      bytes.push_back(static_cast<char>(static_cast<unsigned char>(value)));
    }
    // A decode failure throws too and ends in the same catch, so a damaged cache yields null,
    // never a partial message.
    return std::make_shared<const M>(decode<M>(bytes));
  } catch (const std::exception& error) {
    Logger::e(QStringLiteral("read ") + key + QStringLiteral(" from storage failed"), kStorageTag, LogError(error));
    return nullptr;
  }
}

// Mirror of readMessage: each byte goes out as its unsigned value 0-255, never negative, so
// readMessage's range check accepts it; failures are only logged.
void writeMessage(const QString& key, const google::protobuf::Message& message) {
  StorageContainer* storage = mainStorage();
  if (storage == nullptr) return;
  try {
    const std::string bytes = encode(message);
    QList<int> list;
    list.reserve(static_cast<qsizetype>(bytes.size()));
    for (const char byte : bytes) list.append(static_cast<unsigned char>(byte));
    storage->write(key, list);
  } catch (const std::exception& error) {
    Logger::e(QStringLiteral("write ") + key + QStringLiteral(" to storage failed"), kStorageTag, LogError(error));
  }
}

QString quotedSetting(const QString& value) {
  return value.isEmpty() ? QStringLiteral("<empty>") : QLatin1Char('"') + value + QLatin1Char('"');
}

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

struct InstanceAddress {
  QString baseDomain;
  bool useTls;
};

// Set by setInstanceAddress and cleared by resetForTests; while set, it decides baseDomain,
// baseUrl and the TLS choice in instance().
std::optional<InstanceAddress>& instanceAddress() {
  static std::optional<InstanceAddress> address;
  return address;
}

// Becomes true once instance() builds the client, after which setInstanceAddress refuses; only
// resetForTests clears it.
bool& instanceCreated() {
  static bool created = false;
  return created;
}

}  // namespace

// ---- Signals

Signal<NodesValue>& nodesSignal() {
  // Storage is read once, on the first call; later values come only through set.
  static Signal<NodesValue> signal(internal::readNodesCache());
  return signal;
}

Signal<ConfigValue>& configSignal() {
  static Signal<ConfigValue> signal(internal::readConfigCache());
  return signal;
}

// ---- Build settings and the address

const char* const TolvoApi::kLocalServerVariable = "TOLVO_LOCAL_SERVER";
const QString TolvoApi::kTestServer = QStringLiteral(TOLVO_TEST_SERVER);
const QString TolvoApi::kLocalServer = QStringLiteral(TOLVO_LOCAL_SERVER);
const bool TolvoApi::useTestServer = !TolvoApi::kTestServer.isEmpty();
// The test server wins: a local server counts only when no test server is built in.
const bool TolvoApi::useLocalServer = !TolvoApi::useTestServer && !TolvoApi::kLocalServer.isEmpty();

// Order of choice: the instance address, then the test server on port 443, then the local server,
// then the built-in service host on 443.
QString TolvoApi::baseDomain() {
  if (instanceAddress()) return instanceAddress()->baseDomain;
  if (useTestServer) return kTestServer + QStringLiteral(":443");
  if (useLocalServer) {
    // Read once: the run command, tests and benchmarks start their service on
    // a free port and hand it down.
    static const QString local =
        internal::localServerAddress(kLocalServer, qEnvironmentVariable(kLocalServerVariable));
    return local;
  }
  return QStringLiteral(TOLVO_SERVICE_HOST ":443");
}

QString TolvoApi::baseUrl() {
  // Follows baseDomain's choice but adds a scheme: http only for an instance address without TLS
  // or for the local server.
  if (instanceAddress()) {
    const auto& address = *instanceAddress();
    return (address.useTls ? QStringLiteral("https://") : QStringLiteral("http://")) + address.baseDomain;
  }
  if (useLocalServer) return QStringLiteral("http://") + baseDomain();
  return QStringLiteral("https://") + (useTestServer ? kTestServer : QStringLiteral(TOLVO_SERVICE_HOST));
}

// Never destroyed: its socket must not outlive the event loop in static destruction.
static TolvoApi* g_instance = nullptr;

TolvoApi& TolvoApi::instance() {
  if (!g_instance) {
    // Marked before construction, so setInstanceAddress fails from here on.
    instanceCreated() = true;
    // TLS follows the instance address when one is set, else it is on for every server but the
    // local one.
    const bool tls = instanceAddress() ? instanceAddress()->useTls : !useLocalServer;
    g_instance = new TolvoApi(baseDomain(), tls);
  }
  return *g_instance;
}

void TolvoApi::setInstanceAddress(QString baseDomain, bool useTls) {
  if (instanceCreated()) throw std::logic_error("TolvoApi::setInstanceAddress after the instance was created");
  instanceAddress() = InstanceAddress{std::move(baseDomain), useTls};
}

// ---- The client

TolvoApi::TolvoApi(QString baseDomain, bool useTls) : bridge_(std::move(baseDomain), useTls) {}

// Pending tasks such as sendClientConfigTask hold their own copy of alive_, so they can still read
// the flag after this object is gone.
TolvoApi::~TolvoApi() { *alive_ = false; }

QCoro::Task<void> TolvoApi::start(QString secureId) {
  secureId_ = secureId;
  const platform::DeviceInfo device = platform::deviceInfo();
  const QString displayVersion = text(device.displayVersion);
  const QString version = AppVersion::fromPlatform().canonical();
  const QString language = internal::languageText(engine::systemLocaleName());

  // Only the first 8 characters of the secure id reach the log.
  info(QStringLiteral("[TolvoAPI] start: secureId=") + secureId.left(8) + QStringLiteral("..., os=Windows ") +
       displayVersion + QStringLiteral(", lang=") + language);
  info(QStringLiteral("[TolvoAPI] env: TEST_SERVER=") + quotedSetting(kTestServer) + QStringLiteral(", LOCAL_SERVER=") +
       quotedSetting(kLocalServer) + QStringLiteral(", useTestServer=") + flag(useTestServer) +
       QStringLiteral(", useLocalServer=") + flag(useLocalServer) + QStringLiteral(", baseDomain=") + baseDomain() +
       QStringLiteral(", baseUrl=") + baseUrl());

  // Kept in clientConfigRequest_ so that every reconnect can resend the same announcement.
  ClientConfigRequest request;
  request.set_deviceid(secureId.toStdString());
  request.set_ostype("Windows");
  request.set_osversion(device.displayVersion);
  request.set_devicemodel(device.computerName);
  request.set_appversion(version.toStdString());
  request.set_language(language.toStdString());
  clientConfigRequest_ = std::move(request);

  // Wired before connect, so the callbacks are in place once the connection is up.
  bridge_.onVpnNodesPush = [this](const VpnNodesResponse& nodes) { updateNodeList(nodes); };
  bridge_.onClientConfigPush = [](const ClientConfigResponse& config) {
    // A node list inside a pushed configuration is not taken.
    configSignal().set(std::make_shared<const ClientConfigResponse>(config));
    writeMessage(kConfigKey, config);
  };
  bridge_.onChatPush = [](const ChatPushEvent& event) { chatPushStream().add(event); };
  bridge_.onReconnected = [this] { onReconnected(); };

  co_await bridge_.connect();
  // A bridge disposed before the start returns without a connection.
  if (!bridge_.isConnected()) throw ConnectError("not connected: the client was disposed");
  // Runs detached: start returns without waiting for the configuration reply.
  sendClientConfig();
}

void TolvoApi::sendClientConfig() { detached(sendClientConfigTask()); }

QCoro::Task<void> TolvoApi::sendClientConfigTask() {
  // Copied before the await: after the reply, *alive tells whether this object still exists.
  const std::shared_ptr<bool> alive = alive_;
  PBMessage envelope;
  envelope.set_type(CLIENT_CONFIG);
  envelope.set_requestid(bridge_.nextRequestId());
  *envelope.mutable_clientconfigrequest() = clientConfigRequest_.value_or(ClientConfigRequest());
  try {
    std::optional<PBMessage> reply = co_await bridge_.send(std::move(envelope));
    // An error text, another payload kind or no reply leaves the signals and storage unchanged,
    // without a log line.
    if (!*alive || !reply || !reply->error().empty() || reply->payload_case() != PBMessage::kClientConfigResponse) {
      co_return;
    }
    auto config = std::make_shared<const ClientConfigResponse>(std::move(*reply->mutable_clientconfigresponse()));
    configSignal().set(config);
    writeMessage(kConfigKey, *config);
    // A node list inside the reply goes through updateNodeList, unlike one inside a pushed
    // configuration.
    if (config->has_nodesresponse()) updateNodeList(config->nodesresponse());
  } catch (...) {
    Logger::w(QStringLiteral("[ws] sendClientConfig failed: ") +
                  QString::fromUtf8(engine::describe(std::current_exception())),
              kTag);
  }
}

void TolvoApi::updateNodeList(const VpnNodesResponse& nodes) {
  VpnNodesResponse merged = nodes;
  // Folds pingCache_ into the fresh list before it is published and stored.
  internal::mergePingCache(merged, pingCache_);
  // Listeners get a new object on every update, while storage receives the merged message itself.
  nodesSignal().set(std::make_shared<const VpnNodesResponse>(deepCopy(merged)));
  writeMessage(kNodesKey, merged);
}

void TolvoApi::onReconnected() {
  // Both are set only by start, so a reconnect before start sends nothing.
  if (!clientConfigRequest_ || !secureId_) return;
  info(QStringLiteral("[ws] reconnected, re-associating device"));
  sendClientConfig();
}

void TolvoApi::notifyNetworkChange() {
  info(QStringLiteral("[ws] network change: clear ping cache + force reconnect"));
  lastPingEndMs_ = 0;  // lifts the probe's cool-down; the cached results stay
  bridge_.forceReconnect();
}

void TolvoApi::onForeground() {
  // Only a dropped connection is replaced; a live one is left alone.
  if (!bridge_.isConnected()) bridge_.forceReconnect();
}

void TolvoApi::updateVpnStatus(bool connected, QString nodeIp, QString nodeCountry, QString nodeName) {
  // Only recorded here; sendUserStatistics copies these into the next report.
  isVpnConnected_ = connected;
  nodeIp_ = std::move(nodeIp);
  nodeCountry_ = std::move(nodeCountry);
  nodeName_ = std::move(nodeName);
}

QCoro::Task<void> TolvoApi::sendUserStatistics(UserStatisticsRequest request) {
  request.set_isvpnconnected(isVpnConnected_);
  request.set_connectednodeip(nodeIp_.toStdString());
  request.set_connectednodecountry(nodeCountry_.toStdString());
  request.set_connectednodename(nodeName_.toStdString());

  // Without a node list, any node speeds the caller put in the request are sent unchanged.
  if (const NodesValue nodes = nodesSignal().peek()) {
    std::vector<NodeSpeedResult> speeds;
    for (const auto& country : nodes->nodesbycountry()) {
      for (const auto& node : country.value().nodes()) {
        // Nodes never probed are left out; failed ones stay, with 999 ms.
        if (node.speedtestresult().empty()) continue;
        NodeSpeedResult speed;
        speed.set_nodeip(node.ip());
        speed.set_nodename(node.name());
        speed.set_countrycode(country.key());  // the map's key, not the node's own field
        speed.set_pingms(internal::resultMilliseconds(node.speedtestresult()));
        speeds.push_back(std::move(speed));
      }
    }
    // Stable, so equal pings keep the map's order; results "success,3,120", "failed" and
    // "success,9,35" go out as 35, 120, 999.
    std::stable_sort(speeds.begin(), speeds.end(),
                     [](const NodeSpeedResult& a, const NodeSpeedResult& b) { return a.pingms() < b.pingms(); });
    // Replaces whatever speeds the caller had filled in.
    request.clear_nodespeeds();
    for (auto& speed : speeds) *request.add_nodespeeds() = std::move(speed);
  }

  PBMessage envelope;
  envelope.set_type(USER_STATISTICS);
  envelope.set_requestid(bridge_.nextRequestId());
  *envelope.mutable_userstatisticsrequest() = std::move(request);
  // No reply is awaited; the coroutine finishes right after this write.
  bridge_.sendFireAndForget(envelope);
  co_return;
}

void TolvoApi::dispose() { bridge_.dispose(); }

// ---- Helpers

namespace internal {

NodesValue readNodesCache() { return readMessage<VpnNodesResponse>(kNodesKey); }

ConfigValue readConfigCache() { return readMessage<ClientConfigResponse>(kConfigKey); }

QString languageText(const QString& localeName) {
  // Both "_" and "-" separate parts and empty parts are dropped; "sr-Latn-RS" gives "sr-Latn",
  // "de_DE" gives "de" because "DE" has two letters, and an empty name gives an empty text.
  const QStringList parts = localeName.split(QRegularExpression(QStringLiteral("[_-]")), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return {};
  // A script is the one four-letter part right after the language (ISO 15924).
  if (parts.size() > 1 && parts[1].size() == 4 &&
      std::all_of(parts[1].begin(), parts[1].end(), [](QChar c) { return c.isLetter(); })) {
    return parts[0] + QLatin1Char('-') + parts[1];
  }
  return parts[0];
}

int resultMilliseconds(const std::string& result) {
  constexpr std::string_view kSuccess = "success,";
  constexpr int kUnmeasured = 999;
  // Anything not starting with the prefix, "failed" and the empty text among them, counts as 999.
  if (std::string_view(result).substr(0, kSuccess.size()) != kSuccess) return kUnmeasured;
  // After the prefix the pieces are the score and then the milliseconds: "success,7,42" gives
  // ["7", "42"] and so 42 ms; a missing or non-numeric second piece gives 999.
  const QStringList pieces = QString::fromStdString(result.substr(kSuccess.size())).split(QLatin1Char(','));
  if (pieces.size() < 2) return kUnmeasured;
  bool ok = false;
  const int ms = pieces[1].trimmed().toInt(&ok);
  return ok ? ms : kUnmeasured;
}

std::optional<QString> loopbackServer(const QString& value) {
  // The host is a bracketed address, a dotted address or localhost, followed by one to five port
  // digits; the whole text must match.
  static const QRegularExpression form(
      QRegularExpression::anchoredPattern(QStringLiteral("(\\[[0-9A-Fa-f:.]+\\]|[0-9.]+|localhost):([0-9]{1,5})")));
  const QRegularExpressionMatch match = form.match(value);
  if (!match.hasMatch()) return std::nullopt;
  const uint port = match.captured(2).toUInt();
  // Five digits admit 99999, so the range is checked here, and "0" is refused too.
  if (port == 0 || port > 65535) return std::nullopt;
  QString host = match.captured(1);
  if (host != QLatin1String("localhost")) {
    const bool bracketed = host.startsWith(QLatin1Char('['));
    const QString bare = bracketed ? host.mid(1, host.size() - 2) : host;
    const QHostAddress address(bare);
    if (address.isNull() || !address.isLoopback()) return std::nullopt;
    // Only the plain dotted form for IPv4 ("127.1" would mean something else to a resolver).
    if (!bracketed && (address.protocol() != QAbstractSocket::IPv4Protocol || address.toString() != bare)) {
      return std::nullopt;
    }
    if (bracketed && address.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
  }
  // The host keeps its given spelling, brackets included, while the port is rewritten from its
  // number, so "localhost:08080" becomes "localhost:8080".
  return host + QLatin1Char(':') + QString::number(port);
}

QString localServerAddress(const QString& builtIn, const QString& override) {
  // An unset variable falls back silently; only a set but rejected value logs a warning, with the
  // value cut to 100 characters.
  if (override.isEmpty()) return builtIn;
  if (std::optional<QString> address = loopbackServer(override)) return *address;
  Logger::w(QStringLiteral("[TolvoAPI] %1 ignored: \"%2\" is not a loopback host:port; using %3")
                .arg(QString::fromLatin1(TolvoApi::kLocalServerVariable), override.left(100), builtIn),
            kTag);
  return builtIn;
}

}  // namespace internal

void TolvoApi::resetForTests() {
  // Disposed before deletion so the bridge closes its connection first; the next instance() then
  // builds a fresh client.
  if (g_instance) g_instance->dispose();
  delete g_instance;
  g_instance = nullptr;
  // Clearing both lets a test call setInstanceAddress again.
  instanceCreated() = false;
  instanceAddress().reset();
  // Storage is reset too: no cache to read.
  nodesSignal().set(nullptr);
  configSignal().set(nullptr);
}

}  // namespace kit
