// The runtime-library check: the architecture, the registry query through a
// scripted tool runner, the download link, and the dialog with its exits,
// which stop the stand-in plugin's tunnel before the orderly exit.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <mutex>
#include <cstdio>
#include <optional>
#include <utility>

#include "app/services/host_channels.h"
#include "app/services/url_launcher.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/src/vc_runtime_checker.h"
#include "app/tests/app_session.h"
#include "app/ui/app_dialog.h"
#include "app/ui/overlay_host.h"
#include "app/ui/screenshot.h"
#include "app/ui/windows_scaler.h"
#include "engine/method_channel.h"
#include "engine/platform.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/utils/signal.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/exit_recorder.h"
#include "testing/fake_clock.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/standin_plugin.h"
#include "testing/task_runner.h"
#include "testing/tunnel_fixtures.h"
#include "testing/scoped_variable.h"

using namespace std::chrono_literals;
using app::AppDialog;
using app::VCRuntimeChecker;
using kit::TolvoVpnKit;
using kit::VpnStatus;
using kit::platform::ToolResult;
using testing_support::ConsoleCapture;
using testing_support::PendingTask;

namespace {

// Prefix of the registry key that is queried; the architecture name is appended, so an x64 system
// is checked at this prefix followed by "x64".
const std::string kKey = R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\VisualStudio\14.0\VC\Runtimes\)";

// Pumps the Qt event loop six times so that work queued by the previous step can run; a chain of
// queued steps longer than six rounds would still be pending afterwards.
void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

using testing_support::ScopedVariable;

// Replaces the platform tool runner for as long as it lives. Each call logs "tool arg0 arg1" and
// its time limit, then returns whatever `answer` holds at that moment, so a test can change the
// answer between cases.
struct ScriptedTools {
  ScriptedTools() {
    kit::platform::overrideToolRunner([this](const std::string& tool, const std::vector<std::string>& arguments,
                                             kit::platform::ToolTimeLimit limit) {
      std::lock_guard lock(mutex);
      // Only the first two arguments are kept, so a registry check appears as "reg query <key>".
      calls.push_back(tool + " " + (arguments.empty() ? "" : arguments[0]) + " " +
                      (arguments.size() > 1 ? arguments[1] : ""));
      limits.push_back(limit);
      return answer;
    });
  }
  // Restores the default runner so later tests do not hit this object after it is gone.
  ~ScriptedTools() { kit::platform::overrideToolRunner({}); }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<kit::platform::ToolTimeLimit> limits;
  ToolResult answer;
};

// Builds the result of a reg that started and exited with `code`. Zero also gets output shaped
// like a found value and any other code gets an error text, though the tests below expect the
// verdict to follow the exit code.
ToolResult exited(int code) {
  ToolResult r;
  r.started = true;
  r.exitCode = code;
  r.output = code == 0 ? "\r\nHKEY_LOCAL_MACHINE\\...\\x64\r\n    Installed    REG_DWORD    0x1\r\n" : "";
  r.errorOutput = code == 0 ? "" : "ERROR: The system was unable to find the specified registry key or value.\r\n";
  return r;
}

// Runs the asynchronous check to the end. It yields true only if the task finished, did not fail
// and produced true; a wait that does not finish is also recorded as a test failure.
bool installed() {
  PendingTask<bool> check(VCRuntimeChecker::isVCRuntimeInstalled());
  EXPECT_TRUE(check.wait());
  return check.done() && !check.failed() && check.value();
}

// Only the exact spellings "ARM64" and "x86" choose their own key and link. Any other value,
// including lowercase "arm64", "X86", an empty value or no variable at all, falls back to x64.
TEST(VCRuntimeCheck, TheArchitecturePicksTheKeyAndTheLink) {
  const struct {
    std::optional<QByteArray> variable;
    const char* arch;
  } cases[] = {{"ARM64", "arm64"}, {"x86", "x86"},   {"AMD64", "x64"}, {"arm64", "x64"},
               {"X86", "x64"},     {"IA64", "x64"}, {"", "x64"},      {std::nullopt, "x64"}};
  ScriptedTools tools;
  tools.answer = exited(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable ? c.variable->toStdString() : "unset");
    // Sets the variable for this case only, and removes it when the value is nullopt.
    ScopedVariable arch("PROCESSOR_ARCHITECTURE", c.variable);
    EXPECT_EQ(VCRuntimeChecker::getCurrentArchitecture(), c.arch);
    EXPECT_EQ(VCRuntimeChecker::getDownloadUrl(),
              QStringLiteral("https://aka.example.com/vs/17/release/vc_redist.%1.exe").arg(c.arch));
    // Cleared so that each case must produce exactly one query of its own.
    tools.calls.clear();
    EXPECT_TRUE(installed());
    EXPECT_EQ(tools.calls, std::vector<std::string>{"reg query " + kKey + c.arch});
  }
}

// A reg that hangs is ended at the limit and counts as one that cannot run.
TEST(VCRuntimeCheck, OnlyExitCodeZeroMeansInstalledAndAMissingOrHungRegDoesNotHoldTheUserUp) {
  // A reg that never started carries only an error text; the hung one started, timed out and has
  // exit code -1.
  ToolResult missing;
  missing.error = "reg.exe not found";
  ToolResult hung;
  hung.started = true;
  hung.timedOut = true;
  hung.exitCode = -1;
  const struct {
    const char* name;
    ToolResult result;
    bool installed;
  } cases[] = {{"Found", exited(0), true},
               {"KeyMissing", exited(1), false},
               {"BadArguments", exited(2), false},
               {"CannotRun", missing, true},
               {"TimedOut", hung, true}};
  // Exit codes 1 and 2 mean not installed, while a reg that cannot run or hangs counts as
  // installed so the check never blocks the user.
  ScriptedTools tools;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.limits.clear();
    tools.answer = c.result;
    EXPECT_EQ(installed(), c.installed);
    // Every case, whatever its outcome, must pass exactly one limit of 10000 ms to the runner.
    EXPECT_EQ(tools.limits, std::vector<kit::platform::ToolTimeLimit>{std::chrono::milliseconds(10000)});
  }
}

// This system has no reg at all.
TEST(VCRuntimeCheck, WithoutRegOnThisSystemItCountsAsInstalled) {
  // With the override cleared the check uses the platform's own runner; where reg is absent it
  // cannot run, which the table above counts as installed.
  kit::platform::overrideToolRunner({});
  EXPECT_TRUE(installed());
}

// ---- The dialog over a bare window, with the tunnel of the stand-in plugin

class RuntimeDialog : public ::testing::Test {
 protected:
  // The language is loaded before any dialog text is built, and both ends get the messenger before
  // the kit starts. The launcher channel on the platform end logs "method url" into `order`, and
  // it fails when `launcherFails` is set. The window is shown at 300x585 and settled before each
  // test begins.
  void SetUp() override {
    useLanguage("en_US");
    app::setHostMessenger(&appEnd);
    TolvoVpnKit::setMessenger(&appEnd);
    QCoro::waitFor(TolvoVpnKit::initialize());
    launcher = std::make_unique<engine::MethodChannel>(platformEnd, app::kUrlLauncherChannel);
    launcher->setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodReply reply) {
      order.push_back(call.method + " " + call.arguments.asMap().find("url")->asString());
      if (launcherFails) {
        reply.error("LAUNCH_FAILED", "no browser");
      } else {
        reply.success(true);
      }
    });
    host = new app::OverlayHost;
    host->setContent(new QWidget);
    scaler = std::make_unique<app::WindowsScaler>(host);
    scaler->resize(300, 585);
    scaler->show();
    settle();
  }
  // Destroys the window first. If a tunnel is still up, for example one whose stop never ended, a
  // new plugin is loaded so a stop can complete. The clock then moves 100 ms at a time until the
  // status is disconnected, and the hooks are removed so none of them writes into this fixture
  // after it is gone.
  void TearDown() override {
    scaler.reset();
    if (TolvoVpnKit::vpnStatusSignal().peek() != VpnStatus::disconnected) {
      plugin = testing_support::loadStandInPlugin(platformEnd);
      TolvoVpnKit::toggleVpn(std::nullopt);
      testing_support::spinUntil([&] {
        advance(100ms);
        return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::disconnected;
      });
    }
    launcher.reset();
    for (const int hook : hooks) engine::removeExitHook(hook);
    settle();
    app::setHostMessenger(nullptr);
    TolvoVpnKit::setMessenger(nullptr);
  }
  static void useLanguage(const char* locale) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
  }
  // Moves the fake clock and then pumps events so that timers due by the new time run.
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    settle();
  }
  // Listens on a port the system picks and points the tunnel at it. The ASSERTs here only leave
  // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void connect(const QByteArray& modes = {}) {
    plugin = testing_support::loadStandInPlugin(platformEnd, modes);
    ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
    TolvoVpnKit::toggleVpn(testing_support::sampleTunnelConfig("127.0.0.1", node.serverPort()));
    ASSERT_TRUE(testing_support::spinUntil(
        [] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::connected; }));
  }
  // Hooks run once each: one per exit, removed with the fixture.
  void watchExit() {
    // Logs the tunnel status at the moment of exit, which shows whether the tunnel went down
    // before the program ended.
    hooks.push_back(engine::addExitHook(
        [this] { order.push_back("exit at " + kit::toString(TolvoVpnKit::vpnStatusSignal().peek()).toStdString()); }));
  }
  // Returns null unless exactly one dialog is shown.
  AppDialog* shownDialog() {
    settle();
    const auto dialogs = app::shownDialogs(host);
    return dialogs.size() == 1 ? dialogs[0] : nullptr;
  }
  void press(AppDialog* dialog, const char* name) {
    QTest::mouseClick(dialog->findChild<QPushButton*>(name), Qt::LeftButton);
    settle();
  }
  // Moves the clock in poll steps until an exit is recorded or `limit` has passed.
  void runUntilExit(std::chrono::milliseconds limit) {
    // Moves in steps of 200 ms, so a limit of 5 s takes at most 25 steps, and stops at the first
    // recorded exit code.
    for (auto waited = 0ms; waited < limit && exits.codes.empty(); waited += 200ms) advance(200ms);
  }
  QList<AppDialog*> dialogs() const { return app::shownDialogs(host); }

  // Declared first so that it is destroyed last, after the window and the channels that may still
  // read it.
  testing_support::FakeClock clock;
  // Collects exit codes in place of a real exit; the death test clears the recorder so the process
  // really ends.
  testing_support::ExitRecorder exits;
  engine::BinaryMessenger appEnd;
  // Built from `appEnd`, which must therefore be declared before it.
  engine::BinaryMessenger platformEnd{appEnd};
  std::unique_ptr<engine::MethodChannel> launcher;
  std::unique_ptr<testing_support::StandInPlugin> plugin;
  QTcpServer node;
  bool launcherFails = false;
  // One log shared by the launcher calls, the exit hooks and the status changes, in the order they
  // happen.
  std::vector<std::string> order;
  std::vector<int> hooks;
  app::OverlayHost* host = nullptr;
  std::unique_ptr<app::WindowsScaler> scaler;
};

// The architecture from the variable appears in the body text. The instructions use a smaller font
// and sit below the body.
TEST_F(RuntimeDialog, NamesTheArchitectureAndOffersThreeWaysThatATapOutsideDoesNotTake) {
  ScopedVariable arch("PROCESSOR_ARCHITECTURE", "ARM64");
  watchExit();
  PendingTask<void> shown(VCRuntimeChecker::showVCRuntimeDialog(host));
  AppDialog* dialog = shownDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->objectName(), "vcRuntimeDialog");
  EXPECT_EQ(dialog->titleLabel()->text(), "Runtime library required");
  ASSERT_NE(dialog->titleIconLabel(), nullptr);
  EXPECT_TRUE(dialog->bodyLabel()->text().contains("Redistributable (ARM64)"));
  auto* instructions = dialog->findChild<QLabel*>("vcRuntimeInstructions");
  ASSERT_NE(instructions, nullptr);
  EXPECT_LT(QFontInfo(instructions->font()).pixelSize(), QFontInfo(dialog->bodyLabel()->font()).pixelSize());
  EXPECT_GT(instructions->geometry().top(), dialog->bodyLabel()->geometry().bottom());
  // Left to right, the download filled in the accent colour.
  const char* names[] = {"vcRuntimeExit", "vcRuntimeIgnore", "vcRuntimeDownload"};
  const char* texts[] = {"Exit", "Ignore", "Download"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(dialog->button(i), nullptr);
    EXPECT_EQ(dialog->button(i)->objectName(), names[i]);
    EXPECT_EQ(dialog->button(i)->text(), texts[i]);
    if (i > 0) {
      EXPECT_LT(dialog->button(i - 1)->geometry().right(), dialog->button(i)->geometry().left());
    }
  }
  EXPECT_EQ(dialog->primaryButton(), dialog->button(2));

  // Neither a click near the top of the window, outside the card, nor Escape closes the dialog or
  // ends the wait.
  QTest::mouseClick(host->childAt(150, 8), Qt::LeftButton, {}, QPoint(4, 4));
  QTest::keyClick(dialog, Qt::Key_Escape);
  settle();
  EXPECT_EQ(dialogs().size(), 1);
  EXPECT_FALSE(shown.done());

  // Ignore closes the dialog and ends the wait. For 16 s afterwards, past the 15 s stop limit,
  // nothing exits and the launcher is never called.
  press(dialog, "vcRuntimeIgnore");
  EXPECT_TRUE(dialogs().isEmpty());
  ASSERT_TRUE(shown.wait());
  EXPECT_FALSE(shown.failed());
  runUntilExit(16s);
  EXPECT_TRUE(exits.codes.empty());
  EXPECT_TRUE(order.empty());
}

// With no window the task completes without showing anything.
TEST_F(RuntimeDialog, WithoutAWindowNothingShowsAndTheWaitEnds) {
  PendingTask<void> shown(VCRuntimeChecker::showVCRuntimeDialog(nullptr));
  ASSERT_TRUE(shown.wait());
  EXPECT_TRUE(dialogs().isEmpty());
}

// The window going away takes the dialog with it; the waiting ends too.
TEST_F(RuntimeDialog, TheWaitEndsWhenTheWindowGoes) {
  PendingTask<void> shown(VCRuntimeChecker::showVCRuntimeDialog(host));
  ASSERT_NE(shownDialog(), nullptr);
  // Destroying the window removes the dialog as well, and the wait must still finish.
  scaler.reset();
  EXPECT_TRUE(shown.wait());
}

// Exit ends with code 1 and never calls the launcher. Download asks canLaunch and then launch
// before ending with 0. When canLaunch fails, launch is skipped and the code is still 0.
TEST_F(RuntimeDialog, ExitEndsWithOneAndDownloadOpensTheLinkThenEndsWithZero) {
  ScopedVariable arch("PROCESSOR_ARCHITECTURE", "x86");
  const struct {
    const char* button;
    bool launcherFails;
    std::vector<std::string> order;
    int code;
  } cases[] = {
      {"vcRuntimeExit", false, {"exit at VpnStatus.disconnected"}, 1},
      {"vcRuntimeDownload",
       false,
       {"canLaunch https://aka.example.com/vs/17/release/vc_redist.x86.exe",
        "launch https://aka.example.com/vs/17/release/vc_redist.x86.exe", "exit at VpnStatus.disconnected"},
       0},
      // A link that cannot be opened still ends the program.
      {"vcRuntimeDownload",
       true,
       {"canLaunch https://aka.example.com/vs/17/release/vc_redist.x86.exe", "exit at VpnStatus.disconnected"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.button) + (c.launcherFails ? " failing" : ""));
    order.clear();
    exits.codes.clear();
    launcherFails = c.launcherFails;
    // Each hook runs once, so every case needs a fresh one.
    watchExit();
    PendingTask<void> shown(VCRuntimeChecker::showVCRuntimeDialog(host));
    AppDialog* dialog = shownDialog();
    ASSERT_NE(dialog, nullptr);
    press(dialog, c.button);
    EXPECT_TRUE(dialogs().isEmpty());
    EXPECT_TRUE(shown.wait());
    ASSERT_TRUE(testing_support::spinUntil([&] { return !exits.codes.empty(); }));
    EXPECT_EQ(exits.codes, std::vector<int>{c.code});
    EXPECT_EQ(order, c.order);
  }
}

// A tunnel that auto-connect brought up goes down before the process ends.
TEST_F(RuntimeDialog, BothExitsStopARunningTunnelFirst) {
  // The listener is closed because `connect` listens again in each round.
  for (const char* button : {"vcRuntimeExit", "vcRuntimeDownload"}) {
    SCOPED_TRACE(button);
    order.clear();
    exits.codes.clear();
    node.close();
    ASSERT_NO_FATAL_FAILURE(connect());
    // Drops the entries logged while connecting, so only what the dialog causes is checked.
    order.clear();
    watchExit();
    // Only the plugin, told to stop, reports the tunnel down.
    kit::Effect statuses = kit::effect(
        [this] { order.push_back("status " + kit::toString(TolvoVpnKit::vpnStatusSignal().get()).toStdString()); });
    // The effect logs the current status once at creation, which is connected, and then each
    // change. The last two entries must therefore be the disconnected status and then the exit.
    PendingTask<void> shown(VCRuntimeChecker::showVCRuntimeDialog(host));
    AppDialog* dialog = shownDialog();
    ASSERT_NE(dialog, nullptr);
    press(dialog, button);
    runUntilExit(5s);
    ASSERT_EQ(exits.codes.size(), 1u);
    EXPECT_EQ(exits.codes[0], button == std::string("vcRuntimeExit") ? 1 : 0);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.front(), "status VpnStatus.connected");
    EXPECT_EQ(order[order.size() - 2], "status VpnStatus.disconnected");
    EXPECT_EQ(order.back(), "exit at VpnStatus.disconnected");
  }
}

// Under the plugin's "stop-never-ends" mode the stop never completes, so the exit waits out its 15
// s limit. After 14.8 s there is still no exit. Two more steps reach 15.2 s, where the exit
// happens with code 1 and the tunnel still connected, and a warning naming the 15 s limit is
// logged.
TEST_F(RuntimeDialog, ATunnelThatNeverStopsHoldsTheExitFifteenSecondsAtMost) {
  ConsoleCapture console;
  ASSERT_NO_FATAL_FAILURE(connect("stop-never-ends"));
  watchExit();
  PendingTask<void> shown(VCRuntimeChecker::showVCRuntimeDialog(host));
  AppDialog* dialog = shownDialog();
  ASSERT_NE(dialog, nullptr);
  press(dialog, "vcRuntimeExit");
  runUntilExit(14'800ms);
  EXPECT_TRUE(exits.codes.empty());
  runUntilExit(400ms);
  EXPECT_EQ(exits.codes, std::vector<int>{1});
  EXPECT_EQ(order, std::vector<std::string>{"exit at VpnStatus.connected"});
  EXPECT_TRUE(console.contains("[WARN] [APP] [VPN] 等待 VPN 断开超时 (15s)"));
}

// The program really ends, with the tunnel down first.
using RuntimeDialogDeathTest = RuntimeDialog;

// The threadsafe style re-runs the test binary for each child. In the child the recorder is
// cleared so the exit is real, and the hook prints the status to stderr, where the pattern is
// matched. The loop of 100 steps of 200 ms, 20 s in all, runs past the 15 s limit.
TEST_F(RuntimeDialogDeathTest, BothExitsEndTheProcessWithTheirCodes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [button, code] : {std::pair{"vcRuntimeExit", 1}, std::pair{"vcRuntimeDownload", 0}}) {
    SCOPED_TRACE(button);
    EXPECT_EXIT(
        {
          engine::setExitRecorder({});
          connect();
          engine::addExitHook([] {
            std::fprintf(stderr, "exit at %s\n",
                         kit::toString(TolvoVpnKit::vpnStatusSignal().peek()).toStdString().c_str());
          });
          PendingTask<void> shown(VCRuntimeChecker::showVCRuntimeDialog(host));
          press(shownDialog(), button);
          for (int i = 0; i < 100; ++i) advance(200ms);  // the process ends in here
        },
        ::testing::ExitedWithCode(code), "exit at VpnStatus.disconnected");
  }
}

// ---- Pictures over the home screen

TEST(RuntimeDialogPicture, Arm64) {
  // Runs a full app session over the fake clock, answers every tool call with an empty result, and
  // shows the dialog once per language.
  ScopedVariable arch("PROCESSOR_ARCHITECTURE", "ARM64");
  testing_support::FakeClock clock;  // the home screen's timers stay where they are
  testing_support::TestService service;
  QTcpServer nodeListener;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost scriptedHost{platformEnd};
  ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
  kit::platform::overrideToolRunner([](const std::string&, const std::vector<std::string>&) { return ToolResult{}; });
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    // Each language gets a fresh app and window, which are destroyed and settled before the next
    // language starts.
    auto* root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    auto scaler = std::make_unique<app::WindowsScaler>(root);
    scaler->resize(300, 585);
    scaler->show();
    settle();
    PendingTask<void> shown(VCRuntimeChecker::showVCRuntimeDialog(root));
    settle();
    ASSERT_EQ(app::shownDialogs(root->overlayHost()).size(), 1);
    // All three fit the card in each language, none cut off.
    AppDialog* dialog = app::shownDialogs(root->overlayHost())[0];
    for (int i = 0; i < 3; ++i) {
      // A width below the size hint would cut off the button text in that language.
      EXPECT_GE(dialog->button(i)->width(), dialog->button(i)->sizeHint().width()) << i;
    }
    // Maps the top-right corner of the rightmost button into dialog coordinates and checks that it
    // does not pass the card's right edge.
    EXPECT_LE(dialog->button(2)->mapTo(dialog, dialog->button(2)->rect().topRight()).x(),
              dialog->findChild<QWidget*>("vcRuntimeDialogCard")->geometry().right());
    EXPECT_FALSE(app::saveScreenshot(scaler.get(), QStringLiteral("runtime-dialog")).isEmpty());
    scaler.reset();
    settle();
  }
  // Resets the global state that startAppSession and the override set, so later tests start
  // without it.
  kit::platform::overrideToolRunner({});
  app::setHostMessenger(nullptr);
  TolvoVpnKit::setMessenger(nullptr);
}

}  // namespace
