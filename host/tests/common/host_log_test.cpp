/*
 * Tests the host's file logger and its helpers. Each file test makes a fresh temporary folder,
 * builds a logger in it with createLoggerIn and reads the log file back as raw bytes. The file
 * tests cover the record layout and CRLF endings, and two loggers appending to one file. They also
 * cover records diverted to a debug output handler when the file cannot be opened, and silence
 * there when no debugger is attached. The remaining tests check the log directory, the error-code
 * suffix, and logging of the thread's last error through a log capture.
 */
#include "host/common/host_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/common/utf8_path.h"
#include "host/platform/host_platform.h"
#include "host/tests/common/test_names.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class HostLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name is non-ASCII and unique, so the conversion from a UTF-8 path is exercised.
    // remove_all clears any leftover folder before it is made again.
    dir_ = fs::temp_directory_path() / pathFromUtf8(testing_support::uniqueName("主机日志"));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string content() const {
    // Binary mode keeps each \r\n as written; text mode on Windows would turn it into \n.
    std::ifstream in(dir_ / kLogFileName, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(HostLogFile, WritesThePatternWithCrLfAndTheNativePrefix) {
  auto logger = internal::createLoggerIn(dir_);
  ASSERT_TRUE(logger);
  logger->info("[NATIVE] {}", "System language detected: English");
  logger->warn("[NATIVE] {}", "应用未在 3 秒内响应退出请求，强制退出");
  logger->error("[NATIVE] {}", "x");
  const std::string text = content();  // flushed per record: no flush call needed

  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[(info|warning|error)\] \[\d+\] \[NATIVE\] [^\r\n]*\r\n)");
  std::smatch match;
  std::string rest = text;
  std::vector<std::string> levels;
  // match_continuous anchors each match at the start of rest, so records must follow one another
  // with no bytes between. An empty rest at the end means every byte belonged to a well-formed
  // record. Note that warn is written as the level warning.
  while (std::regex_search(rest, match, line, std::regex_constants::match_continuous)) {
    levels.push_back(match[1]);
    rest = match.suffix();
  }
  EXPECT_EQ(rest, "") << text;
  EXPECT_EQ(levels, (std::vector<std::string>{"info", "warning", "error"}));
  EXPECT_NE(text.find("] [NATIVE] 应用未在 3 秒内响应退出请求，强制退出\r\n"), std::string::npos);
}

TEST_F(HostLogFile, TwoWritersAppendWithoutLosingEachOthersLines) {
  // Two processes open the file each on its own, as two sinks do here.
  {
    // The inner block ends this first logger variable's scope before the other two open the same
    // file. Its record and all forty records from the pair must be present.
    auto before = internal::createLoggerIn(dir_);
    before->info("[NATIVE] {}", "earlier run");
  }
  auto first = internal::createLoggerIn(dir_);
  auto second = internal::createLoggerIn(dir_);
  for (int i = 0; i < 20; ++i) {
    first->info("[NATIVE] first {}", i);
    second->info("[NATIVE] second {}", i);
  }
  const std::string text = content();
  EXPECT_NE(text.find("earlier run\r\n"), std::string::npos);
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(text.find("first " + std::to_string(i) + "\r\n"), std::string::npos) << i;
    EXPECT_NE(text.find("second " + std::to_string(i) + "\r\n"), std::string::npos) << i;
  }
}

TEST_F(HostLogFile, AFileThatCannotBeOpenedDropsRecordsAndTheDebuggerStillGetsThem) {
  // A folder at the log file's path means the file cannot be opened. The second argument returns
  // true, so the records go to the debug output handler instead, each as a full CRLF-ended line.
  fs::create_directories(dir_ / kLogFileName);  // a folder where the file should be
  std::vector<std::string> output;
  platform::setDebugOutputHandler([&](std::string_view text) { output.emplace_back(text); });
  auto logger = internal::createLoggerIn(dir_, [] { return true; });
  ASSERT_TRUE(logger);
  logger->info("[NATIVE] {}", "dropped");
  logger->error("[NATIVE] {}", "and the next one");
  logger->flush();
  // Clearing the handler keeps later code from writing into this test's local vector.
  platform::setDebugOutputHandler(nullptr);

  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[(info|error)\] \[\d+\] \[NATIVE\] ([^\r\n]*)\r\n)");
  std::vector<std::string> seen;
  for (const std::string& record : output) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(record, match, line)) << record;
    if (!match.empty()) seen.push_back(match[1].str() + " " + match[2].str());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"info dropped", "error and the next one"}));
  EXPECT_TRUE(fs::is_directory(dir_ / kLogFileName)) << "nothing was written in its place";
}

TEST_F(HostLogFile, WithoutADebuggerNothingReachesTheDebugOutput) {
  // Skipped under a real debugger, because the records would then reach the debug output.
  if (platform::debuggerAttached()) GTEST_SKIP() << "running under a debugger";
  std::vector<std::string> output;
  platform::setDebugOutputHandler([&](std::string_view text) { output.emplace_back(text); });
  auto logger = internal::createLoggerIn(dir_);
  logger->info("[NATIVE] {}", "quiet");
  platform::setDebugOutputHandler(nullptr);
  EXPECT_TRUE(output.empty());
}

TEST(HostLog, LogDirectoryExistsAndEndsWithCompanyAndProduct) {
  const LogDirectory dir = GetLogDirectory();
  EXPECT_TRUE(dir.exists);
  // The last two parts of the path are the product folder inside the company folder.
  EXPECT_EQ(dir.path.filename(), fs::path("TolvoVPN"));
  EXPECT_EQ(dir.path.parent_path().filename(), fs::path("Quorvane Technology"));
}

TEST(HostLog, ErrorFormAppendsTheCodeAndTheSystemText) {
  const std::string accessDenied = platform::systemErrorText(5);
  ASSERT_FALSE(accessDenied.empty());
  EXPECT_EQ(withErrorCode("Failed", 5), "Failed (错误代码: 5, 详情: " + accessDenied + ")");
  // A code of 0 adds no suffix at all.
  EXPECT_EQ(withErrorCode("Failed", 0), "Failed");
}

TEST(HostLog, LogErrorWithLastErrorTakesTheThreadsLastError) {
  testing_support::HostLogCapture log;
  ASSERT_TRUE(GetLogger());
  const std::string accessDenied = platform::systemErrorText(5);
#ifdef _WIN32
  // Sets the thread's last error on Windows and errno elsewhere, with the same code on both.
  SetLastError(5);
#else
  errno = 5;
#endif
  LogErrorWithLastError("Failed to register task: x");
#ifdef _WIN32
  SetLastError(0);
#else
  errno = 0;
#endif
  LogErrorWithLastError("no error");
  LogInfoText("信息");
  // The system's text keeps its own line break.
  EXPECT_EQ(log.text(), "error [NATIVE] Failed to register task: x (错误代码: 5, 详情: " + accessDenied +
                            ")\nerror [NATIVE] no error\ninfo [NATIVE] 信息\n");
}

}  // namespace
}  // namespace host
