#pragma once
// The auto-start task: created and deleted by the host on request, and its
// program path checked with the system's task tool. Every call answers false
// on failure (tag TASK); none throws.
#include <qcoro/qcorotask.h>

#include <QString>
#include <chrono>
#include <optional>

namespace app {

class TaskSchedulerService {
 public:
  TaskSchedulerService() = delete;

  static const QString kTaskName;         // "TolvoVPNAutoStart"
  static const QString kTaskDescription;  // "澄序VPN 开机自动启动任务"
  // A task tool that hangs must not hold the settings page or the start-up:
  // past this it is ended and the query counts as failed.
  static constexpr std::chrono::milliseconds kTaskQueryLimit = std::chrono::seconds(10);

  static QCoro::Task<bool> createAutoStartTask();
  static QCoro::Task<bool> deleteAutoStartTask();
  // True when the task exists and starts this program (paths compared
  // without regard to case).
  static QCoro::Task<bool> isTaskPathCorrect();

  // The running executable, links resolved, in the system's own separators.
  static QString programPath();
  // Tests: the program as if it had been moved to `path`; none restores the
  // running executable.
  static void overrideProgramPathForTests(std::optional<QString> path);
};

namespace internal {
// The first Exec action's Command of a Task Scheduler XML, trimmed and
// unquoted; none when the text is not such an XML or has no command.
std::optional<QString> taskCommand(const QString& xml);
bool samePath(const QString& a, const QString& b);
}  // namespace internal

}  // namespace app
