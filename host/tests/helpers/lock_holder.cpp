// Holds a single-instance lock file like a running instance that does not
// answer: "lock_holder LOCKFILE [MARK]", with MARK written on the line after
// its id as the program marks itself. Prints "ready" once it holds the lock,
// then sleeps until it is ended.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 3;
  std::string pid = std::to_string(::getpid()) + "\n";
  if (argc > 2) pid += std::string(argv[2]) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) return 4;
  std::printf("ready\n");
  std::fflush(stdout);
  ::sleep(120);
  return 0;
}
