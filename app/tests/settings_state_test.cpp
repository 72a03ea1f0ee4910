// The settings page's behaviour without widgets: the real user state, the
// real start-up manager on the scripted host, the real tunnel control with the
// stand-in plugin, the local test service, and the fake clock for the gesture
// and the restart.
#include "app/pages/settings_state.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config/vpn_config_generator.h"
#include "app/services/host_channels.h"
#include "app/src/startup_manager.h"
#include "app/src/user.h"
#include "app/tests/settings_session.h"
#include "app/ui/haptics.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/exit_recorder.h"
#include "testing/fake_clock.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/standin_plugin.h"
#include "testing/task_runner.h"

namespace {

using namespace std::chrono_literals;
using app::SettingsState;
using kit::TolvoVpnKit;
using kit::VpnStatus;

// Counts occurrences of part in text. Each search restarts one past the previous hit, so
// overlapping matches count: "aaa" holds "aa" twice.
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A missing flag reads as false.
bool storedLogCollection() {
  return kit::GlobalStorage::storage().read<bool>(QStringLiteral("log_collection_enabled")).value_or(false);
}

TEST(SettingsMask, SecureIdTable) {
  // The ids are built from the alphabet repeating from 'A'. At 0 the result is empty, at 8 all
  // stars, and at 9 one star sits between the first and last four. At 22 and 28 the stars fill the
  // middle; at 200 the stars stay at 20, so the masked form is 28 characters long and ends with
  // the id's last four ("OPQR").
  const std::pair<int, QString> rows[] = {
      {0, ""},
      {8, "********"},
      {9, "ABCD*FGHI"},
      {22, "ABCD" + QString(14, '*') + "STUV"},
      {28, "ABCD" + QString(20, '*') + "YZAB"},
      {200, "ABCD" + QString(20, '*') + "OPQR"},
  };
  for (const auto& [n, masked] : rows) {
    QString id;
    for (int i = 0; i < n; ++i) id += QChar(u'A' + (i % 26));
    EXPECT_EQ(app::maskSecureId(id), masked) << n;
  }
}

TEST(SettingsRouting, OnlyForTheCountryCodeCN) {
  const auto config = [](const char* code) {
    auto c = std::make_shared<ClientConfigResponse>();
    c->set_countrycode(code);
    return kit::ConfigValue(c);
  };
  // No config, lowercase, another country and an empty code all hide routing; only the exact "CN"
  // shows it.
  EXPECT_FALSE(SettingsState::showsRouting(nullptr));
  EXPECT_FALSE(SettingsState::showsRouting(config("cn")));
  EXPECT_FALSE(SettingsState::showsRouting(config("US")));
  EXPECT_FALSE(SettingsState::showsRouting(config("")));
  EXPECT_TRUE(SettingsState::showsRouting(config("CN")));
}

class SettingsStateTest : public testing_support::SettingsSession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SettingsSession::SetUp());
    state = std::make_unique<SettingsState>();
    // The hooks count failure notices and restart dialog requests in place of drawing them, so the
    // tests can assert how many times the state asked for each.
    SettingsState::PageHooks hooks;
    hooks.showEnableStartupFailed = [this] { ++enableFailures; };
    hooks.showRestartDialog = [this] { ++restartDialogs; };
    state->setHooks(std::move(hooks));
  }

  void TearDown() override {
    // The state is destroyed before the session resets the start-up manager and the plugin.
    state.reset();
    SettingsSession::TearDown();
  }

  void openState() {
    state->open();
    // Opening loads the start-up answers asynchronously, so the tests wait for them before reading
    // launch values.
    ASSERT_TRUE(waitUntil([this] { return state->isStartupStateLoaded(); }));
  }
  bool statusIs(VpnStatus status) const { return TolvoVpnKit::vpnStatusSignal().peek() == status; }

  std::unique_ptr<SettingsState> state;
  int enableFailures = 0;
  int restartDialogs = 0;
};

// ---- Modes

TEST_F(SettingsStateTest, ModesAndRoutingAreRefusedWhileConnecting) {
  loadPlugin("hold-connecting");
  openState();
  connect();
  // The hold-connecting mode keeps the tunnel in connecting; every change request made now is
  // dropped, including the manual-routing mark.
  ASSERT_TRUE(waitUntil([this] { return statusIs(VpnStatus::connecting); }));
  EXPECT_FALSE(SettingsState::modesEnabled());
  state->setClusterEnabled(false);
  state->setCompatibilityMode(true);
  state->chooseRouting(false);
  EXPECT_TRUE(user->clusterEnabled());
  EXPECT_FALSE(user->compatibilityMode());
  EXPECT_TRUE(user->smartCnVpnMode());
  EXPECT_FALSE(user->hasManuallyChangedSmartRouting());

  // The selected segment does nothing even when the tunnel is idle.
  TolvoVpnKit::toggleVpn(std::nullopt);
  // The clock is installed after the stop request so the 100 ms steps in the wait advance it to
  // disconnected.
  clock.emplace();
  ASSERT_TRUE(waitUntil([this] { return statusIs(VpnStatus::disconnected); }, 100ms));
  EXPECT_TRUE(SettingsState::modesEnabled());
  // Choosing the mode already in effect, smart routing, does not count as a manual change; only
  // the switch to global does.
  state->chooseRouting(true);
  EXPECT_FALSE(user->hasManuallyChangedSmartRouting());
  state->chooseRouting(false);
  EXPECT_FALSE(user->smartCnVpnMode());
  EXPECT_TRUE(user->hasManuallyChangedSmartRouting());
  state->setCompatibilityMode(true);
  EXPECT_TRUE(user->compatibilityMode());
}

TEST_F(SettingsStateTest, ClusterOffWhileConnectedReconnectsWithTheNewMode) {
  loadPlugin();
  openState();
  clock.emplace();
  connect();
  ASSERT_TRUE(waitUntil([this] { return statusIs(VpnStatus::connected); }, 100ms));
  // Counts the kit's tunnel start lines in the console before the change, so the wait below can
  // require exactly one more start.
  const int startsBefore = countOf(console.all(), "_startVpn: 开始");
  state->setClusterEnabled(false);
  EXPECT_FALSE(user->clusterEnabled());
  // The storage entry under this key holds false after the change.
  EXPECT_EQ(kit::GlobalStorage::storage().read<bool>(QStringLiteral("B4C8E1A7-3F95-4D2B-A6E0-9C1D5F8B7A23")), false);
  ASSERT_TRUE(waitUntil(
      [&] { return countOf(console.all(), "_startVpn: 开始") == startsBefore + 1 && statusIs(VpnStatus::connected); },
      100ms));
  // The log order proves a restart rather than a second tunnel: an accepted start, then a stop
  // after it, then another accepted start after the stop.
  const std::string log = console.all();
  const size_t firstStart = log.find("startVpn accepted");
  const size_t stop = log.find("[VpnKitPlugin] stopVpn", firstStart);
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_NE(log.find("startVpn accepted", stop), std::string::npos);
  // The new start carries the cluster setting as false in its parameters.
  EXPECT_EQ(*TolvoVpnKit::startParams()->find("cluster_enabled"), engine::Value(false));
}

// ---- Launch at log-on

TEST_F(SettingsStateTest, LaunchOnFailureAndOffWithTheStoredChoice) {
  openState();
  QSignalSpy redraws(state.get(), &SettingsState::redrawRequested);
  EXPECT_FALSE(state->launchAtStartup());
  // The two choices wait for launch at log-on.
  state->setShowWindowOnStartup(false);
  state->setAutoConnectOnStartup(true);
  settle();
  EXPECT_TRUE(app::StartupManager::instance().getShowWindowOnStartup());
  EXPECT_FALSE(app::StartupManager::instance().getAutoConnectOnStartup());

  state->setLaunchAtStartup(true);
  ASSERT_TRUE(waitUntil([&] { return state->launchAtStartup(); }));
  // Enabling asks for exactly one redraw, shows the defaults, and registers one task with the
  // host.
  EXPECT_EQ(redraws.count(), 1);
  EXPECT_TRUE(state->showWindowOnStartup());
  EXPECT_FALSE(state->autoConnectOnStartup());
  EXPECT_EQ(host.argumentsOf("createAdminTask").size(), 1u);

  state->setShowWindowOnStartup(false);
  ASSERT_TRUE(waitUntil([&] { return !state->showWindowOnStartup(); }));
  state->setAutoConnectOnStartup(true);
  ASSERT_TRUE(waitUntil([&] { return state->autoConnectOnStartup(); }));
  EXPECT_FALSE(app::StartupManager::instance().getShowWindowOnStartup());
  EXPECT_TRUE(app::StartupManager::instance().getAutoConnectOnStartup());

  // Disabling clears auto-connect in both the state and the manager, but keeps the user's stored
  // show-window choice.
  state->setLaunchAtStartup(false);
  ASSERT_TRUE(waitUntil([&] { return !state->launchAtStartup(); }));
  EXPECT_FALSE(state->autoConnectOnStartup());
  EXPECT_FALSE(app::StartupManager::instance().getAutoConnectOnStartup());
  // What the next start will do: the stored choice, not a reset to "show".
  EXPECT_FALSE(state->showWindowOnStartup());

  // The host refuses: the page is told, and launch at log-on stays off.
  host.taskFailure = "Failed to register task: Access is denied.";
  // On a refused registration the failure hook runs once and no redraw is requested.
  const int redrawsBefore = static_cast<int>(redraws.count());
  state->setLaunchAtStartup(true);
  ASSERT_TRUE(waitUntil([&] { return enableFailures == 1; }));
  EXPECT_FALSE(state->launchAtStartup());
  EXPECT_EQ(redraws.count(), redrawsBefore);
}

TEST_F(SettingsStateTest, OpeningReadsTheStoredChoices) {
  ASSERT_TRUE(testing_support::runTask(app::StartupManager::instance().enableLaunchAtStartup()));
  ASSERT_TRUE(testing_support::runTask(app::StartupManager::instance().setShowWindowOnStartup(false)));
  ASSERT_TRUE(testing_support::runTask(app::StartupManager::instance().setAutoConnectOnStartup(true)));
  // The page's initial values until the answers are in.
  EXPECT_FALSE(state->launchAtStartup());
  EXPECT_TRUE(state->showWindowOnStartup());
  EXPECT_FALSE(state->autoConnectOnStartup());
  QSignalSpy redraws(state.get(), &SettingsState::redrawRequested);
  openState();
  // Loading the three stored answers produces one redraw, not one per answer.
  EXPECT_EQ(redraws.count(), 1);
  EXPECT_TRUE(state->launchAtStartup());
  EXPECT_FALSE(state->showWindowOnStartup());
  EXPECT_TRUE(state->autoConnectOnStartup());
}

// A closed page's calls still finish in the start-up manager; the state
// takes none of their answers and tells the page nothing.
TEST_F(SettingsStateTest, AnswersAfterTheCloseChangeNothing) {
  openState();
  QSignalSpy redraws(state.get(), &SettingsState::redrawRequested);
  // The state is closed while the enable request is still in flight. The host still receives the
  // task, but the state takes no answer and requests no redraw.
  state->setLaunchAtStartup(true);
  state->close();
  ASSERT_TRUE(waitUntil([&] { return host.argumentsOf("createAdminTask").size() == 1u; }));
  settle();
  EXPECT_FALSE(state->launchAtStartup());
  EXPECT_EQ(redraws.count(), 0);
  // Calls after the close start nothing.
  state->setLaunchAtStartup(false);
  state->versionTapped();
  settle();
  EXPECT_TRUE(testing_support::runTask(app::StartupManager::instance().isEnabled()));
  EXPECT_EQ(state->versionTapCount(), 0);

  // A destroyed state is not touched either (the sanitizer build sees it).
  host.taskFailure = "Failed to register task: Access is denied.";
  // A second state with a counting failure hook is destroyed before the refused answer arrives;
  // the hook must never run.
  auto other = std::make_unique<SettingsState>();
  int failures = 0;
  other->setHooks({[&failures] { ++failures; }, {}});
  other->setLaunchAtStartup(true);
  other.reset();
  ASSERT_TRUE(waitUntil([&] { return host.argumentsOf("createAdminTask").size() == 2u; }));
  settle();
  EXPECT_EQ(failures, 0);
}

// ---- Device identifier

TEST_F(SettingsStateTest, CopyPutsTheWholeIdOnTheClipboard) {
  QGuiApplication::clipboard()->clear();
  // An id longer than 8 characters makes the masked and full forms differ, so the checks below can
  // tell them apart.
  ASSERT_GT(user->secureId().size(), 8);
  EXPECT_EQ(state->copyDeviceId(), user->secureId());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), user->secureId());
  // A successful copy gives exactly one light haptic pulse.
  EXPECT_EQ(pulses, std::vector<app::HapticPulse>{app::HapticPulse::light});
  EXPECT_EQ(SettingsState::maskedSecureId(), app::maskSecureId(user->secureId()));
}

// ---- The hidden gesture and the restart

TEST_F(SettingsStateTest, FiveTapsWithoutAPauseOfFourSeconds) {
  clock.emplace();
  QSignalSpy redraws(state.get(), &SettingsState::redrawRequested);
  // Four taps 3.9 s apart build the count to 4. The extra 100 ms then makes a 4.0 s pause, so the
  // fifth tap restarts the count at 1.
  for (int i = 0; i < 4; ++i) {
    state->versionTapped();
    clock->advance(3900ms);
  }
  EXPECT_EQ(state->versionTapCount(), 4);
  // A 4-second pause before the fifth: the count starts again from it.
  clock->advance(100ms);
  state->versionTapped();
  EXPECT_EQ(state->versionTapCount(), 1);
  for (int i = 0; i < 3; ++i) {
    // Three more taps 3.999 s apart count as 3 s pauses, bringing the count to 4 without showing
    // the dialog or storing the flag.
    clock->advance(3999ms);  // 3.999 s truncates to 3
    state->versionTapped();
  }
  settle();
  EXPECT_EQ(restartDialogs, 0);
  EXPECT_FALSE(storedLogCollection());
  clock->advance(3900ms);
  // The fifth tap within the limit resets the count to 0, asks once for the restart dialog and one
  // redraw, and stores the flag.
  state->versionTapped();
  EXPECT_EQ(state->versionTapCount(), 0);
  ASSERT_TRUE(waitUntil([&] { return restartDialogs == 1; }));
  EXPECT_EQ(redraws.count(), 1);
  EXPECT_TRUE(SettingsState::logCollectionEnabled());
  EXPECT_NE(console.all().find("[DIAG] Log collection activated and persisted"), std::string::npos);
  // On disk before the line: the next start's log-collection step reads this file.
  {
    // Reads the storage file as JSON directly, so the check proves the flag is on disk and not
    // only in memory.
    QFile file(kit::GlobalStorage::storage().filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QJsonDocument::fromJson(file.readAll()).object().value("log_collection_enabled").toBool());
  }

  // Further taps do nothing, a hundred in one second included, on this
  // state and on the next opening's.
  for (int i = 0; i < 100; ++i) {
    state->versionTapped();
    clock->advance(10ms);
  }
  EXPECT_EQ(state->versionTapCount(), 0);
  SettingsState again;
  for (int i = 0; i < 5; ++i) again.versionTapped();
  EXPECT_EQ(again.versionTapCount(), 0);
  settle();
  EXPECT_EQ(restartDialogs, 1);
  EXPECT_EQ(countOf(console.all(), "Log collection activated and persisted"), 1);
}

TEST_F(SettingsStateTest, AHundredPressesInOneSecondSwitchOnOnce) {
  clock.emplace();
  // A hundred taps 10 ms apart pass the gesture on the fifth; the later ones must not show a
  // second dialog or log a second activation.
  for (int i = 0; i < 100; ++i) {
    state->versionTapped();
    clock->advance(10ms);
  }
  ASSERT_TRUE(waitUntil([&] { return restartDialogs > 0; }));
  settle();
  EXPECT_EQ(restartDialogs, 1);
  EXPECT_EQ(countOf(console.all(), "Log collection activated and persisted"), 1);
}

// The restart stops the tunnel and waits at most 50 steps of 100 ms; the
// process ends with 0 whatever the tunnel did.
TEST_F(SettingsStateTest, TheRestartEndsTheProcessOnceTheTunnelStopsOrTheStepsRunOut) {
  struct Row {
    const char* name;
    const char* modes;  // nullptr: no tunnel started
    int stepsBeforeExit;
    VpnStatus finalStatus;
  };
  const Row rows[] = {
      {"disconnected", nullptr, 0, VpnStatus::disconnected},
      {"a stop that ends", "", -1, VpnStatus::disconnected},
      {"a stop that never ends", "stop-never-ends", app::kRestartSteps, VpnStatus::connected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh clock and no plugin, so a tunnel left by the previous row
    // cannot affect this one.
    clock.reset();
    plugin.reset();
    settle();
    // Rows with modes load the plugin and bring a tunnel up to connected under the fake clock; the
    // first row only installs the clock.
    if (row.modes) {
      loadPlugin(row.modes);
      clock.emplace();
      connect();
      ASSERT_TRUE(waitUntil([this] { return statusIs(VpnStatus::connected); }, 100ms));
    } else {
      clock.emplace();
    }
    testing_support::ExitRecorder exits;
    // Counts the plugin's stop lines first, to show whether the restart asked for a stop.
    const int stopsBefore = countOf(console.all(), "[VpnKitPlugin] stopVpn");
    SettingsState::restartApplication();
    settle();
    // Without a tunnel the exit with code 0 happens within the settle, and no stop is issued.
    if (row.stepsBeforeExit == 0) {
      EXPECT_EQ(exits.codes, std::vector<int>{0});
      EXPECT_EQ(countOf(console.all(), "[VpnKitPlugin] stopVpn"), stopsBefore);  // nothing to stop
    } else if (row.stepsBeforeExit < 0) {
      // Ends as soon as a step reads "disconnected", well before the bound.
      ASSERT_TRUE(waitUntil([&] { return !exits.codes.empty(); }, 100ms));
      EXPECT_EQ(exits.codes, std::vector<int>{0});
      EXPECT_GT(countOf(console.all(), "[VpnKitPlugin] stopVpn"), stopsBefore);
    } else {
      // The plugin's log line shows it received the stop it will never finish. The clock is then
      // moved one step short of the bound without an exit, and the final step ends the process
      // with code 0.
      ASSERT_TRUE(waitUntil([&] { return countOf(console.all(), "stop-never-ends") > 0; }));
      for (int i = 0; i < row.stepsBeforeExit - 1; ++i) {
        clock->advance(app::kRestartStep);
        settle();
      }
      EXPECT_TRUE(exits.codes.empty());
      clock->advance(app::kRestartStep);
      settle();
      EXPECT_EQ(exits.codes, std::vector<int>{0});
    }
    // The first two rows end disconnected; the never-ending stop leaves the tunnel connected at
    // exit.
    EXPECT_TRUE(statusIs(row.finalStatus));
  }
}

}  // namespace
