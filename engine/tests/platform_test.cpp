/*
 * Checks the platform layer: package names supplied by the build, the support directory, the
 * locale name read from the environment, and the exit path. Hooks, the uncaught error handler and
 * the exit recorder are process-wide, so each test that installs a handler or recorder clears it
 * again.
 */
#include "engine/platform.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "package_info.h"

namespace {

// The last check ties the version field to the macro from package_info.h, so the two must change
// together.
TEST(Platform, PackageInfoComesFromTheBuild) {
  const engine::PackageInfo& info = engine::packageInfo();
  EXPECT_EQ(info.company, QStringLiteral("Quorvane Technology"));
  EXPECT_EQ(info.product, QStringLiteral("TolvoVPN"));
  EXPECT_EQ(info.version, QStringLiteral("4.6.4+186"));
  EXPECT_EQ(info.version, QStringLiteral(TOLVO_VERSION_TEXT));
}

TEST(Platform, SupportDirectoryIsNamedAfterCompanyAndProductAndExists) {
  const QString dir = engine::supportDirectory();
  // The company and then the product are the last two path segments. The call must also have
  // created the directory, not just named it.
  EXPECT_TRUE(dir.endsWith(QStringLiteral("/Quorvane Technology/TolvoVPN"))) << dir.toStdString();
  EXPECT_TRUE(dir.startsWith(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)));
  EXPECT_TRUE(QFileInfo(dir).isDir());
  EXPECT_TRUE(QFileInfo(engine::temporaryDirectory()).isDir());
}

TEST(Platform, SystemLocaleIsTheNameAsSet) {
  // LC_ALL wins when set. An empty value, C, C.UTF-8 or POSIX falls through to the next variable.
  // The encoding and the @ modifier are cut, a hyphen becomes an underscore, and with nothing
  // usable the result is en_US.
  const struct {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expected;
  } cases[] = {
      {"zh_TW.UTF-8", nullptr, "en_US.UTF-8", "zh_TW"},
      {nullptr, nullptr, "zh_Hant_HK.UTF-8", "zh_Hant_HK"},  // no script filled in or dropped
      {nullptr, nullptr, "zh_CN", "zh_CN"},
      {"", "C", "en_GB.UTF-8", "en_GB"},
      {nullptr, "POSIX", "C.UTF-8", "en_US"},
      {nullptr, nullptr, "sr_RS@latin", "sr_RS"},
      {nullptr, nullptr, "zh-TW", "zh_TW"},
      {nullptr, nullptr, nullptr, "en_US"},
  };
  // A null value unsets the variable, so nothing from an earlier row leaks into the next one.
  const auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    EXPECT_EQ(engine::systemLocaleName().toStdString(), c.expected) << (c.lang ? c.lang : "(no LANG)");
  }
}

TEST(Platform, ExitHooksRunInOrderOnceEachAndPastAThrowingOne) {
  std::vector<int> ran;
  std::vector<std::string> uncaught;
  engine::setUncaughtErrorHandler([&](std::exception_ptr e) { uncaught.emplace_back(engine::describe(e)); });
  engine::addExitHook([&] { ran.push_back(1); });
  const int removed = engine::addExitHook([&] { ran.push_back(2); });
  engine::addExitHook([] { throw std::runtime_error("flush failed"); });
  engine::addExitHook([&] { ran.push_back(3); });
  // Hook 2 is dropped by the id it returned. The run gives 1, passes the throw to the handler and
  // still reaches 3, and the second run adds nothing.
  engine::removeExitHook(removed);
  engine::runExitHooks();
  engine::runExitHooks();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_EQ(uncaught, std::vector<std::string>{"flush failed"});
  engine::setUncaughtErrorHandler({});
}

TEST(PlatformDeathTest, ExitProcessRunsTheHooksThenExitsWithTheCode) {
  // The threadsafe style re-runs the binary for the child, so only these two hooks exist there,
  // and they must print in the order they were added.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        engine::addExitHook([] { std::fputs("log flushed\n", stderr); });
        engine::addExitHook([] { std::fputs("tray icon removed\n", stderr); });
        engine::exitProcess(3);
      },
      ::testing::ExitedWithCode(3), "log flushed\ntray icon removed");
}

TEST(Platform, ExitRecorderRunsTheHooksAndKeepsTheProcess) {
  std::vector<std::string> order;
  engine::addExitHook([&] { order.push_back("hook"); });
  // The recorder gets the code in place of a real exit, after the hooks have run. The second call
  // shows the hooks do not run again.
  engine::setExitRecorder([&](int code) { order.push_back("exit " + std::to_string(code)); });
  engine::exitProcess(1);
  engine::exitProcess(0);  // the hooks ran once
  engine::setExitRecorder({});
  EXPECT_EQ(order, (std::vector<std::string>{"hook", "exit 1", "exit 0"}));
}

}  // namespace
