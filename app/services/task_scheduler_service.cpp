/*
 * Creates and deletes the auto-start scheduled task through the host's platform-information
 * channel, and checks with the system's schtasks tool that the task's command still points at this
 * program. Creating and deleting go through askHost, which turns any answer other than true into
 * false. isTaskPathCorrect runs the query on a worker, pulls Task/Actions/Exec/Command out of the
 * XML with taskCommand, and compares it to programPath with samePath.
 */
#include "app/services/task_scheduler_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <stdexcept>

#include "app/services/host_channels.h"
#include "app/services/off_loop.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/utils/log.h"

namespace app {

const QString TaskSchedulerService::kTaskName = QStringLiteral("TolvoVPNAutoStart");
const QString TaskSchedulerService::kTaskDescription = QStringLiteral("澄序VPN 开机自动启动任务");

namespace {

const QString kTag = QStringLiteral("TASK");

QString messageText(const std::string& message) {
  // An absent message crosses as null and reads so.
  return message.empty() ? QStringLiteral("null") : QString::fromStdString(message);
}

// True only for a boolean true answer. An error reply logs its code and message, and any other
// value (string, null) is false without a log line.
QCoro::Task<bool> askHost(std::string method, engine::Value arguments, QString failedText, QString errorText) {
  try {
    const engine::MethodResult reply = co_await callHost(kPlatformInfoChannel, method, std::move(arguments));
    if (reply.isError()) {
      kit::Logger::w(failedText + QString::fromStdString(reply.error().code) + QStringLiteral(" - ") +
                         messageText(reply.error().message),
                     kTag);
      co_return false;
    }
    if (reply.isNotImplemented())
      throw std::runtime_error(describeNotImplemented(kPlatformInfoChannel, method).toStdString());
    const engine::Value& value = reply.value();
    co_return value.isBool() && value.asBool();
  } catch (...) {
    kit::Logger::w(errorText + kit::LogError(std::current_exception()).text(), kTag);
  }
  co_return false;
}

kit::platform::ToolResult queryTask(std::string name) {
  // /xml asks for the task's definition as XML, which taskCommand then parses.
  return kit::platform::runSystemTool("schtasks", {"/query", "/tn", name, "/xml"},
                                      TaskSchedulerService::kTaskQueryLimit);
}

}  // namespace

namespace internal {

std::optional<QString> taskCommand(const QString& xml) {
  // Read from text, the reader ignores the declaration's "UTF-16".
  QXmlStreamReader reader(xml);
  // A stack of element names from the root; only the exact full path matches, so a Command element
  // anywhere else is ignored.
  QStringList path;
  while (!reader.atEnd()) {
    const auto token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      path.append(reader.name().toString());
      if (path == QStringList{QStringLiteral("Task"), QStringLiteral("Actions"), QStringLiteral("Exec"),
                              QStringLiteral("Command")}) {
        QString command = reader.readElementText().trimmed();
        if (reader.hasError()) return std::nullopt;
        // Strips one pair of surrounding quotes: "\"C:\Program Files\x.exe\"" becomes C:\Program
        // Files\x.exe. A lone quote is left alone, because the size must be at least 2.
        if (command.size() >= 2 && command.startsWith(QLatin1Char('"')) && command.endsWith(QLatin1Char('"')))
          command = command.mid(1, command.size() - 2);
        return command;
      }
    } else if (token == QXmlStreamReader::EndElement) {
      // Pops the name pushed by the matching StartElement, keeping the stack equal to the current
      // element's ancestry.
      path.removeLast();
    }
  }
  // Reached when no such element exists or the reader stopped on an error.
  return std::nullopt;
}

bool samePath(const QString& a, const QString& b) {
  // Both sides use forward slashes and the comparison ignores case, so "C:\App\X.exe" equals
  // "c:/app/x.exe".
  return QDir::fromNativeSeparators(a).compare(QDir::fromNativeSeparators(b), Qt::CaseInsensitive) == 0;
}

}  // namespace internal

namespace {
std::optional<QString>& programPathOverride() {
  static std::optional<QString> path;
  return path;
}
}  // namespace

void TaskSchedulerService::overrideProgramPathForTests(std::optional<QString> path) {
  programPathOverride() = std::move(path);
}

QString TaskSchedulerService::programPath() {
  // A test override wins over the real program path.
  if (const auto& path = programPathOverride()) return *path;
  const QString path = QCoreApplication::applicationFilePath();
  // canonicalFilePath resolves links and is empty when the file cannot be found, in which case the
  // raw path is used.
  const QString resolved = QFileInfo(path).canonicalFilePath();
  return QDir::toNativeSeparators(resolved.isEmpty() ? path : resolved);
}

QCoro::Task<bool> TaskSchedulerService::createAutoStartTask() {
  engine::Map arguments;
  arguments["taskName"] = kTaskName.toStdString();
  arguments["executablePath"] = programPath().toStdString();
  // The task runs the program with no arguments.
  arguments["arguments"] = std::string();
  arguments["description"] = kTaskDescription.toStdString();
  co_return co_await askHost("createAdminTask", std::move(arguments), QStringLiteral("创建任务计划失败: "),
                             QStringLiteral("创建任务计划出错: "));
}

QCoro::Task<bool> TaskSchedulerService::deleteAutoStartTask() {
  engine::Map arguments;
  arguments["taskName"] = kTaskName.toStdString();
  co_return co_await askHost("deleteTask", std::move(arguments), QStringLiteral("删除任务计划失败: "),
                             QStringLiteral("删除任务计划出错: "));
}

QCoro::Task<bool> TaskSchedulerService::isTaskPathCorrect() {
  try {
    auto query = runOffLoop<kit::platform::ToolResult>([name = kTaskName.toStdString()] { return queryTask(name); });
    const kit::platform::ToolResult result = co_await std::move(query);
    // The tool could not be started; its error text goes to the warning below.
    if (!result.started) throw std::runtime_error(result.error);
    if (result.timedOut) throw std::runtime_error("schtasks did not answer within 10 s");
    // A nonzero exit counts as not correct, without a warning.
    if (result.exitCode != 0) co_return false;
    // The tool's output is decoded as UTF-8; taskCommand reads it from text, so the XML's declared
    // encoding is not applied.
    const auto command = internal::taskCommand(QString::fromUtf8(result.output));
    // A successful query whose XML lacks the command is treated as a failure and logged.
    if (!command) throw std::runtime_error("the task tool's answer holds no task command");
    co_return internal::samePath(*command, programPath());
  } catch (...) {
    kit::Logger::w(QStringLiteral("检查任务路径出错: ") + kit::LogError(std::current_exception()).text(), kTag);
  }
  co_return false;
}

}  // namespace app
