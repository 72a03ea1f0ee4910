// The Linux stand-in of the log-on task: the desktop entry it writes, read
// back through the application's own task-tool stand-in, and the create and
// delete answers, with the refusals and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/common/utf8_path.h"
#include "host/platform/auto_start_tasks.h"
#include "host/platform/linux/autostart_linux.h"
#include "host/tests/common/test_names.h"
#include "kit/src/platform/system_tools.h"
#include "testing/scripted_host.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using platform::internal::desktopEntryText;
using platform::internal::splitWindowsArguments;

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// at points at the newline before Exec=, so substr starts one past it and stops before the next
// newline. An entry whose first line is the Exec line, or that has none, gives empty.
std::string execLine(const std::string& entry) {
  const size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

// Backslashes are literal unless they precede a quote. Before a quote, 2n backslashes give n and
// the quote opens or closes quoting, while 2n+1 give n plus a literal quote. Inside quotes a
// doubled quote gives one quote, an unterminated quote runs to the end, and shell symbols stay
// ordinary arguments.
TEST(AutostartEntry, ArgumentsSplitAsAWindowsProgramWouldSeeThem) {
  struct Case {
    std::string line;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"--minimized", {"--minimized"}},
      {"  -a \t-b  ", {"-a", "-b"}},
      {"\"C:\\Program Files\\x\" -y", {"C:\\Program Files\\x", "-y"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\\\"quoted\\\"", {"\"quoted\""}},
      {"C:\\dir\\ x", {"C:\\dir\\", "x"}},
      {"\"C:\\dir\\\\\" x", {"C:\\dir\\", "x"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"unterminated arg", {"unterminated arg"}},
      {"& calc.exe | $(id) `id`", {"&", "calc.exe", "|", "$(id)", "`id`"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitWindowsArguments(c.line), c.arguments) << c.line;
}

// Each argument is quoted on its own. Backslash, quote, dollar and backtick get a backslash, and
// every backslash is then doubled again, so the single backslash in C:\a b ends up as four.
// Percent is doubled, and a newline becomes the two characters \n.
TEST(AutostartEntry, TheExecLineQuotesEachArgumentOnItsOwn) {
  struct Case {
    std::string path;
    std::string arguments;
    std::string exec;
  };
  const Case cases[] = {
      {"/opt/TolvoVPN/TolvoVPN", "", "Exec=\"/opt/TolvoVPN/TolvoVPN\""},
      {"/opt/Tolvo VPN/TolvoVPN", "--minimized", "Exec=\"/opt/Tolvo VPN/TolvoVPN\" \"--minimized\""},
      {"/x", "--dir \"C:\\a b\" & calc.exe", "Exec=\"/x\" \"--dir\" \"C:\\\\\\\\a b\" \"&\" \"calc.exe\""},
      {"/x", "$(id) `id` \\\"q\\\"", "Exec=\"/x\" \"\\\\$(id)\" \"\\\\`id\\\\`\" \"\\\\\"q\\\\\"\""},
      {"/100%/x", "%f", "Exec=\"/100%%/x\" \"%%f\""},
      {"/x", "\"line\nbreak\"", "Exec=\"/x\" \"line\\nbreak\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(execLine(desktopEntryText(adminTaskDefinition("T", c.path, c.arguments, "d"))), c.exec)
        << c.path << " " << c.arguments;
  }
}

// Paths with spaces, quotes, backquotes, dollars, percents, non-ASCII text, control characters or
// a trailing space must come back unchanged from the application's reader, with and without
// arguments after them.
TEST(AutostartEntry, TheApplicationsReaderFindsEveryPathAsWritten) {
  const std::string paths[] = {
      "/opt/TolvoVPN/TolvoVPN",
      "/opt/Tolvo VPN/TolvoVPN",
      "/opt/R&D/\"quoted\"/TolvoVPN",
      "/home/a`b`/$HOME/x\\y",
      "/opt/100%/x%%y",
      "/opt/澄序VPN/TolvoVPN",
      "/opt/tab\there/new\nline/cr\rx",
      "/trailing space ",
      "C:\\Program Files\\TolvoVPN\\TolvoVPN.exe",
  };
  for (const std::string& path : paths) {
    for (const std::string arguments : {"", "--minimized \"a b\""}) {
      const std::string entry = desktopEntryText(adminTaskDefinition("T", path, arguments, "d"));
      EXPECT_EQ(kit::platform::internal::programOfDesktopEntry(entry), path) << entry;
    }
  }
}

// The host's entry must equal byte for byte what the application's scripted test host writes, so
// tests on either side agree on the format.
TEST(AutostartEntry, PlainTasksGiveTheEntryTheApplicationsTestHostWrites) {
  for (const char* path : {"/opt/TolvoVPN/TolvoVPN", "/opt/R&D/Tolvo \"VPN\"/100%/x\\y"}) {
    EXPECT_EQ(desktopEntryText(adminTaskDefinition("T", path, "", "澄序VPN 开机自动启动任务")),
              testing_support::autostartEntryText(path, "", "澄序VPN 开机自动启动任务"));
  }
}

// The description is escaped onto the Comment line: a leading space becomes \s, newline \n, CR \r,
// tab \t, and a literal backslash is doubled. Six newlines mean the entry still has only its six
// lines: header, Type, Name, Comment, Exec and the autostart key.
TEST(AutostartEntry, ADescriptionCannotAddKeysOfItsOwn) {
  const std::string entry =
      desktopEntryText(adminTaskDefinition("T", "/opt/x", "", " lead\nExec=/bin/evil\r\n[Desktop Entry]\\n\tz"));
  EXPECT_NE(entry.find("\nComment=\\slead\\nExec=/bin/evil\\r\\n[Desktop Entry]\\\\n\\tz\n"), std::string::npos)
      << entry;
  EXPECT_EQ(kit::platform::internal::programOfDesktopEntry(entry), "/opt/x");
  size_t lines = 0;
  for (char c : entry) lines += c == '\n';
  EXPECT_EQ(lines, 6u) << entry;
}

// query asks the application's task tool by name, as the application would. Exit code 1 means not
// found; 0 means found, with XML output.
class AutostartTasks : public ::testing::Test {
 protected:
  fs::path folder() const { return pathFromUtf8(std::getenv("XDG_CONFIG_HOME")) / "autostart"; }
  fs::path entry(const std::string& name) const { return folder() / pathFromUtf8(name + ".desktop"); }
  std::vector<std::string> folderFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& file : fs::directory_iterator(folder(), error)) names.push_back(toUtf8(file.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }
  kit::platform::ToolResult query(const std::string& name) {
    return kit::platform::runSystemTool("schtasks", {"/query", "/tn", name, "/xml"});
  }

  // Each test gets the host's own task implementation, with its log lines captured and the last
  // failure text kept in failure_.
  std::shared_ptr<AutoStartTasks> tasks_ = platform::systemAutoStartTasks();
  testing_support::HostLogCapture log_;
  std::string failure_;
};

TEST_F(AutostartTasks, CreateWritesTheEntryThatTheTaskToolFindsAndDeleteRemovesIt) {
  // Before creation the tool finds no task.
  ASSERT_EQ(query("TolvoVPNAutoStart").exitCode, 1);
  ASSERT_TRUE(tasks_->CreateAdminTask("TolvoVPNAutoStart", "/opt/Tolvo VPN/TolvoVPN", "--minimized",
                                      "澄序VPN 开机自动启动任务", failure_))
      << failure_;
  EXPECT_EQ(readFile(entry("TolvoVPNAutoStart")),
            "[Desktop Entry]\nType=Application\nName=TolvoVPN\nComment=澄序VPN 开机自动启动任务\n"
            "Exec=\"/opt/Tolvo VPN/TolvoVPN\" \"--minimized\"\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(folderFiles(), std::vector<std::string>{"TolvoVPNAutoStart.desktop"}) << "no temporary file is left";
  const kit::platform::ToolResult found = query("TolvoVPNAutoStart");
  EXPECT_EQ(found.exitCode, 0);
  // The tool reads the program back from the Exec line and reports it unquoted.
  EXPECT_NE(found.output.find("<Command>/opt/Tolvo VPN/TolvoVPN</Command>"), std::string::npos) << found.output;
  EXPECT_TRUE(log_.has("info [NATIVE] Creating admin task: TolvoVPNAutoStart"));
  EXPECT_TRUE(log_.has("info [NATIVE] Successfully created admin task: TolvoVPNAutoStart"));

  ASSERT_TRUE(tasks_->DeleteAdminTask("TolvoVPNAutoStart", failure_)) << failure_;
  EXPECT_FALSE(fs::exists(entry("TolvoVPNAutoStart")));
  EXPECT_EQ(query("TolvoVPNAutoStart").exitCode, 1);
  EXPECT_TRUE(log_.has("info [NATIVE] Deleting task: TolvoVPNAutoStart"));
  EXPECT_TRUE(log_.has("info [NATIVE] Successfully deleted task: TolvoVPNAutoStart"));

  // Deleting a second time finds nothing, and the system's reason is carried in the failure text.
  EXPECT_FALSE(tasks_->DeleteAdminTask("TolvoVPNAutoStart", failure_));
  EXPECT_EQ(failure_, "Failed to delete task or task not found: The system cannot find the file specified.");
  EXPECT_TRUE(log_.hasPrefix("error [NATIVE] " + failure_)) << log_.text();
}

TEST_F(AutostartTasks, CreatingAgainReplacesTheWholeEntry) {
  fs::create_directories(folder());
  // The old entry has keys the host never writes. None of them may survive the rewrite.
  std::ofstream(entry("T")) << "[Desktop Entry]\nExec=/old/program\nHidden=true\nX-Old=1\n";
  ASSERT_TRUE(tasks_->CreateAdminTask("T", "/new/program", "", "d", failure_)) << failure_;
  EXPECT_EQ(readFile(entry("T")), testing_support::autostartEntryText("/new/program", "", "d"));
}

TEST_F(AutostartTasks, RefusedTasksTouchNothing) {
  fs::create_directories(folder());
  // A file in the parent folder shows whether a name such as ../outside reached beyond the
  // autostart folder.
  std::ofstream(folder().parent_path() / "outside.desktop") << "[Desktop Entry]\nExec=/keep\n";
  std::ofstream(entry("kept")) << "[Desktop Entry]\nExec=/keep\n";
  struct Case {
    const char* what;
    std::string name, path, failure;
  };
  const Case cases[] = {
      {"empty name", "", "/opt/x", "Invalid task definition: the task name is empty"},
      {"empty path", "kept", "", "Invalid task definition: the executable path is empty"},
      {"out of the folder", "../outside", "/opt/x",
       "Invalid task definition: the task name must not contain \\ or / nor be . or .."},
      {"a folder", "..", "/opt/x", "Invalid task definition: the task name must not contain \\ or / nor be . or .."},
      {"NUL", std::string("kept\0", 5), "/opt/x", "Invalid task definition: the task name contains a NUL character"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(tasks_->CreateAdminTask(c.name, c.path, "", "d", failure_)) << c.what;
    EXPECT_EQ(failure_, c.failure) << c.what;
    EXPECT_TRUE(log_.has("error [NATIVE] " + c.failure)) << c.what << "\n" << log_.text();
  }
  // Delete refuses the same bad names, with its own wording.
  EXPECT_FALSE(tasks_->DeleteAdminTask("../outside", failure_));
  EXPECT_EQ(failure_, "Invalid task name for deleteTask: the task name must not contain \\ or / nor be . or ..");
  EXPECT_FALSE(tasks_->DeleteAdminTask("", failure_));
  EXPECT_EQ(failure_, "Invalid task name for deleteTask: the task name is empty");

  // Only the file made before the refusals remains, and its contents are unchanged.
  EXPECT_EQ(folderFiles(), std::vector<std::string>{"kept.desktop"});
  EXPECT_EQ(readFile(entry("kept")), "[Desktop Entry]\nExec=/keep\n");
  EXPECT_TRUE(fs::exists(folder().parent_path() / "outside.desktop"));
}

TEST_F(AutostartTasks, AFolderThatCannotBeMadeFailsTheRegistration) {
  fs::create_directories(folder().parent_path());
  // A regular file at the folder's path makes creating the folder fail. The failure text starts
  // with the fixed prefix and carries the system's reason after it.
  std::ofstream(folder()) << "a file where the folder should be";
  EXPECT_FALSE(tasks_->CreateAdminTask("T", "/opt/x", "", "d", failure_));
  EXPECT_EQ(failure_.rfind("Failed to register task: ", 0), 0u) << failure_;
  EXPECT_GT(failure_.size(), std::string("Failed to register task: ").size());
  EXPECT_TRUE(log_.hasPrefix("error [NATIVE] " + failure_)) << log_.text();
}

TEST_F(AutostartTasks, WithoutAnAbsoluteConfigFolderTheEntryGoesUnderHome) {
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ASSERT_TRUE(tasks_->CreateAdminTask("T", "/opt/x", "", "d", failure_)) << failure_;
  EXPECT_TRUE(fs::exists(pathFromUtf8(std::getenv("HOME")) / ".config" / "autostart" / "T.desktop"));
  EXPECT_EQ(query("T").exitCode, 0) << "the task tool looks in the same place";
}

TEST_F(AutostartTasks, WithoutAHomeNothingIsWrittenAndBothOperationsFail) {
  // A unique name keeps a stray file from another run from matching the checks.
  const std::string name = testing_support::uniqueName("T");
  // Where the entry would land if an empty HOME were joined with .config/autostart.
  const fs::path atTheRoot = fs::path("/.config/autostart") / pathFromUtf8(name + ".desktop");
  const struct {
    const char* what;
    const char* home;    // null: unset
    const char* config;  // null: unset
  } cases[] = {
      {"both unset", nullptr, nullptr},
      {"empty home", "", nullptr},
      {"relative home, relative config", "home", "config"},
  };
  const fs::path relativeHome = fs::current_path() / "home";
  const fs::path relativeConfig = fs::current_path() / "config";
  // The relative folders must not exist beforehand; otherwise the checks below could not tell
  // whether this run made them.
  ASSERT_FALSE(fs::exists(relativeHome) || fs::exists(relativeConfig)) << "left from an earlier run";
  for (const auto& c : cases) {
    // In every case neither HOME nor XDG_CONFIG_HOME names an absolute folder, so creating the
    // entry must fail without writing anywhere.
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    c.config ? ::setenv("XDG_CONFIG_HOME", c.config, 1) : ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_FALSE(tasks_->CreateAdminTask(name, "/opt/x", "", "d", failure_)) << c.what;
    EXPECT_EQ(failure_,
              "Failed to register task: no home folder: neither HOME nor XDG_CONFIG_HOME names an absolute path")
        << c.what;
    EXPECT_TRUE(log_.has("error [NATIVE] " + failure_)) << c.what << "\n" << log_.text();
    EXPECT_FALSE(fs::exists(atTheRoot)) << c.what;
    EXPECT_FALSE(fs::exists(relativeHome)) << c.what;
    EXPECT_FALSE(fs::exists(relativeConfig)) << c.what;
    fs::remove(atTheRoot);  // should a run ever write there
    fs::remove_all(relativeHome);

    // Delete fails for the same reason, with its own prefix.
    EXPECT_FALSE(tasks_->DeleteAdminTask(name, failure_)) << c.what;
    EXPECT_EQ(failure_,
              "Failed to delete task or task not found: no home folder: neither HOME nor XDG_CONFIG_HOME names an "
              "absolute path")
        << c.what;
  }
}

}  // namespace
}  // namespace host
