// The Windows tool runner and document opener, run for real (under Wine in CI,
// where cmd and reg are real programs).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kit/src/platform/system_tools.h"

namespace {

using kit::platform::OpenOutcome;
using kit::platform::runSystemTool;

// What the C runtime's parser makes of a quoted argument.
std::wstring parsedBack(const std::wstring& quoted) {
  const std::wstring line = L"tool.exe " + quoted;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
  std::wstring out = count == 2 ? argv[1] : L"<" + std::to_wstring(count) + L" arguments>";
  LocalFree(argv);
  return out;
}

TEST(WindowsToolOutput, ACodePage936TextComesBackInUtf8) {
  const struct {
    std::string bytes;
    unsigned codePage;
    std::string expected;
  } cases[] = {
      // "以太网适配器 以太网:" as ipconfig prints it on a Chinese system, CR LF kept.
      {"\xd2\xd4\xcc\xab\xcd\xf8\xca\xca\xc5\xe4\xc6\xf7 \xd2\xd4\xcc\xab\xcd\xf8:\r\n", 936,
       "\xe4\xbb\xa5\xe5\xa4\xaa\xe7\xbd\x91\xe9\x80\x82\xe9\x85\x8d\xe5\x99\xa8 "
       "\xe4\xbb\xa5\xe5\xa4\xaa\xe7\xbd\x91:\r\n"},
      {"plain ASCII\r\n", 936, "plain ASCII\r\n"},
      {"", 936, ""},
      // Already UTF-8.
      {"\xe4\xb8\xad", 65001, "\xe4\xb8\xad"},
      // UTF-16 with its byte-order mark, whatever the code page: "OK".
      {std::string("\xff\xfeO\0K\0", 6), 936, "OK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::platform::internal::decodeToolOutput(c.bytes, c.codePage), c.expected) << c.bytes;
  }
  // A lead byte without its trail byte never breaks the rest of the text.
  const std::string cut = kit::platform::internal::decodeToolOutput("ok\xd2", 936);
  EXPECT_EQ(cut.substr(0, 2), "ok");
}

TEST(WindowsArgumentQuoting, EveryArgumentComesBackAsItWas) {
  struct Case {
    const wchar_t* argument;
    const wchar_t* quoted;
  };
  const Case cases[] = {
      {L"/query", L"/query"},
      {L"", L"\"\""},
      {L"Tolvo Task", L"\"Tolvo Task\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"tab\there", L"\"tab\there\""},
      {L"& | < > ^ %PATH%", L"\"& | < > ^ %PATH%\""},
  };
  for (const auto& c : cases) {
    const std::wstring quoted = kit::platform::internal::quoteWindowsArgument(c.argument);
    EXPECT_EQ(quoted, c.quoted);
    EXPECT_EQ(parsedBack(quoted), c.argument);
  }
}

TEST(WindowsSystemTool, ExitCodeAndOutputOfARealTool) {
  const auto exit3 = runSystemTool("cmd", {"/c", "exit 3"});
  ASSERT_TRUE(exit3.started) << exit3.error;
  EXPECT_EQ(exit3.exitCode, 3);

  const auto echo = runSystemTool("cmd", {"/c", "echo tolvo"});
  ASSERT_TRUE(echo.started) << echo.error;
  EXPECT_EQ(echo.exitCode, 0);
  EXPECT_EQ(echo.output, "tolvo\r\n");
}

TEST(WindowsSystemTool, ArgumentsWithSpacesAndQuotesReachTheToolWhole) {
  const std::string key = "HKCU\\Software\\TolvoSystemToolsTest " + std::to_string(GetCurrentProcessId());
  const auto added = runSystemTool("reg", {"add", key, "/v", "a \"b\" c", "/d", "x & y", "/f"});
  ASSERT_TRUE(added.started) << added.error;
  ASSERT_EQ(added.exitCode, 0) << added.output << added.errorOutput;

  const auto queried = runSystemTool("reg", {"query", key, "/v", "a \"b\" c"});
  EXPECT_EQ(queried.exitCode, 0) << queried.errorOutput;
  EXPECT_NE(queried.output.find("x & y"), std::string::npos) << queried.output;

  const auto missing = runSystemTool("reg", {"query", key + "\\absent"});
  EXPECT_TRUE(missing.started);
  EXPECT_NE(missing.exitCode, 0);

  EXPECT_EQ(runSystemTool("reg", {"delete", key, "/f"}).exitCode, 0);
}

// The runtime-library check's query, with the key written as the check
// writes it: reg answers 1 while the key is missing and 0 once it is there.
TEST(WindowsSystemTool, RuntimeKeyQueryAnswersOneUntilTheKeyExists) {
  const std::string root = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\VisualStudio";
  // Whatever the prefix had before stays; only what the test made goes.
  const bool rootExisted = runSystemTool("reg", {"query", root}).exitCode == 0;
  for (const char* arch : {"x64", "x86", "arm64"}) {
    SCOPED_TRACE(arch);
    const std::string key = root + "\\14.0\\VC\\Runtimes\\" + arch;
    const auto missing = runSystemTool("reg", {"query", key});
    ASSERT_TRUE(missing.started) << missing.error;
    if (missing.exitCode == 0) continue;  // this prefix has the runtime
    EXPECT_EQ(missing.exitCode, 1) << missing.errorOutput;

    const auto added = runSystemTool("reg", {"add", key, "/v", "Installed", "/t", "REG_DWORD", "/d", "1", "/f"});
    ASSERT_EQ(added.exitCode, 0) << added.output << added.errorOutput;
    const auto found = runSystemTool("reg", {"query", key});
    EXPECT_EQ(found.exitCode, 0) << found.errorOutput;

    EXPECT_EQ(runSystemTool("reg", {"delete", key, "/f"}).exitCode, 0);
    EXPECT_EQ(runSystemTool("reg", {"query", key}).exitCode, 1);
  }
  if (!rootExisted) {
    EXPECT_EQ(runSystemTool("reg", {"delete", root, "/f"}).exitCode, 0);
  }
}

TEST(WindowsSystemTool, OnlyBareNamesOfExistingToolsStart) {
  for (const char* name : {"", "cmd.exe", "..\\cmd", "C:\\Windows\\System32\\cmd", "sub/cmd", "cmd /c", "nosuchtool"}) {
    const auto result = runSystemTool(name, {"/c", "exit 0"});
    EXPECT_FALSE(result.started) << name;
    EXPECT_FALSE(result.error.empty()) << name;
  }
  // Not valid UTF-8: refused rather than mangled.
  EXPECT_FALSE(runSystemTool("cmd", {"/c", "echo \xff"}).started);
}

TEST(WindowsSystemTool, OverrideReplacesTheSystem) {
  kit::platform::overrideToolRunner([](const std::string& tool, const std::vector<std::string>& arguments) {
    kit::platform::ToolResult result;
    result.started = true;
    result.exitCode = static_cast<int>(arguments.size());
    result.output = tool;
    return result;
  });
  const auto scripted = runSystemTool("schtasks", {"/query"});
  kit::platform::overrideToolRunner({});
  EXPECT_EQ(scripted.output, "schtasks");
  EXPECT_EQ(scripted.exitCode, 1);
  EXPECT_EQ(runSystemTool("cmd", {"/c", "exit 4"}).exitCode, 4);
}

// The test tool copied into the system folder under a name of this process's
// own, removed again at the end.
class ToolDouble {
 public:
  ToolDouble() {
    name_ = "tolvo_tool_double_" + std::to_string(GetCurrentProcessId());
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring source(self);
    source = source.substr(0, source.find_last_of(L'\\') + 1) + L"tolvo_tool_double.exe";
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    target_ = std::wstring(system) + L"\\" + std::wstring(name_.begin(), name_.end()) + L".exe";
    copied_ = CopyFileW(source.c_str(), target_.c_str(), FALSE);
  }
  ~ToolDouble() { DeleteFileW(target_.c_str()); }
  bool copied() const { return copied_; }
  const std::string& name() const { return name_; }
  // How many processes of that name are running.
  int running() const {
    const std::wstring exe = target_.substr(target_.find_last_of(L'\\') + 1);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      if (_wcsicmp(entry.szExeFile, exe.c_str()) == 0) ++count;
    }
    CloseHandle(snapshot);
    return count;
  }

 private:
  std::string name_;
  std::wstring target_;
  bool copied_ = false;
};

TEST(WindowsSystemTool, AToolPastItsTimeLimitIsEnded) {
  ToolDouble tool;
  ASSERT_TRUE(tool.copied());
  const auto slow = runSystemTool(tool.name(), {"sleep", "60000"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(slow.started) << slow.error;
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, -1);
  EXPECT_EQ(tool.running(), 0);

  // Within its limit it answers as without one.
  const auto quick = runSystemTool(tool.name(), {"sleep", "10"}, std::chrono::milliseconds(20000));
  EXPECT_FALSE(quick.timedOut);
  EXPECT_EQ(quick.exitCode, 7);
  EXPECT_EQ(runSystemTool(tool.name(), {"sleep", "10"}).exitCode, 7);
}

TEST(WindowsSystemTool, EachStreamIsCutAtTheBound) {
  ToolDouble tool;
  ASSERT_TRUE(tool.copied());
  const auto flood = runSystemTool(tool.name(), {"flood", "3500000"}, std::chrono::milliseconds(60000));
  ASSERT_TRUE(flood.started) << flood.error;
  EXPECT_FALSE(flood.timedOut);
  EXPECT_EQ(flood.exitCode, 7);  // read to its end, not stalled on a full pipe
  EXPECT_EQ(flood.output.size(), kit::platform::kToolOutputLimit);
}

TEST(WindowsSystemTool, ProxyValuesReadBackThroughRealReg) {
  // The test prefix's own user settings: the values the health checks read.
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const auto limit = std::chrono::milliseconds(5000);
  ASSERT_EQ(runSystemTool("reg", {"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:1087", "/f"}, limit)
                .exitCode,
            0);
  ASSERT_EQ(
      runSystemTool("reg", {"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}, limit).exitCode, 0);
  const auto server = runSystemTool("reg", {"query", key, "/v", "ProxyServer"}, limit);
  EXPECT_EQ(server.exitCode, 0);
  EXPECT_NE(server.output.find("127.0.0.1:1087"), std::string::npos) << server.output;
  const auto enabled = runSystemTool("reg", {"query", key, "/v", "ProxyEnable"}, limit);
  EXPECT_NE(enabled.output.find("0x1"), std::string::npos) << enabled.output;
  runSystemTool("reg", {"delete", key, "/v", "ProxyServer", "/f"}, limit);
  runSystemTool("reg", {"delete", key, "/v", "ProxyEnable", "/f"}, limit);

  const auto missing = runSystemTool("reg", {"query", key, "/v", "ProxyServer"}, limit);
  EXPECT_TRUE(missing.started);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_FALSE(missing.timedOut);
}

TEST(WindowsSystemTool, MissingRouteAndPowerShellFromItsFolder) {
  // This Wine has no route.exe: the call reports the tool as missing.
  const auto route = runSystemTool("route", {"print"}, std::chrono::milliseconds(10000));
  EXPECT_FALSE(route.started);
  EXPECT_FALSE(route.error.empty());
  // PowerShell is found in System32\WindowsPowerShell\v1.0.
  const auto shell = runSystemTool("powershell", {"-NoProfile", "-Command", "exit 0"}, std::chrono::milliseconds(20000));
  EXPECT_TRUE(shell.started) << shell.error;
}

TEST(WindowsOpenDocument, AMissingFileIsReportedAsSuch) {
  const auto missing = kit::platform::openDocument("C:\\tolvo-no-such-folder\\no-such-file.txt");
  EXPECT_EQ(missing.outcome, OpenOutcome::fileNotFound);
  EXPECT_FALSE(missing.message.empty());
  EXPECT_EQ(kit::platform::openDocument("").outcome, OpenOutcome::fileNotFound);
}

}  // namespace
