// The settings page as drawn on the root, opened from the home screen, with
// the real kit, user state, start-up manager and stand-in plugin, the scripted
// host and the local test service.
#include "app/pages/settings_popup_view.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include "app/config/vpn_config_generator.h"
#include "app/services/host_channels.h"
#include "app/src/localization.h"
#include "app/src/startup_manager.h"
#include "app/src/tolvo_app.h"
#include "app/src/user.h"
#include "app/ui/app_dialog.h"
#include "app/ui/haptics.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/screenshot.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"
#include "app/tests/app_session.h"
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

using namespace std::chrono_literals;
using app::SettingsPopupView;
using kit::TolvoVpnKit;
using kit::VpnStatus;

namespace {

void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

kit::ConfigValue configFor(const char* countryCode) {
  auto config = std::make_shared<ClientConfigResponse>();
  config->set_countrycode(countryCode);
  config->set_smartcnvpnmode(true);
  return config;
}

TEST(SettingsMask, SecureIdTable) {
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

TEST(SettingsTaps, FiveTapsWithoutAPauseOfFourSeconds) {
  app::internal::VersionTapCounter taps;
  QDateTime t = QDateTime::fromMSecsSinceEpoch(1'750'000'000'000);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(taps.tap(t));
    t = t.addMSecs(3900);
  }
  // A 4-second pause before the fifth: the count starts again from it.
  t = t.addMSecs(100);
  EXPECT_FALSE(taps.tap(t));
  EXPECT_EQ(taps.count(), 1);
  for (int i = 0; i < 3; ++i) {
    t = t.addMSecs(3999);  // 3.999 s truncates to 3
    EXPECT_FALSE(taps.tap(t));
  }
  t = t.addMSecs(3900);
  EXPECT_TRUE(taps.tap(t));
  EXPECT_EQ(taps.count(), 0);
}

class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    user = &app::User::instance();
    settle();
    testing_support::runTask(app::StartupManager::instance().initialize());
    app::setHapticRecorder([this](app::HapticPulse p) { pulses.push_back(p); });
  }

  void TearDown() override {
    scaler.reset();
    app::ToastUtil::clear();
    app::setHapticRecorder(nullptr);
    app::StartupManager::resetForTests();
    settle();
    plugin.reset();
    app::setHostMessenger(nullptr);
    TolvoVpnKit::setMessenger(nullptr);
  }

  void loadPlugin(const QByteArray& modes = {}) { plugin = testing_support::loadStandInPlugin(platformEnd, modes); }

  // The root with the home page; the settings page opened from its gear.
  void open(QSize size = {300, 585}) {
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<app::WindowsScaler>(root);
    scaler->resize(size);
    scaler->show();
    settle();
    QTest::mouseClick(find("settingsButton"), Qt::LeftButton);
    settle();
    view = qobject_cast<SettingsPopupView*>(root->pages()->top());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(waitUntil([this] { return view->isStartupStateLoaded(); }));
    settle();
  }

  template <class T = QWidget>
  T* find(const char* name) const {
    T* w = scaler->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  bool shown(const char* name) const { return find(name)->isVisibleTo(view); }
  void click(const char* name) {
    QWidget* w = find(name);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
  void picture(const char* name) { EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name)).isEmpty()); }
  app::OverlayHost* overlays() const { return app::OverlayHost::of(view); }
  app::AppDialog* topDialog() const {
    const auto dialogs = app::shownDialogs(overlays());
    return dialogs.isEmpty() ? nullptr : dialogs.back();
  }
  // Spins, moving the fake clock by `step` each round, until `done`.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds step = 0ms) {
    for (int i = 0; i < 500 && !done(); ++i) {
      if (clock && step > 0ms) clock->advance(step);
      QTest::qWait(5);
    }
    return done();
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
  // Connected through the plugin, with the node current.
  void connect() {
    const VpnNode n = reachableNode();
    user->currentNodeWithReason.set(
        std::make_shared<const app::NodeWithReason>(app::NodeWithReason{n, app::NodeSelectionReason::automatic}));
    engine::Map config = testing_support::runTask(app::generateVpnConfig(n));
    TolvoVpnKit::toggleVpn(std::move(config));
  }

  testing_support::TestService service;
  QTcpServer nodeListener;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  std::unique_ptr<testing_support::StandInPlugin> plugin;
  std::optional<testing_support::FakeClock> clock;
  testing_support::ConsoleCapture console;
  app::User* user = nullptr;
  std::vector<app::HapticPulse> pulses;
  app::TolvoApp* root = nullptr;
  SettingsPopupView* view = nullptr;
  std::unique_ptr<app::WindowsScaler> scaler;
};

// ---- Blocks

TEST_F(SettingsPage, RoutingOnlyForTheCountryCodeCN) {
  open();
  const std::pair<kit::ConfigValue, bool> rows[] = {
      {nullptr, false}, {configFor("cn"), false}, {configFor("US"), false}, {configFor("CN"), true}};
  for (const auto& [config, visible] : rows) {
    SCOPED_TRACE(config ? config->countrycode() : "none");
    kit::configSignal().set(config);
    settle();
    EXPECT_EQ(shown("settingsRoutingBlock"), visible);
    EXPECT_EQ(shown("settingsRoutingDivider"), visible);
  }
  EXPECT_LE(find("settingsColumn")->width(), app::WindowsScaler::px(500));
  EXPECT_EQ(find<QLabel>("settingsTitle")->text(), "Settings");
  EXPECT_EQ(find<QLabel>("settingsVersion")->text(), "Version 4.6.4 (186)");
  EXPECT_FALSE(shown("settingsLaunchOptions"));  // launch at log-on is off
  EXPECT_FALSE(shown("settingsLogCollectionBlock"));
  EXPECT_EQ(find<QLabel>("settingsDeviceId")->text(), app::maskSecureId(user->secureId()));
}

TEST_F(SettingsPage, SwitchesAndSegmentsAreDeadWhileConnecting) {
  loadPlugin("hold-connecting");
  kit::configSignal().set(configFor("CN"));
  open();
  connect();
  ASSERT_TRUE(waitUntil([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::connecting; }));
  settle();
  EXPECT_FALSE(find("settingsClusterSwitch")->isEnabled());
  EXPECT_FALSE(find("settingsAntiInterferenceSwitch")->isEnabled());
  click("settingsClusterSwitch");
  click("settingsAntiInterferenceSwitch");
  click("settingsGlobalRoutingSegment");
  EXPECT_TRUE(user->clusterEnabled());
  EXPECT_FALSE(user->compatibilityMode());
  EXPECT_TRUE(user->smartCnVpnMode());
  EXPECT_FALSE(user->hasManuallyChangedSmartRouting());
  // The selected segment does nothing even when the tunnel is idle.
  TolvoVpnKit::toggleVpn(std::nullopt);
  ASSERT_TRUE(waitUntil([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::disconnected; }, 100ms));
  settle();
  EXPECT_TRUE(find("settingsClusterSwitch")->isEnabled());
  click("settingsSmartRoutingSegment");
  EXPECT_FALSE(user->hasManuallyChangedSmartRouting());
  EXPECT_TRUE(find<QPushButton>("settingsSmartRoutingSegment")->property("selected").toBool());
  click("settingsGlobalRoutingSegment");
  EXPECT_FALSE(user->smartCnVpnMode());
  EXPECT_TRUE(user->hasManuallyChangedSmartRouting());
  EXPECT_TRUE(find<QPushButton>("settingsGlobalRoutingSegment")->property("selected").toBool());
}

TEST_F(SettingsPage, ClusterOffWhileConnectedReconnectsWithTheNewMode) {
  loadPlugin();
  open();
  clock.emplace();
  connect();
  ASSERT_TRUE(waitUntil([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::connected; }, 100ms));
  const int startsBefore = countOf(console.all(), "_startVpn: 开始");
  click("settingsClusterSwitch");
  EXPECT_FALSE(user->clusterEnabled());
  EXPECT_EQ(kit::GlobalStorage::storage().read<bool>(QStringLiteral("B4C8E1A7-3F95-4D2B-A6E0-9C1D5F8B7A23")), false);
  EXPECT_FALSE(find<QAbstractButton>("settingsClusterSwitch")->isChecked());
  ASSERT_TRUE(waitUntil(
      [&] {
        return countOf(console.all(), "_startVpn: 开始") == startsBefore + 1 &&
               TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::connected;
      },
      100ms));
  const std::string log = console.all();
  const size_t firstStart = log.find("startVpn accepted");
  const size_t stop = log.find("[VpnKitPlugin] stopVpn", firstStart);
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_NE(log.find("startVpn accepted", stop), std::string::npos);
  EXPECT_EQ(*TolvoVpnKit::startParams()->find("cluster_enabled"), engine::Value(false));
}

// ---- Launch at log-on

TEST_F(SettingsPage, LaunchOnFailureAndOffWithTheStoredChoice) {
  open();
  EXPECT_FALSE(view->launchAtStartup());
  click("settingsLaunchSwitch");
  ASSERT_TRUE(waitUntil([&] { return view->launchAtStartup(); }));
  settle();
  EXPECT_TRUE(shown("settingsLaunchOptions"));
  EXPECT_TRUE(find<QCheckBox>("settingsShowWindowCheck")->isChecked());
  EXPECT_FALSE(find<QCheckBox>("settingsAutoConnectCheck")->isChecked());
  EXPECT_EQ(host.argumentsOf("createAdminTask").size(), 1u);

  click("settingsShowWindowCheck");
  ASSERT_TRUE(waitUntil([&] { return !view->showWindowOnStartup(); }));
  click("settingsAutoConnectCheck");
  ASSERT_TRUE(waitUntil([&] { return view->autoConnectOnStartup(); }));
  EXPECT_FALSE(app::StartupManager::instance().getShowWindowOnStartup());
  EXPECT_TRUE(app::StartupManager::instance().getAutoConnectOnStartup());

  click("settingsLaunchSwitch");
  ASSERT_TRUE(waitUntil([&] { return !view->launchAtStartup(); }));
  settle();
  EXPECT_FALSE(shown("settingsLaunchOptions"));
  EXPECT_FALSE(view->autoConnectOnStartup());
  // What the next start will do: the stored choice, not a reset to "show".
  EXPECT_FALSE(view->showWindowOnStartup());
  EXPECT_FALSE(find<QCheckBox>("settingsShowWindowCheck")->isChecked());

  // The host refuses: a red bar, and the switch stays off.
  host.taskFailure = "Failed to register task: Access is denied.";
  click("settingsLaunchSwitch");
  ASSERT_TRUE(waitUntil([] { return !app::ToastUtil::currentText().isEmpty(); }));
  EXPECT_EQ(app::ToastUtil::currentText(), "Could not turn on launch at startup");
  EXPECT_FALSE(view->launchAtStartup());
  EXPECT_FALSE(find<QAbstractButton>("settingsLaunchSwitch")->isChecked());
}

TEST_F(SettingsPage, OpeningReadsTheStoredChoices) {
  ASSERT_TRUE(testing_support::runTask(app::StartupManager::instance().enableLaunchAtStartup()));
  ASSERT_TRUE(testing_support::runTask(app::StartupManager::instance().setShowWindowOnStartup(false)));
  open();
  EXPECT_TRUE(view->launchAtStartup());
  EXPECT_FALSE(view->showWindowOnStartup());
  EXPECT_TRUE(shown("settingsLaunchOptions"));
  EXPECT_FALSE(find<QCheckBox>("settingsShowWindowCheck")->isChecked());
}

// ---- Device identifier

TEST_F(SettingsPage, CopyPutsTheWholeIdOnTheClipboard) {
  open();
  QGuiApplication::clipboard()->clear();
  click("settingsCopyButton");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), user->secureId());
  EXPECT_EQ(pulses, std::vector<app::HapticPulse>{app::HapticPulse::light});
  app::AppDialog* dialog = topDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->objectName(), "deviceIdCopiedDialog");
  EXPECT_EQ(dialog->titleLabel()->text(), "Device ID copied");
  EXPECT_TRUE(dialog->bodyLabel()->text().contains(user->secureId()));
  EXPECT_TRUE(dialog->bodyLabel()->text().contains("Keep this ID private."));
  click("deviceIdCopiedOk");
  EXPECT_EQ(topDialog(), nullptr);
}

// ---- The hidden gesture and the restart

TEST_F(SettingsPage, FiveTapsSwitchLogCollectionOnAndTheRestartEndsTheProcess) {
  loadPlugin("stop-never-ends");
  open();
  clock.emplace();
  connect();
  ASSERT_TRUE(waitUntil([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::connected; }, 100ms));
  QWidget* area = find("settingsVersionArea");
  // A press at the far left counts: the whole width is the target.
  const auto tap = [&] { QTest::mousePress(area, Qt::LeftButton, {}, QPoint(1, area->height() / 2)); };
  for (int i = 0; i < 4; ++i) {
    tap();
    clock->advance(3900ms);
  }
  clock->advance(100ms);  // 4 s since the fourth
  tap();
  EXPECT_EQ(view->versionTapCount(), 1);
  for (int i = 0; i < 3; ++i) {
    clock->advance(3900ms);
    tap();
  }
  EXPECT_EQ(topDialog(), nullptr);
  clock->advance(3900ms);
  tap();
  ASSERT_TRUE(waitUntil([&] { return topDialog() != nullptr; }));
  settle();
  app::AppDialog* dialog = topDialog();
  EXPECT_EQ(dialog->objectName(), "restartForLogsDialog");
  EXPECT_FALSE(dialog->content().dismissible);
  EXPECT_TRUE(shown("settingsLogCollectionBlock"));
  EXPECT_EQ(kit::GlobalStorage::storage().read<bool>(QStringLiteral("log_collection_enabled")), true);
  EXPECT_NE(console.all().find("[DIAG] Log collection activated and persisted"), std::string::npos);
  // On disk before the line: the next start's log-collection step reads this file.
  {
    QFile file(kit::GlobalStorage::storage().filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QJsonDocument::fromJson(file.readAll()).object().value("log_collection_enabled").toBool());
  }

  // Further taps do nothing, a hundred in one second included.
  for (int i = 0; i < 100; ++i) {
    tap();
    clock->advance(10ms);
  }
  EXPECT_EQ(view->versionTapCount(), 0);
  EXPECT_EQ(app::shownDialogs(overlays()).size(), 1);

  // The plugin never reports "Disconnected": the wait ends after 50 steps of 100 ms.
  testing_support::ExitRecorder exits;
  click("restartNowButton");
  ASSERT_TRUE(waitUntil([&] { return countOf(console.all(), "stop-never-ends") > 0; }));
  for (int i = 0; i < 49; ++i) {
    clock->advance(100ms);
    settle();
  }
  EXPECT_TRUE(exits.codes.empty());
  clock->advance(100ms);
  settle();
  EXPECT_EQ(exits.codes, std::vector<int>{0});
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::connected);
}

TEST_F(SettingsPage, AHundredPressesInOneSecondSwitchOnOnce) {
  open();
  clock.emplace();
  QWidget* area = find("settingsVersionArea");
  for (int i = 0; i < 100; ++i) {
    QTest::mousePress(area, Qt::LeftButton, {}, QPoint(area->width() - 2, 2));
    clock->advance(10ms);
  }
  ASSERT_TRUE(waitUntil([&] { return topDialog() != nullptr; }));
  settle();
  EXPECT_EQ(app::shownDialogs(overlays()).size(), 1);
  EXPECT_EQ(countOf(console.all(), "Log collection activated and persisted"), 1);
}

// ---- Pictures

TEST_F(SettingsPage, Pictures) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    kit::configSignal().set(configFor("CN"));
    open();
    picture("settings-routing-1");
    scaler->resize(300, 200);
    settle();
    picture("settings-routing-2");
    scaler->resize(300, 585);
    kit::configSignal().set(nullptr);
    settle();
    picture("settings-no-routing");

    click("settingsLaunchSwitch");
    ASSERT_TRUE(waitUntil([&] { return view->launchAtStartup(); }));
    settle();
    picture("settings-launch-on");

    click("settingsCopyButton");
    settle();
    picture("settings-copy-dialog");
    click("deviceIdCopiedOk");

    clock.emplace();
    QWidget* area = find("settingsVersionArea");
    for (int i = 0; i < 5; ++i) QTest::mousePress(area, Qt::LeftButton, {}, area->rect().center());
    ASSERT_TRUE(waitUntil([&] { return topDialog() != nullptr; }));
    settle();
    picture("settings-restart-dialog");
    topDialog()->dismiss();
    settle();
    picture("settings-indicator");

    // The next language starts from a clean page and switched-off options.
    testing_support::runTask(app::StartupManager::instance().disableLaunchAtStartup());
    kit::GlobalStorage::storage().write(QStringLiteral("log_collection_enabled"), false);
    scaler.reset();
    app::ToastUtil::clear();
    clock.reset();
    settle();
  }
}

}  // namespace
