/*
 * Builds the administrator log-on task and checks its texts before they reach the system, and
 * turns COM result codes into readable text. adminTaskDefinition relies on the declared defaults
 * of TaskDefinition for everything except name, description, trigger and action. adminTaskProblem
 * and deleteTaskProblem share the name and text checks and report the first failure with a prefix.
 */
#include "host/common/task_definition.h"

#include <cstdio>

namespace host {

namespace {

// Strict UTF-8: the system's conversion turns anything else into an empty text.
bool isValidUtf8(std::string_view text) {
  // Each step reads one sequence: the lead byte fixes the count of continuation bytes and the
  // payload bits. C0, C1 and F5..FF are refused as leads, so two-byte overlongs never reach the
  // later check. For E2 82 AC, point builds up to 0x20AC and passes.
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    // There must be `extra` bytes after the lead. With two bytes left at a three-byte lead, size -
    // i is 2, which is not above 2, so the text is refused as cut short.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    const bool overlong = (extra == 2 && point < 0x800) || (extra == 3 && point < 0x10000);
    // This refuses three- and four-byte overlongs, F4 sequences past 0x10FFFF, and encoded
    // surrogates.
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> textProblem(std::string_view what, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::string(what) + " contains a NUL character";
  if (!isValidUtf8(text)) return std::string(what) + " is not valid UTF-8";
  return std::nullopt;
}

std::optional<std::string> actionProblem(const TaskExecAction& action) {
  if (action.path.empty()) return std::string("the executable path is empty");
  if (auto problem = textProblem("the executable path", action.path)) return problem;
  if (action.arguments) return textProblem("the argument text", *action.arguments);
  return std::nullopt;
}

std::optional<std::string> nameProblem(const std::string& name) {
  if (name.empty()) return std::string("the task name is empty");
  if (auto problem = textProblem("the task name", name)) return problem;
  if (name == "." || name == ".." || name.find_first_of("\\/") != std::string::npos) {
    return std::string("the task name must not contain \\ or / nor be . or ..");
  }
  return std::nullopt;
}

}  // namespace

TaskDefinition adminTaskDefinition(const std::string& taskName, const std::string& executablePath,
                                   const std::string& arguments, const std::string& description) {
  TaskDefinition task;
  task.name = taskName;
  task.description = description;
  task.triggers = {TaskTriggerType::logon};
  TaskExecAction action{executablePath, std::nullopt};
  // An empty argument text leaves arguments absent rather than set to an empty text.
  if (!arguments.empty()) action.arguments = arguments;
  task.actions = {std::move(action)};
  return task;
}

std::optional<std::string> adminTaskProblem(const TaskDefinition& task) {
  std::optional<std::string> problem = nameProblem(task.name);
  for (const TaskExecAction& action : task.actions) {
    // Only the first problem is kept, so later actions and the description go unchecked once one
    // is found. An empty action list passes, and so does an empty description.
    if (!problem) problem = actionProblem(action);
  }
  if (!problem) problem = textProblem("the description", task.description);
  if (!problem) return std::nullopt;
  return "Invalid task definition: " + *problem;
}

std::optional<std::string> deleteTaskProblem(const std::string& taskName) {
  std::optional<std::string> problem = nameProblem(taskName);
  if (!problem) return std::nullopt;
  return "Invalid task name for deleteTask: " + *problem;
}

std::string comResultText(uint32_t code, const std::optional<std::string>& systemText) {
  if (systemText) {
    std::string text = *systemText;
    // Strips one trailing "\n" or "\r\n". If nothing is left, the text becomes "Unknown error".
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
      if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return text.empty() ? std::string("Unknown error") : text;
  }
  // For 0x80040205 this gives "IDispatch error #5". Other codes print as uppercase hex without
  // leading zeros, for example "Unknown error 0x1". The buffer of nine holds eight digits and the
  // terminator.
  if (code >= 0x80040201u && code <= 0x8004FFFFu) return "IDispatch error #" + std::to_string(code - 0x80040200u);
  char hex[9] = {};
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(code));
  return std::string("Unknown error 0x") + hex;
}

}  // namespace host
