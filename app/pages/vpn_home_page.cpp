#include "app/pages/vpn_home_page.h"

namespace app {

VpnHomePage::VpnHomePage(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("vpnHomePage")); }

}  // namespace app
