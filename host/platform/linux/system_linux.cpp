// Linux stand-ins: language from the locale, the administrator check that a
// test switch can fail, message boxes, debugger output, console routing, the
// host log's folder and file, and GUIDs.
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QUuid>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "engine/platform.h"
#include "host/common/tray_model.h"
#include "host/common/utf8_path.h"
#include "host/platform/host_platform.h"
#include "host/platform/linux/linux_internal.h"
#include "host/platform/platform_internal.h"

namespace host::platform {

namespace internal {

uint16_t languageIdForLocale(const std::string& localeName) {
  constexpr uint16_t kChinese = 0x04;
  const auto id = [](uint16_t primary, uint16_t sub) { return static_cast<uint16_t>(primary | (sub << 10)); };
  std::string name = localeName;
  for (char& c : name) c = c == '-' ? '_' : c;
  if (name != "zh" && name.rfind("zh_", 0) != 0) return id(0x09, 1);  // English (United States)
  const auto has = [&name](const char* part) { return (name + '_').find(std::string("_") + part + '_') != std::string::npos; };
  if (has("CN")) return id(kChinese, 2);
  if (has("TW")) return id(kChinese, 1);
  if (has("HK")) return id(kChinese, 3);
  if (has("SG")) return id(kChinese, 4);
  if (has("MO")) return id(kChinese, 5);
  return id(kChinese, 0);
}

bool systemIsMemberOfAdministrators() {
  // There is no such group here; tests end up on the refused path this way.
  return qEnvironmentVariable("TOLVO_TEST_NOT_ADMIN") != QLatin1String("1");
}

void systemMessageBox(const std::string& title, const std::string& text, MessageIcon icon) {
  // Program-level tests read the box instead of facing a dialog nobody closes.
  const QByteArray capture = qgetenv("TOLVO_TEST_MESSAGE_BOX_FILE");
  if (!capture.isEmpty()) {
    std::ofstream out(capture.toStdString(), std::ios::app | std::ios::binary);
    out << (icon == MessageIcon::warning ? "warning" : "information") << '\n' << title << '\n' << text << "\n\n";
    return;
  }
  const bool headless = !qobject_cast<QApplication*>(QCoreApplication::instance()) ||
                        QGuiApplication::platformName() == QLatin1String("offscreen") ||
                        QGuiApplication::platformName() == QLatin1String("minimal");
  if (headless) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    return;
  }
  QMessageBox box(icon == MessageIcon::warning ? QMessageBox::Warning : QMessageBox::Information,
                  QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

void systemDebugOutput(std::string_view utf8) {
  // Like the debug-string output on Windows: only a debugger sees it.
  if (!debuggerAttached()) return;
  std::fwrite(utf8.data(), 1, utf8.size(), stderr);
  std::fflush(stderr);
}

}  // namespace internal

std::optional<std::string> userDefaultLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return localeNameFromPosix(value);
  }
  return std::nullopt;
}

uint16_t userDefaultUiLanguage() { return internal::languageIdForLocale(engine::systemLocaleName().toStdString()); }

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

std::filesystem::path currentExecutablePath() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

void sleepMilliseconds(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t lastErrorCode() { return static_cast<uint32_t>(errno); }

std::string systemErrorText(uint32_t code) {
  if (code == 0) return {};
  char buffer[256] = {};
  const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
  return text ? std::string(text) : std::string();
}

bool debuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
  }
  return false;
}

bool initializeComApartment() { return true; }
void uninitializeComApartment() {}

// Started from a terminal, the streams are on it already.
bool attachToParentConsole() { return ::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO); }

// The debugger's terminal holds the streams; there is nothing to allocate.
bool allocateConsole() { return true; }

bool redirectStandardStreams(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  return true;
}

std::filesystem::path hostLogDirectoryPath() { return pathFromUtf8(engine::supportDirectory().toStdString()); }

AppendFile::AppendFile(const std::filesystem::path& path)
    : handle_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}

AppendFile::~AppendFile() {
  if (isOpen()) ::close(static_cast<int>(handle_));
}

bool AppendFile::isOpen() const { return handle_ >= 0; }

bool AppendFile::write(std::string_view bytes) {
  if (!isOpen()) return false;
  // O_APPEND: each write lands at the end, whoever else appends meanwhile.
  const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
  return written == static_cast<ssize_t>(bytes.size());
}

void AppendFile::flush() {
  // Each record went to the kernel in its own write, so a program that dies
  // loses none of them. A sync to the disk per record (what Windows does)
  // costs 1 to 30 ms each here and would double the time to the first frame.
}

std::optional<uint32_t> readAppsUseLightTheme() { return std::nullopt; }

bool setDarkFrame(uintptr_t, bool) { return false; }

std::optional<std::vector<uint8_t>> generateGuid() {
  const QUuid uuid = QUuid::createUuid();
  std::vector<uint8_t> bytes;
  bytes.reserve(16);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(uuid.data1 >> (8 * i)));
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<uint8_t>(uuid.data2 >> (8 * i)));
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<uint8_t>(uuid.data3 >> (8 * i)));
  for (uchar b : uuid.data4) bytes.push_back(b);
  return bytes;
}

}  // namespace host::platform
