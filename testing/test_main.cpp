// Test main for every GoogleTest program of the tree. Each test process gets a
// private HOME and XDG folders so that parallel runs and the developer's own
// data never collide, and a Qt application on the offscreen platform.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

#include "engine/application.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);

  QTemporaryDir home(QDir::tempPath() + "/tolvo-test-XXXXXX");
  if (!home.isValid()) return 2;
  const QByteArray root = home.path().toUtf8();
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
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("TOLVO_INSTANCE_NAME", ("tolvo-test-" + QByteArray::number(qint64(::getpid()))).constData(), 0);

  engine::Application app(argc, argv);
  return RUN_ALL_TESTS();
}
