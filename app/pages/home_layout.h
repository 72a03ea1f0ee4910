#pragma once
// What the home page shows, as plain functions of the state it draws: the
// status line, the server section, the badge, the banner text and the sizes
// of the main area in units.
#include <QColor>
#include <QString>
#include <QStringList>
#include <optional>

#include "TolvoAPI.pb.h"
#include "kit/src/tolvo_api.h"
#include "kit/tolvo_vpn_kit.h"

namespace app::home {

// The main area below this height (units) uses the compact spacing.
inline constexpr double kCompactBelow = 420;
struct MainAreaMetrics {
  double statusGap;     // between the status text and the button's square
  double buttonSquare;  // the square that holds the connect button
};
MainAreaMetrics mainAreaMetrics(double availableHeightUnits);

inline constexpr double kConnectButtonSize = 150;
inline constexpr double kServerBoxWidth = 240;
inline constexpr double kServerBoxHeight = 56;
inline constexpr double kStatusFontSize = 20;

// "appTitle", and " (本地)" against the local service.
QString titleText(bool useLocalServer);

struct StatusLine {
  QString text;
  QColor colour;
};
// The set-up phase wins over the error type while disconnected.
StatusLine statusLine(kit::VpnStatus status, const std::optional<QString>& setupPhase,
                      const std::optional<QString>& errorType);

// The unread badge: empty (hidden) at 0 or below, the number up to 99, "99+" from 100.
QString badgeText(int unread);

// The banner's text for the anomaly names, in their order; empty when none.
QString healthWarningText(const QStringList& reasons);

struct FavoriteControl {
  QString icon;  // bootstrap-icons name
  QColor colour;
  bool toggles;
};
FavoriteControl favoriteControl(bool fastestMode, const std::optional<VpnNode>& node, bool isFavorite);

QString serverTitle(bool fastestMode, const std::optional<VpnNode>& node);
// Nodes over all countries of the list; 0 for none.
int serverCount(const kit::NodesValue& nodes);

inline const QStringList kSpinnerFrames = {QStringLiteral("⠋"), QStringLiteral("⠙"), QStringLiteral("⠹"),
                                           QStringLiteral("⠸"), QStringLiteral("⠼"), QStringLiteral("⠴"),
                                           QStringLiteral("⠦"), QStringLiteral("⠧"), QStringLiteral("⠇"),
                                           QStringLiteral("⠏")};
QString serverSubtitle(int serverCount, int spinnerFrameIndex);

}  // namespace app::home
