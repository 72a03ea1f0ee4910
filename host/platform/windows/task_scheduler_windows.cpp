// Win32: the log-on task through the Task Scheduler 2.0 interface. Runs on
// the host's main thread inside the channel handler and blocks it until the
// Task Scheduler has answered.
#include "host/platform/windows/task_scheduler_windows.h"

#include "host/common/host_log.h"
#include "host/platform/auto_start_tasks.h"

namespace host::platform {

namespace internal {

// The data's enumerations are cast straight to the Task Scheduler's types in the steps below.
// These checks stop the build if any value differs from the system constant.
static_assert(static_cast<int>(TaskRunLevel::highest) == TASK_RUNLEVEL_HIGHEST);
static_assert(static_cast<int>(TaskLogonType::interactiveToken) == TASK_LOGON_INTERACTIVE_TOKEN);
static_assert(static_cast<int>(TaskTriggerType::logon) == TASK_TRIGGER_LOGON);
static_assert(static_cast<int>(TaskActionType::exec) == TASK_ACTION_EXEC);
static_assert(static_cast<int>(TaskCreationFlags::createOrUpdate) == TASK_CREATE_OR_UPDATE);

std::string resultText(HRESULT code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                     reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::optional<std::string> text;
  // An unreadable code passes nullopt rather than an empty text on to host::comResultText, which
  // builds the final message from the code and this text.
  if (length > 0 && buffer) text = toUtf8(std::wstring_view(buffer, length));
  if (buffer) LocalFree(buffer);
  return host::comResultText(static_cast<uint32_t>(code), text);
}

namespace {

VARIANT_BOOL variantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

}  // namespace

void setRegistrationInfo(ITaskDefinition& definition, const TaskDefinition& task) {
  ComPtr<IRegistrationInfo> info;
  // Failures here are ignored: a definition without author or description can still be registered.
  if (FAILED(definition.get_RegistrationInfo(info.put())) || !info) return;
  info->put_Author(Bstr(toWide(task.author)).get());
  info->put_Description(Bstr(toWide(task.description)).get());
}

StepResult setPrincipal(ITaskDefinition& definition, const TaskDefinition& task) {
  ComPtr<IPrincipal> principal;
  HRESULT hr = definition.get_Principal(principal.put());
  if (FAILED(hr)) return StepFailure{"Failed to get principal: ", hr};
  // The run level's result is held while the logon type is set. The logon type is therefore tried
  // even when the run level is refused, and only the run-level result fails the step.
  hr = principal->put_RunLevel(static_cast<TASK_RUNLEVEL_TYPE>(task.runLevel));
  principal->put_LogonType(static_cast<TASK_LOGON_TYPE>(task.logonType));  // its outcome does not count
  if (FAILED(hr)) return StepFailure{"Failed to set task run level to highest: ", hr};
  return std::nullopt;
}

StepResult addTriggers(ITaskDefinition& definition, const TaskDefinition& task) {
  ComPtr<ITriggerCollection> triggers;
  HRESULT hr = definition.get_Triggers(triggers.put());
  if (FAILED(hr)) return StepFailure{"Failed to get trigger collection: ", hr};
  // Creates one trigger per requested type and sets nothing further on it. An empty list adds none
  // and succeeds.
  for (const TaskTriggerType type : task.triggers) {
    ComPtr<ITrigger> trigger;
    hr = triggers->Create(static_cast<TASK_TRIGGER_TYPE2>(type), trigger.put());
    if (FAILED(hr)) return StepFailure{"Failed to create trigger: ", hr};
  }
  return std::nullopt;
}

StepResult addActions(ITaskDefinition& definition, const TaskDefinition& task) {
  ComPtr<IActionCollection> actions;
  HRESULT hr = definition.get_Actions(actions.put());
  if (FAILED(hr)) return StepFailure{"Failed to get action collection: ", hr};
  // Stops at the first action that cannot be created or filled and returns that failure. Actions
  // added before it stay in the definition, which CreateAdminTask then drops without registering.
  for (const TaskExecAction& data : task.actions) {
    ComPtr<IAction> action;
    hr = actions->Create(TASK_ACTION_EXEC, action.put());
    if (FAILED(hr)) return StepFailure{"Failed to create action: ", hr};
    if (auto step = setExecAction(*action.get(), data)) return step;
  }
  return std::nullopt;
}

StepResult setExecAction(IAction& action, const TaskExecAction& data) {
  // A task whose action starts nothing, or starts the program without its
  // arguments, must not be registered as if it were the one asked for.
  constexpr const char* kPrefix = "Failed to create action: ";
  ComPtr<IExecAction> exec;
  HRESULT hr = action.QueryInterface(IID_IExecAction, exec.putVoid());
  if (FAILED(hr)) return StepFailure{kPrefix, hr};
  // A success that hands out no object is treated as a missing interface.
  if (!exec) return StepFailure{kPrefix, E_NOINTERFACE};
  // Path and arguments are fields of their own: nothing is pasted into a
  // command line.
  hr = exec->put_Path(Bstr(toWide(data.path)).get());
  if (FAILED(hr)) return StepFailure{kPrefix, hr};
  // Unset arguments leave the field untouched. A set but empty string is still written.
  if (data.arguments) {
    hr = exec->put_Arguments(Bstr(toWide(*data.arguments)).get());
    if (FAILED(hr)) return StepFailure{kPrefix, hr};
  }
  return std::nullopt;
}

void setSettings(ITaskDefinition& definition, const TaskDefinition& task) {
  ComPtr<ITaskSettings> settings;
  // As with registration info, failures here are ignored. The time limit is a duration string
  // passed on as the data gives it.
  if (FAILED(definition.get_Settings(settings.put())) || !settings) return;
  settings->put_StopIfGoingOnBatteries(variantBool(task.settings.stopIfGoingOnBatteries));
  settings->put_DisallowStartIfOnBatteries(variantBool(task.settings.disallowStartIfOnBatteries));
  settings->put_AllowHardTerminate(variantBool(task.settings.allowHardTerminate));
  settings->put_StartWhenAvailable(variantBool(task.settings.startWhenAvailable));
  settings->put_ExecutionTimeLimit(Bstr(toWide(task.settings.executionTimeLimit)).get());
}

}  // namespace internal

namespace {

using internal::Bstr;
using internal::ComApartment;
using internal::ComPtr;
using internal::resultText;
using internal::toWide;
using internal::Variant;

// Stores the message for the caller and logs it with the thread's last error. It returns false so
// each failure path can end in a single return.
bool fail(std::string& failure, std::string message) {
  failure = std::move(message);
  LogErrorWithLastError(failure);
  return false;
}

bool refuse(std::string& failure, std::string message) {
  SetLastError(0);  // no system call failed: the log line names no code
  return fail(failure, std::move(message));
}

// An unset text becomes VT_EMPTY. A set one, even an empty one, is passed as a string.
Variant optionalText(const std::optional<std::string>& text) { return text ? Variant(toWide(*text)) : Variant(); }

class TaskSchedulerTasks final : public AutoStartTasks {
 public:
  bool CreateAdminTask(const std::string& taskName, const std::string& executablePath, const std::string& arguments,
                       const std::string& description, std::string& failure) override {
    LogInfoText("Creating admin task: " + taskName);
    const TaskDefinition task = adminTaskDefinition(taskName, executablePath, arguments, description);
    // The definition is checked before COM is set up, so a refused definition leaves any existing
    // task of that name untouched.
    if (auto problem = adminTaskProblem(task)) return refuse(failure, std::move(*problem));
    const auto stepFailed = [&failure](const char* prefix, HRESULT hr) {
      return fail(failure, prefix + resultText(hr));
    };

    // Declared first, so that every object below is released before it.
    ComApartment apartment;
    ComPtr<ITaskService> service;
    HRESULT hr =
        CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService, service.putVoid());
    if (FAILED(hr)) return stepFailed("Failed to create Task Scheduler instance: ", hr);
    // Empty variants connect to the local machine as the current user.
    hr = service->Connect(Variant().get(), Variant().get(), Variant().get(), Variant().get());
    if (FAILED(hr)) return stepFailed("Failed to connect to Task Scheduler service: ", hr);
    ComPtr<ITaskFolder> folder;
    hr = service->GetFolder(Bstr(toWide(task.folder)).get(), folder.put());
    if (FAILED(hr)) return stepFailed("Cannot get root folder: ", hr);

    // Replaced rather than updated, so nothing of an older task survives.
    const Bstr name(toWide(task.name));
    // The result is ignored, since a missing task is the usual case. Deleting before the new
    // definition is built means any later failure leaves no task of that name.
    folder->DeleteTask(name.get(), 0);

    ComPtr<ITaskDefinition> definition;
    hr = service->NewTask(0, definition.put());
    // The service is not needed after NewTask, so it is released here.
    service.reset();
    if (FAILED(hr)) return stepFailed("Failed to create task definition: ", hr);
    internal::setRegistrationInfo(*definition.get(), task);
    // Any failing step ends the call before registration. Registration info and settings cannot
    // fail it.
    if (auto step = internal::setPrincipal(*definition.get(), task)) return stepFailed(step->prefix, step->result);
    if (auto step = internal::addTriggers(*definition.get(), task)) return stepFailed(step->prefix, step->result);
    if (auto step = internal::addActions(*definition.get(), task)) return stepFailed(step->prefix, step->result);
    internal::setSettings(*definition.get(), task);

    ComPtr<IRegisteredTask> registered;
    // Flags, logon type, user, password and security descriptor all come from the data's
    // registration part. The descriptor is always passed as a string, even when empty.
    hr = folder->RegisterTaskDefinition(name.get(), definition.get(), static_cast<LONG>(task.registration.flags),
                                        optionalText(task.registration.user).get(),
                                        optionalText(task.registration.password).get(),
                                        static_cast<TASK_LOGON_TYPE>(task.registration.logonType),
                                        Variant(toWide(task.registration.securityDescriptor)).get(), registered.put());
    if (FAILED(hr)) return stepFailed("Failed to register task: ", hr);

    // leave uninitialises COM before the scope ends, so every COM object is released first. Their
    // destructors later find nothing to release.
    registered.reset();
    definition.reset();
    folder.reset();
    apartment.leave();
    LogInfoText("Successfully created admin task: " + taskName);
    return true;
  }

  bool DeleteAdminTask(const std::string& taskName, std::string& failure) override {
    LogInfoText("Deleting task: " + taskName);
    // The name is checked first, so a refused name never reaches the scheduler.
    if (auto problem = deleteTaskProblem(taskName)) return refuse(failure, std::move(*problem));
    const auto stepFailed = [&failure](const char* prefix, HRESULT hr) {
      return fail(failure, prefix + resultText(hr));
    };

    ComApartment apartment;
    ComPtr<ITaskService> service;
    HRESULT hr =
        CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService, service.putVoid());
    if (FAILED(hr)) return stepFailed("CoCreateInstance failed for deleteTask: ", hr);
    hr = service->Connect(Variant().get(), Variant().get(), Variant().get(), Variant().get());
    if (FAILED(hr)) return stepFailed("Connect failed for deleteTask: ", hr);
    ComPtr<ITaskFolder> folder;
    // Always the root folder, whereas CreateAdminTask takes its folder from the definition.
    hr = service->GetFolder(Bstr(L"\\").get(), folder.put());
    service.reset();
    if (FAILED(hr)) return stepFailed("GetFolder failed for deleteTask: ", hr);
    hr = folder->DeleteTask(Bstr(toWide(taskName)).get(), 0);
    // Unlike in CreateAdminTask, a missing task here is a failure, reported with the scheduler's
    // code.
    if (FAILED(hr)) return stepFailed("Failed to delete task or task not found: ", hr);

    folder.reset();
    apartment.leave();
    LogInfoText("Successfully deleted task: " + taskName);
    return true;
  }
};

}  // namespace

// Each call gives a new instance with no state. Every operation sets up and releases its own COM
// objects and apartment.
std::shared_ptr<AutoStartTasks> systemAutoStartTasks() { return std::make_shared<TaskSchedulerTasks>(); }

}  // namespace host::platform
