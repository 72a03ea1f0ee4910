// The log-on task through the Task Scheduler, under Wine. Wine registers a
// task but keeps no trigger, action or run level, and answers "not
// implemented" for the run level and the log-on trigger: the steps are tested
// on a real definition as far as Wine fills one, the operations on what Wine
// can run (the run-level failure, deleting, replacing), and the COM
// apartment of the calling thread is left as it was found in every case.
#include <gtest/gtest.h>

#include "host/platform/windows/task_scheduler_windows.h"

#include <functional>
#include <string>
#include <thread>

#include "host/common/host_log.h"
#include "host/platform/auto_start_tasks.h"
#include "host/tests/common/test_names.h"

namespace host {
namespace {

using platform::internal::Bstr;
using platform::internal::ComPtr;
using platform::internal::resultText;
using platform::internal::toUtf8;
using platform::internal::toWide;
using platform::internal::Variant;

// A null BSTR reads as empty. The length comes from SysStringLen rather than from a terminator.
std::string text(BSTR value) { return value ? toUtf8(std::wstring_view(value, SysStringLen(value))) : std::string(); }

// The root folder of the local Task Scheduler, for the tests' own looks.
class Scheduler {
 public:
  Scheduler() {
    // Initialises COM for the test's own checks. The destructor uninitialises it after both
    // pointers are released.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                service_.putVoid())) ||
        FAILED(service_->Connect(Variant().get(), Variant().get(), Variant().get(), Variant().get())) ||
        FAILED(service_->GetFolder(Bstr(L"\\").get(), root_.put()))) {
      // Any failed step leaves root_ empty, which ready() reports, even if service_ is already
      // set.
      root_.reset();
    }
  }
  ~Scheduler() {
    root_.reset();
    service_.reset();
    CoUninitialize();
  }

  bool ready() const { return static_cast<bool>(root_); }
  ITaskService& service() { return *service_.get(); }

  ComPtr<ITaskDefinition> newDefinition() {
    ComPtr<ITaskDefinition> definition;
    // On failure the empty pointer is returned, and callers check it before use.
    EXPECT_EQ(service_->NewTask(0, definition.put()), S_OK);
    return definition;
  }
  // A task as somebody else left it, with its own author.
  bool registerOld(const std::string& name, const std::string& author) {
    // Registered directly, bypassing the code under test. The definition carries only an author,
    // so a later replacement shows through a changed author.
    ComPtr<ITaskDefinition> definition = newDefinition();
    ComPtr<IRegistrationInfo> info;
    if (!definition || FAILED(definition->get_RegistrationInfo(info.put()))) return false;
    info->put_Author(Bstr(toWide(author)).get());
    ComPtr<IRegisteredTask> task;
    return SUCCEEDED(root_->RegisterTaskDefinition(Bstr(toWide(name)).get(), definition.get(), TASK_CREATE_OR_UPDATE,
                                                   Variant().get(), Variant().get(), TASK_LOGON_INTERACTIVE_TOKEN,
                                                   Variant(L"").get(), task.put()));
  }
  bool exists(const std::string& name) {
    ComPtr<IRegisteredTask> task;
    // GetTask fails for a missing name, which is how the tests tell deleted from present.
    return SUCCEEDED(root_->GetTask(Bstr(toWide(name)).get(), task.put()));
  }
  std::string author(const std::string& name) {
    ComPtr<IRegisteredTask> task;
    ComPtr<ITaskDefinition> definition;
    ComPtr<IRegistrationInfo> info;
    BSTR value = nullptr;
    // Any failed step returns an empty author. The BSTR handed out by get_Author is freed here
    // once copied.
    if (FAILED(root_->GetTask(Bstr(toWide(name)).get(), task.put())) ||
        FAILED(task->get_Definition(definition.put())) || FAILED(definition->get_RegistrationInfo(info.put())) ||
        FAILED(info->get_Author(&value))) {
      return {};
    }
    std::string out = text(value);
    SysFreeString(value);
    return out;
  }
  // The result is ignored, since TearDown calls this whether or not the test left a task.
  void remove(const std::string& name) { root_->DeleteTask(Bstr(toWide(name)).get(), 0); }

 private:
  ComPtr<ITaskService> service_;
  ComPtr<ITaskFolder> root_;
};

TEST(TaskScheduler, ResultTextsAreTheSystemsOrTheFallback) {
  // These codes have no system text, and the expected strings pin the exact fallback wording.
  EXPECT_EQ(resultText(static_cast<HRESULT>(0x80040205)), "IDispatch error #5");
  EXPECT_EQ(resultText(static_cast<HRESULT>(0x80040200)), "Unknown error 0x80040200");
  EXPECT_EQ(resultText(static_cast<HRESULT>(0x1234)), "Unknown error 0x1234");
  // Codes with system texts must not fall back. They must also end without the line break that
  // system messages carry.
  for (const HRESULT code : {E_NOTIMPL, E_ACCESSDENIED, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}) {
    const std::string message = resultText(code);
    EXPECT_FALSE(message.empty()) << std::hex << code;
    EXPECT_NE(message.rfind("Unknown error", 0), 0u) << message;
    EXPECT_NE(message.back(), '\n') << message;
    EXPECT_NE(message.back(), '\r') << message;
  }
}

TEST(TaskScheduler, TheStepsFillANewDefinitionFromTheData) {
  Scheduler scheduler;
  ASSERT_TRUE(scheduler.ready());
  // Empty arguments, and a description outside Latin script, to check the UTF-16 round trip
  // through BSTR.
  const TaskDefinition task =
      adminTaskDefinition("T", "C:\\Program Files\\Tolvo VPN\\TolvoVPN.exe", "", "澄序VPN 开机自动启动任务");
  ComPtr<ITaskDefinition> definition = scheduler.newDefinition();
  ASSERT_TRUE(definition);

  platform::internal::setRegistrationInfo(*definition.get(), task);
  ComPtr<IRegistrationInfo> info;
  ASSERT_EQ(definition->get_RegistrationInfo(info.put()), S_OK);
  BSTR author = nullptr;
  BSTR description = nullptr;
  ASSERT_EQ(info->get_Author(&author), S_OK);
  ASSERT_EQ(info->get_Description(&description), S_OK);
  // The author is set by adminTaskDefinition, not taken from the call's arguments.
  EXPECT_EQ(text(author), "TolvoVPN Client");
  EXPECT_EQ(text(description), "澄序VPN 开机自动启动任务");
  SysFreeString(author);
  SysFreeString(description);

  platform::internal::setSettings(*definition.get(), task);
  ComPtr<ITaskSettings> settings;
  ASSERT_EQ(definition->get_Settings(settings.put()), S_OK);
  // Each flag is preset to the opposite of the expected value, so a getter that fails without
  // writing makes its check fail.
  VARIANT_BOOL flag = VARIANT_TRUE;
  settings->get_StopIfGoingOnBatteries(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  flag = VARIANT_TRUE;
  settings->get_DisallowStartIfOnBatteries(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  flag = VARIANT_FALSE;
  settings->get_AllowHardTerminate(&flag);
  EXPECT_EQ(flag, VARIANT_TRUE);
  flag = VARIANT_FALSE;
  settings->get_StartWhenAvailable(&flag);
  EXPECT_EQ(flag, VARIANT_TRUE);
  BSTR limit = nullptr;
  ASSERT_EQ(settings->get_ExecutionTimeLimit(&limit), S_OK);
  // PT0S is the duration that sets no execution time limit.
  EXPECT_EQ(text(limit), "PT0S");
  SysFreeString(limit);

  // Where Wine cannot, the step fails with its own message; where it can,
  // the values are there.
  if (const auto failed = platform::internal::setPrincipal(*definition.get(), task)) {
    EXPECT_STREQ(failed->prefix, "Failed to set task run level to highest: ");
    EXPECT_EQ(failed->result, E_NOTIMPL);
  } else {
    ComPtr<IPrincipal> principal;
    ASSERT_EQ(definition->get_Principal(principal.put()), S_OK);
    TASK_RUNLEVEL_TYPE level = TASK_RUNLEVEL_LUA;
    principal->get_RunLevel(&level);
    EXPECT_EQ(level, TASK_RUNLEVEL_HIGHEST);
  }
  if (const auto failed = platform::internal::addTriggers(*definition.get(), task)) {
    EXPECT_STREQ(failed->prefix, "Failed to create trigger: ");
    EXPECT_EQ(failed->result, E_NOTIMPL);
  } else {
    ComPtr<ITriggerCollection> triggers;
    ASSERT_EQ(definition->get_Triggers(triggers.put()), S_OK);
    LONG count = 0;
    triggers->get_Count(&count);
    // The definition asks for exactly one trigger.
    EXPECT_EQ(count, 1);
  }
}

// The action as the Task Scheduler holds it: path and arguments (none: unset).
struct ActionFields {
  std::string path;
  // Stays nullopt when the action's arguments come back as a null BSTR.
  std::optional<std::string> arguments;
};

// Wine's action collection cannot list its actions: the new action is filled
// and read back directly.
ActionFields actionOf(const TaskDefinition& task) {
  // Each call opens its own scheduler connection and starts from a fresh definition.
  Scheduler scheduler;
  EXPECT_TRUE(scheduler.ready());
  ComPtr<ITaskDefinition> definition = scheduler.newDefinition();
  // addActions is checked only for its result, because Wine cannot list the action it adds.
  EXPECT_FALSE(platform::internal::addActions(*definition.get(), task).has_value());
  ComPtr<IActionCollection> actions;
  ComPtr<IAction> action;
  ComPtr<IExecAction> exec;
  // A second action is created here and filled through setExecAction, so its fields can be read
  // back.
  if (FAILED(definition->get_Actions(actions.put())) || FAILED(actions->Create(TASK_ACTION_EXEC, action.put())) ||
      FAILED(action->QueryInterface(IID_IExecAction, exec.putVoid()))) {
    ADD_FAILURE() << "no executable action";
    return {};
  }
  // Only the data's first action is used.
  EXPECT_FALSE(platform::internal::setExecAction(*action.get(), task.actions.at(0)).has_value());
  ActionFields fields;
  BSTR value = nullptr;
  exec->get_Path(&value);
  fields.path = text(value);
  SysFreeString(value);
  value = nullptr;
  exec->get_Arguments(&value);
  // A null BSTR means the field was never set. Any non-null value, even an empty one, counts as
  // arguments.
  if (value) fields.arguments = text(value);
  SysFreeString(value);
  return fields;
}

TEST(TaskScheduler, TheActionHoldsThePathAndTheArgumentsOnlyWhenGiven) {
  // Empty arguments must leave no arguments field at all.
  const ActionFields plain = actionOf(adminTaskDefinition("T", "C:\\Program Files\\澄序\\TolvoVPN.exe", "", "d"));
  EXPECT_EQ(plain.path, "C:\\Program Files\\澄序\\TolvoVPN.exe");
  EXPECT_EQ(plain.arguments, std::nullopt);

  // Quotes and a shell operator are plain text. They must come back byte for byte in the arguments
  // field, with nothing moved into the path.
  const std::string arguments = "--minimized \"C:\\a b\" & calc.exe";
  const ActionFields given = actionOf(adminTaskDefinition("T", "C:\\x.exe", arguments, "d"));
  EXPECT_EQ(given.path, "C:\\x.exe");
  EXPECT_EQ(given.arguments, arguments);
}

// An action that answers as told: whether it is an executable action, and
// what setting its path and arguments gives. It lives on the stack.
class ScriptedAction final : public IExecAction {
 public:
  // Results the scripted calls give back. argumentCalls counts put_Arguments calls, showing when
  // the step skips them.
  HRESULT queryResult = S_OK;
  HRESULT pathResult = S_OK;
  HRESULT argumentsResult = S_OK;
  int argumentCalls = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // A failing queryResult fails only the IExecAction query. The other interfaces still resolve
    // to this object.
    if (iid == IID_IExecAction && FAILED(queryResult)) return queryResult;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IAction && iid != IID_IExecAction) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IExecAction*>(this);
    return S_OK;
  }
  // Fixed counts mean Release never deletes anything. ComPtr's Release in setExecAction therefore
  // has no effect on this stack object.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Id(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Id(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Type(TASK_ACTION_TYPE* type) override {
    *type = TASK_ACTION_EXEC;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Path(BSTR) override { return pathResult; }
  HRESULT STDMETHODCALLTYPE get_Arguments(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Arguments(BSTR) override {
    ++argumentCalls;
    return argumentsResult;
  }
  HRESULT STDMETHODCALLTYPE get_WorkingDirectory(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_WorkingDirectory(BSTR) override { return E_NOTIMPL; }
};

TEST(TaskScheduler, AnActionThatCannotBeFilledInFailsTheStep) {
  const TaskExecAction withArguments{"C:\\x.exe", "--minimized"};
  const TaskExecAction withoutArguments{"C:\\x.exe", std::nullopt};
  // Each case gives the scripted results, the data, and the expected failure result, with nullopt
  // meaning success.
  const struct {
    const char* name;
    HRESULT query, path, arguments;
    const TaskExecAction& data;
    std::optional<HRESULT> failure;
  } cases[] = {
      {"filled in", S_OK, S_OK, S_OK, withArguments, std::nullopt},
      {"not an executable action", E_NOINTERFACE, S_OK, S_OK, withArguments, E_NOINTERFACE},
      {"path refused", S_OK, E_ACCESSDENIED, S_OK, withArguments, E_ACCESSDENIED},
      {"arguments refused", S_OK, S_OK, E_OUTOFMEMORY, withArguments, E_OUTOFMEMORY},
      {"no arguments to refuse", S_OK, S_OK, E_OUTOFMEMORY, withoutArguments, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAction action;
    action.queryResult = c.query;
    action.pathResult = c.path;
    action.argumentsResult = c.arguments;
    const auto failed = platform::internal::setExecAction(action, c.data);
    ASSERT_EQ(failed.has_value(), c.failure.has_value());
    if (failed) {
      EXPECT_STREQ(failed->prefix, "Failed to create action: ");
      EXPECT_EQ(failed->result, *c.failure);
    }
    // put_Arguments is reached only when arguments are given and both the query and the path
    // succeeded. In the last case put_Arguments would refuse, but there are no arguments, so it is
    // never called and the step succeeds.
    EXPECT_EQ(action.argumentCalls, c.data.arguments && SUCCEEDED(c.query) && SUCCEEDED(c.path) ? 1 : 0);
  }
}

class AutoStartTask : public ::testing::Test {
 protected:
  void TearDown() override {
    Scheduler scheduler;
    // Removes the test's task, whatever the test left; a missing one is ignored.
    scheduler.remove(name_);
  }

  std::shared_ptr<AutoStartTasks> tasks_ = platform::systemAutoStartTasks();
  // A unique name per test keeps runs from meeting each other's tasks.
  std::string name_ = testing_support::uniqueName("TolvoTask");
};

TEST_F(AutoStartTask, CreatingFailsWhereTheSystemCannotSetTheRunLevelAndSaysSo) {
  testing_support::HostLogCapture log;
  std::string failure;
  const bool created = tasks_->CreateAdminTask(name_, "C:\\TolvoVPN\\TolvoVPN.exe", "", "d", failure);
  Scheduler scheduler;
  // Both outcomes are accepted: where the run level is refused with E_NOTIMPL, creation fails;
  // elsewhere the task is created.
  if (created) {
    EXPECT_TRUE(scheduler.exists(name_));
    EXPECT_TRUE(log.has("info [NATIVE] Successfully created admin task: " + name_));
  } else {
    EXPECT_EQ(failure, "Failed to set task run level to highest: " + resultText(E_NOTIMPL));
    EXPECT_TRUE(log.hasPrefix("error [NATIVE] " + failure)) << log.text();
    // The run level is refused after the older task would be deleted and before registration, so
    // no task of the name remains.
    EXPECT_FALSE(scheduler.exists(name_));
  }
  // The opening log line is written on both outcomes.
  EXPECT_TRUE(log.has("info [NATIVE] Creating admin task: " + name_));
}

TEST_F(AutoStartTask, AnOlderTaskOfTheNameIsReplacedNotUpdated) {
  Scheduler scheduler;
  ASSERT_TRUE(scheduler.registerOld(name_, "someone else"));
  ASSERT_TRUE(scheduler.exists(name_));
  std::string failure;
  if (tasks_->CreateAdminTask(name_, "C:\\TolvoVPN\\TolvoVPN.exe", "", "d", failure)) {
    // The new task's author has replaced the older one's.
    EXPECT_EQ(scheduler.author(name_), "TolvoVPN Client");
  } else {
    // Even when creation fails, the older task is already gone.
    EXPECT_FALSE(scheduler.exists(name_)) << "the older task goes before the new one is built: " << failure;
  }
}

TEST_F(AutoStartTask, DeletingRemovesTheTaskAndAMissingOneIsAFailure) {
  testing_support::HostLogCapture log;
  Scheduler scheduler;
  ASSERT_TRUE(scheduler.registerOld(name_, "x"));
  std::string failure;
  EXPECT_TRUE(tasks_->DeleteAdminTask(name_, failure)) << failure;
  EXPECT_FALSE(scheduler.exists(name_));
  EXPECT_TRUE(log.has("info [NATIVE] Deleting task: " + name_));
  EXPECT_TRUE(log.has("info [NATIVE] Successfully deleted task: " + name_));

  // A second delete of the same name fails. The scheduler's file-not-found code is passed through
  // in the message.
  EXPECT_FALSE(tasks_->DeleteAdminTask(name_, failure));
  EXPECT_EQ(failure,
            "Failed to delete task or task not found: " + resultText(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  EXPECT_TRUE(log.hasPrefix("error [NATIVE] " + failure)) << log.text();
}

TEST_F(AutoStartTask, EmptyOrForeignNamesAndEmptyPathsNeverReachTheScheduler) {
  testing_support::HostLogCapture log;
  Scheduler scheduler;
  ASSERT_TRUE(scheduler.registerOld(name_, "x"));
  std::string failure;
  // Refused before COM is touched, so the task registered above still exists.
  EXPECT_FALSE(tasks_->CreateAdminTask(name_, "", "", "d", failure));
  EXPECT_EQ(failure, "Invalid task definition: the executable path is empty");
  EXPECT_TRUE(scheduler.exists(name_)) << "refused before the older task is deleted";
  EXPECT_TRUE(log.has("error [NATIVE] Invalid task definition: the executable path is empty")) << log.text();

  EXPECT_FALSE(tasks_->CreateAdminTask("", "C:\\x.exe", "", "d", failure));
  EXPECT_EQ(failure, "Invalid task definition: the task name is empty");
  EXPECT_FALSE(tasks_->DeleteAdminTask("", failure));
  EXPECT_EQ(failure, "Invalid task name for deleteTask: the task name is empty");
  // The name check refuses a name that reaches outside the root folder.
  EXPECT_FALSE(tasks_->DeleteAdminTask("..\\" + name_, failure));
  EXPECT_EQ(failure, "Invalid task name for deleteTask: the task name must not contain \\ or / nor be . or ..");
  EXPECT_TRUE(scheduler.exists(name_));
}

// Runs `operation` on a thread of its own in the given state and checks that
// the thread's COM initialisations are as many afterwards as before.
enum class Apartment { none, single, multi };

void expectApartmentKept(Apartment state, const std::function<void()>& operation) {
  // Runs on a new thread so the test thread's apartment, held by Scheduler, does not count. An
  // ASSERT failure inside ends only the lambda, and join waits for it.
  std::thread([&] {
    if (state == Apartment::single) {
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    } else if (state == Apartment::multi) {
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    operation();
    switch (state) {
      case Apartment::none:
        // S_OK on a thread that started uninitialised proves the operation left no initialisation
        // behind.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "nothing left initialised";
        CoUninitialize();
        break;
      case Apartment::single:
      case Apartment::multi: {
        const DWORD mode = state == Apartment::single ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
        // S_FALSE shows COM is still initialised in the same mode. The two CoUninitialize calls
        // balance this probe and the setup call. The S_OK after them proves the operation added no
        // count. In the multi case, ComApartment's own request fails with a mode change, so the
        // operation must not uninitialise.
        EXPECT_EQ(CoInitializeEx(nullptr, mode), S_FALSE) << "still initialised as before";
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, mode), S_OK) << "and only once";
        CoUninitialize();
        break;
      }
    }
  }).join();
}

TEST_F(AutoStartTask, EveryPathLeavesTheCallersApartmentAsItWas) {
  Scheduler scheduler;
  // Each state runs a create, which may fail under Wine, then a delete of a missing task, a
  // successful delete, and a refused create. Together they cover returns both after and before COM
  // setup.
  for (const Apartment state : {Apartment::none, Apartment::single, Apartment::multi}) {
    SCOPED_TRACE(static_cast<int>(state));
    std::string failure;
    expectApartmentKept(state, [&] { tasks_->CreateAdminTask(name_, "C:\\TolvoVPN\\TolvoVPN.exe", "", "d", failure); });
    expectApartmentKept(state, [&] { tasks_->DeleteAdminTask(name_ + ".missing", failure); });
    // Registered again each round so the successful delete has a task to remove.
    ASSERT_TRUE(scheduler.registerOld(name_, "x"));
    expectApartmentKept(state, [&] { EXPECT_TRUE(tasks_->DeleteAdminTask(name_, failure)) << failure; });
    expectApartmentKept(state, [&] { tasks_->CreateAdminTask("", "C:\\x.exe", "", "d", failure); });
  }
}

}  // namespace
}  // namespace host
