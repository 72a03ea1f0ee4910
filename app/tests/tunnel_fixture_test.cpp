// The tunnel configuration the kit's and the plugin's tests (and the codec
// benchmark) use stands for the generator's real output.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/config/vpn_config_generator.h"
#include "testing/tunnel_fixtures.h"

namespace {

TEST(TunnelFixture, IsWhatTheGeneratorMakesForThatNode) {
  VpnNode node;
  node.set_ip("198.51.100.1");
  node.mutable_hysteria()->set_port(8443);
  node.mutable_hysteria()->set_auth("secret-auth");
  app::VpnConfigInputs in;
  ClientConfigResponse config;
  config.set_maxispdownloadbandwidth(300);
  config.set_maxuploadbandwidth(100);
  in.clientConfig = std::make_shared<const ClientConfigResponse>(config);
  in.secureId = QStringLiteral("ABCDEF12");
  in.apiDomainPort = QStringLiteral("127.0.0.1:18443");
  // Map equality includes the order of the keys and the kind of each value.
  EXPECT_EQ(QCoro::waitFor(app::generateVpnConfig(node, in)), testing_support::sampleTunnelConfig("198.51.100.1", 8443));
}

}  // namespace
