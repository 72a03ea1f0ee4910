/*
 * The settings logic, with no widgets: it reads and writes the start-up choices through
 * StartupManager, changes tunnel modes on the User singleton and then reconnects, copies the
 * device identifier, counts version taps to turn on log collection, and restarts by stopping the
 * tunnel and exiting. Each coroutine that touches the state holds a QPointer, and after every
 * await alive() checks that the object still exists and close() has not run before it writes a
 * field or emits redrawRequested. close() also empties the hooks, so a late task finds none to
 * call.
 */
#include "app/pages/settings_state.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/config/vpn_config_generator.h"
#include "app/src/startup_manager.h"
#include "app/src/user.h"
#include "app/ui/haptics.h"
#include "engine/platform.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/storage.h"

namespace app {
namespace {

using kit::TolvoVpnKit;
using kit::VpnStatus;

// The same key is read by logCollectionEnabled and written by activateLogCollection.
const QString kLogCollectionKey = QStringLiteral("log_collection_enabled");

// While the status is any of these three, the mode setters and modesEnabled refuse changes.
bool transitional(VpnStatus status) {
  return status == VpnStatus::connecting || status == VpnStatus::disconnecting || status == VpnStatus::reasserting;
}

// This is null until User is initialised, and every caller checks for that.
User* user() { return User::isInitialized() ? &User::instance() : nullptr; }

}  // namespace

// Worked example: a 12-character id gives its first 4, then 4 asterisks, then its last 4. A
// 30-character id gets min(22, 20) = 20 asterisks, so the result is 28 characters long.
QString maskSecureId(const QString& secureId) {
  const qsizetype n = secureId.size();
  if (n <= 8) return QString(n, u'*');
  return secureId.left(4) + QString(std::min<qsizetype>(n - 8, 20), u'*') + secureId.right(4);
}

SettingsState::SettingsState(QObject* parent) : QObject(parent) {}

SettingsState::~SettingsState() { close(); }

void SettingsState::setHooks(PageHooks hooks) { hooks_ = std::move(hooks); }

// Because closed_ is checked here, open() after close() does nothing.
void SettingsState::open() {
  if (opened_ || closed_) return;
  opened_ = true;
  kit::detached(loadStartupState(QPointer<SettingsState>(this)));
}

void SettingsState::close() {
  if (closed_) return;
  closed_ = true;
  hooks_ = {};
}

bool SettingsState::logCollectionEnabled() {
  try {
    // A missing value gives false through value_or.
    return kit::GlobalStorage::storage().read<bool>(kLogCollectionKey).value_or(false);
  } catch (const kit::StorageError&) {
    return false;  // unset, or of another type
  }
}

// This uses get(), while the setters use peek() to read the status only once.
bool SettingsState::modesEnabled() { return !transitional(TolvoVpnKit::vpnStatusSignal().get()); }

// A null config gives false.
bool SettingsState::showsRouting(const kit::ConfigValue& config) { return config && config->countrycode() == "CN"; }

QString SettingsState::maskedSecureId() {
  User* u = user();
  return maskSecureId(u ? u->secureId() : QString());
}

// ---- Start-up choices

QCoro::Task<void> SettingsState::loadStartupState(QPointer<SettingsState> self) {
  StartupManager& manager = StartupManager::instance();
  // Initialisation is awaited before isEnabled is asked. All values are read before the alive
  // check, and no field is written until after it.
  co_await manager.completeInitialization();
  const bool enabled = co_await manager.isEnabled();
  const bool autoConnect = manager.getAutoConnectOnStartup();
  const bool showWindow = manager.getShowWindowOnStartup();
  if (!alive(self)) co_return;
  self->launchAtStartup_ = enabled;
  self->autoConnectOnStartup_ = autoConnect;
  self->showWindowOnStartup_ = showWindow;
  self->loaded_ = true;
  emit self->redrawRequested();
}

void SettingsState::setLaunchAtStartup(bool on) {
  if (!isOpen()) return;
  kit::detached(switchLaunch(QPointer<SettingsState>(this), on));
}

QCoro::Task<void> SettingsState::switchLaunch(QPointer<SettingsState> self, bool on) {
  StartupManager& manager = StartupManager::instance();
  if (on) {
    const bool enabled = co_await manager.enableLaunchAtStartup();
    // If enabling fails, launchAtStartup_ keeps its old value and only the hook, if it is set, is
    // told.
    if (!alive(self)) co_return;
    if (enabled) {
      self->launchAtStartup_ = true;
      emit self->redrawRequested();
    } else if (self->hooks_.showEnableStartupFailed) {
      self->hooks_.showEnableStartupFailed();
    }
    co_return;
  }
  const bool disabled = co_await manager.disableLaunchAtStartup();
  // A failed disable leaves all three fields as they were.
  if (!alive(self) || !disabled) co_return;
  self->launchAtStartup_ = false;
  // Auto-connect is cleared here to match the disabled launch.
  self->autoConnectOnStartup_ = false;
  // The stored choice, which disabling keeps: the next start follows it.
  self->showWindowOnStartup_ = manager.getShowWindowOnStartup();
  emit self->redrawRequested();
}

void SettingsState::setShowWindowOnStartup(bool on) {
  // launchAtStartup_ stays false until loadStartupState finishes, so this choice is ignored until
  // then.
  if (!isOpen() || !launchAtStartup_) return;
  kit::detached(chooseShowWindow(QPointer<SettingsState>(this), on));
}

QCoro::Task<void> SettingsState::chooseShowWindow(QPointer<SettingsState> self, bool on) {
  co_await StartupManager::instance().setShowWindowOnStartup(on);
  if (!alive(self)) co_return;
  // The field changes only once the manager's call has finished and the page is still open.
  self->showWindowOnStartup_ = on;
  emit self->redrawRequested();
}

void SettingsState::setAutoConnectOnStartup(bool on) {
  if (!isOpen() || !launchAtStartup_) return;
  kit::detached(chooseAutoConnect(QPointer<SettingsState>(this), on));
}

QCoro::Task<void> SettingsState::chooseAutoConnect(QPointer<SettingsState> self, bool on) {
  co_await StartupManager::instance().setAutoConnectOnStartup(on);
  if (!alive(self)) co_return;
  self->autoConnectOnStartup_ = on;
  emit self->redrawRequested();
}

// ---- Modes

void SettingsState::setClusterEnabled(bool on) {
  User* u = user();
  // The status at the moment of the change: a tunnel between states is left alone.
  if (!isOpen() || !u || transitional(TolvoVpnKit::vpnStatusSignal().peek())) return;
  u->setClusterEnabled(on);
  // The reconnect runs detached, so the setter returns before it finishes.
  kit::detached(reconnectVpnIfConnected());
}

void SettingsState::setCompatibilityMode(bool on) {
  User* u = user();
  if (!isOpen() || !u || transitional(TolvoVpnKit::vpnStatusSignal().peek())) return;
  u->setCompatibilityMode(on);
  kit::detached(reconnectVpnIfConnected());
}

void SettingsState::chooseRouting(bool smart) {
  User* u = user();
  if (!isOpen() || !u) return;
  // Choosing the mode already set returns early, so no needless reconnect happens.
  if (u->smartCnVpnModeSignal.peek() == smart || transitional(TolvoVpnKit::vpnStatusSignal().peek())) return;
  u->setSmartCnVpnMode(smart);
  kit::detached(reconnectVpnIfConnected());
}

// ---- Device identifier

QString SettingsState::copyDeviceId() {
  // This path does not check isOpen.
  User* u = user();
  const QString id = u ? u->secureId() : QString();
  QGuiApplication::clipboard()->setText(id);
  hapticFeedback(HapticPulse::light);
  return id;
}

// ---- The hidden gesture, log collection and the restart

void SettingsState::versionTapped() {
  // Once collection is on, taps are ignored and the count stops changing.
  if (!isOpen() || logCollectionEnabled()) return;
  const kit::Clock::TimePoint now = kit::clock().now();
  // Whole seconds, truncated: 3.999 s still counts.
  if (lastVersionTap_ && std::chrono::duration_cast<std::chrono::seconds>(now - *lastVersionTap_) > kVersionTapGap) {
    versionTapCount_ = 0;
  }
  lastVersionTap_ = now;
  // The fifth tap sets the count back to zero before activation starts.
  if (++versionTapCount_ < kVersionTaps) return;
  versionTapCount_ = 0;
  kit::detached(activateLogCollection(QPointer<SettingsState>(this)));
}

QCoro::Task<void> SettingsState::activateLogCollection(QPointer<SettingsState> self) {
  // shared_from_this keeps the storage alive across the awaits below.
  const auto storage = kit::GlobalStorage::storage().shared_from_this();
  storage->write(kLogCollectionKey, true);
  // The flag is flushed before logging is switched on.
  co_await storage->flushed();
  co_await kit::Logger::enableLogCollection();
  // This log line is written even if the page has closed, while the redraw and the dialog need it
  // open.
  kit::Logger::i(QStringLiteral("Log collection activated and persisted"), QStringLiteral("DIAG"));
  if (!alive(self)) co_return;
  emit self->redrawRequested();
  if (self && self->hooks_.showRestartDialog) self->hooks_.showRestartDialog();
}

// This is static and holds no page pointer.
void SettingsState::restartApplication() { kit::detached(stopAndExit()); }

QCoro::Task<void> SettingsState::stopAndExit() {
  if (TolvoVpnKit::vpnStatusSignal().peek() != VpnStatus::disconnected) {
    // The toggle is sent only once. The wait is at most 50 × 100 ms = 5 s and stops early on
    // disconnected.
    TolvoVpnKit::toggleVpn(std::nullopt);
    for (int step = 0; step < kRestartSteps; ++step) {
      co_await kit::clock().sleep(kRestartStep);
      if (TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::disconnected) break;
    }
  }
  // The orderly exit flushes the log and the storage; nothing starts the program again.
  engine::exitProcess(0);
}

}  // namespace app
