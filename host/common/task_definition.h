#pragma once
// The log-on task as data: what the Task Scheduler is given on Windows and
// what the desktop autostart entry is made from here. The numbers of the
// enumerations are the Task Scheduler's own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline constexpr char kTaskAuthor[] = "TolvoVPN Client";

enum class TaskRunLevel : int32_t { leastPrivilege = 0, highest = 1 };
enum class TaskLogonType : int32_t { interactiveToken = 3 };
enum class TaskTriggerType : int32_t { logon = 9 };
enum class TaskActionType : int32_t { exec = 0 };
enum class TaskCreationFlags : int32_t { createOrUpdate = 6 };

struct TaskExecAction {
  std::string path;
  // Set on the action only when there are any.
  std::optional<std::string> arguments;
  bool operator==(const TaskExecAction&) const = default;
};

struct TaskSettings {
  bool stopIfGoingOnBatteries = false;
  bool disallowStartIfOnBatteries = false;
  bool allowHardTerminate = true;
  bool startWhenAvailable = true;
  std::string executionTimeLimit = "PT0S";  // no limit
  bool operator==(const TaskSettings&) const = default;
};

struct TaskRegistration {
  TaskCreationFlags flags = TaskCreationFlags::createOrUpdate;
  // Absent values go to the Task Scheduler as empty variants.
  std::optional<std::string> user;
  std::optional<std::string> password;
  TaskLogonType logonType = TaskLogonType::interactiveToken;
  std::string securityDescriptor;  // an empty text, not an absent one
  bool operator==(const TaskRegistration&) const = default;
};

struct TaskDefinition {
  std::string folder = "\\";
  std::string name;
  std::string author = kTaskAuthor;
  std::string description;
  TaskRunLevel runLevel = TaskRunLevel::highest;
  TaskLogonType logonType = TaskLogonType::interactiveToken;
  // Log-on triggers without a user, delay or anything else set.
  std::vector<TaskTriggerType> triggers;
  std::vector<TaskExecAction> actions;
  TaskSettings settings;
  TaskRegistration registration;
  bool operator==(const TaskDefinition&) const = default;
};

// The task that starts the program with the highest rights at log-on.
TaskDefinition adminTaskDefinition(const std::string& taskName, const std::string& executablePath,
                                   const std::string& arguments, const std::string& description);

// Why the definition must not be registered, as the failure message; none
// when it may. An empty name would make the Task Scheduler invent one and an
// empty path a task that starts nothing; a NUL would cut a text short on its
// way to the system, and a name that reaches into folders would touch tasks
// (or files) that are not ours.
std::optional<std::string> adminTaskProblem(const TaskDefinition& task);
// The same for the name of a task to delete.
std::optional<std::string> deleteTaskProblem(const std::string& taskName);

// The text of a COM result code: the system's text when it has one (final
// line break removed), else "IDispatch error #n" for the codes just above
// 0x80040200, else "Unknown error 0x..."; "Unknown error" when the system's
// text could not be converted (`systemText` present but empty).
std::string comResultText(uint32_t code, const std::optional<std::string>& systemText);

}  // namespace host
