#pragma once
// What the settings tests share: the real user state, the real start-up
// manager on the scripted host, the real tunnel control with the stand-in
// plugin, the local test service and, when a test installs it, the fake clock.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/config/vpn_config_generator.h"
#include "app/services/host_channels.h"
#include "app/src/startup_manager.h"
#include "app/src/user.h"
#include "app/tests/app_session.h"
#include "app/ui/haptics.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/fake_clock.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/standin_plugin.h"
#include "testing/task_runner.h"

namespace testing_support {

class SettingsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startAppSession(service, nodeListener, appEnd));
    user = &app::User::instance();
    settle();
    runTask(app::StartupManager::instance().initialize());
    app::setHapticRecorder([this](app::HapticPulse p) { pulses.push_back(p); });
  }

  void TearDown() override {
    app::setHapticRecorder(nullptr);
    app::StartupManager::resetForTests();
    settle();
    plugin.reset();
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
  }

  static void settle() {
    for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
  }
  void loadPlugin(const QByteArray& modes = {}) { plugin = loadStandInPlugin(platformEnd, modes); }

  // Spins, moving the fake clock by `step` each round, until `done` or 20 s of
  // real time. A moving clock runs at most five times faster than the real
  // one, so the tunnel's own limits still leave a loaded machine its seconds.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds step = std::chrono::milliseconds(0)) {
    const bool moving = clock && step > std::chrono::milliseconds(0);
    QElapsedTimer timer;
    timer.start();
    bool ok = done();
    while (!ok && timer.elapsed() < 20000) {
      if (moving) clock->advance(step);
      QTest::qWait(moving ? 20 : 5);
      ok = done();
    }
    return ok;
  }

  VpnNode reachableNode() const {
    VpnNode n;
    n.set_ip("127.0.0.1");
    n.set_code("jp-1");
    n.set_name("Tokyo 1");
    n.set_countrycode("JP");
    n.set_isonline(true);
    n.mutable_hysteria()->set_port(nodeListener.serverPort());
    n.mutable_hysteria()->set_auth("tunnel-auth");
    return n;
  }
  // Starts the tunnel through the plugin, with the node current.
  void connect() {
    const VpnNode n = reachableNode();
    user->currentNodeWithReason.set(
        std::make_shared<const app::NodeWithReason>(app::NodeWithReason{n, app::NodeSelectionReason::automatic}));
    engine::Map config = runTask(app::generateVpnConfig(n));
    kit::TolvoVpnKit::toggleVpn(std::move(config));
  }

  TestService service;
  QTcpServer nodeListener;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  ScriptedHost host{platformEnd};
  std::unique_ptr<StandInPlugin> plugin;
  std::optional<FakeClock> clock;
  ConsoleCapture console;
  app::User* user = nullptr;
  std::vector<app::HapticPulse> pulses;
};

}  // namespace testing_support
