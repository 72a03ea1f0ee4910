// No secret in anything the client writes. The node's credential and the whole
// device id are read back from every byte written: the application log (which
// is also the plugin's shared log), the host log, and the console (stdout and
// stderr), after a full connect and disconnect through the stand-in plugin and
// after a start with no plugin registered. Everything on the road is real:
// the host's channels with the credential store, the start-up sequence, the
// user state, the configuration generator, the tunnel control and the plugin.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QTcpServer>
#include <QTest>
#include <memory>
#include <string>

#include "app/config/vpn_config_generator.h"
#include "app/services/host_channels.h"
#include "app/src/bootstrap.h"
#include "app/src/user.h"
#include "engine/errors.h"
#include "engine/messenger.h"
#include "engine/platform.h"
#include "engine/plugin_registrar.h"
#include "host/common/host_log.h"
#include "host/host_channels.h"
#include "host/host_services.h"
#include "kit/diag_archive_password.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/diag_archive.h"
#include "kit/src/utils/diagnostic_log.h"
#include "kit/src/utils/log.h"
#include "kit/src/wire.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"

namespace {

using kit::TolvoVpnKit;
using kit::VpnStatus;
using testing_support::PendingTask;

// Long and unlike anything else in a log line, so a hit is never chance.
constexpr char kNodeAuth[] = "node-auth-7Qx2LmV9pZ";
// The diagnostic archives' password of this build.
constexpr char kArchivePassword[] = TOLVO_DIAG_ARCHIVE_PASSWORD;

struct NoWindow final : host::WindowControl {
  void postShow() override {}
  void postHide() override {}
  void setTitle(const std::string&) override {}
  void setTrayStatus(int32_t) override {}
  void requestExit() override {}
};

// Everything the process writes to its console while it lives.
class ConsoleRecorder {
 public:
  ConsoleRecorder() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  ~ConsoleRecorder() { stop(); }
  const std::string& stop() {
    if (!stopped_) {
      std::fflush(stdout);
      std::fflush(stderr);
      text_ = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
      stopped_ = true;
    }
    return text_;
  }

 private:
  bool stopped_ = false;
  std::string text_;
};

// Every file in `folder` and below whose name matches `pattern`, read whole.
QByteArray everyFileIn(const QString& folder, const QString& pattern = QStringLiteral("*")) {
  QByteArray all;
  QDirIterator files(folder, {pattern}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    all += "\n==> " + file.fileName().toUtf8() + "\n" + file.readAll();
  }
  return all;
}

class SecretScan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.listen());
    kit::TolvoApi::setInstanceAddress(service.hostAndPort(), false);
    app::setHostMessenger(&appEnd);
    TolvoVpnKit::setMessenger(&appEnd);
    ASSERT_TRUE(host::GetLogger());
  }
  void TearDown() override {
    kit::TolvoApi::instance().dispose();
    testing_support::settleEventLoop();
    app::setHostMessenger(nullptr);
    TolvoVpnKit::setMessenger(nullptr);
  }

  void registerStandInPlugin() {
    QLibrary library(QStringLiteral(TOLVO_VPN_KIT_PLUGIN_PATH));
    auto registerPlugin =
        reinterpret_cast<engine::PluginRegisterFunction>(library.resolve("TolvoVpnKitPluginCApiRegisterWithRegistrar"));
    ASSERT_NE(registerPlugin, nullptr) << library.errorString().toStdString();
    registrar = std::make_unique<engine::PluginRegistrar>(platformEnd, QStringLiteral("TolvoVpnKitPluginCApi"));
    registerPlugin(registrar.get());
  }

  // The start-up sequence, then the configuration of a node on `port` with
  // the node's credential, as the home screen builds it.
  engine::Map startUpAndConfigure(quint16 port) {
    PendingTask<void> startUp(app::bootstrapApp());
    EXPECT_TRUE(startUp.wait(std::chrono::seconds(30)));
    EXPECT_FALSE(startUp.failed()) << engine::describe(startUp.error());

    VpnNode node;
    node.set_ip("127.0.0.1");
    node.set_code("jp-1");
    node.set_name("Tokyo 1");
    node.mutable_hysteria()->set_port(port);
    node.mutable_hysteria()->set_auth(kNodeAuth);
    VpnNodesResponse list;
    CountryNodes group;
    *group.add_nodes() = node;
    kit::putCountryNodes(list, "JP", group);
    kit::nodesSignal().set(std::make_shared<const VpnNodesResponse>(list));
    PendingTask<void> selecting(app::User::instance().selectVpnNode(node));
    EXPECT_TRUE(selecting.wait());
    PendingTask<engine::Map> generating(app::generateVpnConfig(node));
    EXPECT_TRUE(generating.wait());
    engine::Map config = generating.value();

    // The scan means something only when both secrets were on the road.
    deviceId = app::User::instance().secureId().toStdString();
    EXPECT_GE(deviceId.size(), 16u);
    EXPECT_EQ(*config.find("device_id"), engine::Value(deviceId));
    EXPECT_EQ(*config.find("auth"), engine::Value(kNodeAuth));
    return config;
  }

  // The application log (the plugin's shared log too), the host log and the console.
  std::string everythingWritten(ConsoleRecorder& console) {
    PendingTask<QString> flushing(kit::Logger::getLogContent());
    EXPECT_TRUE(flushing.wait());
    host::GetLogger()->flush();
    const QString appLog = kit::Logger::logFilePath();
    EXPECT_FALSE(appLog.isEmpty());
    QByteArray files = everyFileIn(QFileInfo(appLog).absolutePath());
    const host::LogDirectory hostLogs = host::GetLogDirectory();
    // The host log folder also holds the storage, which keeps the node on purpose.
    files += everyFileIn(QString::fromStdString(hostLogs.path.string()),
                         QString::fromLatin1(host::kLogFileName) + QLatin1Char('*'));
    return files.toStdString() + "\n==> console\n" + console.stop();
  }

  // A hit prints where it is, never the secret itself.
  static void expectAbsent(const std::string& written, const std::string& secret, const char* what) {
    const size_t at = written.find(secret);
    EXPECT_EQ(at, std::string::npos) << what << " at offset " << at << " of " << written.size();
  }
  void expectNoSecretIn(const std::string& written) {
    EXPECT_EQ(written.find(kNodeAuth), std::string::npos) << written;
    EXPECT_EQ(written.find(deviceId), std::string::npos) << written;
    expectAbsent(written, kArchivePassword, "the archive password");
  }

  testing_support::TestService service;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  NoWindow window;
  host::HostChannels hostChannels{platformEnd, window, host::defaultHostServices()};
  std::unique_ptr<engine::PluginRegistrar> registrar;
  std::string deviceId;
};

TEST_F(SecretScan, AFullConnectAndDisconnectThroughTheStandInPluginWritesNoSecret) {
  ConsoleRecorder console;
  registerStandInPlugin();
  QTcpServer node;
  ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
  const engine::Map config = startUpAndConfigure(node.serverPort());

  TolvoVpnKit::toggleVpn(config);
  ASSERT_TRUE(QTest::qWaitFor([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::connected; }, 20000));
  TolvoVpnKit::toggleVpn(std::nullopt);
  ASSERT_TRUE(QTest::qWaitFor([] { return TolvoVpnKit::vpnStatusSignal().peek() == VpnStatus::disconnected; }, 20000));

  const std::string written = everythingWritten(console);
  // Each writer was really read: the application, the plugin in the shared file, the host.
  EXPECT_NE(written.find("[连接流程] _startVpn: 完成"), std::string::npos);
  EXPECT_NE(written.find("[VpnKitPlugin] startVpn accepted"), std::string::npos);
  EXPECT_NE(written.find("onVpnStateChanged: -> Disconnected"), std::string::npos);
  EXPECT_NE(written.find("runner.log"), std::string::npos);
  expectNoSecretIn(written);
}

TEST_F(SecretScan, AStartWithTheTunnelPluginMissingWritesNoSecret) {
  ConsoleRecorder console;
  const engine::Map config = startUpAndConfigure(443);

  TolvoVpnKit::toggleVpn(config);
  ASSERT_TRUE(QTest::qWaitFor(
      [] { return TolvoVpnKit::vpnErrorSignal().peek()->type == QStringLiteral("StartError"); }, 20000));
  EXPECT_EQ(TolvoVpnKit::vpnStatusSignal().peek(), VpnStatus::disconnected);

  const std::string written = everythingWritten(console);
  EXPECT_NE(written.find("[连接流程] _startVpn: 失败: "), std::string::npos);
  expectNoSecretIn(written);
}

// What a diagnostic log sending does in the kit: the log read and the report
// collected, the text packed into its archive and uploaded. The password is in
// none of the logs, the console, the text or the archive's bytes.
TEST_F(SecretScan, ADiagnosticLogPackedAndUploadedWritesNoPassword) {
  ConsoleRecorder console;
  startUpAndConfigure(443);
  PendingTask<QByteArray> collecting(kit::collectDiagnosticLogText());
  ASSERT_TRUE(collecting.wait(std::chrono::seconds(60)));
  const QByteArray text = collecting.value();
  const kit::DiagnosticLogNames names = kit::diagnosticLogNames(kit::clock().now());
  const kit::ArchiveResult archive = kit::packDiagnosticArchive(names.logName, text);
  ASSERT_TRUE(archive.ok()) << archive.error.toStdString();
  PendingTask<ChatMediaUploadResponse> uploading(
      kit::TolvoApi::instance().chatUploadMedia(archive.bytes, names.archiveName, QStringLiteral("application/zip")));
  ASSERT_TRUE(uploading.wait(std::chrono::seconds(30)));
  ASSERT_FALSE(uploading.failed()) << engine::describe(uploading.error());
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].body, archive.bytes);

  const std::string written = everythingWritten(console);
  expectNoSecretIn(written);
  expectAbsent(text.toStdString(), kArchivePassword, "the archive password in the text");
  expectAbsent(archive.bytes.toStdString(), kArchivePassword, "the archive password in the archive");
  EXPECT_NE(text.indexOf("========== APPLICATION LOGS =========="), -1);
}

}  // namespace
