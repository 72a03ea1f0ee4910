/*
 * Serves the "tolvo/connectivity" channel from Qt's QNetworkInformation. Registration creates the
 * channel and defers backend loading to the event loop. watch() loads a backend once and connects
 * the reachability and medium signals through a watcher object. Each change is mapped by kindsOf
 * to a one-element list and sent by report only when it differs from the last state sent. A check
 * call runs watch() as well, so the first check can load the backend itself and answer at once.
 * The one Plugin object holds the channel, last state and watcher across registrations.
 */
#include "plugins/connectivity_plugin/connectivity_plugin.h"

#include <QNetworkInformation>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtDebug>
#include <memory>
#include <optional>

#include "engine/detached.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "engine/qt_value.h"
#include "engine/value.h"

namespace {

constexpr char kChannelName[] = "tolvo/connectivity";

using Reachability = QNetworkInformation::Reachability;
using TransportMedium = QNetworkInformation::TransportMedium;

// Reachability decides only the "none" case; otherwise the medium alone picks the kind. So Local
// with WiFi gives "wifi", and Online with Bluetooth gives "other".
QStringList kindsOf(Reachability reachability, TransportMedium medium) {
  if (reachability == Reachability::Disconnected) return {QStringLiteral("none")};
  switch (medium) {
    case TransportMedium::WiFi: return {QStringLiteral("wifi")};
    case TransportMedium::Ethernet: return {QStringLiteral("ethernet")};
    case TransportMedium::Cellular: return {QStringLiteral("mobile")};
    default: return {QStringLiteral("other")};
  }
}

engine::Value listOf(const QStringList& kinds) {
  engine::List list;
  for (const QString& kind : kinds) list.push_back(engine::fromQString(kind));
  return list;
}

class Plugin {
 public:
  static Plugin& instance() {
    static Plugin* plugin = new Plugin;  // never destroyed: the channel may outlive static destruction
    return *plugin;
  }

  void attach(engine::BinaryMessenger& messenger) {
    // Read again on each registration, so tests can switch the mode between registrations.
    noBackendMode_ = QString::fromUtf8(qgetenv("TOLVO_PLUGIN_TEST_MODES"))
                         .split(u',', Qt::SkipEmptyParts)
                         .contains(QStringLiteral("no-network-backend"));
    // Deleting the watcher breaks its signal connections and nulls the QPointer. tried_ then
    // becomes false, so watch() runs again and only logs.
    if (noBackendMode_) delete watcher_.data();  // what an earlier registration watched goes quiet
    // A registration that already has a live watcher keeps it and never loads again. One whose
    // earlier attempt failed, or was in test mode, gets another try.
    tried_ = watcher_ != nullptr;
    // Replacing the unique_ptr destroys the previous channel, so only the newest messenger is
    // served.
    channel_ = std::make_unique<engine::MethodChannel>(messenger, kChannelName);
    channel_->setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodReply reply) {
      if (call.method == "check") {
        watch();
        // Also nullopt when the Qt instance exists but this plugin holds no watcher, as in the
        // test mode.
        if (const auto kinds = backendKinds()) {
          reply.success(listOf(*kinds));
        } else {
          reply.error("UNAVAILABLE", "no network-information backend");
        }
      } else {
        reply.notImplemented();
      }
    });
    // Loading a backend takes some milliseconds: not inside the host's registration.
    QTimer::singleShot(0, [this] { watch(); });
  }

  // A state as the backend reported it; only a change goes out.
  void report(const QStringList& kinds) {
    // Both are optionals, so a reset last_ (nullopt) never equals a list and the next report
    // always goes out.
    if (last_ == kinds) return;
    last_ = kinds;
    // Fire-and-forget: the application's reply is not awaited, and nothing goes out before a
    // channel exists.
    if (channel_) engine::detached(channel_->invokeMethod("onConnectivityChanged", listOf(kinds)));
  }

  void resetForTests() { last_.reset(); }

 private:
  std::optional<QStringList> backendKinds() const {
    const QNetworkInformation* information = QNetworkInformation::instance();
    // Checking watcher_ keeps check in step with watch(): no watcher means no reported state, even
    // if another caller loaded a backend.
    if (!watcher_ || !information) return std::nullopt;
    return kindsOf(information->reachability(), information->transportMedium());
  }

  // Loads a backend once; without one the plugin stays silent.
  void watch() {
    // Set before any work, so a failed load is not retried on every check; only a new registration
    // clears it.
    if (tried_) return;
    tried_ = true;
    if (noBackendMode_) {
      qInfo("connectivity plugin: no network-information backend (test mode); no changes are reported");
      return;
    }
    // An already loaded instance is reused. Otherwise the default backend is tried first, then any
    // backend offering reachability.
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend() &&
        !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
      qInfo("connectivity plugin: no network-information backend (of \"%s\"); no changes are reported",
            qPrintable(QNetworkInformation::availableBackends().join(QStringLiteral(", "))));
      return;
    }
    QNetworkInformation* information = QNetworkInformation::instance();
    // Parented to the backend, so the watcher, and with it the connections, die if the backend
    // goes away; the QPointer then reads null.
    watcher_ = new QObject(information);
    last_ = backendKinds();  // the state at the start is no change
    const auto changed = [this] {
      if (const auto kinds = backendKinds()) report(*kinds);
    };
    // Both signals share one handler, which reads both values afresh. A change to either property
    // yields a full new state, which report filters for repeats.
    QObject::connect(information, &QNetworkInformation::reachabilityChanged, watcher_, changed);
    QObject::connect(information, &QNetworkInformation::transportMediumChanged, watcher_, changed);
  }

  std::unique_ptr<engine::MethodChannel> channel_;
  std::optional<QStringList> last_;  // the last state reported, against repeats
  QPointer<QObject> watcher_;        // the context of the backend's connections, while watching
  bool tried_ = false;
  bool noBackendMode_ = false;
};

}  // namespace

extern "C" void ConnectivityPluginRegisterWithRegistrar(engine::PluginRegistrar* registrar) {
  if (!registrar) return;
  Plugin::instance().attach(registrar->messenger());
}

extern "C" void ConnectivityPluginReportForTests(int reachability, int transportMedium) {
  Plugin::instance().report(
      kindsOf(static_cast<Reachability>(reachability), static_cast<TransportMedium>(transportMedium)));
}

extern "C" void ConnectivityPluginResetForTests() { Plugin::instance().resetForTests(); }
