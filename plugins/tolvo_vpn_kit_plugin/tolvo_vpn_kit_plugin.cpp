#include "plugins/tolvo_vpn_kit_plugin/tolvo_vpn_kit_plugin.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPointer>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include "engine/detached.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "engine/qt_value.h"
#include "engine/value.h"

namespace {

using namespace std::chrono_literals;

constexpr char kChannelName[] = "tech.quorvane.tolvovpn_kit/method";

// Error codes the application knows.
constexpr char kInvalidConfig[] = "INVALID_CONFIG";  // a key or a value the tunnel needs is missing
constexpr char kInvalidArgs[] = "INVALID_ARGS";      // an argument of the wrong shape or type
constexpr char kAlreadyRunning[] = "ALREADY_RUNNING";

constexpr auto kConnectCheckLimit = 3s;
constexpr auto kNetworkPollInterval = 2s;

enum class Kind { text, integer, boolean };

struct KeyRule {
  const char* key;
  Kind kind;
};

// Every key of a start request, shared_log_path included.
constexpr KeyRule kConfigKeys[] = {
    {"server_ip", Kind::text},
    {"server_port", Kind::integer},
    {"auth", Kind::text},
    {"cc_rx", Kind::integer},
    {"cc_tx", Kind::integer},
    {"device_id", Kind::text},
    {"tolvo_api_domain_port", Kind::text},
    {"remote_dns_servers", Kind::text},
    {"mode", Kind::text},
    {"log_level", Kind::text},
    {"http_proxy_port", Kind::integer},
    {"socks_proxy_port", Kind::integer},
    {"direct_ip_cidrs", Kind::text},
    {"fastest_mode", Kind::boolean},
    {"cluster_enabled", Kind::boolean},
    {"compatibility_mode", Kind::boolean},
    {"shared_log_path", Kind::text},
};

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::text: return "a text";
    case Kind::integer: return "an integer";
    case Kind::boolean: return "a bool";
  }
  return "?";
}

bool hasKind(const engine::Value& value, Kind kind) {
  switch (kind) {
    case Kind::text: return value.isString();
    case Kind::integer: return value.isInt();
    case Kind::boolean: return value.isBool();
  }
  return false;
}

struct Refusal {
  const char* code;
  std::string message;
  std::string key;
};

struct StartRequest {
  QString host;
  quint16 port = 0;
  QString sharedLogPath;
};

// The checks of a start request; a refusal names the first key at fault.
std::variant<StartRequest, Refusal> checkStartRequest(const engine::Value& arguments) {
  const engine::Map* config = arguments.get_if<engine::Map>();
  if (!config) return Refusal{kInvalidArgs, "the configuration must be a map", {}};
  for (const KeyRule& rule : kConfigKeys) {
    const engine::Value* value = config->find(std::string_view(rule.key));
    if (!value || value->isNull()) return Refusal{kInvalidConfig, std::string("missing key ") + rule.key, rule.key};
    if (!hasKind(*value, rule.kind)) {
      return Refusal{kInvalidArgs,
                     std::string(rule.key) + " must be " + kindName(rule.kind) + ", not " + value->typeName(),
                     rule.key};
    }
  }
  StartRequest request;
  request.host = QString::fromStdString(config->find("server_ip")->asString()).trimmed();
  if (request.host.isEmpty()) return Refusal{kInvalidConfig, "server_ip is empty", "server_ip"};
  const int64_t port = config->find("server_port")->asInt();
  if (port == 0) return Refusal{kInvalidConfig, "server_port is 0: the node has no tunnel settings", "server_port"};
  if (port < 0 || port > 65535) return Refusal{kInvalidArgs, "server_port is out of range", "server_port"};
  request.port = static_cast<quint16>(port);
  request.sharedLogPath = QString::fromStdString(config->find("shared_log_path")->asString());
  return request;
}

// Only an existing regular file given by an absolute path is appended to: the
// path comes over the channel, and the plugin creates nothing of its own.
bool usableLogFile(const QString& path) {
  if (path.isEmpty() || !QDir::isAbsolutePath(path) || path.contains(QChar(u'\0'))) return false;
  const QFileInfo info(path);
  return info.exists() && info.isFile() && !info.isSymLink();
}

// What the machine's network looks like: the interfaces that are up and their
// addresses. A change of it is a network change.
QString networkSignature() {
  QStringList parts;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    if (!interface.flags().testFlag(QNetworkInterface::IsUp)) continue;
    QString part = interface.name();
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) part += u' ' + entry.ip().toString();
    parts.append(part);
  }
  parts.sort();
  return parts.join(u';');
}

class Plugin {
 public:
  static Plugin& instance() {
    // Never destroyed: flows in progress hold a pointer to it, and its sockets
    // and timers must not outlive the event loop in static destruction.
    static Plugin* plugin = new Plugin;
    return *plugin;
  }

  void attach(engine::BinaryMessenger& messenger) {
    ++session_;  // flows of an earlier registration stop at their next step
    starting_ = false;
    readTestModes();
    readFailureModes();
    channel_ = std::make_unique<engine::MethodChannel>(messenger, kChannelName);
    channel_->setMethodCallHandler(
        [this](const engine::MethodCall& call, engine::MethodReply reply) { handle(call, std::move(reply)); });
    if (!networkTimer_) {
      networkSignature_ = networkSignature();
      networkTimer_ = new QTimer;
      networkTimer_->setInterval(kNetworkPollInterval);
      QObject::connect(networkTimer_, &QTimer::timeout, [this] { pollNetwork(); });
      networkTimer_->start();
    }
    const QString note = QStringLiteral(
        "stand-in tunnel plugin registered: it checks the configuration and the node, and builds no real tunnel");
    log(note);
  }

  // Fire and forget, in order: the messenger keeps the order of sends.
  void send(const char* method, engine::Value arguments = {}) {
    if (!channel_) return;
    engine::detached(channel_->invokeMethod(method, std::move(arguments)));
  }

  void log(const QString& text) {
    const QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
                         QStringLiteral(" [INFO] [NATIVE] [VpnKitPlugin] ") + text;
    appendToSharedLog(line);
    send("onNativeLog", engine::fromQString(line));
  }

  void reportState(const char* state, std::optional<std::string> errorType = {},
                   std::optional<std::string> errorDetail = {}) {
    state_ = QString::fromLatin1(state);
    starting_ = false;  // the state says it from now on
    engine::Map report{{"state", state}};
    report.insertOrAssign("errorType", errorType ? engine::Value(*errorType) : engine::Value());
    report.insertOrAssign("errorDetail", errorDetail ? engine::Value(*errorDetail) : engine::Value());
    send("onVpnStateChanged", std::move(report));
  }

  uint64_t session() const { return session_; }
  bool holdsConnecting() const { return holdConnecting_; }
  engine::MethodChannel* channel() { return channel_.get(); }

  void setProbe(QTcpSocket* socket) { probe_ = socket; }

  // Tests that load the plugin afresh start from no tunnel: the library stays
  // loaded for the whole test program.
  void resetForTests() {
    ++session_;
    starting_ = false;
    if (probe_) probe_->abort();
    state_ = QStringLiteral("Disconnected");
  }

 private:
  Plugin() = default;

  void handle(const engine::MethodCall& call, engine::MethodReply reply);
  void startVpn(const engine::Value& arguments, engine::MethodReply reply);
  void stopVpn(engine::MethodReply reply);

  // Test modes, comma-separated in TOLVO_PLUGIN_TEST_MODES, read at every
  // registration and only then; unknown names are ignored.
  //   stop-never-ends: stopVpn answers success and the tunnel never goes down.
  //   hold-connecting: a start stays at "Connecting" until it is stopped.
  void readTestModes() {
    const QStringList modes =
        QString::fromUtf8(qgetenv("TOLVO_PLUGIN_TEST_MODES")).split(u',', Qt::SkipEmptyParts);
    stopNeverEnds_ = false;
    holdConnecting_ = false;
    for (const QString& mode : modes) {
      if (mode.trimmed() == QLatin1String("stop-never-ends")) stopNeverEnds_ = true;
      if (mode.trimmed() == QLatin1String("hold-connecting")) holdConnecting_ = true;
    }
  }

  // Failure modes of a start, each checked after the configuration:
  //   refuse-start=<code>: startVpn answers an error with that code.
  //   error-while-disconnected[=<type>]: startVpn answers success, then reports
  //     "Disconnected" with the error type (TunEstablishFailed when none is
  //     given) without reporting "Connecting" first.
  //   native-load-error[=<type>]: startVpn reports a native-library load error
  //     (an empty type: a report without the type key) and nothing follows.
  void readFailureModes() {
    const QStringList modes =
        QString::fromUtf8(qgetenv("TOLVO_PLUGIN_TEST_MODES")).split(u',', Qt::SkipEmptyParts);
    refuseStartCode_.reset();
    errorWhileDisconnected_.reset();
    nativeLoadError_.reset();
    for (const QString& entry : modes) {
      const QString mode = entry.trimmed();
      const qsizetype equals = mode.indexOf(u'=');
      const QString name = equals < 0 ? mode : mode.left(equals);
      const std::optional<std::string> value =
          equals < 0 ? std::nullopt : std::optional(mode.mid(equals + 1).toStdString());
      if (name == QLatin1String("refuse-start") && value && !value->empty()) {
        refuseStartCode_ = value;
      } else if (name == QLatin1String("error-while-disconnected")) {
        errorWhileDisconnected_ = value && !value->empty() ? *value : std::string("TunEstablishFailed");
      } else if (name == QLatin1String("native-load-error")) {
        nativeLoadError_ = value ? (value->empty() ? std::optional<std::string>() : value)
                                 : std::optional<std::string>("LibraryLoadFailed");
      }
    }
  }

  // True when a failure mode answered the start.
  bool startFailsByMode(engine::MethodReply& reply) {
    if (refuseStartCode_) {
      log(QStringLiteral("startVpn refused (test mode refuse-start)"));
      reply.error(*refuseStartCode_, "start refused by test mode: " + *refuseStartCode_);
      return true;
    }
    if (errorWhileDisconnected_) {
      log(QStringLiteral("startVpn (test mode error-while-disconnected)"));
      reply.success();
      reportState("Disconnected", *errorWhileDisconnected_, std::string("stand-in test mode error"));
      return true;
    }
    if (nativeLoadError_) {
      log(QStringLiteral("startVpn (test mode native-load-error)"));
      reply.success();
      engine::Map report;
      if (*nativeLoadError_) report.insertOrAssign("type", **nativeLoadError_);
      report.insertOrAssign("message", "tolvo_core.dll could not be loaded (test mode)");
      report.insertOrAssign("stackTrace", engine::Value());
      send("onNativeLibLoadError", std::move(report));
      return true;
    }
    return false;
  }

  void appendToSharedLog(const QString& line) {
    if (!usableLogFile(sharedLogPath_)) return;
    QFile file(sharedLogPath_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) return;
    // One write per line, so lines of the application and of the plugin never interleave.
    file.write((line + u'\n').toUtf8());
  }

  void pollNetwork() {
    const QString now = networkSignature();
    if (now == networkSignature_) return;
    networkSignature_ = now;
    log(QStringLiteral("network of the machine changed"));
    send("onNetworkChanged");
  }

  std::unique_ptr<engine::MethodChannel> channel_;
  QString state_ = QStringLiteral("Disconnected");
  bool starting_ = false;  // a start accepted whose first state is not reported yet
  uint64_t session_ = 0;
  bool screenLocked_ = false;
  bool stopNeverEnds_ = false;
  bool holdConnecting_ = false;
  std::optional<std::string> refuseStartCode_;
  std::optional<std::string> errorWhileDisconnected_;
  std::optional<std::optional<std::string>> nativeLoadError_;  // inner none: no type key
  QString sharedLogPath_;
  QPointer<QTcpSocket> probe_;
  QTimer* networkTimer_ = nullptr;
  QString networkSignature_;
};

// From set-up to "Connected", or to "Disconnected" with TunEstablishFailed when
// the node does not answer. A start or stop that comes meanwhile ends it.
QCoro::Task<void> runStart(Plugin* plugin, uint64_t session, StartRequest request, engine::MethodReply reply) {
  engine::MethodChannel* channel = plugin->channel();
  if (channel) {
    // Answered only once the application has the set-up phase.
    auto progress = channel->invokeMethod("onSetupProgress", engine::Value("configuring_vpn"));
    co_await std::move(progress);
  }
  reply.success();
  if (plugin->session() != session) co_return;

  plugin->reportState("Connecting");
  if (plugin->holdsConnecting()) {
    plugin->log(QStringLiteral("test mode hold-connecting: staying at Connecting"));
    co_return;
  }
  plugin->log(QStringLiteral("checking that the node answers (no tunnel is built)"));
  QTcpSocket socket;
  plugin->setProbe(&socket);
  socket.connectToHost(request.host, request.port);
  // Until connected, refused or out of time; a stop aborts the socket.
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + kConnectCheckLimit;
  while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left <= 0ms) break;
    auto change = qCoro(&socket, &QAbstractSocket::stateChanged, left);
    co_await std::move(change);
  }
  const bool reached = socket.state() == QAbstractSocket::ConnectedState;
  plugin->setProbe(nullptr);
  if (plugin->session() != session) co_return;
  if (reached) {
    socket.abort();
    plugin->log(QStringLiteral("node answered; reporting Connected without a real tunnel"));
    plugin->reportState("Connected");
  } else {
    const std::string why = socket.errorString().toStdString();
    plugin->log(QStringLiteral("node did not answer: ") + socket.errorString());
    plugin->reportState("Disconnected", std::string("TunEstablishFailed"), "node unreachable: " + why);
  }
}

void Plugin::handle(const engine::MethodCall& call, engine::MethodReply reply) {
  const std::string& method = call.method;
  if (method == "startVpn") {
    startVpn(call.arguments, std::move(reply));
  } else if (method == "stopVpn") {
    if (!call.arguments.isNull()) {
      reply.error(kInvalidArgs, "stopVpn takes no argument");
      return;
    }
    stopVpn(std::move(reply));
  } else if (method == "queryPredisconnectedProgress") {
    if (!call.arguments.isNull()) {
      reply.error(kInvalidArgs, "queryPredisconnectedProgress takes no argument");
      return;
    }
    reply.success(engine::fromQString(state_));
  } else if (method == "setScreenLocked") {
    const engine::Map* map = call.arguments.get_if<engine::Map>();
    const engine::Value* locked = map ? map->find("locked") : nullptr;
    if (!locked || !locked->isBool()) {
      reply.error(kInvalidArgs, "setScreenLocked takes {locked: bool}");
      return;
    }
    screenLocked_ = locked->asBool();
    log(QStringLiteral("screen locked: ") + (screenLocked_ ? QStringLiteral("true") : QStringLiteral("false")));
    reply.success();
  } else {
    reply.notImplemented();  // the application's own callbacks, or something unknown
  }
}

void Plugin::startVpn(const engine::Value& arguments, engine::MethodReply reply) {
  auto checked = checkStartRequest(arguments);
  if (auto* refusal = std::get_if<Refusal>(&checked)) {
    log(QStringLiteral("startVpn refused: ") + QString::fromStdString(refusal->message));
    reply.error(refusal->code, refusal->message, refusal->key.empty() ? engine::Value() : engine::Value(refusal->key));
    return;
  }
  if (starting_) {
    reply.error(kAlreadyRunning, "a tunnel is already starting");
    return;
  }
  if (state_ != QLatin1String("Disconnected")) {
    reply.error(kAlreadyRunning, "a tunnel is already " + state_.toStdString());
    return;
  }
  StartRequest request = std::get<StartRequest>(std::move(checked));
  sharedLogPath_ = request.sharedLogPath;
  if (startFailsByMode(reply)) return;
  const uint64_t session = ++session_;
  // Starting from here on, not only once the set-up phase is through: a
  // second start meanwhile is refused as ALREADY_RUNNING.
  starting_ = true;
  // The node's address and the credentials stay out of the log.
  log(QStringLiteral("startVpn accepted (stand-in: no real tunnel will be built)"));
  runStart(this, session, std::move(request), std::move(reply));
}

void Plugin::stopVpn(engine::MethodReply reply) {
  if (stopNeverEnds_) {
    log(QStringLiteral("stopVpn (test mode stop-never-ends: the tunnel stays as it is)"));
    reply.success();
    return;
  }
  ++session_;  // a start in progress stops where it is
  starting_ = false;
  if (probe_) probe_->abort();
  log(QStringLiteral("stopVpn"));
  reply.success();
  if (state_ != QLatin1String("Disconnected")) reportState("Disconnecting");
  reportState("Disconnected");
}

}  // namespace

extern "C" void TolvoVpnKitPluginResetForTests() { Plugin::instance().resetForTests(); }

extern "C" void TolvoVpnKitPluginCApiRegisterWithRegistrar(engine::PluginRegistrar* registrar) {
  if (!registrar) return;
  Plugin::instance().attach(registrar->messenger());
}
