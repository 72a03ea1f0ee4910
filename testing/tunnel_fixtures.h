#pragma once
// Shared by the tunnel control's and the stand-in plugin's tests.
#include <QHostAddress>
#include <QTcpServer>
#include <string>

#include "engine/value.h"

namespace testing_support {

// The sixteen keys of a tunnel configuration, for a node at host:port: what
// the generator makes for that node alone with the service at 127.0.0.1:18443
// and 300/100 Mbit/s (app/tests/tunnel_fixture_test.cpp holds it to that).
inline engine::Map sampleTunnelConfig(const std::string& host, int port) {
  return engine::Map{
      {"server_ip", host},
      {"server_port", port},
      {"auth", "secret-auth"},
      {"cc_rx", 37500000},
      {"cc_tx", 12500000},
      {"device_id", "ABCDEF12"},
      {"tolvo_api_domain_port", "127.0.0.1:18443"},
      {"remote_dns_servers", "8.8.8.8,1.1.1.1"},
      {"mode", "smart"},
      {"log_level", "info"},
      {"http_proxy_port", 1087},
      {"socks_proxy_port", 1086},
      {"direct_ip_cidrs",
       "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,223.5.5.5/32,223.6.6.6/32,119.29.29.29/32,119.28.28.28/32,"
       "114.114.114.114/32,180.76.76.76/32,1.12.12.12/32,120.53.53.53/32,127.0.0.1/32"},
      {"fastest_mode", true},
      {"cluster_enabled", true},
      {"compatibility_mode", false},
  };
}

// A loopback port that nothing listens on (taken and given back).
inline quint16 closedPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  const quint16 port = server.serverPort();
  server.close();
  return port;
}

}  // namespace testing_support
