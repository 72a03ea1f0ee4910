// The root screen on the screen: the fallback page and its dialog while and
// after the start-up runs, the home page when it completes, inside the scaler.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/pages/bootstrap_fallback_screen.h"
#include "app/src/bootstrap.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/ui/app_dialog.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/screenshot.h"
#include "app/ui/windows_scaler.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/errors.h"
#include "testing/exit_recorder.h"
#include "testing/fake_clock.h"
#include "testing/task_runner.h"

using namespace std::chrono_literals;

namespace {

// Tests the root screen on a fake clock. Each test builds a Window that hands the root a start-up
// sequence, a home-page factory and a close counter, then puts the root inside a scaler. The test
// advances the clock and then settles the event loop before each check. The checks cover three
// things: the fallback page shown while the sequence runs, the single failure dialog built from a
// timeout or exception, and the home page that replaces the fallback on success. The last test
// leaves out the close callback and records the exit code that closing the dialog produces.
QCoro::Task<void> sleepFor(std::chrono::milliseconds d) { co_await kit::clock().sleep(d); }
// The co_return makes this a coroutine, so the throw happens inside the task that the root awaits
// rather than at the call that builds the sequence.
QCoro::Task<void> failWith(std::string text) {
  throw std::runtime_error(text);
  co_return;
}
// Runs one start-up step under the given id and optional limit, and the step then throws. With
// hang set, it first waits 6 s of fake time, so a 5 s limit expires before the throw is reached.
QCoro::Task<void> stepFailing(QString id, std::optional<std::chrono::milliseconds> limit, bool hang) {
  co_await app::runBootstrapStep(
      id,
      [hang]() -> QCoro::Task<void> {
        if (hang) co_await sleepFor(6s);
        throw std::runtime_error("connection refused");
      },
      limit);
}

// Fake-clock advances and dialog changes arrive as queued events and coroutine continuations.
// Several passes let chains of these run to the end before a check.
void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The window: the root inside the scaler at the host's size, shown unless
// the test keeps it out of sight.
struct Window {
  // The close callback captures this, so a Window must stay where it was built. The home factory
  // names its widget "homeProbe" so tests can tell the home page from the fallback.
  explicit Window(app::RootState::Sequence sequence, QSize size = {300, 585}, bool shown = true) {
    root = new app::TolvoApp(
        std::move(sequence),
        [] {
          auto* home = new QWidget;
          home->setObjectName(QStringLiteral("homeProbe"));
          return home;
        },
        [this] { ++closes; });
    scaler = std::make_unique<app::WindowsScaler>(root);
    scaler->resize(size);
    if (shown) scaler->show();
    settle();
  }

  QWidget* page() const { return root->pages()->top(); }
  // Takes the last of the shown dialogs, which the dialog-stacking test shows is the newest.
  app::AppDialog* dialog() const {
    const auto shown = app::shownDialogs(root->overlayHost());
    return shown.isEmpty() ? nullptr : shown.back();
  }
  int dialogCount() const { return app::shownDialogs(root->overlayHost()).size(); }
  app::BootstrapFallbackScreen* fallback() const { return qobject_cast<app::BootstrapFallbackScreen*>(page()); }

  app::TolvoApp* root;
  std::unique_ptr<app::WindowsScaler> scaler;
  int closes = 0;
};

// The sequence takes 19 s. At 18 s it is still under the 20 s total limit, so no dialog appears.
// At 19 s it completes, and the home page becomes the only page.
TEST(RootScreen, WaitsOnAnEmptyFallbackThenShowsTheHomePage) {
  testing_support::FakeClock clock;
  Window w([] { return sleepFor(19s); });
  ASSERT_NE(w.fallback(), nullptr);
  EXPECT_EQ(w.dialogCount(), 0);
  clock.advance(18s);
  settle();
  EXPECT_EQ(w.dialogCount(), 0);
  clock.advance(1s);
  settle();
  EXPECT_EQ(w.page()->objectName(), "homeProbe");
  EXPECT_EQ(w.root->pages()->depth(), 1);
  EXPECT_EQ(w.dialogCount(), 0);
  EXPECT_EQ(w.root->windowTitle(), app::tr("appTitle"));
}

TEST(RootScreen, FailuresShowTheirDialog) {
  struct Row {
    const char* name;
    std::function<QCoro::Task<void>()> sequence;
    // Fake time to advance before checking. It is 0 s where the sequence fails at once.
    std::chrono::milliseconds run;
    QString title;
    QStringList bodyHas;
  };
  const std::vector<Row> rows = {
      {"still running at 20 s", [] { return sleepFor(21s); }, 20s, "启动超时",
       {"步骤: bootstrap_total\n名称: 应用启动总流程\n原因: 启动总流程超时\n详情: "}},
      {"service unreachable", [] { return stepFailing("start_tolvo_api", std::nullopt, false); }, 0s, "启动失败",
       {"步骤: start_tolvo_api\n名称: 初始化远程 API 连接\n原因: 步骤异常\n详情: connection refused"}},
      {"a step over its 5 s", [] { return stepFailing("init_user", 5s, true); }, 5s, "启动超时",
       {"步骤: init_user\n名称: 初始化用户标识\n原因: 步骤超时 (5s)"}},
      {"storage never set", [] { return failWith("GlobalStorage 未初始化，请先调用 GlobalStorage.init(storageDir)"); },
       0s, "启动失败",
       {"步骤: bootstrap_total\n名称: 应用启动总流程\n原因: 发生未分类异常\n"
        "详情: GlobalStorage 未初始化，请先调用 GlobalStorage.init(storageDir)"}},
  };
  // Each row gets its own clock and window, so no state passes from one row to the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::FakeClock clock;
    Window w(row.sequence);
    clock.advance(row.run);
    settle();
    ASSERT_EQ(w.dialogCount(), 1);
    app::AppDialog* d = w.dialog();
    EXPECT_EQ(d->titleLabel()->text(), row.title);
    const QString body = d->bodyLabel()->text();
    for (const QString& part : row.bodyHas) EXPECT_TRUE(body.contains(part)) << body.toStdString();
    // Every failure body ends with the same closing line after a blank line, and the body text can
    // be selected with the mouse.
    EXPECT_TRUE(body.endsWith("\n\n请将此弹窗截图发给开发者。"));
    EXPECT_TRUE(d->bodyLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    ASSERT_NE(d->button(0), nullptr);
    EXPECT_EQ(d->button(0)->text(), "关闭");
    EXPECT_EQ(d->button(1), nullptr);
    // The sequence ending later changes nothing.
    clock.advance(5s);
    settle();
    EXPECT_NE(w.fallback(), nullptr);
    EXPECT_EQ(w.dialogCount(), 1);
  }
}

// The dialog cannot be dismissed, so a tap on its barrier leaves it open. Only its close button
// calls the close callback.
TEST(RootScreen, DialogStaysOnATapOutsideAndIsNotShownAgainForTheSameFailure) {
  testing_support::FakeClock clock;
  Window w([] { return failWith("boom"); });
  ASSERT_EQ(w.dialogCount(), 1);
  auto* barrier = w.dialog()->findChild<app::Barrier*>();
  ASSERT_NE(barrier, nullptr);
  QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(4, 4));
  settle();
  ASSERT_EQ(w.dialogCount(), 1);
  EXPECT_EQ(w.closes, 0);

  QTest::mouseClick(w.dialog()->button(0), Qt::LeftButton);
  settle();
  EXPECT_EQ(w.dialogCount(), 0);
  EXPECT_EQ(w.closes, 1);
  EXPECT_NE(w.fallback(), nullptr);  // the empty page stays

  // Rebuilt with the same failure, or shown again: no second dialog.
  w.fallback()->setFailure(w.root->state().failure.peek());
  w.fallback()->hide();
  w.fallback()->show();
  settle();
  EXPECT_EQ(w.dialogCount(), 0);
  // A different failure is a new one.
  w.fallback()->setFailure(std::make_shared<const app::BootstrapStepFailure>("x", "x", "r", "d", false));
  settle();
  EXPECT_EQ(w.dialogCount(), 1);
}

// Closing the window only hides it, and a start at log-on hides it at once:
// a start that fails meanwhile still leaves its dialog, there when the
// window comes back.
TEST(RootScreen, AFailureWhileTheWindowIsOutOfSightIsThereWhenItComesBack) {
  struct Row {
    const char* name;
    bool shownFirst;
    std::function<void(QWidget&)> away;
  };
  const std::vector<Row> rows = {
      {"closed during the start", true, [](QWidget& window) { window.hide(); }},
      {"hidden from the start", false, [](QWidget&) {}},
      {"minimised during the start", true, [](QWidget& window) { window.showMinimized(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::FakeClock clock;
    // With shownFirst false the scaler is never shown, as with a start at log-on.
    Window w([] { return sleepFor(21s); }, {300, 585}, row.shownFirst);
    row.away(*w.scaler);
    settle();
    clock.advance(20s);
    settle();
    ASSERT_EQ(w.dialogCount(), 1) << "no dialog while the window is out of sight";

    // showNormal brings the window back from both hidden and minimised states.
    w.scaler->showNormal();
    settle();
    app::AppDialog* d = w.dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->titleLabel()->text(), "启动超时");
    // The keyboard alone answers it: Enter goes wherever the window's focus is.
    w.scaler->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.scaler.get()));
    QTest::keyClick(w.scaler->windowHandle(), Qt::Key_Return);
    settle();
    EXPECT_EQ(w.closes, 1);
    clock.advance(1s);  // the sequence ends before the test does
  }
}

// Widget sizes are in pixels and the layout box is in units: 300 / 0.75 = 400 and 585 / 0.75 =
// 780.
TEST(RootScreen, LaidOutInUnitsOfTheScaler) {
  testing_support::FakeClock clock;
  Window w([] { return sleepFor(10s); });
  EXPECT_EQ(w.root->size(), QSize(300, 585));
  EXPECT_EQ(app::WindowsScaler::layoutBox(w.root->size()), QSizeF(400, 780));
  EXPECT_EQ(w.root->overlayHost()->size(), QSize(300, 585));
  EXPECT_EQ(w.page()->size(), QSize(300, 585));
  EXPECT_EQ(w.root->palette().color(QPalette::Window), QColor(Qt::white));
  clock.advance(10s);  // the sequence ends before the test does
}

TEST(RootScreen, PictureOfTheTimeOut) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    // Localization is initialised again for each locale before the window is built, so the
    // dialog's text is in that language.
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    testing_support::FakeClock clock;
    Window w([] { return sleepFor(21s); });
    clock.advance(20s);
    settle();
    ASSERT_EQ(w.dialogCount(), 1);
    EXPECT_FALSE(app::saveScreenshot(w.scaler.get(), QStringLiteral("fallback-timeout")).isEmpty());
    clock.advance(1s);  // the sequence ends before the test does
  }
}

}  // namespace

namespace {

// Built without a close callback, so closing the dialog takes the default path, which ends the
// program.
TEST(RootScreen, ClosingTheFailureDialogEndsTheProgramWithCodeOne) {
  testing_support::ExitRecorder exits;
  auto* root = new app::TolvoApp([] { return failWith("boom"); }, [] { return new QWidget; });
  app::WindowsScaler scaler(root);
  scaler.resize(300, 585);
  scaler.show();
  settle();
  const auto shown = app::shownDialogs(root->overlayHost());
  ASSERT_EQ(shown.size(), 1);
  QTest::mouseClick(shown.back()->button(0), Qt::LeftButton);
  // The test spins the event loop until an exit code is recorded, rather than checking right after
  // the click.
  ASSERT_TRUE(testing_support::spinUntil([&] { return !exits.codes.empty(); }));
  EXPECT_EQ(exits.codes, std::vector<int>{1});
}

}  // namespace
