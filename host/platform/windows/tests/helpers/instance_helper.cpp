// Stands in for TolvoVPN in the Windows layer's tests (the file is named
// TolvoVPN.exe). Each mode ends with the name of an event to signal once it
// holds what it was asked to; then it lives for up to a minute.
//   hold MUTEX READY           holds the single-instance mutex
//   window MUTEX CLASS READY   also owns a hidden, minimised top-level window of that class
//   marked MUTEX MARK READY    the same with a window of a toolkit's class, marked as the
//                              program marks its main window, shown again on request
// Modes that run the program's own steps and end with a code:
//   start MUTEX MARK           the checks before the window; their exit code, 40 when the
//                              program would go on, 41 when it showed a message box
//   route SWITCH MARKER        routes the console (SWITCH 1: with --debug-console), writes
//                              MARKER to both streams, ends with 20 + the route
//   chain CONSOLE DEBUG SWITCH MARKER
//                              with a console of its own (CONSOLE 1) and as the debugger
//                              (DEBUG 1) or not, runs "route" as a program without a
//                              console of its own would start; ends with its code
#include "host/platform/windows/win_text.h"

#include <cstdio>
#include <cwchar>
#include <string>

#include "host/common/startup_steps.h"
#include "host/platform/host_platform.h"

namespace {

using host::platform::internal::toUtf8;

void signalReady(const wchar_t* name) {
  const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (!ready) ExitProcess(6);
  SetEvent(ready);
  CloseHandle(ready);
}

int liveForAMinute() {
  const ULONGLONG end = GetTickCount64() + 60000;
  while (GetTickCount64() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return 0;
}

HWND hiddenMinimisedWindow(const wchar_t* className) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = className;
  if (!RegisterClassW(&windowClass)) return nullptr;
  const HWND window = CreateWindowExW(0, className, L"TolvoVPN", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 10, 10, 300,
                                      400, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (!window) return nullptr;
  ShowWindow(window, SW_SHOWMINNOACTIVE);
  ShowWindow(window, SW_HIDE);
  return window;
}

host::platform::SingleInstanceNames namesFor(const wchar_t* mutex, const wchar_t* mark) {
  host::platform::SingleInstanceNames names = host::platform::defaultSingleInstanceNames();
  names.mutexName = toUtf8(mutex);
  names.windowClass = toUtf8(mark);
  return names;
}

// As a program with no console of its own (a GUI program) is started from
// this process; as its debugger when asked.
int runRoute(bool debug, const wchar_t* switchArgument, const wchar_t* marker) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = std::wstring(L"\"") + self + L"\" route " + switchArgument + L" " + marker;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  const DWORD flags = DETACHED_PROCESS | (debug ? DEBUG_ONLY_THIS_PROCESS : 0);
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                      &process)) {
    return 7;
  }
  if (debug) {
    for (;;) {
      DEBUG_EVENT event{};
      if (!WaitForDebugEvent(&event, 30000)) break;
      DWORD status = DBG_CONTINUE;
      if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
          event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
        status = DBG_EXCEPTION_NOT_HANDLED;
      }
      if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && event.u.CreateProcessInfo.hFile) {
        CloseHandle(event.u.CreateProcessInfo.hFile);
      }
      if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
      const bool exited = event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT;
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
      if (exited) break;
    }
  }
  WaitForSingleObject(process.hProcess, 30000);
  DWORD code = 8;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];

  if (mode == L"start" && argc >= 4) {
    bool boxShown = false;
    host::platform::setMessageBoxHandler(
        [&boxShown](const std::string&, const std::string&, host::platform::MessageIcon) { boxShown = true; });
    const std::optional<int> code = host::runStartupChecks(namesFor(argv[2], argv[3]));
    if (boxShown) return 41;
    return code ? *code : 40;
  }
  if (mode == L"route" && argc >= 4) {
    const host::ConsoleRoute route = host::routeConsole(std::wcscmp(argv[2], L"1") == 0);
    const std::string marker = toUtf8(argv[3]);
    std::fprintf(stdout, "%s out\n", marker.c_str());
    std::fprintf(stderr, "%s err\n", marker.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    return 20 + static_cast<int>(route);
  }
  if (mode == L"chain" && argc >= 6) {
    if (std::wcscmp(argv[2], L"1") == 0 && !AllocConsole()) return 9;
    return runRoute(std::wcscmp(argv[3], L"1") == 0, argv[4], argv[5]);
  }

  if (argc < 4) return 2;
  const bool withWindow = mode == L"window" || mode == L"marked";
  if (withWindow && argc < 5) return 2;
  const HANDLE mutex = CreateMutexW(nullptr, TRUE, argv[2]);
  if (!mutex) return 3;

  if (mode == L"window") {
    if (!hiddenMinimisedWindow(argv[3])) return 5;
  } else if (mode == L"marked") {
    // Named as a toolkit names its own classes, not as the search looks for.
    const HWND window = hiddenMinimisedWindow(L"Qt640QWindowIcon");
    if (!window) return 5;
    if (!host::platform::markMainWindow(reinterpret_cast<uintptr_t>(window), namesFor(argv[2], argv[3]))) return 4;
    // What the program's window does on the request: shown, restored, raised.
    host::platform::setActivationHandler([window] {
      ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
      SetForegroundWindow(window);
    });
  }

  signalReady(argv[withWindow ? 4 : 3]);
  return liveForAMinute();
}
