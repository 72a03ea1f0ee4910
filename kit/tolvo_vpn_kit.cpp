/*
 * Drives the VPN through a platform method channel and mirrors its state in process-wide signals.
 * Outgoing commands (start, stop, the predisconnect query, the screen-lock hint) go through the
 * channel. `call` turns error and not-implemented answers into exceptions, which the start and
 * stop tasks record in the error signal. Incoming native callbacks reach `handleCall` once
 * `initialize` has registered the handler. They update status, error, setup phase and load-error
 * signals, with "Disconnected" published only after a delay that any other state report cancels.
 * `setMessenger` must come first: without a channel, `initialize` throws and every command fails
 * as a missing plugin.
 */
#include "kit/tolvo_vpn_kit.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "engine/method_channel.h"
#include "engine/qt_value.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/log.h"

namespace kit {
namespace {

const QString kTag = QStringLiteral("VPN");

// The plugin answered with an error.
class PluginError : public std::runtime_error {
 public:
  // The message renders an empty plugin message as `null`, and keeps the structured error for
  // callers that need its code.
  explicit PluginError(engine::MethodError error)
      : std::runtime_error("PlatformException(" + error.code + ", " +
                           (error.message.empty() ? std::string("null") : error.message) + ", " +
                           engine::toDebugString(error.details) + ", null)"),
        error_(std::move(error)) {}
  const engine::MethodError& error() const { return error_; }

 private:
  engine::MethodError error_;
};

// Nobody answers on the channel: no plugin, or no messenger.
class MissingPluginError : public std::runtime_error {
 public:
  // Raised both when no channel exists and when the channel reports the method as not implemented.
  explicit MissingPluginError(const std::string& method)
      : std::runtime_error("no handler for method " + method + " on channel " + TolvoVpnKit::kChannelName) {}
};

// All mutable state of the kit lives here and is reached through `state()`.
struct State {
  Signal<VpnStatus> status{VpnStatus::disconnected};
  // Starts with a default-constructed VpnError, so the error signal holds a value from the
  // beginning.
  Signal<VpnErrorValue> error{std::make_shared<const VpnError>()};
  Signal<NativeLibLoadErrorValue> nativeLibLoadError;
  Signal<std::optional<QString>> setupPhase;
  std::optional<engine::Map> startParams;
  std::unique_ptr<engine::MethodChannel> channel;
  // Resetting either timer drops it, and that is how the code cancels it.
  std::unique_ptr<Timer> pendingDisconnect;
  std::unique_ptr<Timer> predisconnectPoll;
  bool pollInFlight = false;
  // A startVpn not answered yet: a second start would build a second tunnel.
  bool startInFlight = false;
  // Incremented at every start and stop of polling; a query answer carrying an older number is
  // ignored.
  quint64 pollGeneration = 0;
};

// Never destroyed: timers and the channel must not outlive the event loop in
// static destruction.
State& state() {
  static State* s = new State;
  return *s;
}

QString text(const std::exception& error) { return QString::fromUtf8(error.what()); }

QString orNull(const std::optional<QString>& value) { return value ? *value : QStringLiteral("null"); }

// Each call publishes a freshly allocated immutable error, even when the texts are unchanged.
void setError(std::optional<QString> type, std::optional<QString> detail) {
  state().error.set(std::make_shared<const VpnError>(VpnError{std::move(type), std::move(detail)}));
}

void clearError() { setError(std::nullopt, std::nullopt); }

void setStatus(VpnStatus status) { state().status.set(status); }

// Order matters: a missing channel fails before anything is sent. An error answer becomes
// PluginError, and a not-implemented one becomes MissingPluginError.
QCoro::Task<engine::MethodResult> call(std::string method, engine::Value arguments = {}) {
  engine::MethodChannel* channel = state().channel.get();
  if (!channel) throw MissingPluginError(method);
  engine::MethodResult result = co_await channel->invokeMethod(method, std::move(arguments));
  if (result.isError()) throw PluginError(result.error());
  if (result.isNotImplemented()) throw MissingPluginError(method);
  co_return result;
}

// Maps the plugin's start error codes to error types; any code not listed becomes kUnknown.
QString startErrorType(const std::string& code) {
  if (code == "ADMIN_REQUIRED") return vpn_error_type::kAdminRequired;
  if (code == "INVALID_CONFIG") return vpn_error_type::kVpnConfigMissing;
  if (code == "INVALID_ARGS") return vpn_error_type::kVpnConfigParseFailed;
  if (code == "NATIVE_EXCEPTION") return vpn_error_type::kGenericCreateTunError;
  return vpn_error_type::kUnknown;
}

QString describeFailure(const engine::MethodError& error) {
  return QStringLiteral("错误码=") + QString::fromStdString(error.code) + QStringLiteral(", 消息=") +
         (error.message.empty() ? QStringLiteral("null") : QString::fromStdString(error.message)) +
         QStringLiteral(", 详情=") + QString::fromStdString(engine::toDebugString(error.details));
}

// The guard object clears `startInFlight` on every exit, success, either catch or the final error
// path, so a failed start never blocks the next one.
QCoro::Task<void> startVpn() {
  Logger::i(QStringLiteral("[连接流程] _startVpn: 开始, platform=windows"), kTag);
  struct InFlight {
    InFlight() { state().startInFlight = true; }
    ~InFlight() { state().startInFlight = false; }
  } inFlight;
  std::exception_ptr failure;
  try {
    // `value_or` works on a copy, so the stored start parameters never receive the log path.
    engine::Map arguments = state().startParams.value_or(engine::Map{});
    // The shared log path is always the last key, whatever the map held.
    arguments.erase(engine::Value("shared_log_path"));
    arguments.insertOrAssign("shared_log_path", engine::fromQString(Logger::logFilePath()));
    auto starting = call("startVpn", std::move(arguments));
    co_await std::move(starting);
    Logger::i(QStringLiteral("[连接流程] _startVpn: 完成"), kTag);
    co_return;
  } catch (const PluginError& e) {
    const engine::MethodError& error = e.error();
    Logger::e(QStringLiteral("Windows VPN启动失败: ") + describeFailure(error), kTag);
    setStatus(VpnStatus::disconnected);
    setError(startErrorType(error.code),
             error.message.empty() ? QStringLiteral("Unknown error") : QString::fromStdString(error.message));
    failure = std::current_exception();
  } catch (const std::exception& e) {
    Logger::e(QStringLiteral("Windows VPN启动失败: ") + text(e), kTag);
    setStatus(VpnStatus::disconnected);
    setError(QString::fromLatin1(vpn_error_type::kWindowsStartError), text(e));
    failure = std::current_exception();
  }
  // Both catch paths end here. After the detailed error set inside the catch, the error signal
  // ends up with type kStartError and the exception's description as its detail.
  const QString reason = QString::fromUtf8(engine::describe(failure));
  Logger::e(QStringLiteral("[连接流程] _startVpn: 失败: ") + reason, kTag);
  setStatus(VpnStatus::disconnected);
  setError(QString::fromLatin1(vpn_error_type::kStartError), reason);
}

// Unlike a failed start, a failed stop leaves the status as it was and changes only the error
// signal, ending with kStopError.
QCoro::Task<void> stopVpn() {
  std::exception_ptr failure;
  try {
    auto stopping = call("stopVpn");
    co_await std::move(stopping);
    co_return;
  } catch (const PluginError& e) {
    const engine::MethodError& error = e.error();
    Logger::e(QStringLiteral("Windows VPN停止失败: ") + describeFailure(error), kTag);
    setError(
        QString::fromLatin1(error.code == "NATIVE_EXCEPTION" ? vpn_error_type::kGenericCreateTunError
                                                             : vpn_error_type::kUnknown),
        error.message.empty() ? QStringLiteral("Unknown error during stop") : QString::fromStdString(error.message));
    failure = std::current_exception();
  } catch (const std::exception& e) {
    Logger::e(QStringLiteral("Windows VPN停止失败: ") + text(e), kTag);
    failure = std::current_exception();
  }
  const QString reason = QString::fromUtf8(engine::describe(failure));
  Logger::e(QStringLiteral("停止VPN失败: ") + reason, kTag);
  setError(QString::fromLatin1(vpn_error_type::kStopError), reason);
}

// Safe to call when no polling runs; it still bumps the generation.
void stopPredisconnectPolling() {
  auto& s = state();
  s.predisconnectPoll.reset();
  s.pollInFlight = false;
  ++s.pollGeneration;  // an answer still on its way belongs to a finished polling
}

// Polling continues only while the answer is the exact text "PreDisconnected". Any other answer, a
// non-text or a failure stops it, provided this query still belongs to the current polling.
QCoro::Task<void> pollPredisconnected(quint64 generation) {
  auto& s = state();
  bool keepPolling = false;
  try {
    auto query = call("queryPredisconnectedProgress");
    const engine::MethodResult answer = co_await std::move(query);
    const std::string* progress = answer.value().get_if<std::string>();
    keepPolling = progress && *progress == "PreDisconnected";
  } catch (const std::exception& e) {
    // A failing query or a plugin that is gone would keep the timer going for ever.
    if (generation == s.pollGeneration) {
      Logger::w(QStringLiteral("[连接流程] queryPredisconnectedProgress 失败，停止轮询: ") + text(e), kTag);
    }
  }
  // A stale answer must not clear `pollInFlight` or stop a newer polling.
  if (generation != s.pollGeneration) co_return;
  s.pollInFlight = false;
  if (!keepPolling) stopPredisconnectPolling();
}

void startPredisconnectPolling() {
  auto& s = state();
  if (s.predisconnectPoll) return;  // one polling at a time
  const quint64 generation = ++s.pollGeneration;
  // A tick is skipped while a query is still open, so at most one query per polling is
  // outstanding.
  s.predisconnectPoll = clock().periodic(TolvoVpnKit::kPredisconnectPollInterval, [generation] {
    auto& st = state();
    if (st.pollInFlight || generation != st.pollGeneration) return;
    st.pollInFlight = true;
    detached(pollPredisconnected(generation));
  });
}

// A report that sets a status of its own wins over a pending delayed
// "disconnected", which would otherwise overwrite it.
void cancelPendingDisconnect() { state().pendingDisconnect.reset(); }

// The only exception the channel handler in `initialize` turns into an error reply to the native
// side.
struct BadCall : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A text, or none for null; anything else is a call of the wrong shape.
std::optional<QString> optionalText(const engine::Value* value, const char* what) {
  if (!value || value->isNull()) return std::nullopt;
  if (!value->isString()) throw BadCall(std::string(what) + " must be a text or null, not " + value->typeName());
  return QString::fromStdString(value->asString());
}

const engine::Map& mapArgument(const engine::Value& arguments, const char* method) {
  const engine::Map* map = arguments.get_if<engine::Map>();
  if (!map) throw BadCall(std::string(method) + ": the argument must be a map, not " + arguments.typeName());
  return *map;
}

// Every argument is validated before any signal changes, so a malformed call changes neither error
// nor status.
void onVpnStateChanged(const engine::Value& arguments) {
  const engine::Map& map = mapArgument(arguments, "onVpnStateChanged");
  const engine::Value* stateValue = map.find("state");
  if (!stateValue || !stateValue->isString()) throw BadCall("onVpnStateChanged: state must be a text");
  const QString stateText = QString::fromStdString(stateValue->asString());
  const std::optional<QString> errorType = optionalText(map.find("errorType"), "errorType");
  const std::optional<QString> errorDetail = optionalText(map.find("errorDetail"), "errorDetail");

  Logger::i(QStringLiteral("[连接流程] onVpnStateChanged: state=") + stateText + QStringLiteral(", errorType=") +
                orNull(errorType) + QStringLiteral(", errorDetail=") + orNull(errorDetail),
            kTag);
  // With neither field present the error is cleared; if only one is present, the other is stored
  // as none.
  if (!errorType && !errorDetail) {
    clearError();
  } else {
    setError(errorType, errorDetail);
    Logger::w(
        QStringLiteral("VPN Error: Type=") + orNull(errorType) + QStringLiteral(", Detail=") + orNull(errorDetail),
        kTag);
  }

  auto& s = state();
  if (stateText == QLatin1String("Connecting")) {
    Logger::i(QStringLiteral("[连接流程] onVpnStateChanged: -> Connecting"), kTag);
    cancelPendingDisconnect();
    setStatus(VpnStatus::connecting);
  } else if (stateText == QLatin1String("Reasserting")) {
    Logger::i(QStringLiteral("[连接流程] onVpnStateChanged: -> Reasserting"), kTag);
    cancelPendingDisconnect();
    setStatus(VpnStatus::reasserting);
  } else if (stateText == QLatin1String("Connected")) {
    Logger::i(QStringLiteral("[连接流程] onVpnStateChanged: -> Connected"), kTag);
    cancelPendingDisconnect();
    s.setupPhase.set(std::nullopt);
    setStatus(VpnStatus::connected);
    clearError();
  } else if (stateText == QLatin1String("Disconnecting")) {
    Logger::i(QStringLiteral("[连接流程] onVpnStateChanged: -> Disconnecting"), kTag);
    cancelPendingDisconnect();
    setStatus(VpnStatus::disconnecting);
  } else if (stateText == QLatin1String("Disconnected")) {
    // The setup phase clears at once, but the status changes only after kDisconnectedDelay. A
    // later report of Connecting, Reasserting, Connected or Disconnecting cancels it; a repeated
    // Disconnected replaces the timer and restarts the delay.
    Logger::i(QStringLiteral("[连接流程] onVpnStateChanged: -> Disconnected"), kTag);
    s.setupPhase.set(std::nullopt);
    s.pendingDisconnect =
        clock().singleShot(TolvoVpnKit::kDisconnectedDelay, [] { setStatus(VpnStatus::disconnected); });
  } else if (stateText == QLatin1String("PreDisconnected")) {
    startPredisconnectPolling();
  }
}

// Absent fields become empty strings in the signal, but "Unknown" and "No details" in the log
// line.
void onNativeLibLoadError(const engine::Value& arguments) {
  const engine::Map& map = mapArgument(arguments, "onNativeLibLoadError");
  const std::optional<QString> type = optionalText(map.find("type"), "type");
  const std::optional<QString> message = optionalText(map.find("message"), "message");
  const std::optional<QString> stackTrace = optionalText(map.find("stackTrace"), "stackTrace");
  state().nativeLibLoadError.set(std::make_shared<const NativeLibLoadError>(
      NativeLibLoadError{type.value_or(QString()), message.value_or(QString()), stackTrace.value_or(QString())}));
  Logger::e(QStringLiteral("Native library load error: ") + type.value_or(QStringLiteral("Unknown")) +
                QStringLiteral(" - ") + message.value_or(QStringLiteral("No details")),
            kTag);
}

// The six method names `handleCall` accepts; each needs a matching branch there.
constexpr std::string_view kCallbacks[] = {"onVpnStateChanged", "onNativeLibLoadError", "onScreenLockChanged",
                                           "onNetworkChanged",  "onNativeLog",          "onSetupProgress"};

bool isCallback(const std::string& method) {
  return std::find(std::begin(kCallbacks), std::end(kCallbacks), method) != std::end(kCallbacks);
}

// The node's credential never reaches the log, at whatever depth it sits.
engine::Value withoutSecrets(const engine::Value& value) {
  if (const engine::Map* map = value.get_if<engine::Map>()) {
    engine::Map shown;
    for (const auto& [key, item] : *map) {
      const std::string* name = key.get_if<std::string>();
      shown.insertOrAssign(key, name && *name == "auth" ? engine::Value("***") : withoutSecrets(item));
    }
    return shown;
  }
  if (const engine::List* list = value.get_if<engine::List>()) {
    engine::List shown;
    for (const auto& item : *list) shown.push_back(withoutSecrets(item));
    return shown;
  }
  return value;
}

// A method this side does not know is only noted: its arguments may be
// anything, a whole configuration included, and stay out of the log.
void handleCall(const engine::MethodCall& call) {
  const std::string& method = call.method;
  const engine::Value& arguments = call.arguments;
  if (!isCallback(method)) {
    Logger::i(QStringLiteral("[连接流程] _handleMethodCall: 收到原生回调 method=") + QString::fromStdString(method) +
                  QStringLiteral(" (未知方法，忽略)"),
              kTag);
    return;
  }
  Logger::i(QStringLiteral("[连接流程] _handleMethodCall: 收到原生回调 method=") + QString::fromStdString(method) +
                QStringLiteral(", args=") + QString::fromStdString(engine::toDebugString(withoutSecrets(arguments))),
            kTag);
  if (method == "onVpnStateChanged") {
    onVpnStateChanged(arguments);
  } else if (method == "onNativeLibLoadError") {
    onNativeLibLoadError(arguments);
  } else if (method == "onScreenLockChanged") {
    // The lock state is passed straight back to the plugin through `setScreenLocked`.
    if (!arguments.isBool()) throw BadCall("onScreenLockChanged: the argument must be a bool");
    const bool locked = arguments.asBool();
    Logger::i(QStringLiteral("收到锁屏状态变化: ") + (locked ? QStringLiteral("true") : QStringLiteral("false")), kTag);
    TolvoVpnKit::setScreenLocked(locked);
  } else if (method == "onNetworkChanged") {
    Logger::i(QStringLiteral("收到原生层网络变化通知，触发 api-client 重连"), kTag);
    TolvoApi::instance().notifyNetworkChange();
  } else if (method == "onNativeLog") {
    // A null or empty line is skipped; a non-text argument is a BadCall.
    const std::optional<QString> line = optionalText(&arguments, "onNativeLog");
    if (line && !line->isEmpty()) Logger::writeFormattedLog(*line);
  } else if (method == "onSetupProgress") {
    // A text sets the phase and null clears it.
    state().setupPhase.set(optionalText(&arguments, "onSetupProgress"));
  }
}

// Awaits the raw channel result, so a plugin error in the answer is not turned into a PluginError.
QCoro::Task<void> sendScreenLocked(QCoro::Task<engine::MethodResult> sending) {
  // The answer is of no interest: the lock state is only a hint for the plugin.
  co_await std::move(sending);
}

}  // namespace

// The fallback covers values outside the enumeration.
QString toString(VpnStatus status) {
  switch (status) {
    case VpnStatus::disconnected: return QStringLiteral("VpnStatus.disconnected");
    case VpnStatus::connecting: return QStringLiteral("VpnStatus.connecting");
    case VpnStatus::reasserting: return QStringLiteral("VpnStatus.reasserting");
    case VpnStatus::connected: return QStringLiteral("VpnStatus.connected");
    case VpnStatus::disconnecting: return QStringLiteral("VpnStatus.disconnecting");
  }
  return QStringLiteral("VpnStatus.unknown");
}

// The old channel is dropped first, so a null messenger leaves no channel. `initialize` registers
// the handler only on the channel present when it runs.
void TolvoVpnKit::setMessenger(engine::BinaryMessenger* messenger) {
  auto& s = state();
  s.channel.reset();
  if (messenger) s.channel = std::make_unique<engine::MethodChannel>(*messenger, kChannelName);
}

// Failures are logged and rethrown, so the caller's task fails too.
QCoro::Task<void> TolvoVpnKit::initialize() {
  try {
    Logger::i(QStringLiteral("[连接流程] initialize: 注册 method channel handler"), kTag);
    engine::MethodChannel* channel = state().channel.get();
    if (!channel) throw std::runtime_error("no messenger for the channel " + std::string(kChannelName));
    // Any known callback with well-formed arguments, and any unknown method, is answered with
    // success. Only a BadCall is answered with an error.
    channel->setMethodCallHandler([](const engine::MethodCall& call, engine::MethodReply reply) {
      try {
        handleCall(call);  // a method not ours is ignored and answered like the others
        reply.success();
      } catch (const BadCall& e) {
        Logger::w(QStringLiteral("[连接流程] _handleMethodCall: 参数错误: ") + text(e), kTag);
        reply.error(engine::kErrorCodeHandlerFailed, e.what());
      }
    });
    Logger::i(QStringLiteral("[连接流程] initialize: 完成"), kTag);
  } catch (const std::exception& e) {
    Logger::e(QStringLiteral("TolvoVpnKit初始化失败: ") + text(e), kTag, LogError(e));
    throw;
  }
  co_return;
}

// A start needs params, a disconnected status and no start still unanswered. A stop needs no
// params and any status other than disconnected. For example, params while connected, or null
// while disconnected, are only logged.
void TolvoVpnKit::toggleVpn(std::optional<engine::Map> params) {
  const VpnStatus status = state().status.peek();
  Logger::w(QStringLiteral("[连接流程] toggleVpn: 当前状态=") + toString(status) + QStringLiteral(", params=") +
                (params ? QStringLiteral("有") : QStringLiteral("null")),
            kTag);
  // One start at a time: until the plugin answers the first, the status still
  // reads disconnected.
  if (params && status == VpnStatus::disconnected && !state().startInFlight) {
    state().startParams = std::move(params);
    detached(startVpn());
  } else if (!params && status != VpnStatus::disconnected) {
    detached(stopVpn());
  } else {
    Logger::w(QStringLiteral("[连接流程] toggleVpn: 无操作 (params=") +
                  (params ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", status=") +
                  toString(status) + QStringLiteral(")"),
              kTag);
  }
}

// Failures here are only logged; the lock state is a hint, and toggling or callbacks must not fail
// because of it.
void TolvoVpnKit::setScreenLocked(bool locked) {
  try {
    engine::MethodChannel* channel = state().channel.get();
    if (!channel) throw MissingPluginError("setScreenLocked");
    engine::Map arguments{{"locked", locked}};
    auto sending = channel->invokeMethod("setScreenLocked", std::move(arguments));
    detached(sendScreenLocked(std::move(sending)));
  } catch (const std::exception& e) {
    Logger::e(QStringLiteral("设置锁屏状态失败: ") + text(e), kTag);
  }
}

// Each accessor returns a reference into the never-destroyed state, valid for the whole process.
Signal<VpnStatus>& TolvoVpnKit::vpnStatusSignal() { return state().status; }
Signal<VpnErrorValue>& TolvoVpnKit::vpnErrorSignal() { return state().error; }
Signal<NativeLibLoadErrorValue>& TolvoVpnKit::nativeLibLoadErrorSignal() { return state().nativeLibLoadError; }
Signal<std::optional<QString>>& TolvoVpnKit::setupPhaseSignal() { return state().setupPhase; }
const std::optional<engine::Map>& TolvoVpnKit::startParams() { return state().startParams; }

}  // namespace kit
