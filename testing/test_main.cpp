// Test main for every GoogleTest program of the tree. Each test process gets a
// private HOME and XDG folders so that parallel runs and the developer's own
// data never collide, and a Qt application on the offscreen platform.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <vector>

#include "engine/application.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/platform/device_info.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/storage.h"
#include "kit/src/utils/vpn_health_monitor.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/process_reset.h"

namespace {

std::vector<std::function<void()>>& resets() {
  static std::vector<std::function<void()>> list;
  return list;
}

// Removes what is under `dir`. A file the process still has open (a
// process-wide log) is only emptied: its writer appends and goes on with it,
// as it would in a fresh process.
void empty(const std::filesystem::path& dir, const std::set<std::filesystem::path>& open) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (open.count(entry.path())) {
      if (entry.is_regular_file(ec)) fs::resize_file(entry.path(), 0, ec);
      continue;
    }
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
      empty(entry.path(), open);
    }
    fs::remove(entry.path(), ec);  // a folder that keeps an open file stays
  }
}

std::set<std::filesystem::path> openFiles() {
  std::set<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec) out.insert(target);
  }
  return out;
}

// Empties the private HOME and makes its folders again, with the variables
// that point at them (a test may have changed one).
void makeHome(const QByteArray& root) {
  empty(root.toStdString(), openFiles());
  const auto setDir = [&](const char* var, const char* sub) {
    const QByteArray path = root + sub;
    QDir().mkpath(QString::fromUtf8(path));
    ::setenv(var, path.constData(), 1);
  };
  setDir("HOME", "");
  setDir("XDG_CONFIG_HOME", "/.config");
  setDir("XDG_DATA_HOME", "/.local/share");
  setDir("XDG_CACHE_HOME", "/.cache");
  setDir("XDG_RUNTIME_DIR", "/.runtime");
  ::chmod((root + "/.runtime").constData(), 0700);
  setDir("TMPDIR", "/tmp");
}

// What one test leaves behind is gone before the next starts.
class ProcessReset : public ::testing::EmptyTestEventListener {
 public:
  explicit ProcessReset(QByteArray home) : home_(std::move(home)) {}

  void OnTestEnd(const ::testing::TestInfo&) override {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    for (auto it = resets().rbegin(); it != resets().rend(); ++it) (*it)();
    kit::TolvoVpnKit::resetForTests();
    kit::VpnHealthMonitor::anomalySignal().set(nullptr);
    kit::GlobalStorage::resetForTests();
    kit::TolvoApi::resetForTests();
    kit::Logger::resetForTests();
    kit::platform::overrideDocumentOpener({});
    kit::platform::overrideDeviceInfoReader({});
    makeHome(home_);
  }

 private:
  QByteArray home_;
};

}  // namespace

void testing_support::addProcessReset(std::function<void()> reset) { resets().push_back(std::move(reset)); }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);

  QTemporaryDir home(QDir::tempPath() + "/tolvo-test-XXXXXX");
  if (!home.isValid()) return 2;
  const QByteArray root = home.path().toUtf8();
  makeHome(root);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("TOLVO_INSTANCE_NAME", ("tolvo-test-" + QByteArray::number(qint64(::getpid()))).constData(), 0);

  engine::Application app(argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessReset(root));
  return RUN_ALL_TESTS();
}
