// The start-up manager against the host's channels (the scripted host, whose
// tasks are the Linux auto-start entries that the task tool's stand-in reads),
// with the real kit, user state and stand-in plugin for the auto-connect.
#include "app/src/startup_manager.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/pages/vpn_home_state.h"
#include "app/services/host_channels.h"
#include "app/services/task_scheduler_service.h"
#include "app/src/system_tray_manager.h"
#include "app/src/user.h"
#include "engine/platform.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/src/wire.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/fake_clock.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/standin_plugin.h"
#include "testing/task_runner.h"
#include "testing/tunnel_fixtures.h"

namespace {

using namespace std::chrono_literals;
using app::StartupManager;
using app::TaskSchedulerService;
using kit::TolvoVpnKit;
using kit::VpnStatus;
using testing_support::ConsoleCapture;
using testing_support::runTask;

// The path the rows treat as the earlier install location; kMovedPath is where the program is
// found later.
const QString kOldPath = QStringLiteral("/opt/TolvoVPN/TolvoVPN");
// Spaces, Chinese, "&", "'" and "%" survive the task's entry and its query.
const QString kMovedPath = QStringLiteral("/home/user/下载/Tolvo VPN & 'beta' %20/TolvoVPN");
// Each occurrence of this line in the captured console counts as one connection start in starts().
constexpr char kStartLine[] = "[连接流程] _startVpn: 开始";

// The manager's folder under the engine's support directory; settingsFile is the JSON file inside
// it that savedSettings reads.
QString startupFolder() { return QDir(engine::supportDirectory()).filePath(QStringLiteral("startup")); }
QString settingsFile() { return startupFolder() + QStringLiteral("/StartupSettings.gs"); }

// Creates the parent folders first; on a failed open the ASSERT fails the test but returns only
// from this helper.
void writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(content);
}

// A missing or unreadable file and text that is not a JSON object both give an empty object, so a
// later value() lookup is undefined rather than an error.
QJsonObject savedSettings() {
  QFile file(settingsFile());
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

// A task registered for `program`, as the host's stand-in writes it.
void registerTask(const QString& program) {
  // Truncates, so registering again replaces the program of any earlier entry; the empty arguments
  // and the description match what the table expects createAdminTask to receive.
  const std::string path = testing_support::autostartEntryPath("TolvoVPNAutoStart");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream entry(path, std::ios::binary | std::ios::trunc);
  entry << testing_support::autostartEntryText(program.toStdString(), "", "澄序VPN 开机自动启动任务");
}

// Whether the task exists is whether its auto-start entry file exists; removing an absent entry
// does nothing.
bool taskExists() { return std::filesystem::exists(testing_support::autostartEntryPath("TolvoVPNAutoStart")); }
void removeTask() { std::filesystem::remove(testing_support::autostartEntryPath("TolvoVPNAutoStart")); }

// Counts a match at every start position, so overlaps count: "aaa" holds "aa" twice, at 0 and at
// 1.
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Puts the default tool runner back when the test ends, also when an ASSERT leaves the test early.
struct ToolRunnerGuard {
  ~ToolRunnerGuard() { kit::platform::overrideToolRunner({}); }
};

// Fixture wiring the host's channels to the scripted host; TearDown resets the manager and lets
// queued events run while the messenger is still set, then clears it.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { app::setHostMessenger(&appEnd); }
  void TearDown() override {
    StartupManager::resetForTests();
    testing_support::settleEventLoop();
    app::setHostMessenger(nullptr);
  }

  StartupManager& manager() { return StartupManager::instance(); }
  // The check is non-fatal, so after a failed initialize the caller's own expectations still
  // report.
  StartupManager& initialized() {
    runTask(manager().initialize());
    EXPECT_TRUE(manager().isInitialized());
    return manager();
  }
  // Cumulative over the fixture's life, which is why the table subtracts a count taken before each
  // row.
  size_t creates() const { return host.argumentsOf("createAdminTask").size(); }

  std::optional<testing_support::FakeClock> clock;  // outlives the manager's timer
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  // Answers the app's channel calls on platformEnd and records each call's arguments by method
  // name.
  testing_support::ScriptedHost host{platformEnd};
  ConsoleCapture console;
};

// ---- The path self-repair at each opening of the settings page

TEST_F(StartupTest, PathRepairTable) {
  // One scenario: the settings file and task entry on disk, the program path the manager sees, how
  // the host behaves, and the expected creates, stored path and log lines.
  struct Row {
    const char* name;
    std::optional<QByteArray> settings;  // the file's content; none: no file
    std::optional<QString> task;          // the registered program; none: no task
    QString program;
    bool createFails = false;
    bool folderIsAFile = false;
    bool enabled = false;
    size_t creates = 0;
    std::optional<QString> stored;  // last_known_app_path afterwards
    std::vector<std::string> lines;
  };
  // Written raw, while lastMoved goes through QJsonDocument so the quotes, percent sign and other
  // characters of kMovedPath are escaped.
  const QByteArray lastOld = R"({"last_known_app_path":"/opt/TolvoVPN/TolvoVPN"})";
  const QByteArray lastMoved = QJsonDocument(QJsonObject{{"last_known_app_path", kMovedPath}}).toJson();
  // For example, "moved with a task": stored old path, task for the old path, program now at
  // kMovedPath, so one create with kMovedPath, the stored path becomes kMovedPath and the cached
  // state is true; when that create fails the stored path stays the old one while the old task
  // keeps the state enabled.
  const std::vector<Row> rows = {
      {"first start without a task", std::nullopt, std::nullopt, kOldPath, false, false, false, 0, kOldPath,
       {"首次记录应用路径: /opt/TolvoVPN/TolvoVPN", "任务计划程序自启动状态: false", "任务计划状态已缓存: false"}},
      {"moved with a task", lastOld, kOldPath, kMovedPath, false, false, true, 1, kMovedPath,
       {"检测到应用路径已变化", "上次路径: /opt/TolvoVPN/TolvoVPN", "当前路径: " + kMovedPath.toStdString(),
        "检查任务计划程序中的路径是否需要更新...", "任务计划中的路径不正确，需要更新", "任务计划程序自启动设置成功",
        "路径更新成功", "任务计划状态已缓存: true"}},
      {"moved with a task that cannot be re-created", lastOld, kOldPath, kMovedPath, true, false, true, 1, kOldPath,
       {"设置任务计划程序自启动失败", "路径更新失败", "任务仍然启用: true", "路径现在正确: false"}},
      {"moved without a task", lastOld, std::nullopt, kMovedPath, false, false, false, 0, kMovedPath,
       {"任务计划未启用，仅更新存储的路径"}},
      {"moved, the task already follows", lastOld, kMovedPath, kMovedPath, false, false, true, 0, kMovedPath,
       {"任务计划中的路径已经是正确的，无需更新"}},
      {"same path, the task points elsewhere", lastMoved, kOldPath, kMovedPath, false, false, true, 1, kMovedPath,
       {"虽然记录的路径未变，但任务计划中的路径不正确，需要修复", "任务计划程序自启动设置成功"}},
      {"same path, the task is right", lastMoved, kMovedPath, kMovedPath, false, false, true, 0, kMovedPath,
       {"任务计划程序自启动状态: true"}},
      {"stored path that is not text", R"({"last_known_app_path":42})", std::nullopt, kOldPath, false, false, false,
       0, kOldPath, {"首次记录应用路径: "}},
      {"broken file", "{broken", std::nullopt, kOldPath, false, false, false, 0, kOldPath, {"首次记录应用路径: "}},
      {"wrongly typed choices", R"({"auto_connect_on_startup":"yes","show_window_on_startup":1})", std::nullopt,
       kOldPath, false, false, false, 0, kOldPath, {"首次记录应用路径: "}},
      {"failed initialize", std::nullopt, kOldPath, kOldPath, false, true, false, 0, std::nullopt,
       {"启动管理器初始化失败"}},
  };
  // Each row starts clean: singleton reset, the folder removed both as a folder and as a file left
  // by a folderIsAFile row, and no task entry.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartupManager::resetForTests();
    QDir(startupFolder()).removeRecursively();
    QFile::remove(startupFolder());
    removeTask();
    if (row.settings) writeFile(settingsFile(), *row.settings);
    if (row.folderIsAFile) writeFile(startupFolder(), "not a folder");
    if (row.task) registerTask(*row.task);
    // Makes the host refuse createAdminTask with this message until the reset at the end of the
    // row.
    if (row.createFails) host.taskFailure = "Failed to register task: Access is denied.";
    // The program path the manager takes as current for this row.
    TaskSchedulerService::overrideProgramPathForTests(row.program);
    const size_t createsBefore = creates();
    // Drops earlier output so the row's log holds only its own lines.
    console.take();

    runTask(manager().initialize());
    EXPECT_EQ(manager().isInitialized(), !row.folderIsAFile);
    runTask(manager().completeInitialization());
    // Settling lets queued work land before the log and the host's calls are read.
    testing_support::settleEventLoop();
    const std::string log = console.take();

    EXPECT_EQ(creates() - createsBefore, row.creates);
    if (row.creates > 0) {
      // Only the newest call is checked, against this row's program path.
      const engine::Map arguments = host.argumentsOf("createAdminTask").back().asMap();
      EXPECT_EQ(arguments, (engine::Map{{"taskName", "TolvoVPNAutoStart"},
                                        {"executablePath", row.program.toStdString()},
                                        {"arguments", ""},
                                        {"description", "澄序VPN 开机自动启动任务"}}));
    }
    for (const std::string& line : row.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The cached-state line is expected only from rows whose initialize succeeds.
    if (!row.folderIsAFile) {
      EXPECT_NE(log.find(std::string("任务计划状态已缓存: ") + (row.enabled ? "true" : "false")), std::string::npos)
          << log;
    }
    // Undefined when no file was written, as in the failed-initialize row.
    const QJsonValue stored = savedSettings().value(QStringLiteral("last_known_app_path"));
    if (row.stored) {
      EXPECT_EQ(stored.toString(), *row.stored);
    } else {
      EXPECT_TRUE(stored.isUndefined());
    }
    // No row stores a usable choice: the defaults, never a throw.
    EXPECT_FALSE(manager().getAutoConnectOnStartup());
    EXPECT_TRUE(manager().getShowWindowOnStartup());
    // The cached state is what the next check after start-up uses.
    runTask(manager().handleAutoConnectOnStartup());
    const std::string after = console.take();
    if (!row.folderIsAFile) {
      EXPECT_NE(after.find(std::string("使用缓存的任务计划状态: ") + (row.enabled ? "true" : "false")),
                std::string::npos)
          << after;
    }
    host.taskFailure.reset();
  }
}

// The startup path exists as a file, so initialize fails; every setter then returns false, the
// getters give their defaults, and the registered task is neither reported enabled nor deleted.
TEST_F(StartupTest, UninitialisedManagerAnswersNeutrally) {
  writeFile(startupFolder(), "not a folder");
  // A task for the current program, so a false isEnabled comes from the uninitialized manager and
  // not from a missing task.
  registerTask(TaskSchedulerService::programPath());
  runTask(manager().initialize());
  EXPECT_NE(console.take().find("[STARTUP] 启动管理器初始化失败"), std::string::npos);
  EXPECT_FALSE(runTask(manager().isEnabled()));
  EXPECT_FALSE(runTask(manager().enableLaunchAtStartup()));
  EXPECT_FALSE(runTask(manager().disableLaunchAtStartup()));
  EXPECT_FALSE(runTask(manager().setAutoConnectOnStartup(true)));
  EXPECT_FALSE(runTask(manager().setShowWindowOnStartup(false)));
  EXPECT_FALSE(manager().getAutoConnectOnStartup());
  EXPECT_TRUE(manager().getShowWindowOnStartup());
  runTask(manager().handleAutoConnectOnStartup());
  const std::string log = console.take();
  EXPECT_NE(log.find("无法启用开机自启动: Windows=true, 已初始化=false"), std::string::npos) << log;
  EXPECT_NE(log.find("无法禁用开机自启动: Windows=true, 已初始化=false"), std::string::npos) << log;
  EXPECT_NE(log.find("开机自启动未启用，正常显示窗口"), std::string::npos) << log;
  EXPECT_TRUE(taskExists());  // nothing was touched
  EXPECT_TRUE(host.argumentsOf("deleteTask").empty());
}

// A second initialize logs no further success line.
TEST_F(StartupTest, InitializeLogsTheApplicationAndOpensItsContainer) {
  TaskSchedulerService::overrideProgramPathForTests(kMovedPath);
  initialized();
  const std::string log = console.take();
  EXPECT_NE(log.find("[STARTUP] 应用信息: "), std::string::npos) << log;
  EXPECT_NE(log.find(", 版本: 4.6.4 (186)"), std::string::npos) << log;
  EXPECT_NE(log.find("应用路径: " + kMovedPath.toStdString()), std::string::npos);
  EXPECT_NE(log.find("初始化 StartupManager 存储: " + startupFolder().toStdString()), std::string::npos) << log;
  EXPECT_NE(log.find("启动管理器初始化成功"), std::string::npos);
  EXPECT_TRUE(QFile::exists(settingsFile()));
  runTask(manager().initialize());  // once only
  EXPECT_EQ(console.take().find("启动管理器初始化成功"), std::string::npos);
}

// The runner reports an error without starting, so even with an entry on disk isEnabled is false
// and the failure and its message are logged.
TEST_F(StartupTest, TaskToolThatCannotStartCountsAsNoTask) {
  ToolRunnerGuard guard;
  registerTask(TaskSchedulerService::programPath());
  kit::platform::overrideToolRunner([](const std::string&, const std::vector<std::string>&) {
    kit::platform::ToolResult result;
    result.error = "schtasks.exe could not be started";
    return result;
  });
  initialized();
  EXPECT_FALSE(runTask(manager().isEnabled()));
  const std::string log = console.take();
  EXPECT_NE(log.find("检查任务计划程序自启动状态失败"), std::string::npos) << log;
  EXPECT_NE(log.find("schtasks.exe could not be started"), std::string::npos) << log;
  EXPECT_NE(log.find("检查开机自启动状态（任务计划程序）: false"), std::string::npos) << log;
}

// A task tool that hangs is ended at 10 s; the query then fails as a tool that
// cannot start does.
TEST_F(StartupTest, TaskToolQueriesAreBoundedAndATimeOutCountsAsFailed) {
  ToolRunnerGuard guard;
  registerTask(TaskSchedulerService::programPath());
  std::vector<kit::platform::ToolTimeLimit> limits;
  // Every run reports started and timed out with partial output; the limit passed in each time is
  // collected.
  kit::platform::overrideToolRunner(
      [&limits](const std::string& tool, const std::vector<std::string>&, kit::platform::ToolTimeLimit limit) {
        EXPECT_EQ(tool, "schtasks");
        limits.push_back(limit);
        kit::platform::ToolResult result;
        result.started = true;
        result.timedOut = true;
        result.output = "<?xml";  // what it wrote before it was ended
        return result;
      });
  initialized();
  EXPECT_FALSE(runTask(manager().isEnabled()));
  EXPECT_FALSE(runTask(TaskSchedulerService::isTaskPathCorrect()));
  // Two queries, one from isEnabled and one from isTaskPathCorrect, each limited to 10 000 ms.
  EXPECT_EQ(limits, (std::vector<kit::platform::ToolTimeLimit>(2, std::chrono::milliseconds(10'000))));
  const std::string log = console.take();
  EXPECT_NE(log.find("[ERROR] [APP] [STARTUP] 检查任务计划程序自启动状态失败"), std::string::npos) << log;
  EXPECT_NE(log.find("检查开机自启动状态（任务计划程序）: false"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] [APP] [TASK] 检查任务路径出错: schtasks did not answer within 10 s"), std::string::npos)
      << log;
}

// ---- Launch at log-on and the two choices

TEST_F(StartupTest, LaunchOnAndOffKeepTheShowWindowChoice) {
  // Walks enable, both choices and disable, checking the file after the setters and the log at the
  // end.
  TaskSchedulerService::overrideProgramPathForTests(kMovedPath);
  initialized();
  EXPECT_FALSE(runTask(manager().isEnabled()));

  ASSERT_TRUE(runTask(manager().enableLaunchAtStartup()));
  EXPECT_TRUE(taskExists());
  EXPECT_TRUE(runTask(manager().isEnabled()));
  EXPECT_TRUE(runTask(TaskSchedulerService::isTaskPathCorrect()));
  EXPECT_FALSE(manager().getAutoConnectOnStartup());  // enabling changes neither choice
  EXPECT_TRUE(manager().getShowWindowOnStartup());

  // Both setters write into one file, which then holds the path and both choices.
  ASSERT_TRUE(runTask(manager().setShowWindowOnStartup(false)));
  ASSERT_TRUE(runTask(manager().setAutoConnectOnStartup(true)));
  // Answered once on disk.
  EXPECT_EQ(savedSettings(), (QJsonObject{{"last_known_app_path", kMovedPath},
                                          {"show_window_on_startup", false},
                                          {"auto_connect_on_startup", true}}));

  // Disabling removes the entry and writes auto-connect off, but leaves show-window false.
  ASSERT_TRUE(runTask(manager().disableLaunchAtStartup()));
  EXPECT_FALSE(taskExists());
  EXPECT_FALSE(manager().getAutoConnectOnStartup());
  EXPECT_FALSE(manager().getShowWindowOnStartup());  // stays as stored
  EXPECT_EQ(savedSettings().value("auto_connect_on_startup"), QJsonValue(false));

  // The task went away by hand: disabling fails and auto-connect stays.
  ASSERT_TRUE(runTask(manager().setAutoConnectOnStartup(true)));
  // The entry is already gone after the earlier disable, so this disable fails and the
  // auto-connect set just before stays true.
  EXPECT_FALSE(runTask(manager().disableLaunchAtStartup()));
  EXPECT_TRUE(manager().getAutoConnectOnStartup());
  const std::string log = console.take();
  EXPECT_NE(log.find("开机自启动已启用并验证成功"), std::string::npos);
  EXPECT_NE(log.find("写入启动时显示窗口设置: false"), std::string::npos);
  EXPECT_NE(log.find("写入自动连接设置: true"), std::string::npos);
  EXPECT_NE(log.find("开机自启动已禁用并验证成功"), std::string::npos);
  EXPECT_NE(log.find("任务计划程序自启动清理失败"), std::string::npos);
  EXPECT_NE(log.find("开机自启动禁用失败"), std::string::npos);
}

// With the host refusing, enable returns false and no app path is stored.
TEST_F(StartupTest, EnableThatTheHostRefusesAndAChoiceThatCannotBeSaved) {
  initialized();
  host.taskFailure = "Failed to register task: Access is denied.";
  EXPECT_FALSE(runTask(manager().enableLaunchAtStartup()));
  EXPECT_TRUE(savedSettings().value("last_known_app_path").isUndefined());

  // A folder where the file is: the write cannot land.
  QFile::remove(settingsFile());
  // A folder at the settings path makes both writes fail, and their success lines must be absent
  // from the log.
  ASSERT_TRUE(QDir().mkpath(settingsFile() + "/inside"));
  EXPECT_FALSE(runTask(manager().setAutoConnectOnStartup(true)));
  EXPECT_FALSE(runTask(manager().setShowWindowOnStartup(false)));
  const std::string log = console.take();
  EXPECT_NE(log.find("设置任务计划程序自启动失败"), std::string::npos);
  EXPECT_NE(log.find("开机自启动启用失败"), std::string::npos);
  EXPECT_NE(log.find("写入自动连接设置失败"), std::string::npos) << log;
  EXPECT_NE(log.find("写入启动时显示窗口设置失败"), std::string::npos) << log;
  EXPECT_EQ(log.find("写入自动连接设置: "), std::string::npos) << log;
}

// ---- After start-up: the window

// Hidden only when the tray icon is there to bring the window back: a start at
// log-on without a taskbar keeps its window.
TEST_F(StartupTest, HiddenToTheTrayASecondAfterTheCheckOnlyWithATrayIcon) {
  // Runs once with an initialized tray icon and once without; both singletons and the clock are
  // fresh each time.
  struct Case {
    const char* name;
    bool trayIcon;
  };
  for (const Case c : {Case{"with the icon", true}, Case{"without an icon", false}}) {
    SCOPED_TRACE(c.name);
    StartupManager::resetForTests();
    app::SystemTrayManager::resetForTests();
    // The window starts shown so a hide is visible as windowShown turning false.
    host.windowShown = true;
    clock.emplace();
    if (c.trayIcon) {
      runTask(app::SystemTrayManager::instance().initialize());
      ASSERT_TRUE(app::SystemTrayManager::instance().initialized());
    }
    registerTask(TaskSchedulerService::programPath());
    initialized();
    ASSERT_TRUE(runTask(manager().setShowWindowOnStartup(false)));
    console.take();
    const size_t hidesBefore = host.argumentsOf("hide").size();
    runTask(manager().handleAutoConnectOnStartup());
    EXPECT_NE(console.take().find("开机启动时隐藏到系统托盘"), std::string::npos);
    // At 999 ms nothing is hidden yet; the last 1 ms reaches the one-second mark.
    clock->advance(999ms);
    testing_support::settleEventLoop();
    EXPECT_EQ(host.argumentsOf("hide").size(), hidesBefore);
    clock->advance(1ms);
    if (c.trayIcon) {
      // The hide arrives through the event loop, so the test waits up to 20 s rather than checking
      // at once.
      ASSERT_TRUE(QTest::qWaitFor([&] { return host.argumentsOf("hide").size() == hidesBefore + 1; }, 20000));
      EXPECT_FALSE(host.windowShown);
      EXPECT_EQ(console.take().find("托盘图标不存在"), std::string::npos);
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return console.contains("[INFO] [APP] [STARTUP] 托盘图标不存在，不隐藏窗口"); }, 20000));
      testing_support::settleEventLoop();
      EXPECT_EQ(host.argumentsOf("hide").size(), hidesBefore);
      EXPECT_TRUE(host.windowShown);
    }
    EXPECT_TRUE(host.argumentsOf("show").empty());
    clock.reset();
  }
  // Leaves no tray icon behind for later tests.
  app::SystemTrayManager::resetForTests();
}

// With a task and the default show-window choice the window is shown once; after the entry is
// removed, another check shows nothing more.
TEST_F(StartupTest, ShownWhenTheChoiceSaysSoAndLeftAloneWithoutATask) {
  registerTask(TaskSchedulerService::programPath());
  initialized();
  runTask(manager().handleAutoConnectOnStartup());
  EXPECT_EQ(host.argumentsOf("show").size(), 1u);
  const std::string log = console.take();
  EXPECT_NE(log.find("开机启动时显示主窗口"), std::string::npos);
  EXPECT_NE(log.find("自动连接功能未启用"), std::string::npos);

  removeTask();
  runTask(manager().handleAutoConnectOnStartup());
  EXPECT_EQ(host.argumentsOf("show").size(), 1u);
  EXPECT_NE(console.take().find("开机自启动未启用，正常显示窗口"), std::string::npos);
}

// ---- After start-up: auto-connect, with the real kit and user state

class AutoConnectTest : public StartupTest {
 protected:
  // Points the API at loopback, clears the node and config signals so nothing from an earlier test
  // meets the conditions, sets the messenger before the kit initializes, loads the plugin on
  // platformEnd, waits for the user state, then initializes the manager with a task and turns
  // auto-connect on.
  void SetUp() override {
    StartupTest::SetUp();
    kit::TolvoApi::setInstanceAddress(QStringLiteral("127.0.0.1:18443"), false);
    QCoro::waitFor(kit::GlobalStorage::init(QDir(engine::supportDirectory()).filePath("TolvoVPN")));
    kit::nodesSignal().set(nullptr);
    kit::configSignal().set(nullptr);
    TolvoVpnKit::setMessenger(&appEnd);
    QCoro::waitFor(TolvoVpnKit::initialize());
    plugin = testing_support::loadStandInPlugin(platformEnd);
    testing_support::PendingTask<void> init(app::User::initialize());
    ASSERT_TRUE(init.wait());
    user = &app::User::instance();
    testing_support::settleEventLoop();
    registerTask(TaskSchedulerService::programPath());
    initialized();
    ASSERT_TRUE(runTask(manager().setAutoConnectOnStartup(true)));
  }
  // The home state is destroyed before the base TearDown resets the manager and clears the host
  // messenger; the kit's messenger is cleared last.
  void TearDown() override {
    home.reset();
    StartupTest::TearDown();
    TolvoVpnKit::setMessenger(nullptr);
  }

  // A node whose hysteria port is closed; the first auto-connect test relies on the start against
  // it failing.
  static VpnNode node(const std::string& code) {
    VpnNode n;
    n.set_ip("127.0.0.1");
    n.set_code(code);
    n.set_name("Tokyo " + code);
    n.set_countrycode("JP");
    n.set_isonline(true);
    n.mutable_hysteria()->set_port(testing_support::closedPort());
    return n;
  }
  // Sets an empty config, then a node list holding n as the only JP node, which together meet the
  // config and nodes conditions.
  void provideConfigAndNodes(const VpnNode& n) {
    kit::configSignal().set(std::make_shared<const ClientConfigResponse>());
    VpnNodesResponse list;
    CountryNodes group;
    *group.add_nodes() = n;
    kit::putCountryNodes(list, "JP", group);
    kit::nodesSignal().set(std::make_shared<const VpnNodesResponse>(list));
  }
  int starts() { return countOf(console.all(), kStartLine); }

  std::unique_ptr<testing_support::StandInPlugin> plugin;
  app::User* user = nullptr;
  // afterNextFrame callbacks are collected here and run by hand in place of a rendered frame.
  std::vector<std::function<void()>> frames;
  std::unique_ptr<app::VpnHomeState> home;
};

// Config, nodes and a selected node present and the status disconnected: one start at once with
// the node's address; after it fails, a changed config and a second check start nothing.
TEST_F(AutoConnectTest, ConditionsAlreadyMetConnectAtOnceAndOnlyOnce) {
  const VpnNode n = node("jp1");
  provideConfigAndNodes(n);
  user->currentNodeWithReason.set(
      std::make_shared<const app::NodeWithReason>(app::NodeWithReason{n, app::NodeSelectionReason::automatic}));
  runTask(manager().handleAutoConnectOnStartup());
  ASSERT_TRUE(QTest::qWaitFor([&] { return starts() == 1; }, 20000));
  const std::string log = console.all();
  EXPECT_NE(log.find("自动连接条件检查: config=true, nodes=true, node=Tokyo jp1, vpnStatus="), std::string::npos)
      << log;
  EXPECT_NE(log.find("所有自动连接条件已满足，开始连接..."), std::string::npos);
  EXPECT_NE(log.find("自动连接监听器已销毁"), std::string::npos);
  EXPECT_NE(log.find("开始自动连接到节点: Tokyo jp1"), std::string::npos);
  EXPECT_NE(log.find("已触发VPN连接"), std::string::npos);
  EXPECT_EQ(*TolvoVpnKit::startParams()->find("server_ip"), engine::Value("127.0.0.1"));

  // The tunnel fails and goes down again: the watcher is gone, nothing restarts it.
  ASSERT_TRUE(QTest::qWaitFor([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::disconnected; }, 20000));
  kit::configSignal().set(std::make_shared<const ClientConfigResponse>());
  runTask(manager().handleAutoConnectOnStartup());  // a second check arms nothing either
  testing_support::settleEventLoop();
  EXPECT_EQ(starts(), 1);
}

// No node is selected: the check logs once at the call and again on the config change and starts
// nothing; picking the node then starts exactly once, although the open home screen also watches
// the node.
TEST_F(AutoConnectTest, WaitsForANodeAndStartsOnceWhenTheUserPicksOne) {
  const VpnNode n = node("jp2");
  provideConfigAndNodes(n);
  // The home screen is up: its node watcher connects a picked node too.
  home = std::make_unique<app::VpnHomeState>();
  app::VpnHomeState::PageHooks hooks;
  hooks.afterNextFrame = [this](std::function<void()> callback) { frames.push_back(std::move(callback)); };
  hooks.startSpinnerTimer = [] {};
  home->setHooks(std::move(hooks));
  home->open();
  // Runs the callbacks collected during open, which the home state waits for.
  for (auto& frame : std::exchange(frames, {})) frame();
  runTask(manager().handleAutoConnectOnStartup());
  EXPECT_EQ(countOf(console.all(), "没有选中的节点"), 1);
  kit::configSignal().set(std::make_shared<const ClientConfigResponse>());  // any change checks again
  EXPECT_EQ(countOf(console.all(), "没有选中的节点"), 2);
  EXPECT_EQ(starts(), 0);

  testing_support::PendingTask<void> picking(user->selectVpnNode(n));
  ASSERT_TRUE(picking.wait());
  ASSERT_TRUE(QTest::qWaitFor([&] { return starts() >= 1; }, 20000));
  testing_support::settleEventLoop();
  // A short extra wait gives a second start time to show before the count is checked.
  QTest::qWait(50);
  EXPECT_EQ(starts(), 1) << console.all();
  EXPECT_NE(console.all().find("所有自动连接条件已满足，开始连接..."), std::string::npos);
}

// A connected status holds the start back; the first disconnect starts once, and a later connect
// and disconnect start nothing more.
TEST_F(AutoConnectTest, ConnectedByHandFirstThenConnectsOnceWhenDisconnected) {
  const VpnNode n = node("jp3");
  provideConfigAndNodes(n);
  user->currentNodeWithReason.set(
      std::make_shared<const app::NodeWithReason>(app::NodeWithReason{n, app::NodeSelectionReason::automatic}));
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connected);
  runTask(manager().handleAutoConnectOnStartup());
  EXPECT_NE(console.all().find("VPN状态不是断开状态: "), std::string::npos);
  EXPECT_EQ(starts(), 0);
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::disconnected);
  ASSERT_TRUE(QTest::qWaitFor([&] { return starts() == 1; }, 20000));
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connected);
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::disconnected);
  testing_support::settleEventLoop();
  EXPECT_EQ(starts(), 1);
  // The plugin's start ends before the test does: nothing is left in flight.
  EXPECT_TRUE(QTest::qWaitFor([&] { return console.all().find("node did not answer") != std::string::npos; }, 20000));
  testing_support::settleEventLoop();
}

}  // namespace
