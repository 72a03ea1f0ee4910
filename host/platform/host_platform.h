#pragma once
// What only the operating system gives the host. Plain C++ with standard types
// so that the Windows implementation builds with mingw-w64 without Qt; the
// Linux implementation is a set of stand-ins that let the program run here.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::platform {

// ---- language, rights, process ----

// The user's default user-interface language as a Windows language id
// (primary language in the low 10 bits, sublanguage above them).
uint16_t userDefaultUiLanguage();
// The user's default locale name as Windows names it ("zh-CN", "en-US"); on
// Linux from LC_ALL, LC_MESSAGES or LANG, the first that is set. Nothing when
// the system gives none.
std::optional<std::string> userDefaultLocaleName();

// Membership of the built-in Administrators group. Tests force an answer with
// overrideAdministratorMembership; the Linux stand-in also fails when the
// environment sets TOLVO_TEST_NOT_ADMIN=1.
bool isMemberOfAdministrators();
void overrideAdministratorMembership(std::optional<bool> member);

uint32_t currentProcessId();
std::filesystem::path currentExecutablePath();
void sleepMilliseconds(uint32_t ms);

// ---- errors ----

// The calling thread's last system error (GetLastError, errno here).
uint32_t lastErrorCode();
// The system's message text for a code in the user's language, UTF-8 and
// otherwise unchanged; empty when the system has none.
std::string systemErrorText(uint32_t code);

// ---- message boxes ----

enum class MessageIcon { warning, information };

// Topmost, no owner; returns once the user has closed it. Tests capture the
// boxes with setMessageBoxHandler (a box would block a headless run).
void showMessageBox(const std::string& title, const std::string& text, MessageIcon icon);
using MessageBoxHandler = std::function<void(const std::string& title, const std::string& text, MessageIcon icon)>;
void setMessageBoxHandler(MessageBoxHandler handler);  // empty: the system's box again

// ---- debugger output ----

bool debuggerAttached();
// The system's debug-string output. Tests capture it with setDebugOutputHandler.
void debugOutput(std::string_view utf8);
using DebugOutputHandler = std::function<void(std::string_view)>;
void setDebugOutputHandler(DebugOutputHandler handler);

// ---- single instance ----

struct SingleInstanceNames {
  std::string mutexName;       // the machine-wide mutex (a lock file here)
  std::string windowClass;     // the main window's class, the mark of a running instance
  std::string executableName;  // matched without regard to case
  // Only processes started from this file are ever ended; empty: this process's own.
  std::filesystem::path executablePath;
};
SingleInstanceNames defaultSingleInstanceNames();

enum class MutexResult { created, alreadyExists, failed };
// Created owned; once created it stays held until the process ends. On
// failure the system's last error still holds the reason.
MutexResult createInstanceMutex(const SingleInstanceNames& names);
// Finds the running instance's main window, by its class or by the mark of
// markMainWindow, and brings it forward (shown and restored, whichever it
// needs; a marked window is asked to do it itself). False when there is none.
bool activateRunningInstance(const SingleInstanceNames& names);
// Ends the other processes of the same executable file, user and session;
// a process that cannot be opened is skipped. Returns how many were ended.
int endStrayProcesses(const SingleInstanceNames& names);
// Marks the program's main window so that a second start finds it whatever
// class the toolkit gave it, and takes that start's request to come forward
// (Windows: a window property named as the window class, and the window's
// show message; nothing to do here, where a socket carries the request).
// False when the window could not be marked.
bool markMainWindow(uintptr_t nativeWindow, const SingleInstanceNames& names);
// Where a second start's request to come forward arrives in this process, on
// the main thread: the toolkit shows and raises its own window, so that its
// idea of the window's state stays true. A request that came before the
// handler was set is delivered when it is set.
void setActivationHandler(std::function<void()> handler);

// ---- termination ----

// Where SIGTERM and SIGINT arrive (a log-out, Ctrl+C): on the event loop, one
// call per signal, given "SIGTERM" or "SIGINT". The first call starts catching
// them, for the rest of the process; an empty handler drops them. Windows has
// no such signals: nothing there.
void setTerminationHandler(std::function<void(const char* signalName)> handler);

// ---- threads ----

// The main thread's single-threaded COM apartment (nothing to do here).
bool initializeComApartment();
void uninitializeComApartment();

// ---- console ----

bool attachToParentConsole();  // and reopen the standard streams onto it
bool allocateConsole();        // a console of its own, standard streams on it
// Creates the file anew (others may read and write it) and makes it the
// process's standard output and error. False when it cannot be created.
bool redirectStandardStreams(const std::filesystem::path& file);

// ---- files ----

// Roaming application data + company + product, not created here. The
// application module's support folder is the same folder.
std::filesystem::path hostLogDirectoryPath();

// A file opened for appending, shared for reading and writing with others, so
// that two processes logging to it both keep their lines.
class AppendFile {
 public:
  explicit AppendFile(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool isOpen() const;
  // One write call; false when it failed.
  bool write(std::string_view bytes);
  // Down to the disk on Windows; the Linux stand-in leaves it to the kernel.
  void flush();

 private:
  intptr_t handle_;
};

// ---- theme ----

// "AppsUseLightTheme" under the current user's personalisation key; nothing
// when it cannot be read.
std::optional<uint32_t> readAppsUseLightTheme();
// The frame's immersive dark mode (desktop window manager attribute 20).
bool setDarkFrame(uintptr_t nativeWindow, bool dark);
// The frame after the user's app theme: dark for "AppsUseLightTheme" 0,
// light for any other value; when it cannot be read nothing is set and the
// system's default frame stays. Gives what the frame was asked to be.
std::optional<bool> applyFrameTheme(uintptr_t nativeWindow);

// ---- credentials ----

struct CredentialRead {
  enum class Status { found, notFound, failed };
  Status status = Status::notFound;
  std::vector<uint8_t> blob;
  uint32_t error = 0;  // the system's code when the read failed
};

// Generic credentials of the current user on this machine.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialRead read(const std::string& target) = 0;
  // Replaces an entry of the same target. On failure *error gets the system's code.
  virtual bool write(const std::string& target, const std::vector<uint8_t>& blob, const std::string& userName,
                     uint32_t* error) = 0;
};
CredentialStore& systemCredentialStore();

// 16 bytes of a new GUID in its in-memory order (first field little-endian).
std::optional<std::vector<uint8_t>> generateGuid();

}  // namespace host::platform
