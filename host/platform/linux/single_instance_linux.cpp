// Linux stand-in for the single instance: a lock file held for the life of
// the process stands for the named mutex, and a local socket that only this
// user can reach carries a second start's request to show the window.
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/common/host_log.h"
#include "host/common/utf8_path.h"
#include "host/platform/host_platform.h"
#include "host/platform/linux/linux_internal.h"

namespace host::platform {

namespace {

constexpr char kShowRequest[] = "show\n";
constexpr char kShowAnswer[] = "ok\n";  // once the request is taken

// The user's runtime folder, or a private folder under /tmp that must belong
// to this user and nobody else.
std::filesystem::path runtimeDirectory() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && std::filesystem::is_directory(runtime.toStdString())) {
    return pathFromUtf8(runtime.toStdString());
  }
  const std::filesystem::path dir = "/tmp/tolvo-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return {};
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// The name becomes a file name: no folder parts.
std::string fileName(const std::string& name) {
  std::string out;
  for (char c : name) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  return out.empty() || out == "." || out == ".." ? std::string("_") : out;
}

// Written after the holder's id when the holder is a running instance of the
// program, which answers at its socket or keeps trying to listen there.
constexpr char kInstanceMark[] = "instance";
constexpr int kListenRetryMs = 1000;

class ActivationServer final : public QObject {
 public:
  explicit ActivationServer(const std::filesystem::path& path) : path_(QString::fromStdString(toUtf8(path))) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&server_, &QLocalServer::newConnection, this, [this] { accept(); });
    retry_.setInterval(kListenRetryMs);
    QObject::connect(&retry_, &QTimer::timeout, this, [this] { listen(); });
    listen();
  }

  static ActivationServer*& instance() {
    static ActivationServer* server = nullptr;
    return server;
  }

  void setHandler(std::function<void()> handler) {
    handler_ = std::move(handler);
    if (handler_ && pending_) {
      pending_ = false;
      handler_();
    }
  }

 private:
  // Until it listens, a second start cannot reach this instance; it keeps
  // trying, and a second start meanwhile leaves it running.
  void listen() {
    // This process holds the lock: a socket file left there is stale.
    QLocalServer::removeServer(path_);
    if (server_.listen(path_)) {
      if (retry_.isActive()) {
        retry_.stop();
        logInfo("Listening for a second start at " + path_.toStdString());
      }
      return;
    }
    if (!retry_.isActive()) {
      logError("Cannot listen for a second start at " + path_.toStdString() + ": " +
               server_.errorString().toStdString() + "; retrying");
      retry_.start();
    }
  }

  void accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > 64) socket->disconnectFromServer();
          return;
        }
        const QByteArray request = socket->readLine(64);
        if (request == kShowRequest) {
          if (handler_) {
            handler_();
          } else {
            pending_ = true;  // the window is not there yet
          }
          socket->write(kShowAnswer);
          socket->flush();
        }
        socket->disconnectFromServer();
      });
    }
  }

  QString path_;
  QLocalServer server_;
  QTimer retry_;
  std::function<void()> handler_;
  bool pending_ = false;
};

std::map<std::string, int>& heldLocks() {
  static std::map<std::string, int> locks;
  return locks;
}

std::function<void()>& activationHandler() {
  static std::function<void()> handler;
  return handler;
}

}  // namespace

namespace internal {

std::filesystem::path instanceLockPath(const std::string& mutexName) {
  const std::filesystem::path dir = runtimeDirectory();
  return dir.empty() ? dir : dir / (fileName(mutexName) + ".lock");
}

std::filesystem::path instanceSocketPath(const std::string& mutexName) {
  const std::filesystem::path dir = runtimeDirectory();
  return dir.empty() ? dir : dir / (fileName(mutexName) + ".sock");
}

}  // namespace internal

SingleInstanceNames defaultSingleInstanceNames() {
  // Parallel tests each run under a name of their own.
  const QString instance = qEnvironmentVariable("TOLVO_INSTANCE_NAME");
  return SingleInstanceNames{instance.isEmpty() ? std::string("TolvoVPN_SingleInstance_Mutex") : instance.toStdString(),
                             "APP_RUNNER_WIN32_WINDOW", "TolvoVPN", {}};
}

MutexResult createInstanceMutex(const SingleInstanceNames& names) {
  if (heldLocks().count(names.mutexName)) return MutexResult::alreadyExists;
  const std::filesystem::path path = internal::instanceLockPath(names.mutexName);
  if (path.empty()) return MutexResult::failed;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return MutexResult::failed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? MutexResult::alreadyExists : MutexResult::failed;
  }
  // The holder's id, for ending a stray holder, and whether it is a running
  // instance (that has its activation socket or keeps trying for it).
  const bool instance = QCoreApplication::instance() != nullptr;
  const std::string content = std::to_string(::getpid()) + "\n" + (instance ? std::string(kInstanceMark) + "\n" : "");
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    ::close(fd);
    return MutexResult::failed;
  }
  heldLocks()[names.mutexName] = fd;
  if (instance && !ActivationServer::instance()) {
    ActivationServer::instance() = new ActivationServer(internal::instanceSocketPath(names.mutexName));
    ActivationServer::instance()->setHandler(activationHandler());
  }
  return MutexResult::created;
}

bool activateRunningInstance(const SingleInstanceNames& names) {
  const std::filesystem::path path = internal::instanceSocketPath(names.mutexName);
  if (path.empty()) return false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(toUtf8(path)));
  if (!socket.waitForConnected(1000)) return false;
  // Only the lock's holder listens here: that is the running instance, even
  // when it is too busy to answer at once (as its window would be found).
  socket.write(kShowRequest);
  socket.waitForBytesWritten(1000);
  while (!socket.canReadLine() && socket.waitForReadyRead(2000)) {
  }
  return true;
}

int endStrayProcesses(const SingleInstanceNames& names) {
  const std::filesystem::path lock = internal::instanceLockPath(names.mutexName);
  if (lock.empty()) return 0;
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char buffer[64] = {};
  const ssize_t length = ::read(fd, buffer, sizeof(buffer) - 1);
  ::close(fd);
  if (length <= 0) return 0;
  char* rest = nullptr;
  const long pid = std::strtol(buffer, &rest, 10);
  if (pid <= 1 || pid == ::getpid()) return 0;
  // A running instance whose socket could not be reached (not listening yet,
  // or its socket file was removed) is alive: it is never ended for that.
  if (rest == std::string("\n") + kInstanceMark + "\n") {
    logWarning("The running instance (process " + std::to_string(pid) + ") cannot be reached; it is left running");
    return 0;
  }

  // Only this user's process started from this very file.
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat info {};
  if (::stat(proc.c_str(), &info) != 0 || info.st_uid != ::getuid()) return 0;
  std::error_code error;
  const std::filesystem::path theirs = std::filesystem::read_symlink(proc + "/exe", error);
  const std::filesystem::path ours = names.executablePath.empty() ? currentExecutablePath() : names.executablePath;
  if (error || ours.empty() || theirs != std::filesystem::weakly_canonical(ours, error)) return 0;
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return 0;
  return 1;
}

// The request comes through the socket here, whatever the window is.
bool markMainWindow(uintptr_t, const SingleInstanceNames&) { return true; }

void setActivationHandler(std::function<void()> handler) {
  activationHandler() = handler;
  if (ActivationServer* server = ActivationServer::instance()) server->setHandler(std::move(handler));
}

}  // namespace host::platform
