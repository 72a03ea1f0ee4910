// The log-on task end to end: the application's task bridge on one side of
// the real platform-information channel, the host's channels with the
// system's log-on task (the desktop entry here) on the other, and the
// application's task tool reading what the host wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/services/host_channels.h"
#include "app/services/task_scheduler_service.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/common/utf8_path.h"
#include "host/host_channels.h"
#include "host/tests/common/test_names.h"
#include "testing/task_runner.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using engine::Bytes;
using engine::List;
using engine::Map;
using engine::MethodResult;
using engine::Value;
using testing_support::runTask;

// The host's channels need a window to drive. These tests use only the platform-information
// channel, so every window request does nothing.
struct NoWindow final : WindowControl {
  void postShow() override {}
  void postHide() override {}
  void setTitle(const std::string&) override {}
  void setTrayStatus(int32_t) override {}
  void requestExit() override {}
};

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The application's host messenger is set to the very messenger the host's channels listen on, so
// the application's task service reaches the host through it. The destructor clears it so that no
// later test reaches a destroyed messenger.
class AutoStartOverChannels : public ::testing::Test {
 protected:
  AutoStartOverChannels() { app::setHostMessenger(&messenger_); }
  ~AutoStartOverChannels() override { app::setHostMessenger(nullptr); }

  // Points at the autostart folder under XDG_CONFIG_HOME, which is where the host writes while
  // that variable names an absolute folder.
  fs::path folder() const { return pathFromUtf8(std::getenv("XDG_CONFIG_HOME")) / "autostart"; }
  fs::path entry(const std::string& name) const { return folder() / pathFromUtf8(name + ".desktop"); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    std::error_code error;
    // A missing folder sets error and yields no names instead of throwing. Sorting makes
    // comparisons independent of directory order.
    for (const auto& file : fs::directory_iterator(folder(), error)) names.push_back(toUtf8(file.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  // Talks to the host directly over the platform-information channel, bypassing the application's
  // service, for requests that service would never send.
  MethodResult call(const std::string& method, Value arguments) {
    engine::MethodChannel channel(messenger_, kPlatformInfoChannel);
    return runTask(channel.invokeMethod(method, std::move(arguments)));
  }

  // Declared before channels_, so the messenger is built first and destroyed last, outliving the
  // handlers the channels register on it.
  engine::BinaryMessenger messenger_;
  NoWindow window_;
  HostChannels channels_{messenger_, window_, defaultHostServices()};
  testing_support::HostLogCapture log_;
};

TEST_F(AutoStartOverChannels, TheApplicationCreatesChecksAndDeletesItsTask) {
  // The path the application puts in its task. The expected Exec line is built from it.
  const std::string program = app::TaskSchedulerService::programPath().toStdString();
  // Before creation there is no entry, so the check is false.
  EXPECT_FALSE(runTask(app::TaskSchedulerService::isTaskPathCorrect()));

  ASSERT_TRUE(runTask(app::TaskSchedulerService::createAutoStartTask()));
  // The program path is quoted on the Exec line, and no arguments follow it.
  EXPECT_EQ(readFile(entry("TolvoVPNAutoStart")),
            "[Desktop Entry]\nType=Application\nName=TolvoVPN\nComment=澄序VPN 开机自动启动任务\nExec=\"" + program +
                "\"\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(runTask(app::TaskSchedulerService::isTaskPathCorrect()));
  EXPECT_TRUE(log_.has("info [NATIVE] Successfully created admin task: TolvoVPNAutoStart"));

  // Enabling again replaces the task in place.
  ASSERT_TRUE(runTask(app::TaskSchedulerService::createAutoStartTask()));
  // A single file remains, so the second create overwrote the entry rather than adding one.
  EXPECT_EQ(entries(), std::vector<std::string>{"TolvoVPNAutoStart.desktop"});

  ASSERT_TRUE(runTask(app::TaskSchedulerService::deleteAutoStartTask()));
  EXPECT_FALSE(fs::exists(entry("TolvoVPNAutoStart")));
  EXPECT_FALSE(runTask(app::TaskSchedulerService::isTaskPathCorrect()));

  // A second delete finds nothing: the host's failure, and false for the application.
  EXPECT_FALSE(runTask(app::TaskSchedulerService::deleteAutoStartTask()));
  EXPECT_TRUE(log_.hasPrefix(
      "error [NATIVE] Failed to delete task or task not found: The system cannot find the file specified."))
      << log_.text();
}

TEST_F(AutoStartOverChannels, ATaskOfAnotherProgramIsNotTakenForOurs) {
  // The entry carries the expected name but another program. isTaskPathCorrect compares the
  // program in the entry with its own path, so the check is false, not merely a test of the
  // entry's existence.
  ASSERT_EQ(call("createAdminTask", Map{{"taskName", "TolvoVPNAutoStart"}, {"executablePath", "/opt/other/TolvoVPN"}}),
            MethodResult::success(true));
  EXPECT_FALSE(runTask(app::TaskSchedulerService::isTaskPathCorrect()));
}

TEST_F(AutoStartOverChannels, ArgumentsOfEveryKind) {
  // Anything but a map is refused with the fixed not-a-map error. A map missing a required key, or
  // holding one that is not text, gives the missing error. Names that are empty or would leave the
  // folder are refused by the host's own checks.
  const MethodResult notAMap = MethodResult::error("InvalidArgument", "Argument type not a map");
  const MethodResult missing = MethodResult::error("InvalidArgument", "Missing or invalid taskName or executablePath");
  const MethodResult deleteNotAMap = MethodResult::error("InvalidArgument", "Argument type not a map for deleteTask");
  const MethodResult deleteMissing =
      MethodResult::error("InvalidArgument", "Missing or invalid taskName for deleteTask");
  const std::string folderName = "Invalid task definition: the task name must not contain \\ or / nor be . or ..";
  struct Case {
    const char* what;
    const char* method;
    Value arguments;
    MethodResult expected;
  };
  // The cases run in order and share one folder. B and C are created along the way, "delete
  // missing" relies on A never having been created, and the checks after the loop depend on all of
  // this.
  const Case cases[] = {
      {"null", "createAdminTask", nullptr, notAMap},
      {"bool", "createAdminTask", true, notAMap},
      {"int32", "createAdminTask", int32_t{1}, notAMap},
      {"int64", "createAdminTask", int64_t{1} << 40, notAMap},
      {"double", "createAdminTask", 1.5, notAMap},
      {"text", "createAdminTask", "TolvoVPNAutoStart", notAMap},
      {"bytes", "createAdminTask", Bytes{1, 2}, notAMap},
      {"list", "createAdminTask", List{"TolvoVPNAutoStart", "/opt/x"}, notAMap},
      {"empty map", "createAdminTask", Map{}, missing},
      {"no path", "createAdminTask", Map{{"taskName", "A"}}, missing},
      {"no name", "createAdminTask", Map{{"executablePath", "/opt/x"}}, missing},
      {"name a number", "createAdminTask", Map{{"taskName", 1}, {"executablePath", "/opt/x"}}, missing},
      {"path bytes", "createAdminTask", Map{{"taskName", "A"}, {"executablePath", Bytes{47}}}, missing},
      {"path null", "createAdminTask", Map{{"taskName", "A"}, {"executablePath", nullptr}}, missing},
      {"path a list", "createAdminTask", Map{{"taskName", "A"}, {"executablePath", List{"/opt/x"}}}, missing},
      {"empty name", "createAdminTask", Map{{"taskName", ""}, {"executablePath", "/opt/x"}},
       MethodResult::error("TaskCreationError", "Invalid task definition: the task name is empty")},
      {"empty path", "createAdminTask", Map{{"taskName", "A"}, {"executablePath", ""}},
       MethodResult::error("TaskCreationError", "Invalid task definition: the executable path is empty")},
      {"name into another folder", "createAdminTask", Map{{"taskName", "../../x"}, {"executablePath", "/opt/x"}},
       MethodResult::error("TaskCreationError", folderName)},
      {"optionals of other kinds", "createAdminTask",
       Map{{"taskName", "B"}, {"executablePath", "/opt/b"}, {"arguments", 7}, {"description", false}},
       MethodResult::success(true)},
      {"optionals given", "createAdminTask",
       Map{{"taskName", "C"}, {"executablePath", "/opt/c"}, {"arguments", "-x \"y z\""}, {"description", "c"}},
       MethodResult::success(true)},
      {"delete null", "deleteTask", nullptr, deleteNotAMap},
      {"delete text", "deleteTask", "B", deleteNotAMap},
      {"delete int64", "deleteTask", int64_t{5}, deleteNotAMap},
      {"delete list", "deleteTask", List{"B"}, deleteNotAMap},
      {"delete no name", "deleteTask", Map{{"name", "B"}}, deleteMissing},
      {"delete name a number", "deleteTask", Map{{"taskName", 3}}, deleteMissing},
      {"delete name bytes", "deleteTask", Map{{"taskName", Bytes{66}}}, deleteMissing},
      {"delete empty name", "deleteTask", Map{{"taskName", ""}},
       MethodResult::error("TaskDeletionError", "Invalid task name for deleteTask: the task name is empty")},
      {"delete out of the folder", "deleteTask", Map{{"taskName", "../autostart/B"}},
       MethodResult::error("TaskDeletionError",
                           "Invalid task name for deleteTask: the task name must not contain \\ or / nor be . or ..")},
      {"delete missing", "deleteTask", Map{{"taskName", "A"}},
       MethodResult::error("TaskDeletionError",
                           "Failed to delete task or task not found: The system cannot find the file specified.")},
  };
  // Each case calls the host directly; c.what names the failing case.
  for (const Case& c : cases) EXPECT_EQ(call(c.method, c.arguments), c.expected) << c.what;

  EXPECT_EQ(entries(), (std::vector<std::string>{"B.desktop", "C.desktop"}));
  // B's non-text description falls back to the default comment, and its non-text arguments are
  // dropped rather than refused.
  EXPECT_EQ(readFile(entry("B")),
            "[Desktop Entry]\nType=Application\nName=TolvoVPN\nComment=TolvoVPN Auto Start "
            "Task\nExec=\"/opt/b\"\nX-GNOME-Autostart-enabled=true\n");
  // C's arguments are split as a Windows program would see them, and each piece is quoted
  // separately: -x "y z" becomes "-x" "y z".
  EXPECT_EQ(readFile(entry("C")),
            "[Desktop Entry]\nType=Application\nName=TolvoVPN\nComment=c\n"
            "Exec=\"/opt/c\" \"-x\" \"y z\"\nX-GNOME-Autostart-enabled=true\n");
  // Deleting B leaves only C, showing that the delete removes just the named entry.
  EXPECT_EQ(call("deleteTask", Map{{"taskName", "B"}}), MethodResult::success(true));
  EXPECT_EQ(entries(), std::vector<std::string>{"C.desktop"});
}

}  // namespace
}  // namespace host
