#pragma once
// Tunnel control: the application's only road to the tunnel plugin. Starts and
// stops the tunnel over the plugin's channel and turns the plugin's callbacks
// into four signals (status, error pair, native-library load error, set-up
// phase). Everything is static and lives for the whole process.
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "engine/messenger.h"
#include "engine/value.h"
#include "kit/src/utils/signal.h"

namespace kit {

// The numbers cross to the host (tray status).
enum class VpnStatus { disconnected = 0, connecting = 1, reasserting = 2, connected = 3, disconnecting = 4 };

// "VpnStatus.connected"
QString toString(VpnStatus status);

// The tunnel error pair; both none while there is no error.
struct VpnError {
  std::optional<QString> type;
  std::optional<QString> detail;
};
// Never null. Every write is a new object, so watchers hear repeats too.
using VpnErrorValue = std::shared_ptr<const VpnError>;

struct NativeLibLoadError {
  QString type;
  QString message;
  QString stackTrace;
};
using NativeLibLoadErrorValue = std::shared_ptr<const NativeLibLoadError>;  // null: none

// Error types: those this side sets and those the plugin reports.
namespace vpn_error_type {
inline constexpr char kAdminRequired[] = "AdminRequired";
inline constexpr char kVpnConfigMissing[] = "VpnConfigMissing";
inline constexpr char kVpnConfigParseFailed[] = "VpnConfigParseFailed";
inline constexpr char kGenericCreateTunError[] = "GenericCreateTunError";
inline constexpr char kUnknown[] = "Unknown";
inline constexpr char kWindowsStartError[] = "WindowsStartError";
inline constexpr char kStartError[] = "StartError";
inline constexpr char kStopError[] = "StopError";
inline constexpr char kTunEstablishFailed[] = "TunEstablishFailed";
inline constexpr char kDnsSetupFailed[] = "DnsSetupFailed";
inline constexpr char kInvalidFileDescriptor[] = "InvalidFileDescriptor";
inline constexpr char kServiceStopRequest[] = "ServiceStopRequest";
inline constexpr char kNeedsAuthorization[] = "NeedsAuthorization";
inline constexpr char kSystemExtensionDisabled[] = "SystemExtensionDisabled";
inline constexpr char kProfileInvalid[] = "ProfileInvalid";
inline constexpr char kNeedsSystemExtensionApproval[] = "NeedsSystemExtensionApproval";
inline constexpr char kNone[] = "None";
}  // namespace vpn_error_type

// Set-up phases the screens know.
inline constexpr char kSetupPhaseWaitingSystemExtension[] = "waiting_system_extension";
inline constexpr char kSetupPhaseConfiguringVpn[] = "configuring_vpn";

class TolvoVpnKit {
 public:
  TolvoVpnKit() = delete;

  static constexpr char kChannelName[] = "tech.quorvane.tolvovpn_kit/method";
  static constexpr auto kDisconnectedDelay = std::chrono::milliseconds(500);
  static constexpr auto kPredisconnectPollInterval = std::chrono::milliseconds(200);

  // The application's end of the engine's messenger, set by the entry before
  // the start-up sequence runs. Without one every call to the plugin fails as
  // a missing plugin does.
  static void setMessenger(engine::BinaryMessenger* messenger);

  // Installs the handler of the plugin's calls; those that come earlier find
  // none. Throws when there is no messenger.
  static QCoro::Task<void> initialize();

  // A map while disconnected starts the tunnel, unless an earlier start is
  // still unanswered; none while in any other state stops it; anything else
  // only logs. Returns at once.
  static void toggleVpn(std::optional<engine::Map> params);

  // Tells the plugin, without waiting for its answer.
  static void setScreenLocked(bool locked);

  static Signal<VpnStatus>& vpnStatusSignal();
  static Signal<VpnErrorValue>& vpnErrorSignal();
  static Signal<NativeLibLoadErrorValue>& nativeLibLoadErrorSignal();
  static Signal<std::optional<QString>>& setupPhaseSignal();

  // The configuration of the last accepted start.
  static const std::optional<engine::Map>& startParams();
};

}  // namespace kit
