// Stands in for a running TolvoVPN in the Windows layer's tests (the file is
// named TolvoVPN.exe). "hold MUTEX READY" holds the single-instance mutex;
// "window MUTEX CLASS READY" also owns a hidden, minimised top-level window
// of that class. Signals the READY event, then lives for up to a minute.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  const bool withWindow = std::wcscmp(argv[1], L"window") == 0;
  if (withWindow && argc < 5) return 2;
  const HANDLE mutex = CreateMutexW(nullptr, TRUE, argv[2]);
  if (!mutex) return 3;

  if (withWindow) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = argv[3];
    if (!RegisterClassW(&windowClass)) return 4;
    const HWND window = CreateWindowExW(0, argv[3], L"TolvoVPN", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 10, 10, 300,
                                        400, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!window) return 5;
    ShowWindow(window, SW_SHOWMINNOACTIVE);
    ShowWindow(window, SW_HIDE);
  }

  const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[withWindow ? 4 : 3]);
  if (!ready) return 6;
  SetEvent(ready);
  CloseHandle(ready);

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
