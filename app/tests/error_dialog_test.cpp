// The tunnel error dialog and the health banner on the home screen as drawn,
// fed through the real kit signals by the stand-in tunnel plugin, with the
// client configuration from the local test service.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTest>
#include <mutex>

#include "app/pages/error_dialog.h"
#include "app/pages/vpn_connect_button.h"
#include "app/pages/vpn_home_page.h"
#include "app/services/host_channels.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/src/user.h"
#include "app/ui/app_dialog.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/screenshot.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"
#include "app/tests/app_session.h"
#include "engine/platform.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/src/utils/vpn_health_monitor.h"
#include "kit/src/wire.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/exit_recorder.h"
#include "testing/fake_clock.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/standin_plugin.h"
#include "testing/task_runner.h"

using namespace std::chrono_literals;
using app::AppDialog;
using kit::TolvoVpnKit;
using kit::VpnStatus;

namespace {

// Same fixed six passes of the event loop as in the environment tests; it does not wait on any
// condition.
void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

// Wraps an optional type and detail as the shared error value the kit signal carries. A null type
// is used to clear the signal.
kit::VpnErrorValue pair(std::optional<QString> type, std::optional<QString> detail = std::nullopt) {
  return std::make_shared<const kit::VpnError>(kit::VpnError{std::move(type), std::move(detail)});
}

class ErrorDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // English, so that the literal dialog texts below match.
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    // A stray "close app" must not end the test program.
    exits.emplace();
    // Starts the session against the local test service and the node listener; a fatal failure
    // there ends SetUp.
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    settle();
  }

  void TearDown() override {
    // A test that leaves the VPN up is toggled off and awaited first, while the messengers are
    // still set.
    if (TolvoVpnKit::vpnStatusSignal().peek() != VpnStatus::disconnected) {
      TolvoVpnKit::toggleVpn(std::nullopt);
      waitFor(VpnStatus::disconnected);
    }
    kit::platform::overrideToolRunner({});
    // These signals are process-wide. A report left set here would reach the next test's screen,
    // so the native-library signal and the toasts are cleared, and the window is destroyed before
    // the messengers are cleared.
    TolvoVpnKit::nativeLibLoadErrorSignal().set(nullptr);
    scaler.reset();
    app::ToastUtil::clear();
    settle();
    app::setHostMessenger(nullptr);
    TolvoVpnKit::setMessenger(nullptr);
  }

  VpnNode node(quint16 port) const {
    VpnNode n;
    n.set_ip("127.0.0.1");
    n.set_code("jp-1");
    n.set_name("Tokyo 1");
    n.set_countrycode("JP");
    n.set_isonline(true);
    n.mutable_hysteria()->set_port(port);
    n.mutable_hysteria()->set_auth("tunnel-auth");
    return n;
  }
  // Publishes a list that holds only this node, filed under "JP", on the kit's nodes signal.
  void offerNode(quint16 port) {
    VpnNodesResponse list;
    CountryNodes group;
    *group.add_nodes() = node(port);
    kit::putCountryNodes(list, "JP", group);
    kit::nodesSignal().set(std::make_shared<const VpnNodesResponse>(list));
  }

  // The client configuration as the service sends it after the first connect.
  void receiveConfig() { testing_support::startApiClient(); }
  // Drops any earlier plugin before loading the next one, so only one plugin is attached to
  // platformEnd. modes holds text such as "refuse-start=ADMIN_REQUIRED" that selects how the
  // plugin behaves.
  void loadPlugin(const QByteArray& modes = {}) {
    plugin.reset();
    plugin = testing_support::loadStandInPlugin(platformEnd, modes);
  }

  // Each call builds a new root and window. The first page must be the VPN home page, and the
  // tests drive signals only after its effects are installed.
  void open() {
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<app::WindowsScaler>(root);
    scaler->resize(300, 585);
    scaler->show();
    settle();
    page = qobject_cast<app::VpnHomePage*>(root->pages()->top());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(testing_support::spinUntil([&] { return page->state().effectsInstalled(); }));
  }
  // Looks the button up by object name on each call, because a new window has a new button.
  app::VpnConnectButton* button() const { return scaler->findChild<app::VpnConnectButton*>("vpnConnectButton"); }
  // A press of the connect button once it takes presses again.
  void tapConnect() {
    ASSERT_TRUE(testing_support::spinUntil([&] { return button()->reacts(); }));
    // Clicks at the button's centre, so the press lands inside it whatever size it has.
    QTest::mouseClick(button(), Qt::LeftButton, {}, button()->rect().center());
  }
  // Without a fake clock, or with a zero step, this only spins until the status matches. With a
  // clock it runs up to 500 rounds, each waiting at most 10 ms for events and then advancing the
  // fake clock by step. With 100 ms steps that covers up to 50 s of fake time.
  bool waitFor(VpnStatus status, std::chrono::milliseconds step = 0ms) {
    if (!clock || step == 0ms) {
      return testing_support::spinUntil([&] { return TolvoVpnKit::vpnStatusSignal().peek() == status; });
    }
    for (int i = 0; i < 500; ++i) {
      if (TolvoVpnKit::vpnStatusSignal().peek() == status) return true;
      // WaitForMoreEvents blocks for up to 10 ms when nothing is queued, instead of returning at
      // once.
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
      if (clock && step > 0ms) clock->advance(step);
    }
    return TolvoVpnKit::vpnStatusSignal().peek() == status;
  }

  QList<AppDialog*> dialogs() const { return app::shownDialogs(root->overlayHost()); }
  static QString body(AppDialog* d) { return d->bodyLabel()->text(); }
  static QString title(AppDialog* d) { return d->titleLabel()->text(); }
  // Collects button texts until button(i) returns null, so the list is the dialog's buttons in
  // order.
  static QStringList buttons(AppDialog* d) {
    QStringList texts;
    for (int i = 0; d->button(i); ++i) texts << d->button(i)->text();
    return texts;
  }
  void press(AppDialog* d, int index) {
    QTest::mouseClick(d->button(index), Qt::LeftButton);
    settle();
  }
  void picture(const char* name) {
    EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name)).isEmpty());
  }

  // exits is optional so the recorder can be replaced during a test. clock is emplaced only by the
  // banner test, which switches waitFor into stepping mode.
  std::optional<testing_support::ExitRecorder> exits;
  std::optional<testing_support::FakeClock> clock;
  testing_support::TestService service;
  QTcpServer nodeListener;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  std::unique_ptr<testing_support::StandInPlugin> plugin;
  app::TolvoApp* root = nullptr;
  app::VpnHomePage* page = nullptr;
  std::unique_ptr<app::WindowsScaler> scaler;
};

TEST_F(ErrorDialogs, AFailedConnectReportedWhileConnectingOpensNothing) {
  testing_support::ConsoleCapture console;
  ASSERT_NO_FATAL_FAILURE(receiveConfig());
  loadPlugin();
  // A node that does not answer: the plugin reports Disconnected with
  // TunEstablishFailed while the status is still connecting.
  QTcpServer closed;
  // Port 0 picks a free port. Closing the server right away leaves a port that nothing listens on.
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const quint16 deadPort = closed.serverPort();
  closed.close();
  offerNode(deadPort);
  open();
  tapConnect();
  ASSERT_TRUE(waitFor(VpnStatus::connecting));
  ASSERT_TRUE(testing_support::spinUntil([] {
    const auto e = TolvoVpnKit::vpnErrorSignal().peek();
    return e && e->type == QStringLiteral("TunEstablishFailed");
  }));
  ASSERT_TRUE(waitFor(VpnStatus::disconnected));
  settle();
  EXPECT_TRUE(dialogs().isEmpty());
  // take() consumes the captured text. The check shows that a report made while connecting never
  // reaches the point where a dialog is decided.
  EXPECT_EQ(console.take().find("VPN Error Detected"), std::string::npos);
}

TEST_F(ErrorDialogs, AnAdminRefusalStacksTheConnectionDialogOnTheAdminDialog) {
  ASSERT_NO_FATAL_FAILURE(receiveConfig());
  // The plugin refuses to start with ADMIN_REQUIRED. That yields two dialogs: the admin dialog,
  // and above it a connection dialog with an unknown error.
  loadPlugin("refuse-start=ADMIN_REQUIRED");
  offerNode(nodeListener.serverPort());
  open();
  tapConnect();
  ASSERT_TRUE(testing_support::spinUntil([&] { return dialogs().size() == 2; }));
  const auto shown = dialogs();
  EXPECT_EQ(title(shown[0]), "Administrator rights needed");
  EXPECT_EQ(buttons(shown[0]), (QStringList{"Close app", "Contact support"}));
  EXPECT_EQ(shown[0]->findChild<QLabel*>("errorDialogInstructions")->text(),
            app::tr("adminRequiredInstructions"));
  EXPECT_NE(shown[0]->findChild<QWidget*>("errorDialogAntivirusNotice"), nullptr);
  EXPECT_EQ(title(shown[1]), "Connection failed");
  // startsWith, because the body may go on with a details part after the first sentence.
  EXPECT_TRUE(body(shown[1]).startsWith("The VPN could not connect (unknown error).")) << body(shown[1]).toStdString();
  EXPECT_EQ(buttons(shown[1]), (QStringList{"Cancel", "Contact support"}));
  // The refusal leaves the VPN disconnected, not stuck in connecting.
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);

  // "cancel" only closes, and the admin dialog beneath stays.
  press(shown[1], 0);
  ASSERT_EQ(dialogs().size(), 1);
  EXPECT_EQ(dialogs()[0], shown[0]);
  // "contactSupport" closes and opens the support chat.
  press(shown[0], 1);
  EXPECT_TRUE(dialogs().isEmpty());
  EXPECT_EQ(root->pages()->top()->objectName(), "chatHomePage");
}

// receiveConfig is skipped, so the client configuration is missing. The admin dialog still opens,
// but the log shows that the StartError dialog is held back.
TEST_F(ErrorDialogs, WithoutAClientConfigurationOnlyTheAdminDialogOpens) {
  testing_support::ConsoleCapture console;
  loadPlugin("refuse-start=ADMIN_REQUIRED");
  offerNode(nodeListener.serverPort());
  open();
  tapConnect();
  ASSERT_TRUE(testing_support::spinUntil([&] { return console.contains("conditions not met for dialog: Type=StartError"); }));
  settle();
  ASSERT_EQ(dialogs().size(), 1);
  EXPECT_EQ(title(dialogs()[0]), "Administrator rights needed");
  // dismiss closes the dialog without pressing a button, so neither of its actions runs.
  dialogs()[0]->dismiss();

  // A new plugin mode on the same screen. An error reported while disconnected also logs that its
  // conditions are not met, and opens nothing.
  loadPlugin("error-while-disconnected");
  tapConnect();
  ASSERT_TRUE(testing_support::spinUntil([&] {
    return console.contains(
        "VPN Error Detected but conditions not met for dialog: Type=TunEstablishFailed, Detail=stand-in test mode error");
  }));
  settle();
  EXPECT_TRUE(dialogs().isEmpty());
}

TEST_F(ErrorDialogs, ErrorTypesReportedWhileDisconnected) {
  testing_support::ConsoleCapture console;
  ASSERT_NO_FATAL_FAILURE(receiveConfig());
  offerNode(nodeListener.serverPort());
  loadPlugin();
  open();
  struct Row {
    const char* mode;
    const char* type;
    const char* shownType;  // none: no dialog
    const char* line;
  };
  // For each error type, the row gives the text shown in the body, or null for no dialog, and a
  // log line to find, or null for no log check. "None" expects neither a dialog nor a log check.
  const Row rows[] = {
      {"error-while-disconnected", "TunEstablishFailed", "the tunnel could not be set up",
       "VPN Error Detected: Type=TunEstablishFailed, Detail=stand-in test mode error. Showing dialog."},
      {"error-while-disconnected=DnsSetupFailed", "DnsSetupFailed", "DNS could not be set up", nullptr},
      // Also named by the status text, yet not exempt.
      {"error-while-disconnected=SystemExtensionDisabled", "SystemExtensionDisabled", "unknown error", nullptr},
      {"error-while-disconnected=NeedsSystemExtensionApproval", "NeedsSystemExtensionApproval", "unknown error",
       nullptr},
      {"error-while-disconnected=NeedsAuthorization", "NeedsAuthorization", nullptr,
       "VPN 状态提示型错误: Type=NeedsAuthorization, Detail=stand-in test mode error，不弹窗。"},
      {"error-while-disconnected=ProfileInvalid", "ProfileInvalid", nullptr,
       "VPN 状态提示型错误: Type=ProfileInvalid, Detail=stand-in test mode error，不弹窗。"},
      {"error-while-disconnected=ServiceStopRequest", "ServiceStopRequest", nullptr,
       "VPN service stopped by request, no failure dialog shown."},
      {"error-while-disconnected=None", "None", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    loadPlugin(row.mode);
    tapConnect();
    // Waits until the signal carries this row's type. Every row has a different type, so the value
    // left by the previous row cannot satisfy the wait.
    ASSERT_TRUE(testing_support::spinUntil([&] {
      const auto e = TolvoVpnKit::vpnErrorSignal().peek();
      return e && e->type == QString::fromLatin1(row.type);
    }));
    settle();
    // Consuming the log here means the next row sees only its own lines.
    const std::string log = console.take();
    if (row.line) {
      EXPECT_NE(log.find(row.line), std::string::npos) << log;
    }
    if (!row.shownType) {
      EXPECT_TRUE(dialogs().isEmpty());
      continue;
    }
    ASSERT_EQ(dialogs().size(), 1);
    // The body is the sentence with the shown type, a blank line, and then "Details: " followed by
    // the plugin's detail.
    EXPECT_EQ(body(dialogs()[0]), QStringLiteral("The VPN could not connect (%1).\n\nDetails: stand-in test mode error")
                                      .arg(QString::fromLatin1(row.shownType)));
    // Button 0 closes the dialog, so every row starts with none shown.
    press(dialogs()[0], 0);
  }
  // The clearing of the pair opens nothing.
  TolvoVpnKit::vpnErrorSignal().set(pair(std::nullopt));
  settle();
  EXPECT_TRUE(dialogs().isEmpty());
}

TEST_F(ErrorDialogs, PairsAndDetailsAreShownLiterallyAndEachPairOnItsOwn) {
  // An empty configuration is enough for the dialogs to open here, with no service round trip.
  kit::configSignal().set(std::make_shared<const ClientConfigResponse>());
  open();
  struct Row {
    std::optional<QString> type;
    std::optional<QString> detail;
    std::optional<QString> body;  // none: no dialog
  };
  // 1430 repeats of the seven-character "detail " make 10010 characters, long enough to force the
  // body to scroll.
  const QString longDetail = QStringLiteral("detail ").repeated(1430);
  // A null type or "None" opens nothing. An empty or unrecognised type shows "unknown error". An
  // empty or missing detail drops the Details part. Braces, %1 and tags in the detail appear
  // unchanged.
  const Row rows[] = {
      {std::nullopt, QStringLiteral("x"), std::nullopt},
      {QStringLiteral("None"), QStringLiteral("x"), std::nullopt},
      {QStringLiteral(""), std::nullopt, QStringLiteral("The VPN could not connect (unknown error).")},
      {QStringLiteral("BrandNewType"), QStringLiteral(""), QStringLiteral("The VPN could not connect (unknown error).")},
      {QStringLiteral("VpnConfigMissing"), QStringLiteral("{errorType} %1 <b>bold</b>"),
       QStringLiteral("The VPN could not connect (the VPN configuration is missing).\n\nDetails: {errorType} %1 "
                      "<b>bold</b>")},
      {QStringLiteral("StopError"), longDetail,
       QStringLiteral("The VPN could not connect (unknown error).\n\nDetails: ") + longDetail},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type.value_or("<none>").toStdString());
    TolvoVpnKit::vpnErrorSignal().set(pair(row.type, row.detail));
    settle();
    if (!row.body) {
      EXPECT_TRUE(dialogs().isEmpty());
      continue;
    }
    ASSERT_EQ(dialogs().size(), 1);
    AppDialog* d = dialogs()[0];
    EXPECT_EQ(body(d), *row.body);
    EXPECT_EQ(d->bodyLabel()->textFormat(), Qt::PlainText);
    if (row.detail == longDetail) {
      // The body scrolls; the buttons stay inside the window.
      EXPECT_GT(d->findChild<QScrollArea*>("errorDialogScroll")->verticalScrollBar()->maximum(), 0);
      // The bottom edge of the second button, mapped into the window, must not pass the window's
      // 585-pixel height.
      EXPECT_LE(d->button(1)->mapTo(scaler.get(), QPoint(0, d->button(1)->height())).y(), 585);
    }
    press(d, 0);
  }

  // Equal pairs are judged one by one; twenty give twenty stacked dialogs.
  for (int i = 0; i < 20; ++i) TolvoVpnKit::vpnErrorSignal().set(pair(QStringLiteral("Unknown"), QStringLiteral("same")));
  settle();
  ASSERT_EQ(dialogs().size(), 20);
  // Always presses the topmost dialog, the last in the list, so the count drops by exactly one
  // each time.
  for (int left = 20; left > 0; --left) {
    press(dialogs().back(), 0);
    EXPECT_EQ(dialogs().size(), left - 1);
  }
}

// Unlike the environment warning, this dialog ignores a click on its barrier and stays open.
TEST_F(ErrorDialogs, ATapOutsideLeavesTheDialogOpen) {
  kit::configSignal().set(std::make_shared<const ClientConfigResponse>());
  open();
  TolvoVpnKit::vpnErrorSignal().set(pair(QStringLiteral("AdminRequired"), QStringLiteral("no rights")));
  settle();
  ASSERT_EQ(dialogs().size(), 1);
  auto* barrier = dialogs()[0]->findChild<app::Barrier*>();
  ASSERT_NE(barrier, nullptr);
  QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(4, 4));
  settle();
  EXPECT_EQ(dialogs().size(), 1);
}

TEST_F(ErrorDialogs, CloseAppEndsTheProgramWithCodeZeroAfterTheDialogCloses) {
  open();
  std::vector<int> codes;
  qsizetype openAtExit = -1;
  // Records each exit code, together with how many dialogs were still shown at that moment. An
  // open count of 0 shows that the dialog closed before the program ended.
  engine::setExitRecorder([&](int code) {
    codes.push_back(code);
    openAtExit = dialogs().size();
  });
  TolvoVpnKit::vpnErrorSignal().set(pair(QStringLiteral("AdminRequired"), std::nullopt));
  settle();
  ASSERT_EQ(dialogs().size(), 1);
  press(dialogs()[0], 0);
  // The exit is awaited, because it happens after the press and not during it.
  ASSERT_TRUE(testing_support::spinUntil([&] { return !codes.empty(); }));
  // A fresh fixture recorder replaces the test's own lambda, whose captures are locals of this
  // test, before the expectations run.
  exits.reset();
  exits.emplace();
  EXPECT_EQ(codes, std::vector<int>{0});
  EXPECT_EQ(openAtExit, 0);
}

TEST_F(ErrorDialogs, NativeLibraryReports) {
  offerNode(nodeListener.serverPort());
  open();
  // A native load report of type AdminRequired opens the admin dialog rather than the
  // component-failure dialog.
  loadPlugin("native-load-error=AdminRequired");
  tapConnect();
  ASSERT_TRUE(testing_support::spinUntil([&] { return dialogs().size() == 1; }));
  EXPECT_EQ(title(dialogs()[0]), "Administrator rights needed");
  dialogs()[0]->dismiss();

  // Through the kit a report without a type shows an empty type.
  loadPlugin("native-load-error=");
  tapConnect();
  ASSERT_TRUE(testing_support::spinUntil([&] { return dialogs().size() == 1; }));
  AppDialog* native = dialogs()[0];
  EXPECT_EQ(title(native), "VPN component failed to load");
  EXPECT_EQ(body(native), "A VPN component could not be loaded (): tolvo_core.dll could not be loaded (test mode)");
  EXPECT_EQ(buttons(native), QStringList{"Contact support"});
  EXPECT_NE(native->findChild<QWidget*>("errorDialogAntivirusNotice"), nullptr);
  press(native, 0);

  // The builder given no report at all names the type "Unknown".
  const app::ErrorDialogConfig bare = page->state().getErrorDialogConfig("NativeLibLoadFailed", std::nullopt, nullptr);
  EXPECT_EQ(bare.content, "A VPN component could not be loaded (Unknown): ");
  // A report with markup shows it as text.
  TolvoVpnKit::nativeLibLoadErrorSignal().set(
      std::make_shared<const kit::NativeLibLoadError>(kit::NativeLibLoadError{"<i>Dll</i>", "{type} %1", ""}));
  settle();
  ASSERT_EQ(dialogs().size(), 1);
  EXPECT_EQ(body(dialogs()[0]), "A VPN component could not be loaded (<i>Dll</i>): {type} %1");
}

TEST_F(ErrorDialogs, NothingOpensOnceTheScreenIsClosed) {
  kit::configSignal().set(std::make_shared<const ClientConfigResponse>());
  open();
  // After the screen's state is closed, neither the signals nor a direct call to
  // showUnifiedErrorDialog may open a dialog.
  page->state().close();
  TolvoVpnKit::vpnErrorSignal().set(pair(QStringLiteral("AdminRequired")));
  TolvoVpnKit::vpnErrorSignal().set(pair(QStringLiteral("Unknown"), QStringLiteral("x")));
  TolvoVpnKit::nativeLibLoadErrorSignal().set(
      std::make_shared<const kit::NativeLibLoadError>(kit::NativeLibLoadError{"Dll", "gone", ""}));
  page->state().showUnifiedErrorDialog(QStringLiteral("AdminRequired"));
  settle();
  EXPECT_TRUE(dialogs().isEmpty());
  // Clears the report that was set while the screen was closed, so no other screen receives it.
  TolvoVpnKit::nativeLibLoadErrorSignal().set(nullptr);
}

TEST_F(ErrorDialogs, Pictures) {
  // One empty configuration serves both locales. Each pass opens a new window, takes three
  // pictures and clears the signals before the next pass.
  kit::configSignal().set(std::make_shared<const ClientConfigResponse>());
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    open();
    TolvoVpnKit::vpnErrorSignal().set(
        pair(QStringLiteral("TunEstablishFailed"), QStringLiteral("node unreachable: Connection refused")));
    settle();
    picture("error-connection");
    press(dialogs()[0], 0);

    TolvoVpnKit::vpnErrorSignal().set(pair(QStringLiteral("AdminRequired"), QStringLiteral("no rights")));
    // This second report stacks above the admin dialog. Its button 0 is pressed first, and then
    // the admin dialog beneath is dismissed without a button.
    TolvoVpnKit::vpnErrorSignal().set(pair(QStringLiteral("StartError"), QStringLiteral("PlatformException(ADMIN_REQUIRED)")));
    settle();
    ASSERT_EQ(dialogs().size(), 2);
    picture("error-admin-stacked");
    press(dialogs()[1], 0);
    dialogs()[0]->dismiss();

    TolvoVpnKit::nativeLibLoadErrorSignal().set(std::make_shared<const kit::NativeLibLoadError>(
        kit::NativeLibLoadError{"DllNotFound", "tolvo_core.dll could not be loaded", ""}));
    settle();
    picture("error-native");
    TolvoVpnKit::nativeLibLoadErrorSignal().set(nullptr);
    TolvoVpnKit::vpnErrorSignal().set(pair(std::nullopt));
    scaler.reset();
    app::ToastUtil::clear();
    settle();
  }
  // None of the presses in this test ended the program: no exit code was recorded for either
  // locale.
  EXPECT_TRUE(exits->codes.empty());
}

// ---- The health banner end to end

// Tool answers: the split routes while `routes` is set, no proxy.
class ScriptedRoutes {
 public:
  // Every tool gets a started, successful result with empty output. The "route" tool alone gets
  // two route-table rows while routes_ is set, and this is what the monitor reads as the split
  // routes being present.
  ScriptedRoutes() {
    kit::platform::overrideToolRunner([this](const std::string& tool, const std::vector<std::string>&) {
      kit::platform::ToolResult result;
      result.started = true;
      result.exitCode = 0;
      // set() runs on the test thread while the runner may be called from elsewhere, so reads and
      // writes of routes_ share this mutex.
      std::lock_guard lock(mutex_);
      if (tool == "route" && routes_) {
        result.output =
            "          0.0.0.0        128.0.0.0      100.64.0.1     100.64.0.2      5\r\n"
            "        128.0.0.0        128.0.0.0      100.64.0.1     100.64.0.2      5\r\n";
      }
      return result;
    });
  }
  void set(bool routes) {
    std::lock_guard lock(mutex_);
    routes_ = routes;
  }

 private:
  std::mutex mutex_;
  bool routes_ = true;
};

TEST_F(ErrorDialogs, TheBannerShowsWhatTheMonitorFinds) {
  // The fake clock is emplaced before the window opens, and waitFor below uses it with 100 ms
  // steps.
  clock.emplace();
  ScriptedRoutes tools;
  offerNode(nodeListener.serverPort());
  // The monitor runs while connected with a current node.
  app::User::instance().currentNodeWithReason.set(std::make_shared<const app::NodeWithReason>(
      app::NodeWithReason{node(nodeListener.serverPort()), app::NodeSelectionReason::automatic}));
  loadPlugin();
  open();
  auto* banner = scaler->findChild<QWidget*>("healthBanner");
  auto* text = scaler->findChild<QLabel*>("healthBannerText");
  tapConnect();
  ASSERT_TRUE(waitFor(VpnStatus::connected, 100ms));
  // A reference to the monitor owned by the page state; it stays valid as long as the page does.
  const auto& monitor = page->state().healthMonitor();
  // The baseline, 8 s after connecting, then the routes go.
  clock->advance(8s);
  ASSERT_TRUE(testing_support::spinUntil([&] { return monitor.baselineSplitRoutes(); }));
  tools.set(false);
  // The count of completed checks before the routes went, so the wait below needs at least one new
  // check.
  const int before = monitor.completedChecks();
  clock->advance(15s);
  ASSERT_TRUE(testing_support::spinUntil([&] { return monitor.completedChecks() > before; }));
  settle();
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(text->text(), app::Localization::tr(QStringLiteral("health_warning"),
                                                QVariantMap{{"details", app::tr("health_routesRemoved")}}));

  // The close hides it until the next check.
  QTest::mouseClick(scaler->findChild<QWidget*>("healthBannerClose"), Qt::LeftButton);
  EXPECT_FALSE(banner->isVisible());
  clock->advance(15s);
  ASSERT_TRUE(testing_support::spinUntil([&] { return monitor.completedChecks() > before + 1; }));
  settle();
  EXPECT_TRUE(banner->isVisible());

  // A disconnect stops the monitor and clears the banner.
  tapConnect();
  ASSERT_TRUE(waitFor(VpnStatus::disconnected, 100ms));
  settle();
  EXPECT_FALSE(banner->isVisible());
  EXPECT_FALSE(monitor.isRunning());
  EXPECT_EQ(kit::VpnHealthMonitor::anomalySignal().peek(), nullptr);
}

TEST_F(ErrorDialogs, PictureOfABannerWithTwoAnomalies) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    open();
    // Two anomalies are set directly on the process-wide signal, and the signal is cleared after
    // each picture so the next window starts without a banner.
    kit::VpnHealthMonitor::anomalySignal().set(std::make_shared<const kit::VpnHealthAnomaly>(
        kit::VpnHealthAnomaly{{"proxy_disabled", "proxy_port_dead"}}));
    settle();
    picture("home-banner-two");
    kit::VpnHealthMonitor::anomalySignal().set(nullptr);
    scaler.reset();
    settle();
  }
}

}  // namespace
