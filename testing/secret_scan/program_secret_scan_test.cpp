// The real program, the real application module beside it, run as a child
// until its window has been shown for a while: neither its host log, nor the
// application log, nor its console holds the whole device id. Once with the
// tunnel plugin beside it and once from a copy without it.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <string>

#include "app/services/platform_utils.h"
#include "engine/platform.h"
#include "host/common/host_log.h"
#include "host/host_services.h"
#include "kit/diag_archive_password.h"

namespace {

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The program until it exits by itself after its screenshot; stdout and stderr.
QByteArray runProgram(const QString& program, const QString& libraries = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();  // the test's private folders
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("TOLVO_SCREENSHOT"), QDir::temp().filePath(QStringLiteral("secret-scan.png")));
  env.insert(QStringLiteral("TOLVO_SCREENSHOT_DELAY_MS"), QStringLiteral("3000"));  // not before 3 s
  env.insert(QStringLiteral("TOLVO_EXIT_AFTER_SCREENSHOT"), QStringLiteral("1"));
  if (!libraries.isEmpty()) env.insert(QStringLiteral("LD_LIBRARY_PATH"), libraries);
  QProcess process;
  process.setProcessEnvironment(env);
  process.start(program, {});
  EXPECT_TRUE(process.waitForStarted());
  if (!process.waitForFinished(30000)) {
    ADD_FAILURE() << "the program did not end";
    process.kill();
    process.waitForFinished();
  }
  return process.readAllStandardOutput() + "\n==> stderr\n" + process.readAllStandardError();
}

// The host log and the application log (which the plugin shares). Without its
// plugin the program stops before the application starts, so there may be no
// application log to read.
QByteArray logsWritten(bool applicationRan = true) {
  const QString support = engine::supportDirectory();
  QByteArray all;
  for (const QString& path : {QString::fromStdString(host::GetLogDirectory().path.string()) + QLatin1Char('/') +
                                  QString::fromLatin1(host::kLogFileName),
                              support + QStringLiteral("/logs/tolvovpn.log")}) {
    if (applicationRan || path.endsWith(QString::fromLatin1(host::kLogFileName))) {
      EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    }
    all += "\n==> " + path.toUtf8() + "\n" + readAll(path);
  }
  return all;
}

// The id the program made and the application sent on: read from the same
// credential store after the run, as the application turns it into text.
std::string deviceIdOfThisMachine() {
  const std::vector<uint8_t> bytes = host::defaultHostServices().secureIdBinary();
  const QString id =
      app::internal::secureIdText(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())))
          .toUpper();
  EXPECT_GE(id.size(), 16);
  return id.toStdString();
}

void expectNoDeviceIdIn(const QByteArray& written) {
  const std::string id = deviceIdOfThisMachine();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(written.toStdString().find(id), std::string::npos) << id << " in\n" << written.toStdString();
  // Nor the diagnostic archives' password; a hit says where, not what.
  const size_t password = written.toStdString().find(TOLVO_DIAG_ARCHIVE_PASSWORD);
  EXPECT_EQ(password, std::string::npos) << "the archive password at offset " << password;
}

TEST(ProgramSecretScan, ARunWithTheTunnelPluginWritesNoDeviceId) {
  const QByteArray console = runProgram(QStringLiteral(SECRET_SCAN_PROGRAM));
  const QByteArray written = logsWritten() + "\n==> console\n" + console;
  // The application got as far as the device identity.
  EXPECT_TRUE(written.contains("从 PlatformUtils 获取到 SecureID: ")) << written.toStdString();
  expectNoDeviceIdIn(written);
}

TEST(ProgramSecretScan, ARunWithoutTheTunnelPluginWritesNoDeviceId) {
  // A copy of the program and its application module, with no plugin library beside it.
  const QString dir = QDir::temp().filePath(QStringLiteral("no-plugin"));
  ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/data")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(SECRET_SCAN_PROGRAM), dir + QStringLiteral("/TolvoVPN")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(SECRET_SCAN_APP_MODULE), dir + QStringLiteral("/data/app.so")));
  const QByteArray console =
      runProgram(dir + QStringLiteral("/TolvoVPN"), QFileInfo(QStringLiteral(SECRET_SCAN_PROGRAM)).absolutePath());
  const QByteArray written = logsWritten(false) + "\n==> console\n" + console;
  EXPECT_TRUE(written.contains("tolvo_vpn_kit_plugin")) << "the missing library is named\n" << written.toStdString();
  expectNoDeviceIdIn(written);
}

}  // namespace
