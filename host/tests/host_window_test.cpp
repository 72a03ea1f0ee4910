// The main window around the scripted application module: placement, first
// frame, hide on close, bringing it back, tray actions and the exit timer.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include "host/host_window.h"
#include "host/program_icon.h"
#include "host/tests/common/test_names.h"
#include "host/tests/host_fixture.h"

namespace host {
namespace {

using engine::List;
using engine::Value;

class HostWindowTest : public testing_support::HostWindowFixture {};

TEST_F(HostWindowTest, ShownOnlyWithTheFirstFrameWithItsPlaceAndFrame) {
  // Constructed here instead of through start() so the test picks the module and the rectangle,
  // and can look at the window before its first frame.
  window_ = std::make_unique<HostWindow>(
      engine::Project{QString(), QStringLiteral(HOST_SCRIPTED_APP), {}}, services_);
  // The rectangle is the outer frame as x, y, width and height; a true result only means creation
  // worked, and the window stays hidden until the application draws.
  ASSERT_TRUE(window_->createAt("TolvoVPN", WindowRect{10, 10, 300, 580}));
  EXPECT_FALSE(window_->isVisible()) << "nothing is shown before the application has drawn";
  // Visibility is polled for up to 20 s because showing follows the application's first drawn
  // frame, which arrives through the event loop.
  ASSERT_TRUE(QTest::qWaitFor([this] { return window_->isVisible(); }, 20000));

  EXPECT_EQ(window_->windowTitle(), QStringLiteral("TolvoVPN"));
  // frameGeometry includes the caption and borders, so the given rectangle covers the whole
  // window, not just its client area.
  EXPECT_EQ(window_->frameGeometry(), QRect(10, 10, 300, 580));
  // Equal minimum and maximum sizes pin the size, so the user cannot resize the window by dragging
  // its frame.
  EXPECT_EQ(window_->minimumSize(), window_->maximumSize()) << "no resizing";
  const Qt::WindowFlags flags = window_->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  QWidget* view = window_->viewController()->view();
  ASSERT_TRUE(view);
  // rect() is the client area in its own coordinates, so the view must start at 0,0 and span the
  // full client size.
  EXPECT_EQ(view->geometry(), window_->rect()) << "the engine's view fills the client area";
  // findChild searches every descendant, so the scripted module's content widget may sit at any
  // depth beneath the window.
  ASSERT_TRUE(window_->findChild<QWidget*>(QStringLiteral("scriptedAppContent")));
}

// A work area of 582 (1366 x 768 at 125 %) gives 562: the frame with its
// caption and borders must end there, not the client area below it.
TEST_F(HostWindowTest, TheRectangleIsTheWholeWindowAndTheClientAreaWhatIsLeft) {
  window_ = std::make_unique<HostWindow>(
      engine::Project{QString(), QStringLiteral(HOST_SCRIPTED_APP), {}}, services_);
  // Traced from the comment above: a work area of 582 gives height 562, so a frame at y 10 ends at
  // 572, inside the work area.
  const WindowRect rect = initialWindowRect(582);
  ASSERT_EQ(rect, (WindowRect{10, 10, 300, 562}));
  ASSERT_TRUE(window_->createAt("TolvoVPN", rect));
  ASSERT_TRUE(QTest::qWaitFor([this] { return window_->isVisible(); }, 20000));

  ASSERT_TRUE(window_->windowHandle());
  const QMargins frame = window_->windowHandle()->frameMargins();
  // This fails loudly on a platform without decorations instead of passing, since frame and client
  // would coincide and the check below would prove nothing.
  ASSERT_FALSE(frame.isNull()) << "the platform draws no frame: nothing to tell apart";
  EXPECT_EQ(window_->frameGeometry(), QRect(10, 10, 300, 562));
  // The client rectangle is the frame minus the platform's margins, so the caption height comes
  // out of the 562 rather than being added to it.
  EXPECT_EQ(window_->geometry(), QRect(10, 10, 300, 562).marginsRemoved(frame));
  EXPECT_EQ(window_->minimumSize(), window_->maximumSize()) << "no resizing";
  EXPECT_EQ(window_->viewController()->view()->geometry(), window_->rect());
}

// The icon rendered at build time in the accent colour, at the sizes the
// Windows resources carry; not a generic icon of the style.
TEST_F(HostWindowTest, TheWindowCarriesTheProgramsIcon) {
  start();
  const QIcon icon = window_->windowIcon();
  ASSERT_FALSE(icon.isNull());
  for (const int size : {16, 32, 48, 256}) {
    EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
  }
  // Converting to ARGB32 makes pixel() return 0xAARRGGBB values that can be compared with the
  // accent value directly.
  const QImage image = icon.pixmap(48).toImage().convertToFormat(QImage::Format_ARGB32);
  int accent = 0;
  for (int y = 0; y < image.height(); ++y) {
    // Only pixels that exactly match the opaque accent value are counted, so blended edge pixels
    // are not.
    for (int x = 0; x < image.width(); ++x) accent += image.pixel(x, y) == 0xFF08CFBBu ? 1 : 0;
  }
  // At 48 px that means more than 576 of the 2304 pixels.
  EXPECT_GT(accent, image.width() * image.height() / 4) << "drawn in the accent colour";
  // The window icon must render exactly like programIcon() at 48 px, not merely resemble it.
  EXPECT_EQ(programIcon().pixmap(48).toImage(), icon.pixmap(48).toImage());
}

TEST_F(HostWindowTest, AModuleThatCannotRunFailsTheWindow) {
  window_ = std::make_unique<HostWindow>(engine::Project{QString(), QStringLiteral("/nonexistent/app.so"), {}},
                                         services_);
  // A module path that cannot be loaded makes createAt fail, and no view controller is left behind
  // afterwards.
  EXPECT_FALSE(window_->createAt("TolvoVPN", WindowRect{10, 10, 300, 580}));
  EXPECT_FALSE(window_->viewController());
}

TEST_F(HostWindowTest, ClosingHidesAndKeepsEverythingRunning) {
  start();
  QSignalSpy destroyed(window_.get(), &HostWindow::destroyedWindow);
  // close() returns false because the close is refused; the window is only hidden and is not
  // destroyed.
  EXPECT_FALSE(window_->close());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(window_->isDestroyed());
  ASSERT_TRUE(window_->viewController());
  EXPECT_EQ(tray_->removes, 0);
  // The window-control channel still answers a call after the close, which shows the engine is
  // still running.
  EXPECT_EQ(call(kWindowControlChannel, "setTitle", engine::Map{{"title", "still here"}}), success());
  EXPECT_EQ(destroyed.count(), 0);
}

TEST_F(HostWindowTest, ShowBringsBackAWindowThatWasMinimisedAndThenHidden) {
  start();
  // Minimised first and then hidden, so the minimised state stays in place while the window is
  // invisible.
  window_->showMinimized();
  window_->hide();
  ASSERT_TRUE(window_->isMinimized());
  // postShow queues the request on the window, so nothing changes until the event loop runs.
  window_->postShow();
  EXPECT_FALSE(window_->isVisible()) << "queued to the window, not run at once";
  ASSERT_TRUE(QTest::qWaitFor([this] { return window_->isVisible(); }, 20000));
  // Showing also clears the minimised state; a window that became visible but stayed minimised
  // would fail here.
  EXPECT_FALSE(window_->isMinimized());
}

TEST_F(HostWindowTest, TrayToggleSendsTheActionToTheApplication) {
  start();
  window_->postTrayToggle();
  // trayActions is a list that the scripted application fills with each tray action it receives;
  // the poll waits until the first one arrives.
  ASSERT_TRUE(QTest::qWaitFor([this] { return !script("trayActions").asList().empty(); }, 20000));
  EXPECT_EQ(script("trayActions"), Value(List{"toggleVpn"}));
  // A toggle is an ordinary action, so it does not start the exit fallback timer.
  EXPECT_FALSE(window_->exitTimerActive());
}

TEST_F(HostWindowTest, ExitTimerEndsTheProgramWhenTheApplicationDoesNotAnswer) {
  start();
  testing_support::HostLogCapture log;
  QSignalSpy destroyed(window_.get(), &HostWindow::destroyedWindow);
  window_->postTrayExit();
  // The timer starts once the queued exit reaches the window and the action has gone to the
  // application, which records it but, without answerTrayExit, never answers.
  ASSERT_TRUE(QTest::qWaitFor([this] { return window_->exitTimerActive(); }, 20000));
  EXPECT_EQ(script("trayActions"), Value(List{"exitApp"}));

  // Waits for the full fallback period plus 5 s of slack for the forced exit.
  ASSERT_TRUE(destroyed.wait(kExitTimerMs + 5000));
  // The first argument of destroyedWindow is a bool that tells whether the event loop should end.
  EXPECT_TRUE(destroyed.at(0).at(0).toBool()) << "the event loop is to end";
  EXPECT_TRUE(log.has("warning [NATIVE] 应用未在 3 秒内响应退出请求，强制退出"));
  EXPECT_TRUE(window_->isExiting());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(window_->viewController()) << "the engine is shut down with the window";
  // The tray icon is removed exactly once when the window goes.
  EXPECT_EQ(tray_->removes, 1);
}

TEST_F(HostWindowTest, AnApplicationThatAsksToExitFirstStopsTheTimer) {
  start();
  testing_support::HostLogCapture log;
  // Makes the scripted application answer an exit request by asking to exit itself, which stops
  // the fallback timer.
  script("answerTrayExit", true);
  QSignalSpy destroyed(window_.get(), &HostWindow::destroyedWindow);
  window_->postTrayExit();
  // Within 2 s the application's own answer must already have ended the window.
  ASSERT_TRUE(destroyed.wait(2000));
  EXPECT_TRUE(destroyed.at(0).at(0).toBool());
  EXPECT_FALSE(window_->exitTimerActive());
  EXPECT_FALSE(log.hasPrefix("warning"));
  EXPECT_EQ(tray_->removes, 1);
}

TEST_F(HostWindowTest, ExitAppEndsTheProgramFromTheTrayWithTheWindowHidden) {
  start();
  ASSERT_FALSE(window_->close());
  ASSERT_FALSE(window_->isVisible());
  QSignalSpy destroyed(window_.get(), &HostWindow::destroyedWindow);
  EXPECT_EQ(call(kWindowControlChannel, "exitApp"), success());
  ASSERT_TRUE(!destroyed.isEmpty() || destroyed.wait(2000));
  EXPECT_TRUE(destroyed.at(0).at(0).toBool());
}

// A termination signal takes the tray's Exit road with the longer fallback;
// whichever road came first, a later request starts no second exit.
TEST_F(HostWindowTest, OneExitAtATimeWhetherFromASignalOrTheTray) {
  const struct {
    const char* first;  // "tray" or a signal's name
    int fallbackMs;
  } cases[] = {{"SIGTERM", kSignalExitTimerMs}, {"SIGINT", kSignalExitTimerMs}, {"tray", kExitTimerMs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Each case starts a fresh window, and the reset at the end of the loop destroys it so the
    // next case does not inherit an exit already under way.
    start();
    testing_support::HostLogCapture log;
    if (std::string(c.first) == "tray") {
      window_->postTrayExit();
    } else {
      window_->exitOnSignal(c.first);
      // Only the signal road logs the line that says it is following the tray's exit.
      EXPECT_TRUE(log.has(std::string("info [NATIVE] 收到 ") + c.first + "，按托盘的退出流程退出"));
    }
    ASSERT_TRUE(QTest::qWaitFor([this] { return !script("trayActions").asList().empty(); }, 20000));
    ASSERT_TRUE(window_->exitTimerActive());
    EXPECT_EQ(window_->exitFallbackMs(), c.fallbackMs);

    // Every road is tried again after the first one; none of them may send a second action or
    // change the fallback.
    window_->exitOnSignal("SIGTERM");
    window_->exitOnSignal("SIGINT");
    window_->postTrayExit();
    // Delivers the queued tray exit, so a duplicate action would show up in trayActions before the
    // check.
    QCoreApplication::processEvents();
    EXPECT_EQ(script("trayActions"), Value(List{"exitApp"})) << "the action went once";
    EXPECT_EQ(window_->exitFallbackMs(), c.fallbackMs) << "the first road's fallback stands";
    // Each repeated signal logs exactly one ignore line, including in the SIGTERM case, where the
    // first SIGTERM logged the receive line instead.
    EXPECT_EQ(log.count("info [NATIVE] 收到 SIGTERM，退出已在进行，忽略"), 1);
    EXPECT_EQ(log.count("info [NATIVE] 收到 SIGINT，退出已在进行，忽略"), 1);
    window_.reset();
  }
}

TEST_F(HostWindowTest, AnApplicationThatExitsEndsASignalsExitAtOnce) {
  start();
  testing_support::HostLogCapture log;
  script("answerTrayExit", true);
  QSignalSpy destroyed(window_.get(), &HostWindow::destroyedWindow);
  // The application answers, so the signal's exit ends well before any fallback runs out.
  window_->exitOnSignal("SIGTERM");
  ASSERT_TRUE(destroyed.wait(2000));
  EXPECT_TRUE(destroyed.at(0).at(0).toBool()) << "the event loop is to end";
  EXPECT_FALSE(window_->exitTimerActive());
  EXPECT_FALSE(log.hasPrefix("warning"));
  // The exit state outlives the destroyed window, so a later signal is still ignored.
  window_->exitOnSignal("SIGTERM");
  EXPECT_TRUE(log.has("info [NATIVE] 收到 SIGTERM，退出已在进行，忽略"));
}

TEST_F(HostWindowTest, TheEngineGoneStillLetsTheTimerEndTheProgram) {
  start();
  // Shuts the engine down first, so nothing can answer or record the exit request.
  window_->viewController()->shutdown();
  QSignalSpy destroyed(window_.get(), &HostWindow::destroyedWindow);
  window_->postTrayExit();
  ASSERT_TRUE(QTest::qWaitFor([this] { return window_->exitTimerActive(); }, 20000));
  // With the engine gone, the fallback timer alone must still destroy the window.
  ASSERT_TRUE(destroyed.wait(kExitTimerMs + 5000));
}

}  // namespace
}  // namespace host
