// The log-on task as data: what both platforms are given, the definitions
// that are refused before anything is registered, and the result texts.
#include "host/common/task_definition.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

// Pins every field the builder fills in: root folder, author, log-on trigger and one exec action.
// It also pins the battery and timeout settings, and a create-or-update registration with no user
// or password. The enums are checked by number as well, 1 and 6, so a change in their values fails
// here.
TEST(TaskDefinition, TheAdminTaskStartsTheProgramWithHighestRightsAtLogOn) {
  const TaskDefinition task = adminTaskDefinition("TolvoVPNAutoStart", "C:\\Program Files\\TolvoVPN\\TolvoVPN.exe", "",
                                                  "澄序VPN 开机自动启动任务");
  EXPECT_EQ(task.folder, "\\");
  EXPECT_EQ(task.name, "TolvoVPNAutoStart");
  EXPECT_EQ(task.author, "TolvoVPN Client");
  EXPECT_EQ(task.description, "澄序VPN 开机自动启动任务");
  EXPECT_EQ(task.runLevel, TaskRunLevel::highest);
  EXPECT_EQ(static_cast<int>(task.runLevel), 1);
  EXPECT_EQ(task.logonType, TaskLogonType::interactiveToken);
  EXPECT_EQ(task.triggers, std::vector<TaskTriggerType>{TaskTriggerType::logon});
  EXPECT_EQ(task.actions, (std::vector<TaskExecAction>{{"C:\\Program Files\\TolvoVPN\\TolvoVPN.exe", std::nullopt}}))
      << "empty arguments stay unset";

  EXPECT_FALSE(task.settings.stopIfGoingOnBatteries);
  EXPECT_FALSE(task.settings.disallowStartIfOnBatteries);
  EXPECT_TRUE(task.settings.allowHardTerminate);
  EXPECT_TRUE(task.settings.startWhenAvailable);
  // PT0S is an ISO 8601 duration of zero.
  EXPECT_EQ(task.settings.executionTimeLimit, "PT0S");

  EXPECT_EQ(task.registration.flags, TaskCreationFlags::createOrUpdate);
  EXPECT_EQ(static_cast<int>(task.registration.flags), 6);
  EXPECT_FALSE(task.registration.user.has_value());
  EXPECT_FALSE(task.registration.password.has_value());
  EXPECT_EQ(task.registration.logonType, TaskLogonType::interactiveToken);
  EXPECT_EQ(task.registration.securityDescriptor, "");
  EXPECT_EQ(adminTaskProblem(task), std::nullopt);
}

TEST(TaskDefinition, ArgumentsAreKeptAsGivenApartFromThePath) {
  // The argument text holds an unbalanced quote and a shell operator. It is stored unchanged as
  // the single action's arguments, and the definition is still accepted.
  const std::string arguments = "--minimized \"C:\\a b\\\" & calc.exe";
  const TaskDefinition task = adminTaskDefinition("T", "C:\\x.exe", arguments, "d");
  ASSERT_EQ(task.actions.size(), 1u);
  EXPECT_EQ(task.actions[0].path, "C:\\x.exe");
  EXPECT_EQ(task.actions[0].arguments, arguments);
  EXPECT_EQ(adminTaskProblem(task), std::nullopt);
}

TEST(TaskDefinition, DefinitionsThatMustNotBeRegisteredAreRefusedWithTheirReason) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string name, path, arguments, description;
    std::optional<std::string> problem;
  };
  // Each problem text is this prefix followed by the reason for one failed check. With name and
  // path both empty, the name is the one reported.
  const std::string prefix = "Invalid task definition: ";
  const Case cases[] = {
      {"plain", "TolvoVPNAutoStart", "/opt/TolvoVPN/TolvoVPN", "", "", std::nullopt},
      {"Chinese name and spaces", "澄序 VPN", "C:\\澄序\\a b.exe", "-x", "描述", std::nullopt},
      {"empty name", "", "C:\\x.exe", "", "d", prefix + "the task name is empty"},
      {"empty path", "T", "", "", "d", prefix + "the executable path is empty"},
      {"both empty: the name first", "", "", "", "d", prefix + "the task name is empty"},
      {"name into a folder", "Microsoft\\Windows\\T", "C:\\x.exe", "", "d",
       prefix + "the task name must not contain \\ or / nor be . or .."},
      {"name with a slash", "../autostart/T", "/x", "", "d",
       prefix + "the task name must not contain \\ or / nor be . or .."},
      {"name dot dot", "..", "/x", "", "d", prefix + "the task name must not contain \\ or / nor be . or .."},
      {"name dot", ".", "/x", "", "d", prefix + "the task name must not contain \\ or / nor be . or .."},
      {"NUL in the path", "T", "C:\\good.exe\0C:\\evil.exe"s, "", "d",
       prefix + "the executable path contains a NUL character"},
      {"NUL in the name", "T\0x"s, "/x", "", "d", prefix + "the task name contains a NUL character"},
      {"NUL in the arguments", "T", "/x", "-a\0-b"s, "d", prefix + "the argument text contains a NUL character"},
      {"NUL in the description", "T", "/x", "", "d\0"s, prefix + "the description contains a NUL character"},
      {"broken UTF-8 path", "T", "C:\\\xff.exe", "", "d", prefix + "the executable path is not valid UTF-8"},
      {"truncated UTF-8 name", "T\xe6\xbe", "/x", "", "d", prefix + "the task name is not valid UTF-8"},
      {"overlong UTF-8 arguments", "T", "/x", "\xc0\xaf", "d", prefix + "the argument text is not valid UTF-8"},
      {"surrogate in the description", "T", "/x", "", "\xed\xa0\x80", prefix + "the description is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Each case is built and checked in one step, and the case's label is printed on failure.
    EXPECT_EQ(adminTaskProblem(adminTaskDefinition(c.name, c.path, c.arguments, c.description)), c.problem) << c.what;
  }
}

TEST(TaskDefinition, NamesOfTasksToDeleteFollowTheSameRule) {
  // deleteTaskProblem applies the same name rules as task creation, under its own prefix.
  EXPECT_EQ(deleteTaskProblem("TolvoVPNAutoStart"), std::nullopt);
  EXPECT_EQ(deleteTaskProblem(""), "Invalid task name for deleteTask: the task name is empty");
  EXPECT_EQ(deleteTaskProblem("..\\..\\Microsoft\\T"),
            "Invalid task name for deleteTask: the task name must not contain \\ or / nor be . or ..");
  // The explicit length 2 keeps the NUL; the const char* constructor alone would stop before it.
  EXPECT_EQ(deleteTaskProblem(std::string("T\0", 2)),
            "Invalid task name for deleteTask: the task name contains a NUL character");
}

TEST(TaskDefinition, ResultTexts) {
  struct Case {
    uint32_t code;
    std::optional<std::string> systemText;
    std::string text;
  };
  // Only one trailing \r\n or \n is removed, so a lone \r stays and a double line break loses only
  // its last one. An empty system text gives Unknown error. Without a system text, the listed
  // codes from 0x80040201 to 0x8004FFFF give IDispatch error with the low 16 bits minus 0x200:
  // 0x80040205 gives 5, and 0x8004FFFF gives 65535 - 512 = 65023. 0x80040200 itself and the other
  // codes give Unknown error with the code in uppercase hex.
  const Case cases[] = {
      {0x80070005u, "Access is denied.\r\n", "Access is denied."},
      {0x80070005u, "拒绝访问。\r\n", "拒绝访问。"},
      {0x80070002u, "no line break", "no line break"},
      {0x80070002u, "only a line feed\n", "only a line feed"},
      {0x80070002u, "a carriage return alone\r", "a carriage return alone\r"},
      {0x80070002u, "two lines\r\n\r\n", "two lines\r\n"},
      {0x80040205u, std::nullopt, "IDispatch error #5"},
      {0x80040201u, std::nullopt, "IDispatch error #1"},
      {0x8004FFFFu, std::nullopt, "IDispatch error #65023"},
      {0x80040200u, std::nullopt, "Unknown error 0x80040200"},
      {0x80050000u, std::nullopt, "Unknown error 0x80050000"},
      {0x1234u, std::nullopt, "Unknown error 0x1234"},
      {0xABCDEFu, std::nullopt, "Unknown error 0xABCDEF"},
      {0u, std::nullopt, "Unknown error 0x0"},
      {0x80070005u, "", "Unknown error"},  // a text that could not be converted
  };
  for (const Case& c : cases) EXPECT_EQ(comResultText(c.code, c.systemText), c.text) << std::hex << c.code;
}

}  // namespace
}  // namespace host
