// The Windows tool runner and document opener, run for real (under Wine in CI,
// where cmd and reg are real programs).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <gtest/gtest.h>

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

TEST(WindowsOpenDocument, AMissingFileIsReportedAsSuch) {
  const auto missing = kit::platform::openDocument("C:\\tolvo-no-such-folder\\no-such-file.txt");
  EXPECT_EQ(missing.outcome, OpenOutcome::fileNotFound);
  EXPECT_FALSE(missing.message.empty());
  EXPECT_EQ(kit::platform::openDocument("").outcome, OpenOutcome::fileNotFound);
}

}  // namespace
