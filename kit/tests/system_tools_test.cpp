// The Linux stand-ins of the system tools: the task tool answering from the
// autostart folder, the desktop-entry reader behind it, and opening documents.
#include "kit/src/platform/system_tools.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <string>

namespace {

using kit::platform::runSystemTool;
namespace internal = kit::platform::internal;

// Each case is a whole desktop-entry text and the program expected from it. The program is the
// first word of the Exec value, with quotes removed and the escapes inside them undone. A quoted
// path keeps its spaces, \s becomes a space and %% becomes %. CRLF line ends and spaces around '='
// are accepted. Nothing is found for no main group, no Exec, or an unclosed quote. An empty Exec
// gives an empty string, not nullopt.
TEST(DesktopEntryProgram, QuotingAndEscapesOfTheExecLine) {
  struct Case {
    const char* entry;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=\"/opt/Tolvo VPN/TolvoVPN\" --minimized\n", "/opt/Tolvo VPN/TolvoVPN"},
      {"[Desktop Entry]\nExec=/usr/bin/tolvo\n", "/usr/bin/tolvo"},
      {"[Desktop Entry]\nExec=/usr/bin/tolvo --a b\n", "/usr/bin/tolvo"},
      {"[Desktop Entry]\r\nExec = \"/opt/a&b's/tolvo\"\r\n", "/opt/a&b's/tolvo"},
      // Inside quotes: \" \` \$ and \\ (written \\\\ in the file, a string escape first).
      {"[Desktop Entry]\nExec=\"/opt/say \\\\\"hi\\\\\" \\\\$HOME \\\\\\\\x/tolvo\"\n",
       "/opt/say \"hi\" $HOME \\x/tolvo"},
      {"[Desktop Entry]\nExec=\"/opt/100%% sure/tolvo\"\n", "/opt/100% sure/tolvo"},
      {"[Desktop Entry]\nExec=\"/opt/with\\sspace/tolvo\"\n", "/opt/with space/tolvo"},
      // The last Exec of the main group wins; other groups and localised keys do not count.
      {"[Desktop Entry]\nExec=/first\nExec[de]=/german\n[Desktop Action x]\nExec=/action\n", "/first"},
      {"[Other]\nExec=/elsewhere\n", std::nullopt},
      {"[Desktop Entry]\nName=Tolvo\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/opt/unterminated\n", std::nullopt},
      {"", std::nullopt},
      {"[Desktop Entry]\nExec=\n", ""},
  };
  // The entry text goes out with a failure, so a failing case can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(internal::programOfDesktopEntry(c.entry), c.program) << c.entry;
}

// The program path is placed as element text in the task XML, so all five XML special characters
// must become entities. The ampersand and apostrophe in the path come out as &amp; and &apos;
// inside Command.
TEST(DesktopEntryProgram, TaskXmlEscapesTheCommand) {
  EXPECT_EQ(internal::escapeXml("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
  const std::string xml = internal::taskXml("/opt/R&D's/tolvo");
  EXPECT_NE(xml.find("<Command>/opt/R&amp;D&apos;s/tolvo</Command>"), std::string::npos) << xml;
}

// Works in the autostart folder that the task tool reads. SetUp stops the test unless that folder
// starts with XDG_CONFIG_HOME, so entries are written only below the configured location.
class SchtasksStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = QString::fromStdString(internal::autostartDirectory());
    ASSERT_TRUE(dir.startsWith(QString::fromUtf8(std::getenv("XDG_CONFIG_HOME")))) << dir.toStdString();
    ASSERT_TRUE(QDir().mkpath(dir));
  }
  // A name with a slash reaches a subfolder, which must already exist. The QFile closes, and so
  // flushes, when it leaves scope at the end of the call.
  void writeEntry(const QString& name, const QByteArray& text) {
    QFile file(dir + "/" + name + ".desktop");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  QString dir;
};

// A query for a name with no file still counts as started, but exits 1 with empty output and
// "cannot find" on the error stream. Once the entry exists, upper-case options and a leading
// backslash on the task name are accepted. With /xml the answer is task XML whose Command is the
// Exec program.
TEST_F(SchtasksStandIn, QueryAnswersFromTheAutostartFolder) {
  const auto missing = runSystemTool("schtasks", {"/query", "/tn", "TolvoVPNAutoStart", "/xml"});
  ASSERT_TRUE(missing.started);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(missing.output.empty());
  EXPECT_NE(missing.errorOutput.find("cannot find"), std::string::npos);

  // The quoted path holds a space and an ampersand, so the XML check shows three things: quotes
  // are removed, text is escaped, and --autostart is left out of the command.
  writeEntry("TolvoVPNAutoStart", "[Desktop Entry]\nType=Application\nExec=\"/opt/R&D/Tolvo VPN\" --autostart\n");
  const auto plain = runSystemTool("schtasks", {"/QUERY", "/TN", "\\TolvoVPNAutoStart"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_NE(plain.output.find("TolvoVPNAutoStart"), std::string::npos);

  const auto xml = runSystemTool("schtasks", {"/query", "/tn", "TolvoVPNAutoStart", "/xml"});
  EXPECT_EQ(xml.exitCode, 0);
  EXPECT_NE(xml.output.find("<Command>/opt/R&amp;D/Tolvo VPN</Command>"), std::string::npos) << xml.output;
}

TEST_F(SchtasksStandIn, BadArgumentsAndNamesFail) {
  writeEntry("Tolvo", "[Desktop Entry]\nExec=/x\n");
  // Names that would leave the folder never reach a file.
  ASSERT_TRUE(QDir().mkpath(dir + "/sub"));
  // A real file at sub/inner.desktop means a refusal of that name comes from the name check, not
  // from a missing file.
  writeEntry("sub/inner", "[Desktop Entry]\nExec=/x\n");
  // The last name is built with length 7 to keep its embedded NUL. If it were cut at the NUL, it
  // would name the entry written above, which exists.
  const std::vector<std::string> names = {
      "", ".", "..", "../autostart/Tolvo", "sub/inner", "sub\\inner", std::string("Tolvo\0x", 7)};
  for (const auto& name : names) {
    EXPECT_EQ(runSystemTool("schtasks", {"/query", "/tn", name}).exitCode, 1) << name;
  }
  // These lists are empty, name another action, carry an unknown option, or lack a task name or
  // its value. Each counts as started yet ends with exit 1 and an error text.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{},
                                                                                    {"/create", "/tn", "Tolvo"},
                                                                                    {"/query", "/tn", "Tolvo", "/run"},
                                                                                    {"/query", "/xml"},
                                                                                    {"/query", "/tn"}}) {
    const auto result = runSystemTool("schtasks", args);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 1) << args.size();
    EXPECT_FALSE(result.errorOutput.empty());
  }
}

// Only bare, known tool names run. A path, an extension, a space or an unknown name gives started
// false and an error message instead of an exit code.
TEST(SystemTool, UnknownToolsAndBadNamesDoNotStart) {
  for (const char* name : {"reg", "", "../schtasks", "/usr/bin/schtasks", "schtasks.exe", "sch tasks"}) {
    const auto result = runSystemTool(name, {"/query"});
    EXPECT_FALSE(result.started) << name;
    EXPECT_FALSE(result.error.empty()) << name;
  }
}

// An installed runner answers for every tool, even ones the built-in handling does not know. Here
// the exit code carries the argument count (2) and the output carries the tool name. Passing an
// empty function restores the built-in handling, so "reg" again fails to start.
TEST(SystemTool, OverrideReplacesTheStandIn) {
  kit::platform::overrideToolRunner([](const std::string& tool, const std::vector<std::string>& arguments) {
    kit::platform::ToolResult result;
    result.started = true;
    result.exitCode = static_cast<int>(arguments.size());
    result.output = tool;
    return result;
  });
  const auto scripted = runSystemTool("reg", {"query", "x"});
  kit::platform::overrideToolRunner({});
  EXPECT_EQ(scripted.output, "reg");
  EXPECT_EQ(scripted.exitCode, 2);
  EXPECT_FALSE(runSystemTool("reg", {"query", "x"}).started);
}

// A runner may take a third parameter for the time limit. Five seconds reach it as 5000 ms, and a
// call without a limit passes nullopt. The override is removed before the asserts, so a failed
// ASSERT cannot leave it installed for later tests.
TEST(SystemTool, TheRunnerSeesTheTimeLimit) {
  std::vector<kit::platform::ToolTimeLimit> seen;
  kit::platform::overrideToolRunner(
      [&seen](const std::string&, const std::vector<std::string>&, kit::platform::ToolTimeLimit limit) {
        seen.push_back(limit);
        return kit::platform::ToolResult{};
      });
  runSystemTool("reg", {"query"}, std::chrono::seconds(5));
  runSystemTool("schtasks", {"/query"});
  kit::platform::overrideToolRunner({});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::chrono::milliseconds(5000));
  EXPECT_EQ(seen[1], std::nullopt);
}

// At the limit the program is ended: timedOut is true, exitCode is -1, and what was read before is
// kept, as "started\n" shows. Both shells here would otherwise run for 60 s.
TEST(SystemProgram, EndedAtItsTimeLimit) {
  using kit::platform::internal::runProgram;
  // A child that would outlive the limit, and one that the tool itself started.
  const auto slow = runProgram("/bin/sh", {"-c", "sleep 60 & echo started; sleep 60"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(slow.started) << slow.error;
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, -1);
  EXPECT_EQ(slow.output, "started\n");

  // Streams closed early, the tool still running: ended all the same.
  const auto quiet = runProgram("/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 60"}, std::chrono::milliseconds(300));
  EXPECT_TRUE(quiet.timedOut);

  const auto quick = runProgram("/bin/sh", {"-c", "echo ok; exit 4"}, std::chrono::milliseconds(20000));
  EXPECT_FALSE(quick.timedOut);
  EXPECT_EQ(quick.exitCode, 4);
  EXPECT_EQ(quick.output, "ok\n");
  // Without a limit the call waits for the exit and reports its code.
  EXPECT_EQ(runProgram("/bin/sh", {"-c", "exit 5"}).exitCode, 5);

  // Only an absolute path to an existing program is started. An empty, bare or relative name is
  // refused rather than searched for.
  for (const char* bad : {"", "sh", "bin/sh", "/no/such/program"}) EXPECT_FALSE(runProgram(bad, {}).started) << bad;
}

// The shell writes 3,500,000 bytes to output and 2,500,000 to the error stream. Each stream is
// kept only up to kToolOutputLimit but read to its end, so the shell reaches exit 3 well inside
// the minute.
TEST(SystemProgram, EachStreamIsCutAtTheBound) {
  const auto flood = kit::platform::internal::runProgram(
      "/bin/sh", {"-c", "head -c 3500000 /dev/zero; head -c 2500000 /dev/zero >&2; exit 3"},
      std::chrono::milliseconds(60000));
  ASSERT_TRUE(flood.started) << flood.error;
  EXPECT_FALSE(flood.timedOut);
  EXPECT_EQ(flood.exitCode, 3);  // read to its end, not stalled on a full pipe
  EXPECT_EQ(flood.output.size(), kit::platform::kToolOutputLimit);
  EXPECT_EQ(flood.errorOutput.size(), kit::platform::kToolOutputLimit);
}

// The path is checked before any opener runs. An empty path, an absent one, a relative one, one
// running through a regular file, or one with an embedded NUL all give fileNotFound and a message.
TEST(OpenDocument, MissingFilesAreReportedAsSuch) {
  for (const std::string& path : {std::string(), std::string("/no/such/file.txt"), std::string("relative-missing.txt"),
                                  std::string("/etc/passwd/not-a-folder"), std::string("a\0b", 3)}) {
    const auto result = kit::platform::openDocument(path);
    EXPECT_EQ(result.outcome, kit::platform::OpenOutcome::fileNotFound) << path;
    EXPECT_FALSE(result.message.empty()) << path;
  }
}

// An installed opener gets the path unchanged and its answer is returned as is, even for a file
// that does not exist. The path check is skipped while it is installed.
TEST(OpenDocument, AnOverrideSeesThePathAndAnswersForTheSystem) {
  std::vector<std::string> seen;
  kit::platform::overrideDocumentOpener([&](const std::string& path) {
    seen.push_back(path);
    return kit::platform::OpenResult{kit::platform::OpenOutcome::noApplication, "no viewer"};
  });
  const auto answered = kit::platform::openDocument("/no/such/file.txt");
  kit::platform::overrideDocumentOpener({});
  EXPECT_EQ(answered.outcome, kit::platform::OpenOutcome::noApplication);
  EXPECT_EQ(answered.message, "no viewer");
  EXPECT_EQ(seen, std::vector<std::string>{"/no/such/file.txt"});
  // Restored: the system's opener checks the file again.
  EXPECT_EQ(kit::platform::openDocument("/no/such/file.txt").outcome, kit::platform::OpenOutcome::fileNotFound);
}

}  // namespace
