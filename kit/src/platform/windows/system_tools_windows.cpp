// Windows: system tools run from the system folder by their absolute path with
// CreateProcessW (no shell, no search path) in an environment of their own,
// and documents open through the shell's "open" action.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shellapi.h>
#include <userenv.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "kit/src/platform/system_tools.h"
#include "kit/src/platform/windows/windows_text.h"

namespace kit::platform {

namespace {

using internal::narrow;
using internal::systemErrorText;
using internal::widen;

std::mutex g_runnerMutex;
ToolRunner g_runner;

// Console tools write in the code page of their console: the one this process
// has, else the OEM code page of the console Windows gives a child without one.
std::string decodeOutput(const std::string& bytes) {
  UINT codePage = GetConsoleOutputCP();
  if (codePage == 0) codePage = GetOEMCP();
  return internal::decodeToolOutput(bytes, codePage);
}

ToolResult notStarted(std::string error) {
  ToolResult result;
  result.error = std::move(error);
  return result;
}

// Keeps the first kToolOutputLimit bytes of a stream.
void appendBounded(std::string& sink, const char* data, size_t size) {
  if (sink.size() >= kToolOutputLimit) return;
  sink.append(data, std::min(size, kToolOutputLimit - sink.size()));
}

// Reads what the pipe holds without blocking; false once it is closed and empty.
bool drainAvailable(HANDLE pipe, std::string& sink, bool* progressed) {
  char buffer[4096];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr)) return false;
    if (got == 0) return true;
    appendBounded(sink, buffer, got);
    *progressed = true;
  }
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The user's default variables as the system would give a fresh log-on,
// without this process's own; empty when the system cannot say.
std::vector<std::wstring> userDefaultEnvironment() {
  std::vector<std::wstring> variables;
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, token.out()))
    return variables;
  void* block = nullptr;
  if (!CreateEnvironmentBlock(&block, token.get(), FALSE)) return variables;
  for (const wchar_t* entry = static_cast<const wchar_t*>(block); *entry; entry += wcslen(entry) + 1)
    variables.emplace_back(entry);
  DestroyEnvironmentBlock(block);
  return variables;
}

// Ends every process of the job and waits, up to a bound, until none is left:
// a process still starting when a round ends the others (a console host the
// tool was starting, say) is ended by a later round.
void endJob(HANDLE job) {
  const ULONGLONG giveUp = GetTickCount64() + 5000;
  for (;;) {
    TerminateJobObject(job, 1);
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr) ||
        accounting.ActiveProcesses == 0 || GetTickCount64() >= giveUp)
      return;
    Sleep(5);
  }
}

bool isPowerShell(const std::string& tool) {
  if (tool.size() != 10) return false;
  return std::equal(tool.begin(), tool.end(), "powershell",
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; });
}

ToolResult runTool(const std::string& tool, const std::vector<std::string>& arguments, ToolTimeLimit timeLimit) {
  if (!internal::isBareToolName(tool)) return notStarted("not a system tool name: " + tool);
  wchar_t systemDir[MAX_PATH + 1] = {};
  const UINT dirLength = GetSystemDirectoryW(systemDir, MAX_PATH);
  if (dirLength == 0 || dirLength > MAX_PATH)
    return notStarted("cannot find the system folder: " + systemErrorText(GetLastError()));
  // The shared Windows folder, never a per-user one of a terminal session.
  wchar_t windowsDir[MAX_PATH + 1] = {};
  const UINT windowsLength = GetSystemWindowsDirectoryW(windowsDir, MAX_PATH);
  if (windowsLength == 0 || windowsLength > MAX_PATH)
    return notStarted("cannot find the Windows folder: " + systemErrorText(GetLastError()));
  // PowerShell lives in a folder of its own under the system folder.
  const std::wstring folder =
      std::wstring(systemDir, dirLength) + (isPowerShell(tool) ? L"\\WindowsPowerShell\\v1.0" : L"");
  const std::wstring program = folder + L"\\" + widen(tool) + L".exe";

  std::wstring commandLine = internal::quoteWindowsArgument(program);
  for (const auto& argument : arguments) {
    bool ok = true;
    const std::wstring wide = widen(argument, &ok);
    if (!ok || argument.find('\0') != std::string::npos)
      return notStarted("an argument is not valid text: " + argument);
    commandLine += L' ';
    commandLine += internal::quoteWindowsArgument(wide);
  }

  // Tools may run elevated: nothing an unelevated process can set in this
  // process's variables or the user's (a search path, PowerShell's module
  // path) decides what they load.
  std::wstring environment = internal::toolEnvironment(
      userDefaultEnvironment(), std::wstring_view(windowsDir, windowsLength), std::wstring_view(systemDir, dirLength));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(outRead.out(), outWrite.out(), &inherit, 0) ||
      !CreatePipe(errRead.out(), errWrite.out(), &inherit, 0))
    return notStarted("cannot create a pipe: " + systemErrorText(GetLastError()));
  SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
  Handle input(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!input.valid()) return notStarted("cannot open NUL: " + systemErrorText(GetLastError()));

  // Only these three handles reach the child, whatever else this process
  // holds as inheritable at the moment.
  HANDLE inherited[3] = {input.get(), outWrite.get(), errWrite.get()};
  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<unsigned char> attributeBuffer(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize))
    return notStarted("cannot prepare the process: " + systemErrorText(GetLastError()));
  const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = outWrite.get();
  startup.StartupInfo.hStdError = errWrite.get();
  if (listed) startup.lpAttributeList = attributes;

  // The tool starts suspended and runs in a job of its own, so that a time-out
  // ends what it started too, its console host among them: a tool ended while
  // it was starting that host would otherwise leave it running for good,
  // holding the tool's streams.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL created = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                                      environment.data(), nullptr, &startup.StartupInfo, &process);
  const DWORD createError = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  outWrite.reset();
  errWrite.reset();
  input.reset();
  if (!created) return notStarted("cannot start " + tool + ": " + systemErrorText(createError));
  Handle processHandle(process.hProcess);
  Handle threadHandle(process.hThread);
  // Without a job (a caller's job that allows none inside it) only the tool
  // itself can be ended.
  if (job.valid() && !AssignProcessToJobObject(job.get(), processHandle.get())) job.reset();
  if (ResumeThread(threadHandle.get()) == static_cast<DWORD>(-1)) {
    const DWORD resumeError = GetLastError();
    TerminateProcess(processHandle.get(), 1);
    return notStarted("cannot start " + tool + ": " + systemErrorText(resumeError));
  }

  // Both pipes are drained together, or a tool that fills one would stall.
  // Reads never block, so the time limit holds even when a tool leaves its
  // output open to something it started.
  const ULONGLONG deadline = timeLimit ? GetTickCount64() + static_cast<ULONGLONG>(std::max<long long>(
                                                                timeLimit->count(), 0))
                                       : 0;
  auto remaining = [&]() -> DWORD {
    if (!timeLimit) return INFINITE;
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
  };
  std::string outputBytes;
  std::string errorBytes;
  bool outOpen = true;
  bool errOpen = true;
  bool timedOut = false;
  while (outOpen || errOpen) {
    bool progressed = false;
    if (outOpen) outOpen = drainAvailable(outRead.get(), outputBytes, &progressed);
    if (errOpen) errOpen = drainAvailable(errRead.get(), errorBytes, &progressed);
    if (!outOpen && !errOpen) break;
    if (timeLimit && remaining() == 0) {
      timedOut = true;
      break;
    }
    if (!progressed) Sleep(5);
  }
  if (!timedOut && WaitForSingleObject(processHandle.get(), remaining()) == WAIT_TIMEOUT) timedOut = true;
  if (timedOut) {
    if (job.valid()) {
      endJob(job.get());
    } else {
      TerminateProcess(processHandle.get(), 1);
    }
    WaitForSingleObject(processHandle.get(), 5000);
    bool ignored = false;
    drainAvailable(outRead.get(), outputBytes, &ignored);
    drainAvailable(errRead.get(), errorBytes, &ignored);
  }
  DWORD exitCode = 0;
  GetExitCodeProcess(processHandle.get(), &exitCode);

  ToolResult result;
  result.started = true;
  result.exitCode = timedOut ? -1 : static_cast<int>(exitCode);
  result.timedOut = timedOut;
  result.output = decodeOutput(outputBytes);
  result.errorOutput = decodeOutput(errorBytes);
  return result;
}

}  // namespace

namespace internal {

bool isBareToolName(std::string_view tool) {
  if (tool.empty()) return false;
  return std::all_of(tool.begin(), tool.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Some tools write UTF-16 with a byte-order mark instead of their code page.
std::string decodeToolOutput(const std::string& bytes, unsigned codePage) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    const size_t units = (bytes.size() - 2) / 2;
    std::wstring text(units, L'\0');
    for (size_t i = 0; i < units; ++i) {
      text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                     (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
    }
    return narrow(text.data(), text.size());
  }
  if (codePage == CP_UTF8 || bytes.empty()) return bytes;
  const int size = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (size <= 0) return bytes;
  std::wstring text(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), size);
  return narrow(text.data(), text.size());
}

namespace {

// A variable's name: up to the first '=' after the first character, so that
// the drive entries ("=C:=C:\work") keep theirs.
std::wstring_view variableName(std::wstring_view entry) {
  const size_t equals = entry.find(L'=', 1);
  return equals == std::wstring_view::npos ? entry : entry.substr(0, equals);
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

std::wstring toolEnvironment(std::vector<std::wstring> userDefaults, std::wstring_view windowsFolder,
                             std::wstring_view systemFolder) {
  const std::wstring windows(windowsFolder);
  const std::wstring system(systemFolder);
  const std::wstring powerShell = system + L"\\WindowsPowerShell\\v1.0";
  const std::array<std::pair<std::wstring_view, std::wstring>, 5> fixed = {{
      {L"SystemRoot", windows},
      {L"windir", windows},
      {L"ComSpec", system + L"\\cmd.exe"},
      {L"Path", system + L";" + windows + L";" + system + L"\\Wbem;" + powerShell + L"\\"},
      {L"PSModulePath", powerShell + L"\\Modules"},
  }};
  std::vector<std::wstring> entries;
  entries.reserve(userDefaults.size() + fixed.size());
  for (auto& entry : userDefaults) {
    // An entry without a value is no variable; a fixed one is never the user's.
    if (entry.find(L'=', 1) == std::wstring::npos) continue;
    const std::wstring_view name = variableName(entry);
    if (std::any_of(fixed.begin(), fixed.end(), [&](const auto& f) { return sameName(name, f.first); })) continue;
    entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : fixed) entries.push_back(std::wstring(name) + L"=" + value);

  // Windows looks variables up in a block sorted by name, ignoring case.
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view left = variableName(a);
    const std::wstring_view right = variableName(b);
    return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

std::wstring quoteWindowsArgument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(argument);
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      // Doubled, so that the closing quote stays a quote.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(argument[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

}  // namespace internal

void overrideToolRunner(ToolRunner runner) {
  std::lock_guard lock(g_runnerMutex);
  g_runner = std::move(runner);
}

ToolResult runSystemTool(const std::string& tool, const std::vector<std::string>& arguments, ToolTimeLimit timeLimit) {
  ToolRunner runner;
  {
    std::lock_guard lock(g_runnerMutex);
    runner = g_runner;
  }
  if (runner) return runner(tool, arguments, timeLimit);
  return runTool(tool, arguments, timeLimit);
}

namespace {
std::mutex g_openerMutex;
DocumentOpener g_opener;
}  // namespace

void overrideDocumentOpener(DocumentOpener opener) {
  std::lock_guard lock(g_openerMutex);
  g_opener = std::move(opener);
}

OpenResult openDocument(const std::string& path) {
  DocumentOpener opener;
  {
    std::lock_guard lock(g_openerMutex);
    opener = g_opener;
  }
  if (opener) return opener(path);
  bool ok = true;
  const std::wstring file = widen(path, &ok);
  if (!ok || file.empty() || path.find('\0') != std::string::npos) return {OpenOutcome::fileNotFound, "no such file"};

  // Ask the file system first: how the shell reports a missing file differs between
  // versions and, under load, between calls.
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
        return {OpenOutcome::fileNotFound, systemErrorText(error)};
      case ERROR_ACCESS_DENIED:
        return {OpenOutcome::permissionDenied, systemErrorText(error)};
      default:
        break;  // the shell may still know better, say for a share that needs a log-on
    }
  }

  // Shell extensions behind the open action may need a single-threaded apartment.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The shell's own questions and warnings stay (the security warning for a
  // file marked as downloaded among them): the caller still shows the outcome.
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL opened = ShellExecuteExW(&info);
  const DWORD error = opened ? ERROR_SUCCESS : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (opened) return {OpenOutcome::opened, {}};

  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return {OpenOutcome::fileNotFound, systemErrorText(error)};
    case ERROR_NO_ASSOCIATION:
      return {OpenOutcome::noApplication, systemErrorText(error)};
    case ERROR_ACCESS_DENIED:
      return {OpenOutcome::permissionDenied, systemErrorText(error)};
    default:
      return {OpenOutcome::failed, systemErrorText(error)};
  }
}

}  // namespace kit::platform
