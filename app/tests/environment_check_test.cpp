// The environment check: the temporary-folder test on program paths and
// environment variables, the adapter query on recorded PowerShell outputs
// through a scripted tool runner, and the warning dialog as drawn.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTest>
#include <mutex>
#include <optional>
#include <set>

#include "app/pages/environment_warning_dialog.h"
#include "app/services/host_channels.h"
#include "app/services/task_scheduler_service.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/src/windows_environment_checker.h"
#include "app/tests/app_session.h"
#include "app/ui/app_dialog.h"
#include "app/ui/notice_box.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/screenshot.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"
#include "kit/src/platform/system_tools.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/fake_clock.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"
#include "testing/scoped_variable.h"

using namespace std::chrono_literals;
using app::AppDialog;
using app::TaskSchedulerService;
using app::WindowsEnvironmentChecker;
using app::WindowsEnvironmentWarning;
using kit::platform::ToolResult;
using kit::platform::ToolTimeLimit;
using testing_support::ConsoleCapture;
using testing_support::PendingTask;

namespace {

// The exact PowerShell command text the adapter check must pass as one argument after -NoProfile
// and -Command. The test compares it byte for byte, so a change in spacing or in the adapter
// pattern must be made here as well.
constexpr char kQuery[] =
    "Get-NetAdapter | Where-Object { $_.Status -eq 'Up' -and $_.Virtual -eq $true -and $_.InterfaceDescription "
    "-match 'TUN|TAP|WireGuard|Wintun|tun2socks|Sangfor|OpenVPN|Clash|VNIC' -and $_.Name -ne 'TolvoVPN' } | "
    "Select-Object -ExpandProperty Name";

// Runs six passes of the Qt event loop, so that work posted while one pass is handled still runs
// in a later pass. It is a fixed count and does not wait on any condition, so work that needs more
// passes or a running timer is not covered by it.
void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

using testing_support::ScopedVariable;

// The tool runner as a recording: every call, and one scripted answer.
struct ScriptedTools {
  // Installs a lambda that captures this as the process-wide tool runner, so the object must
  // outlive every call made through it. Every call is recorded, and every call gets the same
  // answer, which is whatever answer holds when the call arrives.
  ScriptedTools() {
    kit::platform::overrideToolRunner(
        [this](const std::string& tool, const std::vector<std::string>& arguments, ToolTimeLimit limit) {
          // The runner may be called from a thread other than the test's, so the call list and the
          // read of answer share one mutex. Tests set answer before they start a check, so no call
          // can see a half-written value.
          std::lock_guard lock(mutex);
          calls.push_back({tool, arguments, limit});
          return answer;
        });
  }
  // Passing an empty function restores the system runner, so a later test runs the real tools
  // unless it installs its own runner.
  ~ScriptedTools() { kit::platform::overrideToolRunner({}); }

  // One recorded invocation: the tool name, the argument vector exactly as given, and the time
  // limit that the limit test compares against 8000 ms.
  struct Call {
    std::string tool;
    std::vector<std::string> arguments;
    ToolTimeLimit limit;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  ToolResult answer;
};

// Builds the result of a process that started and exited with the given code and output. error and
// timedOut keep their default values; the failure cases below set those fields by hand.
ToolResult ran(int exitCode, std::string output) {
  ToolResult r;
  r.started = true;
  r.exitCode = exitCode;
  r.output = std::move(output);
  return r;
}

// Runs checkOtherVpnAdapters to the end through PendingTask and returns its value. A task that did
// not finish, or that failed, also yields nullopt, so the return value alone does not tell a
// failed task from "no warning". The EXPECT_TRUE on wait and the console checks in the tests make
// that distinction.
std::optional<WindowsEnvironmentWarning> adapterCheck() {
  PendingTask<std::optional<WindowsEnvironmentWarning>> task(WindowsEnvironmentChecker::checkOtherVpnAdapters());
  EXPECT_TRUE(task.wait());
  return task.done() && !task.failed() ? task.value() : std::nullopt;
}

// TearDown clears the program-path override, so a path set by one test cannot reach the next test.
class EnvironmentCheck : public ::testing::Test {
 protected:
  void TearDown() override { TaskSchedulerService::overrideProgramPathForTests(std::nullopt); }
};

TEST_F(EnvironmentCheck, TheTemporaryFolderIsFoundAnywhereInThePathWhateverTheCase) {
  struct Case {
    const char* name;
    QString program;
    std::optional<QByteArray> temp;
    std::optional<QByteArray> tmp;
    bool warned;
  };
  const Case cases[] = {
      {"LocalTempWithBothUnset", R"(C:\Users\Ann\AppData\Local\TEMP\Rar$EXa12.345\TolvoVPN.exe)", std::nullopt,
       std::nullopt, true},
      {"TempWithForwardSlashes", R"(D:\Scratch\Tmp\unpacked\TolvoVPN.exe)", "d:/SCRATCH/tmp", std::nullopt, true},
      {"OnlyTmp", R"(E:\t\TolvoVPN\TolvoVPN.exe)", std::nullopt, R"(E:\T)", true},
      {"InsideNotAtTheStart", R"(\\?\C:\Windows\Temp\x\TolvoVPN.exe)", R"(C:\Windows\Temp)", std::nullopt, true},
      // An empty variable is contained in every text: it must match nothing.
      {"BothEmpty", R"(C:\Program Files\TolvoVPN\TolvoVPN.exe)", "", "", false},
      {"InstalledFolder", R"(C:\Program Files\TolvoVPN\TolvoVPN.exe)", R"(C:\Users\Ann\AppData\Local\Temp)",
       R"(C:\Users\Ann\AppData\Local\Temp)", false},
      // A folder merely called "temp" somewhere else is no temporary folder.
      {"LocalWithoutTemp", R"(C:\Users\Ann\AppData\Local\Programs\TolvoVPN\TolvoVPN.exe)", std::nullopt, std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are declared inside the loop body, so each case restores the previous values
    // of TEMP and TMP before the next case sets its own.
    ScopedVariable temp("TEMP", c.temp);
    ScopedVariable tmp("TMP", c.tmp);
    TaskSchedulerService::overrideProgramPathForTests(c.program);
    // A new capture for each case, so a log line from an earlier case cannot satisfy the check in
    // this case.
    ConsoleCapture console;
    const auto warning = WindowsEnvironmentChecker::checkRunningFromTempDir();
    // ASSERT_EQ ends the whole test at the first case that disagrees, not only that case. The
    // SCOPED_TRACE above names the case in the failure message.
    ASSERT_EQ(warning.has_value(), c.warned);
    // The path as the system gives it, not in lower case.
    EXPECT_EQ(console.contains("[WARN] [APP] [ENV] App is running from temp directory: " + c.program.toStdString()),
              c.warned);
    // The key checks below apply only to the cases that warn.
    if (!warning) continue;
    EXPECT_EQ(warning->titleKey, "envCheck_tempDirTitle");
    EXPECT_EQ(warning->contentKey, "envCheck_tempDirContent");
    // The temporary-folder warning has no placeholders, so it carries no arguments for the dialog
    // text.
    EXPECT_TRUE(warning->args.isEmpty());
  }
}

TEST_F(EnvironmentCheck, TheAdapterQueryGoesToPowerShellAsOneArgumentWithAnEightSecondLimit) {
  ScriptedTools tools;
  // An empty successful answer gives no warning and lets the check finish at once; only the
  // recorded call is inspected.
  tools.answer = ran(0, "");
  adapterCheck();
  // Exactly one call is expected: the check neither retries nor runs a second tool.
  ASSERT_EQ(tools.calls.size(), 1u);
  EXPECT_EQ(tools.calls[0].tool, "powershell");
  // The whole pipeline is one element of the vector, so the runner must hand it over without
  // splitting it on spaces.
  EXPECT_EQ(tools.calls[0].arguments, (std::vector<std::string>{"-NoProfile", "-Command", kQuery}));
  EXPECT_EQ(tools.calls[0].limit, ToolTimeLimit(8000ms));
}

// Outputs as PowerShell writes them on a Windows console.
TEST_F(EnvironmentCheck, AdapterNamesAreReadFromRecordedOutputs) {
  // Three hundred CRLF-ended lines and the matching comma-joined list. The test shows that the
  // check neither truncates nor caps the list of names.
  std::string hundreds;
  QStringList many;
  for (int i = 1; i <= 300; ++i) {
    hundreds += "Wintun " + std::to_string(i) + "\r\n";
    many << QStringLiteral("Wintun %1").arg(i);
  }
  struct Case {
    const char* name;
    ToolResult result;
    std::optional<QString> adapters;  // none: no warning
  };
  // The cases cover the output rules. CRLF and LF both end a line. Spaces and tabs at either end
  // of a line are trimmed, and blank lines are dropped. A nonzero exit counts as "no adapters"
  // even when there is output. Each byte that is not valid text becomes one U+FFFD, so "\xff\xfe"
  // gives two replacement characters.
  const Case cases[] = {
      {"TwoAdaptersCrLf", ran(0, "WireGuard Tunnel\r\nClash Meta\r\n"), QStringLiteral("WireGuard Tunnel, Clash Meta")},
      {"BlankLinesAndPadding", ran(0, "\r\n  OpenVPN TAP-Windows6  \r\n\r\n\t\r\nsing-box\n\n"),
       QStringLiteral("OpenVPN TAP-Windows6, sing-box")},
      {"OnlyBlankLines", ran(0, "\r\n \r\n\r\n"), std::nullopt},
      {"Nothing", ran(0, ""), std::nullopt},
      {"OutputWithAnErrorExit", ran(1, "Clash\r\n"), std::nullopt},
      {"BytesThatAreNoText", ran(0, "Tun\xff\xfe" "A\r\n"), QStringLiteral("Tun\uFFFD\uFFFDA")},
      {"Hundreds", ran(0, hundreds), many.join(QStringLiteral(", "))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case. Its destructor restores the runner before the next case
    // installs another one.
    ScriptedTools tools;
    tools.answer = c.result;
    ConsoleCapture console;
    const auto warning = adapterCheck();
    ASSERT_EQ(warning.has_value(), c.adapters.has_value());
    // The warning line is logged exactly when a warning is returned. The next line shows that no
    // case is logged as a failure, including the case that exits with code 1.
    EXPECT_EQ(console.contains("[WARN] [APP] [ENV] Other VPN adapters detected: "), c.adapters.has_value());
    EXPECT_FALSE(console.contains("VPN adapter check failed"));
    if (!warning) continue;
    EXPECT_EQ(warning->titleKey, "envCheck_otherVpnTitle");
    EXPECT_EQ(warning->contentKey, "envCheck_otherVpnContent");
    // The only argument is "adapters", which holds the names joined by ", ". The dialog
    // substitutes it into the content text.
    EXPECT_EQ(warning->args, (QVariantMap{{QStringLiteral("adapters"), *c.adapters}}));
    EXPECT_TRUE(console.contains("Other VPN adapters detected: " + c.adapters->toStdString()));
  }
}

// Two failure shapes. In the first, the runner reports an error string, and started stays at its
// default. In the second, the process timed out after writing an adapter name. Neither case warns.
// The error text is logged word for word, while a timeout logs a fixed message that names the 8 s
// limit.
TEST_F(EnvironmentCheck, APowerShellThatCannotRunOrHangsIsLoggedAndWarnsOfNothing) {
  ToolResult missing;
  missing.error = "powershell.exe not found";
  // The partial output holds a name that would warn in a normal run. timedOut decides the outcome,
  // and the output is ignored.
  ToolResult hung = ran(-1, "Clash\r\n");  // what it wrote before it was ended
  hung.timedOut = true;
  const struct {
    const char* name;
    ToolResult result;
    std::string logged;
  } cases[] = {
      {"Missing", missing, "VPN adapter check failed: powershell.exe not found"},
      {"Hung", hung, "VPN adapter check failed: powershell did not answer within 8 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTools tools;
    tools.answer = c.result;
    ConsoleCapture console;
    EXPECT_FALSE(adapterCheck());
    // On failure, the whole captured console is printed after the message.
    EXPECT_TRUE(console.contains("[WARN] [APP] [ENV] " + c.logged)) << console.all();
  }
}

// Here the system's tool runner has no PowerShell at all.
TEST_F(EnvironmentCheck, WithoutPowerShellOnThisSystemTheFailureIsLogged) {
  // Clearing the override leaves the system's own runner in place. Only the prefix is matched,
  // because the error text after it comes from that runner.
  kit::platform::overrideToolRunner({});
  ConsoleCapture console;
  EXPECT_FALSE(adapterCheck());
  EXPECT_TRUE(console.contains("[WARN] [APP] [ENV] VPN adapter check failed: ")) << console.all();
}

// check() returns the temporary-folder warning before the adapter warning. A query that exits with
// code 2 adds nothing and does not fail the task, so the last case gives an empty list.
TEST_F(EnvironmentCheck, CheckGivesTheTemporaryFolderFirstThenTheAdapters) {
  ScopedVariable temp("TEMP", std::nullopt);
  ScopedVariable tmp("TMP", std::nullopt);
  // One recorder serves all cases. Its answer is replaced for each case, and its calls build up
  // without being inspected.
  ScriptedTools tools;
  const struct {
    QString program;
    ToolResult adapters;
    QStringList titles;
  } cases[] = {
      {R"(C:\Users\Ann\AppData\Local\Temp\7zO1\TolvoVPN.exe)", ran(0, "Wintun\r\n"),
       {"envCheck_tempDirTitle", "envCheck_otherVpnTitle"}},
      {R"(C:\Users\Ann\AppData\Local\Temp\7zO1\TolvoVPN.exe)", ran(0, ""), {"envCheck_tempDirTitle"}},
      {R"(C:\Program Files\TolvoVPN\TolvoVPN.exe)", ran(0, "Wintun\r\n"), {"envCheck_otherVpnTitle"}},
      {R"(C:\Program Files\TolvoVPN\TolvoVPN.exe)", ran(2, "Get-NetAdapter: access denied"), {}},
  };
  for (const auto& c : cases) {
    // The trace is the expected titles joined by spaces, so the last case shows an empty label.
    SCOPED_TRACE(c.titles.join(' ').toStdString());
    TaskSchedulerService::overrideProgramPathForTests(c.program);
    tools.answer = c.adapters;
    PendingTask<QList<WindowsEnvironmentWarning>> check(WindowsEnvironmentChecker::check());
    ASSERT_TRUE(check.wait());
    ASSERT_FALSE(check.failed());
    QStringList titles;
    for (const auto& w : check.value()) titles << w.titleKey;
    EXPECT_EQ(titles, c.titles);
  }
}

// ---- The warning dialog, over the home screen

const QList<WindowsEnvironmentWarning> kBoth = {
    {QStringLiteral("envCheck_tempDirTitle"), QStringLiteral("envCheck_tempDirContent"), {}},
    {QStringLiteral("envCheck_otherVpnTitle"), QStringLiteral("envCheck_otherVpnContent"),
     QVariantMap{{QStringLiteral("adapters"), QStringLiteral("WireGuard Tunnel, Clash Meta")}}},
};

// A single adapter warning with the given names. It lets tests show markup or very long lists
// without the temporary-folder warning.
WindowsEnvironmentWarning adapters(const QString& names) {
  return {QStringLiteral("envCheck_otherVpnTitle"), QStringLiteral("envCheck_otherVpnContent"),
          QVariantMap{{QStringLiteral("adapters"), names}}};
}

// Fixture for the warning dialog. Every test opens a real app window at 300 by 585 and looks for
// dialogs in its overlay host.
class EnvironmentDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the session starts, so the English strings compared below match the loaded
    // translations.
    useLanguage("en_US");
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    // The home screen's own checks find nothing here.
    kit::platform::overrideToolRunner([](const std::string&, const std::vector<std::string>&) { return ToolResult{}; });
    settle();
  }
  // Destroys the window first and settles, so events still queued by the closing window are
  // handled before the runner and both messengers are cleared.
  void TearDown() override {
    scaler.reset();
    settle();
    kit::platform::overrideToolRunner({});
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
  }
  static void useLanguage(const char* locale) {
    // Reinitialises the translations from the resource folder. Pictures calls this once per locale
    // before it opens a new window.
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
  }
  void open() {
    // A new app root with a startup coroutine that returns at once. open() is called again in
    // loops only after the previous scaler has been reset.
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<app::WindowsScaler>(root);
    // The fixed size is the window that the scrolling and button-placement checks measure against.
    scaler->resize(300, 585);
    scaler->show();
    settle();
  }
  // The dialogs currently shown over the overlay host, bottom first.
  QList<AppDialog*> dialogs() const { return app::shownDialogs(root->overlayHost()); }
  // Returns the dialog only when exactly one is shown, which means both warnings went into a
  // single dialog; otherwise it returns nullptr, which callers assert against.
  AppDialog* showBoth() {
    WindowsEnvironmentChecker::showWarningDialog(root, kBoth);
    settle();
    const auto shown = dialogs();
    return shown.size() == 1 ? shown[0] : nullptr;
  }

  // Timers of the home screen stay where they are.
  testing_support::FakeClock clock;
  testing_support::TestService service;
  QTcpServer nodeListener;
  // platformEnd is built from appEnd, and host from platformEnd. Members are initialised in
  // declaration order, so these three must stay in this order.
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  app::TolvoApp* root = nullptr;
  std::unique_ptr<app::WindowsScaler> scaler;
};

// Three inputs that must show nothing: an empty warning list, a null screen, and a visible widget
// that is not part of the app window.
TEST_F(EnvironmentDialog, NothingShowsWithoutWarningsOrWithoutAMountedScreen) {
  open();
  WindowsEnvironmentChecker::showWarningDialog(root, {});
  WindowsEnvironmentChecker::showWarningDialog(nullptr, kBoth);
  QWidget gone;  // a screen no longer in the window
  gone.show();
  WindowsEnvironmentChecker::showWarningDialog(&gone, kBoth);
  settle();
  EXPECT_TRUE(dialogs().isEmpty());
}

// The home screen is still mounted with the window in the tray or minimised,
// or with another page on top: the warning goes over whatever is on top and
// waits there for the user.
TEST_F(EnvironmentDialog, ShownOverWhateverIsOnTopAndThereWhenTheWindowComesBack) {
  // pageOnTop pushes a plain widget onto the page stack. away then hides or minimises the
  // top-level window before the warning is sent.
  struct Row {
    const char* name;
    bool pageOnTop;
    std::function<void(QWidget&)> away;
  };
  const std::vector<Row> rows = {
      {"in the tray", false, [](QWidget& window) { window.hide(); }},
      {"minimised", false, [](QWidget& window) { window.showMinimized(); }},
      {"another page on top", true, [](QWidget&) {}},
      {"another page on top, in the tray", true, [](QWidget& window) { window.hide(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open();
    // Taken before any push, so the warning is always aimed at the home page, even when it is no
    // longer on top.
    QWidget* home = root->pages()->root();
    ASSERT_NE(home, nullptr);
    // A guarded pointer, so the later comparison reads null rather than a dangling address if the
    // page is deleted.
    QPointer<QWidget> onTop;
    if (row.pageOnTop) {
      onTop = new QWidget;
      onTop->setObjectName(QStringLiteral("pageOnTop"));
      root->pages()->push(onTop);
    }
    row.away(*scaler);
    settle();
    WindowsEnvironmentChecker::showWarningDialog(home, kBoth);
    settle();
    // The dialog must be registered while the window is hidden or minimised, not only after the
    // window comes back.
    ASSERT_EQ(dialogs().size(), 1) << "the warning is lost";

    // Restores the window from either state, hidden or minimised.
    scaler->showNormal();
    settle();
    AppDialog* dialog = dialogs()[0];
    EXPECT_TRUE(dialog->isVisible());
    // Drawn over the page on top, which is still there beneath it.
    QWidget* atCentre = root->overlayHost()->childAt(root->overlayHost()->rect().center());
    EXPECT_TRUE(atCentre == dialog || dialog->isAncestorOf(atCentre));
    if (row.pageOnTop) {
      EXPECT_EQ(root->pages()->top(), onTop.data());
    }
    // The keyboard alone answers it: Enter goes wherever the window's focus is.
    scaler->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(scaler.get()));
    QTest::keyClick(scaler->windowHandle(), Qt::Key_Return);
    settle();
    EXPECT_TRUE(dialogs().isEmpty());
    // Each row resets the window so the next row's open() starts from a new one.
    scaler.reset();
    settle();
  }
}

TEST_F(EnvironmentDialog, OneBoxPerWarningInOrderWithItsTitleInBoldAboveItsText) {
  open();
  AppDialog* dialog = showBoth();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->objectName(), "environmentWarningDialog");
  EXPECT_EQ(dialog->titleLabel()->text(), "Check your environment");
  ASSERT_NE(dialog->titleIconLabel(), nullptr);
  EXPECT_FALSE(dialog->titleIconLabel()->pixmap().isNull());
  // The sign is drawn in the warning orange.
  const QImage icon = dialog->titleIconLabel()->pixmap().toImage();
  std::set<QRgb> opaque;
  for (int y = 0; y < icon.height(); ++y) {
    for (int x = 0; x < icon.width(); ++x) {
      if (icon.pixelColor(x, y).alpha() == 255) opaque.insert(icon.pixelColor(x, y).rgb());
    }
  }
  EXPECT_EQ(opaque, std::set<QRgb>{app::theme::kWarningOrange.rgb()});

  // The boxes are named by their index in the warning list, so their names also check the order.
  auto* first = dialog->findChild<app::NoticeBox*>("environmentWarning0");
  auto* second = dialog->findChild<app::NoticeBox*>("environmentWarning1");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->tone(), app::NoticeBox::Tone::notice);
  // QRect::bottom() is top + height - 1, so this difference is the number of empty pixels between
  // the boxes, expected to be 16 units scaled by px().
  EXPECT_EQ(second->geometry().top() - first->geometry().bottom() - 1, app::WindowsScaler::px(16));
  EXPECT_EQ(dialog->findChild<QLabel*>("environmentWarning0Title")->text(), "Running from a temporary folder");
  EXPECT_EQ(dialog->findChild<QLabel*>("environmentWarning1Title")->text(), "Other VPN software detected");
  auto* title = dialog->findChild<QLabel*>("environmentWarning1Title");
  auto* content = dialog->findChild<QLabel*>("environmentWarning1Content");
  EXPECT_TRUE(title->font().bold());
  EXPECT_FALSE(content->font().bold());
  EXPECT_LT(title->geometry().bottom(), content->geometry().top());
  // The adapter names from kBoth, substituted into the English content text.
  EXPECT_TRUE(content->text().contains("active: WireGuard Tunnel, Clash Meta. They")) << content->text().toStdString();
  // The dialog's own body stays out of the way: the first box comes first.
  EXPECT_FALSE(dialog->bodyLabel()->isVisible());

  ASSERT_NE(dialog->button(0), nullptr);
  EXPECT_EQ(dialog->button(0)->objectName(), "environmentWarningUnderstood");
  EXPECT_EQ(dialog->button(0)->text(), "Got it");
  // A null second button means the dialog offers only "Got it".
  EXPECT_EQ(dialog->button(1), nullptr);
  QTest::mouseClick(dialog->button(0), Qt::LeftButton);
  settle();
  EXPECT_TRUE(dialogs().isEmpty());
}

TEST_F(EnvironmentDialog, ATapOutsideClosesIt) {
  open();
  ASSERT_NE(showBoth(), nullptr);
  // Clicks at point (4, 4) of the widget found at (150, 8) of the overlay, which the test treats
  // as lying outside the dialog's box.
  QTest::mouseClick(root->overlayHost()->childAt(150, 8), Qt::LeftButton, {}, QPoint(4, 4));
  settle();
  EXPECT_TRUE(dialogs().isEmpty());
}

TEST_F(EnvironmentDialog, AdapterNamesAreShownAsTheyAreNeverAsMarkup) {
  open();
  // Tags and an entity. In plain-text format the labels must show them literally, so "&amp;" must
  // not turn into "&".
  const QString names = QStringLiteral("<b>Evil</b> <img src=x>, A&amp;B");
  WindowsEnvironmentChecker::showWarningDialog(root, {adapters(names)});
  settle();
  ASSERT_EQ(dialogs().size(), 1);
  auto* content = dialogs()[0]->findChild<QLabel*>("environmentWarning0Content");
  EXPECT_EQ(content->textFormat(), Qt::PlainText);
  EXPECT_TRUE(content->text().contains(names));
  EXPECT_EQ(dialogs()[0]->findChild<QLabel*>("environmentWarning0Title")->textFormat(), Qt::PlainText);
}

// Three hundred names make the content taller than the 585-pixel window. The body must scroll
// while the button stays inside the window.
TEST_F(EnvironmentDialog, HundredsOfAdaptersScrollAndTheButtonStaysInTheWindow) {
  open();
  QStringList many;
  for (int i = 1; i <= 300; ++i) many << QStringLiteral("Wintun %1").arg(i);
  WindowsEnvironmentChecker::showWarningDialog(root, {kBoth[0], adapters(many.join(", "))});
  settle();
  ASSERT_EQ(dialogs().size(), 1);
  AppDialog* dialog = dialogs()[0];
  EXPECT_GT(dialog->scrollArea()->verticalScrollBar()->maximum(), 0);
  // The button's top-left corner is mapped into window coordinates and paired with the button's
  // size, so the whole button must fit in the window rect.
  const QRect button(dialog->button(0)->mapTo(scaler.get(), QPoint(0, 0)), dialog->button(0)->size());
  EXPECT_TRUE(scaler->rect().contains(button));
}

TEST_F(EnvironmentDialog, Pictures) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    useLanguage(locale);
    open();
    ASSERT_NE(showBoth(), nullptr);
    // saveScreenshot is expected to return a non-empty result; the window is then reset before the
    // next locale.
    EXPECT_FALSE(app::saveScreenshot(scaler.get(), QStringLiteral("environment-dialog")).isEmpty());
    scaler.reset();
    settle();
  }
}

}  // namespace
