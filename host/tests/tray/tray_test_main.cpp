// Test main of the tray's tests on a real X server: its own Xvfb (the
// display number comes back through -displayfd), Qt on xcb, and a private
// HOME and XDG folders as every test program has.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/application.h"

namespace {

// The display's number, or -1; `server` is the Xvfb process.
int startXvfb(pid_t& server) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return -1;
  server = ::fork();
  if (server == 0) {
    ::close(pipeEnds[0]);
    const std::string fd = std::to_string(pipeEnds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  std::string number;
  char c = 0;
  while (server > 0 && ::read(pipeEnds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(pipeEnds[0]);
  return number.empty() ? -1 : std::atoi(number.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  QTemporaryDir home(QDir::tempPath() + "/tolvo-tray-test-XXXXXX");
  if (!home.isValid()) return 2;
  const QByteArray root = home.path().toUtf8();
  for (const auto& [variable, sub] : {std::pair{"HOME", ""}, std::pair{"XDG_CONFIG_HOME", "/.config"},
                                      std::pair{"XDG_DATA_HOME", "/.local/share"},
                                      std::pair{"XDG_CACHE_HOME", "/.cache"}, std::pair{"XDG_RUNTIME_DIR", "/.runtime"}}) {
    QDir().mkpath(QString::fromUtf8(root + sub));
    ::setenv(variable, (root + sub).constData(), 1);
  }
  ::chmod((root + "/.runtime").constData(), 0700);
  ::setenv("TOLVO_INSTANCE_NAME", ("tolvo-tray-test-" + std::to_string(::getpid())).c_str(), 1);

  pid_t server = -1;
  const int display = startXvfb(server);
  if (display < 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    if (server > 0) ::kill(server, SIGTERM);
    return 2;
  }
  ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  int result = 1;
  {
    engine::Application app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return result;
}
