// A small tool for the runner's tests, copied into the system folder under a
// name of the test's own: "sleep <ms>" sleeps, "flood <bytes>" writes that
// many bytes to its standard output, "tree <ms>" starts itself to sleep that
// long on the same streams and says "started", then each exits with code 7.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const long long amount = std::atoll(argv[2]);
  if (std::strcmp(argv[1], "sleep") == 0) {
    Sleep(static_cast<DWORD>(amount));
  } else if (std::strcmp(argv[1], "flood") == 0) {
    const std::string chunk(65536, 'x');
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    for (long long left = amount; left > 0;) {
      const DWORD size = static_cast<DWORD>(left < 65536 ? left : 65536);
      DWORD written = 0;
      if (!WriteFile(out, chunk.data(), size, &written, nullptr)) return 3;
      left -= written;
    }
  } else if (std::strcmp(argv[1], "tree") == 0) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + std::to_wstring(amount);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) return 3;
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    DWORD written = 0;
    WriteFile(startup.hStdOutput, "started", 7, &written, nullptr);
  } else {
    return 2;
  }
  return 7;
}
