/*
 * Pure functions that map the home page's state to what it draws: sizes, title, status text and
 * colour, unread badge, health banner, favourite control and the server box. Each reads only its
 * arguments plus the translation and node-name lookups. No function here keeps state between
 * calls.
 */
#include "app/pages/home_layout.h"

#include "app/src/localization.h"
#include "app/src/node_name_localizer.h"
#include "app/ui/theme.h"

namespace app::home {

MainAreaMetrics mainAreaMetrics(double availableHeightUnits) {
  // Below 420 units the compact gap of 4 and a 140 square apply; 420 itself already gets 8 and
  // 180.
  if (availableHeightUnits < kCompactBelow) return {4, 140};
  return {8, 180};
}

QString titleText(bool useLocalServer) {
  return app::tr("appTitle") + (useLocalServer ? QStringLiteral(" (本地)") : QString());
}

StatusLine statusLine(kit::VpnStatus status, const std::optional<QString>& setupPhase,
                      const std::optional<QString>& errorType) {
  using kit::VpnStatus;
  // Every state but disconnected returns here; disconnected falls through to the set-up and error
  // checks below.
  switch (status) {
    case VpnStatus::connected:
      return {app::tr("isConnected"), theme::kAccent};
    case VpnStatus::connecting:
      return {app::tr("isConnecting"), theme::kStatusGrey};
    case VpnStatus::reasserting:
      return {app::tr("isReasserting"), theme::kStatusGrey};
    case VpnStatus::disconnecting:
      return {app::tr("isDisconnecting"), theme::kStatusGrey};
    case VpnStatus::disconnected:
      break;
  }
  // An absent optional never equals a string, so with no phase and no error type the result is the
  // tap-to-connect line. The two phase texts are fixed and not looked up in the translations.
  if (setupPhase == QLatin1String(kit::kSetupPhaseWaitingSystemExtension))
    return {QStringLiteral("正在等待系统扩展激活..."), theme::kStatusGrey};
  if (setupPhase == QLatin1String(kit::kSetupPhaseConfiguringVpn))
    return {QStringLiteral("正在配置 VPN..."), theme::kStatusGrey};
  namespace t = kit::vpn_error_type;
  // Both of these error types lead to the same authorisation prompt.
  if (errorType == QLatin1String(t::kNeedsAuthorization) || errorType == QLatin1String(t::kSystemExtensionDisabled))
    return {app::tr("tapToAuthorize"), theme::kStatusLightGrey};
  if (errorType == QLatin1String(t::kProfileInvalid)) return {app::tr("vpnProfileInvalid"), theme::kStatusLightGrey};
  if (errorType == QLatin1String(t::kNeedsSystemExtensionApproval))
    return {app::tr("needsExtensionApproval"), theme::kStatusLightGrey};
  return {app::tr("tapToConnect"), theme::kStatusLightGrey};
}

QString badgeText(int unread) {
  if (unread <= 0) return {};
  if (unread >= 100) return QStringLiteral("99+");
  return QString::number(unread);
}

QString healthWarningText(const QStringList& reasons) {
  if (reasons.isEmpty()) return {};
  QStringList names;
  for (const QString& reason : reasons) {
    // An unrecognised reason is shown as its raw name rather than dropped.
    if (reason == QLatin1String("proxy_disabled")) names << app::tr("health_proxyDisabled");
    else if (reason == QLatin1String("proxy_changed")) names << app::tr("health_proxyChanged");
    else if (reason == QLatin1String("routes_removed")) names << app::tr("health_routesRemoved");
    else if (reason == QLatin1String("proxy_port_dead")) names << app::tr("health_proxyPortDead");
    else names << reason;
  }
  return Localization::tr(QStringLiteral("health_warning"), QVariantMap{{QStringLiteral("details"), names.join(QStringLiteral("; "))}});
}

FavoriteControl favoriteControl(bool fastestMode, const std::optional<VpnNode>& node, bool isFavorite) {
  // In fastest mode, and with no node chosen, the control does not toggle; only a chosen node can
  // be favourited.
  if (fastestMode) return {QStringLiteral("globe"), theme::kAccent, false};
  if (!node) return {QStringLiteral("star"), theme::kAccent, false};
  if (isFavorite) return {QStringLiteral("star-fill"), theme::kFavoriteAmber, true};
  return {QStringLiteral("star"), theme::kAccent, true};
}

QString serverTitle(bool fastestMode, const std::optional<VpnNode>& node) {
  if (fastestMode) return app::tr("vpn_fastestMode");
  if (!node) return app::tr("selectServer");
  return NodeNameLocalizer::instance().localizedName(*node);
}

int serverCount(const kit::NodesValue& nodes) {
  if (!nodes) return 0;
  int total = 0;
  // Adds up the node count of every country entry; a null list gives 0.
  for (const auto& entry : nodes->nodesbycountry()) total += entry.value().nodes_size();
  return total;
}

QString serverSubtitle(int count, int spinnerFrameIndex) {
  if (count > 0) return Localization::tr(QStringLiteral("serversAvailable"), QVariantMap{{QStringLiteral("serverCount"), count}});
  // Wraps any index, negative ones included, into the frame list: with ten frames, -3 gives ((-3 %
  // 10) + 10) % 10 = 7.
  const int i = ((spinnerFrameIndex % kSpinnerFrames.size()) + kSpinnerFrames.size()) % kSpinnerFrames.size();
  return Localization::tr(QStringLiteral("allocatingServers"), QVariantMap{{QStringLiteral("animation"), kSpinnerFrames[i]}});
}

}  // namespace app::home
