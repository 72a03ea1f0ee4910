/*
 * Checks how the app's handlers treat toolkit messages and errors that nobody catches.
 * ToolkitHandler installs toolkitMessageHandler for its scope, and console() captures what a body
 * prints to stdout. A qCritical raised on the loop's thread is printed at once. One raised from a
 * std::thread or a QThread is printed only when the event loop runs. The log file records all
 * three. Errors reported to the engine, including one thrown by a detached task, are printed and
 * logged as uncaught platform errors.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <thread>

#include <qcoro/qcorotask.h>

#include <stdexcept>

#include "app/src/app_main.h"
#include "engine/detached.h"
#include "engine/errors.h"
#include "kit/src/utils/log.h"
#include "testing/fake_clock.h"

namespace {

// Installs the module's message handler for one test.
class ToolkitHandler {
 public:
  // qInstallMessageHandler returns the previous handler, and the destructor puts it back, so the
  // app's handler is active only while the object lives.
  ToolkitHandler() : previous_(qInstallMessageHandler(app::internal::toolkitMessageHandler)) {}
  ~ToolkitHandler() { qInstallMessageHandler(previous_); }

 private:
  QtMessageHandler previous_;
};

QString console(const std::function<void()>& body) {
  // Output still buffered from before is flushed, so it cannot land in the capture.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  return QString::fromStdString(testing::internal::GetCapturedStdout());
}

TEST(ToolkitMessages, ErrorsFromOtherThreadsAreLoggedOnTheEventLoop) {
  testing_support::FakeClock clock;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The log goes to a temporary directory, so getLogContent reads only this test's entries.
  kit::Logger::init(dir.path());
  ToolkitHandler handler;

  // On the loop's own thread the error is logged at once.
  EXPECT_TRUE(console([] { qCritical("drawn on the loop"); }).contains(QStringLiteral("UI Error: drawn on the loop")));

  // From other threads it is handed over: the log is not touched until the loop runs.
  const QString fromThreads = console([] {
    // Both threads are joined inside the capture, so their messages have been raised, yet nothing
    // was printed for them.
    std::thread plain([] { qCritical("from a std::thread"); });
    plain.join();
    QThread* worker = QThread::create([] { qCritical("from a QThread"); });
    worker->start();
    worker->wait();
    delete worker;
  });
  EXPECT_FALSE(fromThreads.contains(QStringLiteral("UI Error:"))) << fromThreads.toStdString();

  // Running the event loop prints the messages that were handed over.
  const QString onTheLoop = console([] { QCoreApplication::processEvents(); });
  EXPECT_TRUE(onTheLoop.contains(QStringLiteral("[ERROR] [APP] UI Error: from a std::thread")))
      << onTheLoop.toStdString();
  EXPECT_TRUE(onTheLoop.contains(QStringLiteral("[ERROR] [APP] UI Error: from a QThread")));

  // The file records the messages at INFO, although the console shows them at ERROR.
  const QString content = QCoro::waitFor(kit::Logger::getLogContent());
  EXPECT_TRUE(content.contains(QStringLiteral("[INFO] [APP] UI Error: drawn on the loop")));
  EXPECT_TRUE(content.contains(QStringLiteral("[INFO] [APP] UI Error: from a std::thread")));
  EXPECT_TRUE(content.contains(QStringLiteral("[INFO] [APP] UI Error: from a QThread")));
}

QCoro::Task<void> failingTask() {
  // The throw comes before co_return, so the task ends holding the exception. co_return makes the
  // function a coroutine.
  throw std::runtime_error("a task nobody awaits");
  co_return;
}

TEST(UncaughtErrors, AreLoggedAsUncaughtPlatformErrorsAndTheProcessGoesOn) {
  testing_support::FakeClock clock;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  kit::Logger::init(dir.path());
  engine::setUncaughtErrorHandler(app::internal::uncaughtErrorHandler);
  // The engine's handler is cleared even if an assertion fails.
  const auto restore = qScopeGuard([] { engine::setUncaughtErrorHandler({}); });

  const QString printed = console([] {
    engine::reportUncaughtError(std::make_exception_ptr(std::runtime_error("lost on the way")));
    // Nobody awaits the detached task, so its exception reaches the uncaught handler.
    engine::detached(failingTask());
  });
  EXPECT_TRUE(printed.contains(QStringLiteral("[ERROR] [APP] Uncaught Platform Error: lost on the way")))
      << printed.toStdString();
  EXPECT_TRUE(printed.contains(QStringLiteral("[ERROR] [APP] Uncaught Platform Error: a task nobody awaits")));

  const QString content = QCoro::waitFor(kit::Logger::getLogContent());
  EXPECT_TRUE(content.contains(QStringLiteral("Uncaught Platform Error: lost on the way")));
  EXPECT_TRUE(content.contains(QStringLiteral("Uncaught Platform Error: a task nobody awaits")));
}

}  // namespace
