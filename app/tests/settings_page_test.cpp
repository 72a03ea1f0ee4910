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
#include "app/tests/keyboard_walk.h"
#include "app/tests/settings_session.h"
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

// Builds a client config with the given country code and the smart routing mode on. Tests publish
// it through the kit's config signal, and only the exact code "CN" makes the page draw the routing
// block.
kit::ConfigValue configFor(const char* countryCode) {
  auto config = std::make_shared<ClientConfigResponse>();
  config->set_countrycode(countryCode);
  config->set_smartcnvpnmode(true);
  return config;
}

// Adds a real root window, wrapped in a WindowsScaler, to the shared session. Each test calls
// open() once per root. find, shown and click all search below the scaler by object name.
class SettingsPage : public testing_support::SettingsSession {
 protected:
  void SetUp() override {
    // Localization is set before the session starts, so the labels compare against the English
    // strings such as "Settings".
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    ASSERT_NO_FATAL_FAILURE(SettingsSession::SetUp());
  }

  void TearDown() override {
    // The window is dropped first, then the toasts are cleared, and only then does the session
    // reset the start-up manager, the plugin and the messengers.
    scaler.reset();
    app::ToastUtil::clear();
    SettingsSession::TearDown();
  }

  // The root with the home page; the settings page opened from its gear.
  void open(QSize size = {300, 585}) {
    // The root's argument is a coroutine that completes at once.
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<app::WindowsScaler>(root);
    // Defaults to 300 by 585; callers pass a shorter size to force the page to scroll.
    scaler->resize(size);
    scaler->show();
    // Draining events lets the home page lay out before its gear button is clicked.
    settle();
    QTest::mouseClick(find("settingsButton"), Qt::LeftButton);
    settle();
    // The settings page is whatever the click pushed on top of the root's page stack; a wrong type
    // gives null and stops the test.
    view = qobject_cast<SettingsPopupView*>(root->pages()->top());
    ASSERT_NE(view, nullptr);
    // The launch switch and its options mirror answers from the start-up manager. Until they are
    // loaded the page holds its initial values (launch off, show window on), so later checks would
    // read those instead.
    ASSERT_TRUE(waitUntil([this] { return view->state().isStartupStateLoaded(); }));
    settle();
  }

  // Searches every descendant of the scaler. A missing name records a non-fatal failure naming the
  // widget and still returns null.
  template <class T = QWidget>
  T* find(const char* name) const {
    T* w = scaler->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Uses visibility relative to the page, so it reflects the widget's own and its ancestors'
  // hidden flags, not whether it is scrolled into view or on screen.
  bool shown(const char* name) const { return find(name)->isVisibleTo(view); }
  void click(const char* name) {
    QWidget* w = find(name);
    // Clicks at the widget's centre, then settles so the slots and redraws that the click triggers
    // have run before the caller checks anything.
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
  // Captures the whole scaled window under the given name; an empty returned path counts as a
  // failed save.
  void picture(const char* name) { EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name)).isEmpty()); }
  app::OverlayHost* overlays() const { return app::OverlayHost::of(view); }
  app::AppDialog* topDialog() const {
    // Takes the dialogs currently shown on the page's overlay host; the last one in the list is
    // the topmost, and null means none is open.
    const auto dialogs = app::shownDialogs(overlays());
    return dialogs.isEmpty() ? nullptr : dialogs.back();
  }
  app::TolvoApp* root = nullptr;
  SettingsPopupView* view = nullptr;
  std::unique_ptr<app::WindowsScaler> scaler;
};

// ---- Blocks

TEST_F(SettingsPage, RoutingOnlyForTheCountryCodeCN) {
  open();
  // The rows show that the match is case sensitive: no config, lowercase "cn" and "US" all hide
  // the routing block and its divider, and only "CN" shows both.
  const std::pair<kit::ConfigValue, bool> rows[] = {
      {nullptr, false}, {configFor("cn"), false}, {configFor("US"), false}, {configFor("CN"), true}};
  for (const auto& [config, visible] : rows) {
    SCOPED_TRACE(config ? config->countrycode() : "none");
    // Each row is published live on the open page, and the settle lets the page react before
    // visibility is read.
    kit::configSignal().set(config);
    settle();
    EXPECT_EQ(shown("settingsRoutingBlock"), visible);
    EXPECT_EQ(shown("settingsRoutingDivider"), visible);
  }
  // The content column stays within 500 scaled pixels.
  EXPECT_LE(find("settingsColumn")->width(), app::WindowsScaler::px(500));
  EXPECT_EQ(find<QLabel>("settingsTitle")->text(), "Settings");
  EXPECT_EQ(find<QLabel>("settingsVersion")->text(), "Version 4.6.4 (186)");
  // No launch-at-startup option block and no log-collection block are shown on a fresh start.
  EXPECT_FALSE(shown("settingsLaunchOptions"));  // launch at log-on is off
  EXPECT_FALSE(shown("settingsLogCollectionBlock"));
  // The row shows the masked form of the user's id, checked against the same mask function that
  // the table test pins down.
  EXPECT_EQ(find<QLabel>("settingsDeviceId")->text(), app::maskSecureId(user->secureId()));
}

TEST_F(SettingsPage, SwitchesAndSegmentsAreDisabledWhileConnecting) {
  // The plugin is loaded in its hold-connecting mode, and the test waits for the connecting status
  // before checking that the controls are disabled.
  loadPlugin("hold-connecting");
  kit::configSignal().set(configFor("CN"));
  open();
  connect();
  ASSERT_TRUE(waitUntil([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::connecting; }));
  settle();
  // The four controls that change the tunnel's setup are all disabled while it connects.
  for (const char* name : {"settingsClusterSwitch", "settingsAntiInterferenceSwitch", "settingsSmartRoutingSegment",
                           "settingsGlobalRoutingSegment"}) {
    EXPECT_FALSE(find(name)->isEnabled()) << name;
  }
  EXPECT_TRUE(find("settingsLaunchSwitch")->isEnabled());  // launch at log-on does not touch the tunnel
  // Clicks on the disabled controls must change nothing: cluster stays on, compatibility mode off,
  // smart routing on, and the cluster switch stays checked.
  click("settingsClusterSwitch");
  click("settingsAntiInterferenceSwitch");
  click("settingsGlobalRoutingSegment");
  EXPECT_TRUE(user->clusterEnabled());
  EXPECT_FALSE(user->compatibilityMode());
  EXPECT_TRUE(user->smartCnVpnMode());
  EXPECT_TRUE(find<QAbstractButton>("settingsClusterSwitch")->isChecked());

  // Idle again: the controls come back and forward to the state.
  TolvoVpnKit::toggleVpn(std::nullopt);
  // The fake clock is installed only after the stop is requested, so the 100 ms steps in the wait
  // below drive the tunnel's timers to disconnected.
  clock.emplace();
  ASSERT_TRUE(waitUntil([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::disconnected; }, 100ms));
  settle();
  for (const char* name : {"settingsClusterSwitch", "settingsAntiInterferenceSwitch", "settingsSmartRoutingSegment",
                           "settingsGlobalRoutingSegment"}) {
    EXPECT_TRUE(find(name)->isEnabled()) << name;
  }
  // Segments report their choice through a "selected" property rather than a checked state; smart
  // routing is still the user's mode.
  EXPECT_TRUE(find<QPushButton>("settingsSmartRoutingSegment")->property("selected").toBool());
  // Once idle, each click writes straight through to the user state and the control redraws to
  // match.
  click("settingsGlobalRoutingSegment");
  EXPECT_FALSE(user->smartCnVpnMode());
  EXPECT_TRUE(find<QPushButton>("settingsGlobalRoutingSegment")->property("selected").toBool());
  EXPECT_FALSE(find<QPushButton>("settingsSmartRoutingSegment")->property("selected").toBool());
  click("settingsClusterSwitch");
  EXPECT_FALSE(user->clusterEnabled());
  EXPECT_FALSE(find<QAbstractButton>("settingsClusterSwitch")->isChecked());
  click("settingsAntiInterferenceSwitch");
  EXPECT_TRUE(user->compatibilityMode());
  EXPECT_TRUE(find<QAbstractButton>("settingsAntiInterferenceSwitch")->isChecked());
}

// ---- Launch at log-on

TEST_F(SettingsPage, TabReachesEveryControlAndEachShowsItsFocus) {
  // Every block shown: the routing segments and the launch options too.
  kit::configSignal().set(configFor("CN"));
  // Launch at startup is turned on before opening so the two launch option checks are shown and
  // join the tab order, as does the routing pair from the CN config.
  ASSERT_TRUE(testing_support::runTask(app::StartupManager::instance().enableLaunchAtStartup()));
  open();
  // The window must be active for the simulated Tab presses to move keyboard focus.
  ASSERT_NO_FATAL_FAILURE(testing_support::activate(scaler.get()));
  // Walks one full Tab round and returns the focus stops in order. The expected list runs from the
  // close button down to the copy button, eleven stops in all.
  const std::vector<QWidget*> stops = testing_support::tabRound(scaler.get());
  EXPECT_EQ(testing_support::namesOf(stops),
            (std::vector<std::string>{"settingsPopupViewClose", "settingsClusterInfo", "settingsClusterSwitch",
                                      "settingsAntiInterferenceHelp", "settingsAntiInterferenceSwitch",
                                      "settingsSmartRoutingSegment", "settingsGlobalRoutingSegment",
                                      "settingsLaunchSwitch", "settingsShowWindowCheck", "settingsAutoConnectCheck",
                                      "settingsCopyButton"}));
  // Each stop must draw a visible focus mark, and the helper lists those that do not.
  EXPECT_EQ(testing_support::unmarkedStops(stops), std::vector<std::string>{});
}

TEST_F(SettingsPage, OnTheShortestWindowTabBringsEachControlIntoView) {
  // At 200 pixels high most of the page lies below the fold, so reaching a control by keyboard has
  // to scroll it into view.
  open({300, 200});
  ASSERT_NO_FATAL_FAILURE(testing_support::activate(scaler.get()));
  // Runs the round forwards with Tab and backwards with Shift+Tab.
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "Tab" : "Shift+Tab");
    std::vector<QWidget*> hidden;
    // The callback runs at each stop and records any stop that is still outside the visible area.
    const std::vector<QWidget*> stops = testing_support::tabRound(scaler.get(), forward, [&](QWidget* w) {
      if (!testing_support::inView(w)) hidden.push_back(w);
    });
    // With no config and launch at startup off, the two routing segments and the two launch checks
    // are absent, so 11 - 4 = 7 stops remain.
    EXPECT_EQ(stops.size(), 7u);
    EXPECT_EQ(testing_support::namesOf(hidden), std::vector<std::string>{});
  }
}

TEST_F(SettingsPage, TheLaunchBlockFollowsTheAnswers) {
  open();
  const app::SettingsState& state = view->state();
  // Turning the switch on is asynchronous; the wait is on the state's answer, not on the click.
  click("settingsLaunchSwitch");
  ASSERT_TRUE(waitUntil([&] { return state.launchAtStartup(); }));
  settle();
  EXPECT_TRUE(find<QAbstractButton>("settingsLaunchSwitch")->isChecked());
  EXPECT_TRUE(shown("settingsLaunchOptions"));
  // The freshly shown options carry the defaults: show window on, auto-connect off.
  EXPECT_TRUE(find<QCheckBox>("settingsShowWindowCheck")->isChecked());
  EXPECT_FALSE(find<QCheckBox>("settingsAutoConnectCheck")->isChecked());

  click("settingsShowWindowCheck");
  ASSERT_TRUE(waitUntil([&] { return !state.showWindowOnStartup(); }));
  click("settingsAutoConnectCheck");
  ASSERT_TRUE(waitUntil([&] { return state.autoConnectOnStartup(); }));
  settle();
  EXPECT_FALSE(find<QCheckBox>("settingsShowWindowCheck")->isChecked());
  EXPECT_TRUE(find<QCheckBox>("settingsAutoConnectCheck")->isChecked());

  // Turning launch at startup off hides the options. The show-window check keeps the user's stored
  // "off", and auto-connect reads off because disabling clears it.
  click("settingsLaunchSwitch");
  ASSERT_TRUE(waitUntil([&] { return !state.launchAtStartup(); }));
  settle();
  EXPECT_FALSE(shown("settingsLaunchOptions"));
  EXPECT_FALSE(find<QCheckBox>("settingsShowWindowCheck")->isChecked());  // the stored choice
  EXPECT_FALSE(find<QCheckBox>("settingsAutoConnectCheck")->isChecked());

  // The host refuses: a red bar, and the switch stays off.
  host.taskFailure = "Failed to register task: Access is denied.";
  click("settingsLaunchSwitch");
  ASSERT_TRUE(waitUntil([] { return !app::ToastUtil::currentText().isEmpty(); }));
  EXPECT_EQ(app::ToastUtil::currentText(), "Could not turn on launch at startup");
  EXPECT_FALSE(state.launchAtStartup());
  EXPECT_FALSE(find<QAbstractButton>("settingsLaunchSwitch")->isChecked());
}

TEST_F(SettingsPage, OpeningShowsTheStoredChoices) {
  // Set before the page exists, so the values can only reach it through the state's loading step
  // when it opens.
  ASSERT_TRUE(testing_support::runTask(app::StartupManager::instance().enableLaunchAtStartup()));
  ASSERT_TRUE(testing_support::runTask(app::StartupManager::instance().setShowWindowOnStartup(false)));
  open();
  EXPECT_TRUE(find<QAbstractButton>("settingsLaunchSwitch")->isChecked());
  EXPECT_TRUE(shown("settingsLaunchOptions"));
  EXPECT_FALSE(find<QCheckBox>("settingsShowWindowCheck")->isChecked());
}

// ---- Device identifier

TEST_F(SettingsPage, CopyPutsTheWholeIdOnTheClipboard) {
  open();
  // Clearing first means the comparison can only pass through the copy itself.
  QGuiApplication::clipboard()->clear();
  click("settingsCopyButton");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), user->secureId());
  // The copy also opens a confirmation dialog that repeats the full id with a privacy note; its OK
  // button closes it and leaves no dialog.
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

// The gesture itself and the restart's bounded wait are the state's tests;
// here the whole width of the line counts and the page shows the outcome.
TEST_F(SettingsPage, FiveTapsAnywhereOnTheLineShowTheRestartDialogAndTheIndicator) {
  open();
  // Installing the fake clock lets the taps be spaced 3.9 s apart without real waiting, just under
  // the pause that restarts the count.
  clock.emplace();
  QWidget* area = find("settingsVersionArea");
  // The tap area spans the column less a 20-pixel margin on each side, so the alternating taps at
  // the far left and far right edges both count.
  EXPECT_EQ(area->width(), find("settingsColumn")->width() - 2 * app::WindowsScaler::px(20));
  const QPoint corners[] = {{1, area->height() / 2}, {area->width() - 2, 2}};
  for (int i = 0; i < 5; ++i) {
    QTest::mousePress(area, Qt::LeftButton, {}, corners[i % 2]);
    clock->advance(3900ms);
  }
  // The dialog is raised asynchronously after the fifth tap.
  ASSERT_TRUE(waitUntil([&] { return topDialog() != nullptr; }));
  settle();
  app::AppDialog* dialog = topDialog();
  EXPECT_EQ(dialog->objectName(), "restartForLogsDialog");
  // The restart dialog cannot be dismissed by the user.
  EXPECT_FALSE(dialog->content().dismissible);
  EXPECT_TRUE(shown("settingsLogCollectionBlock"));
  // The indicator shows on and cannot be operated.
  auto* indicator = find<QAbstractButton>("settingsLogCollectionSwitch");
  EXPECT_TRUE(indicator->isChecked());
  EXPECT_FALSE(indicator->isEnabled());
  // Further taps open nothing more.
  for (int i = 0; i < 10; ++i) QTest::mousePress(area, Qt::LeftButton, {}, corners[0]);
  settle();
  EXPECT_EQ(app::shownDialogs(overlays()).size(), 1);

  // Nothing to stop: the button ends the process at once, with 0.
  testing_support::ExitRecorder exits;
  click("restartNowButton");
  ASSERT_TRUE(waitUntil([&] { return !exits.codes.empty(); }));
  EXPECT_EQ(exits.codes, std::vector<int>{0});
}

TEST_F(SettingsPage, TheIndicatorIsShownOnEveryOpeningOnceLogsAreCollected) {
  // The persisted flag alone is enough to show the indicator block when the page opens.
  kit::GlobalStorage::storage().write(QStringLiteral("log_collection_enabled"), true);
  open();
  EXPECT_TRUE(shown("settingsLogCollectionBlock"));
}

// ---- Pictures

TEST_F(SettingsPage, Pictures) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    // Each locale builds a fresh root with the new language, and the same set of screenshots is
    // taken for each.
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    kit::configSignal().set(configFor("CN"));
    open();
    picture("settings-routing-1");
    // Shrinks the window to take the scrolled variant of the routing screenshot, then restores the
    // height and clears the config to hide routing.
    scaler->resize(300, 200);
    settle();
    picture("settings-routing-2");
    scaler->resize(300, 585);
    kit::configSignal().set(nullptr);
    settle();
    picture("settings-no-routing");

    click("settingsLaunchSwitch");
    ASSERT_TRUE(waitUntil([&] { return view->state().launchAtStartup(); }));
    settle();
    picture("settings-launch-on");

    click("settingsCopyButton");
    settle();
    picture("settings-copy-dialog");
    click("deviceIdCopiedOk");

    // The fake clock stands still here, so the five taps at the centre all fall inside one instant
    // and trigger the gesture.
    clock.emplace();
    QWidget* area = find("settingsVersionArea");
    for (int i = 0; i < 5; ++i) QTest::mousePress(area, Qt::LeftButton, {}, area->rect().center());
    ASSERT_TRUE(waitUntil([&] { return topDialog() != nullptr; }));
    settle();
    picture("settings-restart-dialog");
    // Closes the restart dialog without restarting, to capture the page with the indicator beneath
    // it.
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

// The switches as drawn: on and off while idle, then dimmed while connecting
// (the routing segments too), beside the log-collection indicator, which is
// on and never operable.
TEST_F(SettingsPage, SwitchesPicture) {
  loadPlugin("hold-connecting");
  // Storing the flag first makes every opening draw the log-collection indicator beside the
  // switches.
  kit::GlobalStorage::storage().write(QStringLiteral("log_collection_enabled"), true);
  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    // The first screenshot has no config and so no routing segments; the CN config is published
    // before connecting so the dimmed segments appear in the second.
    kit::configSignal().set(nullptr);
    open();
    picture("settings-switches-1");
    kit::configSignal().set(configFor("CN"));
    connect();
    ASSERT_TRUE(waitUntil([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::connecting; }));
    settle();
    EXPECT_FALSE(find("settingsClusterSwitch")->isEnabled());
    picture("settings-switches-2");

    // The clock goes in before the stop so the 100 ms steps drive it, and it is dropped again with
    // the window at the end of each locale.
    clock.emplace();
    TolvoVpnKit::toggleVpn(std::nullopt);
    ASSERT_TRUE(waitUntil([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::disconnected; }, 100ms));
    scaler.reset();
    clock.reset();
    settle();
  }
}

}  // namespace
