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

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/src/platform/system_tools.h"

namespace {

using kit::platform::OpenOutcome;
using kit::platform::runSystemTool;

// What the C runtime's parser makes of a quoted argument.
std::wstring parsedBack(const std::wstring& quoted) {
  // The fake program name takes the place of argv[0], so a correctly quoted argument comes back as
  // exactly the second of two entries.
  const std::wstring line = L"tool.exe " + quoted;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
  // Any count other than two shows up as a readable mismatch. For example, an unquoted "a b" gives
  // "<3 arguments>" instead of a text that is merely wrong.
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
    // The raw bytes go into the failure message, so a failing case can be told apart from the
    // others.
    EXPECT_EQ(kit::platform::internal::decodeToolOutput(c.bytes, c.codePage), c.expected) << c.bytes;
  }
  // A lead byte without its trail byte never breaks the rest of the text.
  const std::string cut = kit::platform::internal::decodeToolOutput("ok\xd2", 936);
  // Only the text before the cut lead byte is checked; what becomes of the dangling byte is left
  // open.
  EXPECT_EQ(cut.substr(0, 2), "ok");
}

// The cases show the rule: an argument is quoted only when it is empty or holds a blank, quote or
// shell sign. Backslashes are doubled only where a quote follows them: "C:\dir\" stays as it is,
// while "C:\my dir\" gets its last backslash doubled before the closing quote.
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
    // The round trip through the system parser checks the quoting against the real rules, not only
    // against the expected strings.
    EXPECT_EQ(parsedBack(quoted), c.argument);
  }
}

TEST(WindowsSystemTool, ExitCodeAndOutputOfARealTool) {
  // "exit 3" holds a space, so it reaches cmd quoted, and cmd's exit code becomes the result's
  // exit code.
  const auto exit3 = runSystemTool("cmd", {"/c", "exit 3"});
  ASSERT_TRUE(exit3.started) << exit3.error;
  EXPECT_EQ(exit3.exitCode, 3);

  const auto echo = runSystemTool("cmd", {"/c", "echo tolvo"});
  ASSERT_TRUE(echo.started) << echo.error;
  EXPECT_EQ(echo.exitCode, 0);
  // The output keeps the CR LF that cmd writes.
  EXPECT_EQ(echo.output, "tolvo\r\n");
}

TEST(WindowsSystemTool, ArgumentsWithSpacesAndQuotesReachTheToolWhole) {
  // The process id keeps parallel runs from sharing a key, and the space in the key name exercises
  // quoting.
  const std::string key = "HKCU\\Software\\TolvoSystemToolsTest " + std::to_string(GetCurrentProcessId());
  // The quotes in the value name and the & in the data would be split or run as a command
  // separator if the line went through a shell; reg must get them whole.
  const auto added = runSystemTool("reg", {"add", key, "/v", "a \"b\" c", "/d", "x & y", "/f"});
  ASSERT_TRUE(added.started) << added.error;
  ASSERT_EQ(added.exitCode, 0) << added.output << added.errorOutput;

  const auto queried = runSystemTool("reg", {"query", key, "/v", "a \"b\" c"});
  EXPECT_EQ(queried.exitCode, 0) << queried.errorOutput;
  EXPECT_NE(queried.output.find("x & y"), std::string::npos) << queried.output;

  // A missing key still counts as started: `started` means the tool was launched, and the tool's
  // own failure shows only in its exit code.
  const auto missing = runSystemTool("reg", {"query", key + "\\absent"});
  EXPECT_TRUE(missing.started);
  EXPECT_NE(missing.exitCode, 0);

  // Removes the test key so reruns start from the same state.
  EXPECT_EQ(runSystemTool("reg", {"delete", key, "/f"}).exitCode, 0);
}

// The runtime-library check's query, with the key written as the check
// writes it: reg answers 1 while the key is missing and 0 once it is there.
TEST(WindowsSystemTool, RuntimeKeyQueryAnswersOneUntilTheKeyExists) {
  // `reg add` creates every missing key on the way down. The root is therefore deleted at the end
  // only when the test itself created it.
  const std::string root = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\VisualStudio";
  // Whatever the prefix had before stays; only what the test made goes.
  const bool rootExisted = runSystemTool("reg", {"query", root}).exitCode == 0;
  for (const char* arch : {"x64", "x86", "arm64"}) {
    SCOPED_TRACE(arch);
    const std::string key = root + "\\14.0\\VC\\Runtimes\\" + arch;
    const auto missing = runSystemTool("reg", {"query", key});
    ASSERT_TRUE(missing.started) << missing.error;
    // Where the runtime key already exists, nothing is added or removed, so a real install is left
    // alone.
    if (missing.exitCode == 0) continue;  // this prefix has the runtime
    // The check relies on reg's exit code of exactly 1 for a missing key, not just any nonzero
    // code.
    EXPECT_EQ(missing.exitCode, 1) << missing.errorOutput;

    const auto added = runSystemTool("reg", {"add", key, "/v", "Installed", "/t", "REG_DWORD", "/d", "1", "/f"});
    ASSERT_EQ(added.exitCode, 0) << added.error << added.output << added.errorOutput;
    const auto found = runSystemTool("reg", {"query", key});
    EXPECT_EQ(found.exitCode, 0) << found.errorOutput;

    const auto deleted = runSystemTool("reg", {"delete", key, "/f"});
    EXPECT_EQ(deleted.exitCode, 0) << deleted.error << deleted.errorOutput;
    // After the delete, the query must again answer 1, just as before the add.
    EXPECT_EQ(runSystemTool("reg", {"query", key}).exitCode, 1);
  }
  if (!rootExisted) {
    EXPECT_EQ(runSystemTool("reg", {"delete", root, "/f"}).exitCode, 0);
  }
}

TEST(WindowsSystemTool, OnlyBareNamesOfExistingToolsStart) {
  // Each name is refused before any launch: empty, with an extension, relative, absolute, with a
  // forward slash, with an argument attached, or not found.
  for (const char* name : {"", "cmd.exe", "..\\cmd", "C:\\Windows\\System32\\cmd", "sub/cmd", "cmd /c", "nosuchtool"}) {
    const auto result = runSystemTool(name, {"/c", "exit 0"});
    EXPECT_FALSE(result.started) << name;
    EXPECT_FALSE(result.error.empty()) << name;
  }
  // Not valid UTF-8: refused rather than mangled.
  EXPECT_FALSE(runSystemTool("cmd", {"/c", "echo \xff"}).started);
}

TEST(WindowsSystemTool, OverrideReplacesTheSystem) {
  // The replacement makes results that a real tool could not give: the tool name as output, and
  // the argument count as the exit code.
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
  // One argument, "/query", gives an exit code of 1.
  EXPECT_EQ(scripted.exitCode, 1);
  EXPECT_EQ(runSystemTool("cmd", {"/c", "exit 4"}).exitCode, 4);
}

// The test tool copied into the system folder under a name of this process's
// own, removed again at the end.
class ToolDouble {
 public:
  // The tool double is copied into the system folder because the runner accepts only bare names
  // and finds them there. The process id in the name keeps runs apart.
  ToolDouble() {
    name_ = "tolvo_tool_double_" + std::to_string(GetCurrentProcessId());
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring source(self);
    // The double's executable is expected next to the test executable.
    source = source.substr(0, source.find_last_of(L'\\') + 1) + L"tolvo_tool_double.exe";
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    target_ = std::wstring(system) + L"\\" + std::wstring(name_.begin(), name_.end()) + L".exe";
    // FALSE lets the copy overwrite a leftover from an earlier run that had the same process id.
    copied_ = CopyFileW(source.c_str(), target_.c_str(), FALSE);
  }
  // Removes the copy even when an assertion ended the test early.
  ~ToolDouble() { DeleteFileW(target_.c_str()); }
  bool copied() const { return copied_; }
  const std::string& name() const { return name_; }
  // How many processes of that name are running.
  int running() const {
    // The name with ".exe" as it appears in the process list.
    const std::wstring exe = target_.substr(target_.find_last_of(L'\\') + 1);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      // A case-insensitive match, because the list may differ in case from the name the file was
      // copied under.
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
  // A 300 ms limit against a 60 s sleep forces the time-out path.
  const auto slow = runSystemTool(tool.name(), {"sleep", "60000"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(slow.started) << slow.error;
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, -1);
  // Zero running copies shows that the process was ended, not just left behind.
  EXPECT_EQ(tool.running(), 0);

  // Within its limit it answers as without one.
  const auto quick = runSystemTool(tool.name(), {"sleep", "10"}, std::chrono::milliseconds(20000));
  EXPECT_FALSE(quick.timedOut);
  // 7 is the double's normal exit code, so this checks that the tool ran to its end.
  EXPECT_EQ(quick.exitCode, 7);
  EXPECT_EQ(runSystemTool(tool.name(), {"sleep", "10"}).exitCode, 7);
}

// What a tool started is ended with it, even once the tool itself is gone: the
// process it left holding its streams, and the console hosts of both.
TEST(WindowsSystemTool, WhatAToolPastItsTimeLimitStartedIsEndedWithIt) {
  ToolDouble tool;
  ASSERT_TRUE(tool.copied());
  // The sleeping child inherits the output pipe, so the pipe does not close when the parent exits.
  // Reading to the end would wait the full 60 s unless the runner ends the whole group at the 10 s
  // limit.
  const auto tree = runSystemTool(tool.name(), {"tree", "60000"}, std::chrono::milliseconds(10000));
  ASSERT_TRUE(tree.started) << tree.error;
  // Output read before the limit is kept in the result.
  EXPECT_EQ(tree.output, "started");  // the sleeper ran before the limit
  EXPECT_TRUE(tree.timedOut);
  EXPECT_EQ(tree.exitCode, -1);
  // The count also covers the child copy with the same executable name.
  EXPECT_EQ(tool.running(), 0);
}

TEST(WindowsSystemTool, EachStreamIsCutAtTheBound) {
  ToolDouble tool;
  ASSERT_TRUE(tool.copied());
  // 3,500,000 bytes is more than the output bound, and the double writes them in 64 KiB pieces.
  const auto flood = runSystemTool(tool.name(), {"flood", "3500000"}, std::chrono::milliseconds(60000));
  ASSERT_TRUE(flood.started) << flood.error;
  EXPECT_FALSE(flood.timedOut);
  EXPECT_EQ(flood.exitCode, 7);  // read to its end, not stalled on a full pipe
  // Only the first `kToolOutputLimit` bytes are kept, while the rest is still drained so the tool
  // can finish.
  EXPECT_EQ(flood.output.size(), kit::platform::kToolOutputLimit);
}

TEST(WindowsSystemTool, ProxyValuesReadBackThroughRealReg) {
  // The test prefix's own user settings: the values the health checks read.
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // Each reg call gets a generous limit so a slow start-up counts as a failure and not as a
  // time-out.
  const auto limit = std::chrono::milliseconds(20000);
  ASSERT_EQ(runSystemTool("reg", {"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:1087", "/f"}, limit)
                .exitCode,
            0);
  ASSERT_EQ(
      runSystemTool("reg", {"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}, limit).exitCode, 0);
  const auto server = runSystemTool("reg", {"query", key, "/v", "ProxyServer"}, limit);
  EXPECT_EQ(server.exitCode, 0);
  EXPECT_NE(server.output.find("127.0.0.1:1087"), std::string::npos) << server.output;
  const auto enabled = runSystemTool("reg", {"query", key, "/v", "ProxyEnable"}, limit);
  // reg prints a REG_DWORD of 1 as "0x1".
  EXPECT_NE(enabled.output.find("0x1"), std::string::npos) << enabled.output;
  runSystemTool("reg", {"delete", key, "/v", "ProxyServer", "/f"}, limit);
  runSystemTool("reg", {"delete", key, "/v", "ProxyEnable", "/f"}, limit);

  const auto missing = runSystemTool("reg", {"query", key, "/v", "ProxyServer"}, limit);
  EXPECT_TRUE(missing.started);
  // After both deletes, the query reports the value as missing with exit code 1, not as a
  // time-out.
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_FALSE(missing.timedOut);
}

TEST(WindowsSystemTool, MissingRouteAndPowerShellFromItsFolder) {
  // This Wine has no route.exe: the call reports the tool as missing.
  const auto route = runSystemTool("route", {"print"}, std::chrono::milliseconds(10000));
  // A tool that is absent from the system folders counts as not started and comes with an error
  // text.
  EXPECT_FALSE(route.started);
  EXPECT_FALSE(route.error.empty());
  // PowerShell is found in System32\WindowsPowerShell\v1.0.
  const auto shell = runSystemTool("powershell", {"-NoProfile", "-Command", "exit 0"}, std::chrono::milliseconds(20000));
  EXPECT_TRUE(shell.started) << shell.error;
}

// ---- The environment a tool starts with

// The entries of an environment block; `terminated` is false when it does not
// end in the empty entry.
std::vector<std::wstring> entriesOf(const std::wstring& block, bool* terminated) {
  std::vector<std::wstring> entries;
  size_t at = 0;
  // The scan ends at the empty entry. For L"a=1\0\0" (size 5) it yields {"a=1"}, and `terminated`
  // is true because `at` is 4 and the NUL there is the last character.
  while (at < block.size() && block[at] != L'\0') {
    const size_t end = block.find(L'\0', at);
    // Text with no NUL after it is left out, and `terminated` then comes out false.
    if (end == std::wstring::npos) break;
    entries.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  *terminated = at + 1 == block.size() && block[at] == L'\0';
  return entries;
}

std::wstring upper(std::wstring text) {
  // Names are compared in upper case, because the block's names keep the case they were given.
  for (auto& c : text) c = static_cast<wchar_t>(towupper(c));
  return text;
}

TEST(WindowsToolEnvironment, TheSystemFoldersReplaceWhateverTheUserSetAndTheBlockIsSorted) {
  // The user's list mixes the cases of the system names, carries a drive entry that starts with
  // '=', and has an entry without '=' at all.
  const std::vector<std::wstring> userDefaults = {
      L"TEMP=C:\\users\\someone\\Temp",
      L"PATH=C:\\planted;C:\\windows\\system32",
      L"psmodulepath=C:\\planted\\Modules",
      L"SYSTEMROOT=C:\\planted",
      L"WinDir=C:\\planted",
      L"COMSPEC=C:\\planted\\cmd.exe",
      L"=C:=C:\\work",
      L"b=2",
      L"A1=4",
      L"a=1",
      L"a_b=3",
      L"Zeta=",
      L"no value",
  };
  // The arguments are the user's entries, then the Windows folder, then the system folder, which
  // is why every system value in the expected map is rooted at D:\Win.
  const std::wstring block = kit::platform::internal::toolEnvironment(userDefaults, L"D:\\Win", L"D:\\Win\\System32");
  bool terminated = false;
  const auto entries = entriesOf(block, &terminated);
  EXPECT_TRUE(terminated) << "the block ends in an empty entry";

  std::map<std::wstring, std::wstring> values;
  std::vector<std::wstring> names;
  for (const auto& entry : entries) {
    // The search starts at 1 so that a name such as "=C:" keeps its leading '='.
    const size_t equals = entry.find(L'=', 1);
    ASSERT_NE(equals, std::wstring::npos) << std::string(entry.begin(), entry.end());
    names.push_back(upper(entry.substr(0, equals)));
    // The insert fails for a name seen twice, for example "psmodulepath" and a system
    // "PSMODULEPATH" both left in.
    EXPECT_TRUE(values.emplace(names.back(), entry.substr(equals + 1)).second)
        << "named twice: " << std::string(names.back().begin(), names.back().end());
  }
  // The order is checked on the upper-cased names, so the block must be sorted without regard to
  // case.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The user's values for the system variables are replaced, "no value" is dropped, and TEMP, the
  // drive entry and the empty Zeta are kept.
  const std::map<std::wstring, std::wstring> expected = {
      {L"=C:", L"C:\\work"},
      {L"A", L"1"},
      {L"A1", L"4"},
      {L"A_B", L"3"},
      {L"B", L"2"},
      {L"COMSPEC", L"D:\\Win\\System32\\cmd.exe"},
      {L"PATH", L"D:\\Win\\System32;D:\\Win;D:\\Win\\System32\\Wbem;D:\\Win\\System32\\WindowsPowerShell\\v1.0\\"},
      {L"PSMODULEPATH", L"D:\\Win\\System32\\WindowsPowerShell\\v1.0\\Modules"},
      {L"SYSTEMROOT", L"D:\\Win"},
      {L"TEMP", L"C:\\users\\someone\\Temp"},
      {L"WINDIR", L"D:\\Win"},
      {L"ZETA", L""},
  };
  EXPECT_EQ(values, expected);

  // With nothing from the user, the system's own values still make a block.
  const auto bare = entriesOf(kit::platform::internal::toolEnvironment({}, L"C:\\windows", L"C:\\windows\\system32"),
                              &terminated);
  EXPECT_TRUE(terminated);
  // The five entries are the system's own: COMSPEC, PATH, PSMODULEPATH, SYSTEMROOT and WINDIR.
  EXPECT_EQ(bare.size(), 5u);
}

// Sets a variable of this process, or of the user in HKCU\Environment, for one
// test and puts back what was there.
class ScopedProcessVariable {
 public:
  ScopedProcessVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buffer[32767];
    // 32767 characters is the largest value an environment variable can hold. A length of 0 is
    // treated as unset, so the destructor then removes the variable.
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32767);
    if (length > 0 && length < 32767) old_ = std::wstring(buffer, length);
    SetEnvironmentVariableW(name, value.c_str());
  }
  // A null value removes the variable, which puts back the unset state.
  ~ScopedProcessVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

class ScopedUserVariable {
 public:
  ScopedUserVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buffer[4096];
    DWORD size = sizeof buffer;
    // RRF_NOEXPAND keeps %...% references as stored, so the value written back later is the same
    // text.
    if (RegGetValueW(HKEY_CURRENT_USER, L"Environment", name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, buffer, &size) == ERROR_SUCCESS)
      old_ = std::wstring(buffer);
    // The size is in bytes and includes the closing NUL.
    set_ = RegSetKeyValueW(HKEY_CURRENT_USER, L"Environment", name, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~ScopedUserVariable() {
    if (old_) {
      RegSetKeyValueW(HKEY_CURRENT_USER, L"Environment", name_, REG_SZ, old_->c_str(),
                      static_cast<DWORD>((old_->size() + 1) * sizeof(wchar_t)));
    } else {
      // The variable did not exist before, so it is removed rather than left empty.
      RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Environment", name_);
    }
  }
  bool set() const { return set_; }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
  bool set_ = false;
};

// Each wide character is cast to char, which keeps ASCII paths as they are.
std::string narrowed(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string systemFolder(bool windows) {
  wchar_t buffer[MAX_PATH + 1] = {};
  // The length excludes the NUL, so the string ends exactly at the path.
  const UINT length = windows ? GetSystemWindowsDirectoryW(buffer, MAX_PATH) : GetSystemDirectoryW(buffer, MAX_PATH);
  return narrowed(std::wstring(buffer, length));
}

// A search path and a module path planted in this process's variables and in
// the user's own never reach a tool, which sees the system's folders; the
// tools the program runs still answer in that environment.
TEST(WindowsSystemTool, AToolSeesTheSystemFoldersNotTheCallersVariables) {
  const std::wstring planted = L"C:\\tolvo-planted-" + std::to_wstring(GetCurrentProcessId());
  wchar_t oldPath[32767] = {};
  GetEnvironmentVariableW(L"PATH", oldPath, 32767);
  // The planted folder comes first in the search path, where it would win any lookup if it reached
  // the tool.
  ScopedProcessVariable path(L"PATH", planted + L";" + oldPath);
  ScopedProcessVariable modules(L"PSModulePath", planted + L"\\Modules");
  ScopedProcessVariable own(L"TOLVO_CALLERS_OWN", L"1");
  // This is the user's own stored default, the place from which a per-user environment would pick
  // it up.
  ScopedUserVariable userModules(L"PSModulePath", planted + L"\\UserModules");
  ASSERT_TRUE(userModules.set());

  // `set` lists the whole environment cmd received, one NAME=value per line.
  const auto listed = runSystemTool("cmd", {"/c", "set"}, std::chrono::milliseconds(20000));
  ASSERT_TRUE(listed.started) << listed.error;
  ASSERT_EQ(listed.exitCode, 0) << listed.errorOutput;
  // The planted folder must appear nowhere, whether in the search path, in the module path or in
  // any other value.
  EXPECT_EQ(listed.output.find(narrowed(planted)), std::string::npos) << listed.output;
  std::map<std::string, std::string> seen;
  size_t at = 0;
  while (at < listed.output.size()) {
    size_t end = listed.output.find('\n', at);
    if (end == std::string::npos) end = listed.output.size();
    std::string line = listed.output.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The search starts at 1 so that cmd's "=C:" style lines keep their name.
    const size_t equals = line.find('=', 1);
    if (equals != std::string::npos) {
      std::string name = line.substr(0, equals);
      // Names are upper-cased because cmd prints them in the case in which they were stored.
      for (auto& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      seen[name] = line.substr(equals + 1);
    }
    at = end + 1;
  }
  const std::string windows = systemFolder(true);
  const std::string system = systemFolder(false);
  EXPECT_EQ(seen["SYSTEMROOT"], windows);
  EXPECT_EQ(seen["WINDIR"], windows);
  EXPECT_EQ(seen["COMSPEC"], system + "\\cmd.exe");
  EXPECT_EQ(seen["PATH"],
            system + ";" + windows + ";" + system + "\\Wbem;" + system + "\\WindowsPowerShell\\v1.0\\");
  EXPECT_EQ(seen["PSMODULEPATH"], system + "\\WindowsPowerShell\\v1.0\\Modules");
  EXPECT_EQ(seen.count("TOLVO_CALLERS_OWN"), 0u) << "the caller's own variables stay with the caller";
  // The user's defaults are there: the system made the block for this user.
  EXPECT_FALSE(seen["USERPROFILE"].empty()) << listed.output;

  // These tools are run in the reduced environment to show that they still start and succeed
  // there.
  const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
      {"cmd", {"/c", "echo tolvo"}},
      {"reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "/v", "CurrentVersion"}},
      {"powershell", {"-NoProfile", "-Command", "Get-NetAdapter | Select-Object -ExpandProperty Name"}},
  };
  for (const auto& [tool, arguments] : tools) {
    SCOPED_TRACE(tool);
    const auto answer = runSystemTool(tool, arguments, std::chrono::milliseconds(20000));
    ASSERT_TRUE(answer.started) << answer.error;
    EXPECT_FALSE(answer.timedOut);
    EXPECT_EQ(answer.exitCode, 0) << answer.output << answer.errorOutput;
  }
}

TEST(WindowsOpenDocument, AMissingFileIsReportedAsSuch) {
  const auto missing = kit::platform::openDocument("C:\\tolvo-no-such-folder\\no-such-file.txt");
  EXPECT_EQ(missing.outcome, OpenOutcome::fileNotFound);
  EXPECT_FALSE(missing.message.empty());
  // An empty path is also reported as a missing file.
  EXPECT_EQ(kit::platform::openDocument("").outcome, OpenOutcome::fileNotFound);
}

}  // namespace
