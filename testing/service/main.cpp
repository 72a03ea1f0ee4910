// The local test service as a program, serving the demo data set (and TLS
// listeners for its nodes on free ports, which the node list it serves names,
// so that the latency probe finds them, and a support room with a conversation
// in it; the client's device stays unregistered):
//   tolvo-test-service [--demo] [--admin-devices] [--update-installer FILE] [--host 127.0.0.1] [--port 18443]
// With --update-installer its download site (plain http on the same port)
// offers a version newer than this build's, whose installer is FILE.
// With --port 0 it takes a free port. Once every listener is up it prints
// "tolvo-test-service: listening on ws://<host>:<port>/ws"; a port it cannot
// take (another instance on a fixed --port) ends it with code 1.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHostAddress>
#include <chrono>
#include <cstdio>
#include <string>

#include "package_info.h"
#include "testing/service/test_service.h"

namespace {

// This build's version with a build number one higher: newer by the client's rule.
QString nextVersion() {
  const QString current = QStringLiteral(TOLVO_VERSION_TEXT);
  const qsizetype plus = current.indexOf(QLatin1Char('+'));
  if (plus < 0) return current + QStringLiteral("+1");
  return current.left(plus + 1) + QString::number(current.mid(plus + 1).toLongLong() + 1);
}

// The manifest and the installer of an update, served on the service's own port.
void offerUpdate(testing_support::TestService& service, const QByteArray& installer) {
  const QString path = QStringLiteral("/downloads/TolvoVPN_X64_latest.exe");
  testing_support::TestService::Download download;
  download.bytes = installer;
  // Half of it, then a pause, so that the progress is seen.
  download.holdAfter = installer.size() / 2;
  download.resumeAfter = std::chrono::milliseconds(1500);
  service.setDownload(path, download);
  const QJsonObject manifest{
      {QStringLiteral("version"), nextVersion()},
      {QStringLiteral("changelog"), QStringLiteral("本地测试服务提供的更新。\n安装程序由测试签名机构签名。")},
      {QStringLiteral("url"), QStringLiteral("http://") + service.hostAndPort() + path},
      {QStringLiteral("force_update"), false},
  };
  testing_support::TestService::ManifestAnswer answer;
  answer.body = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
  service.setManifest(answer);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("tolvo-test-service"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Local test service: WebSocket at /ws with demo nodes."));
  parser.addHelpOption();
  const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Address to listen on."),
                                QStringLiteral("address"), QStringLiteral("127.0.0.1"));
  const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port to listen on (0: any free port)."),
                                QStringLiteral("port"), QStringLiteral("18443"));
  const QCommandLineOption demo(QStringLiteral("demo"),
                                QStringLiteral("Serve the demo data set (a few countries of nodes, a support "
                                               "conversation); else no nodes and an empty support room."));
  const QCommandLineOption adminDevices(
      QStringLiteral("admin-devices"),
      QStringLiteral("Devices that register are support administrators' (to try the administrator views)."));
  const QCommandLineOption updateInstaller(
      QStringLiteral("update-installer"),
      QStringLiteral("Offer an update newer than this build on the download site, with this installer."),
      QStringLiteral("file"));
  parser.addOption(demo);
  parser.addOption(updateInstaller);
  parser.addOption(adminDevices);
  parser.addOption(host);
  parser.addOption(port);
  parser.process(app);

  bool portOk = false;
  const uint portNumber = parser.value(port).toUInt(&portOk);
  const QHostAddress address(parser.value(host));
  if (!portOk || portNumber > 65535 || address.isNull()) {
    std::fprintf(stderr, "tolvo-test-service: bad --host or --port\n");
    return 2;
  }

  QByteArray installer;
  if (parser.isSet(updateInstaller)) {
    QFile file(parser.value(updateInstaller));
    if (!file.open(QIODevice::ReadOnly) || (installer = file.readAll()).isEmpty()) {
      std::fprintf(stderr, "tolvo-test-service: cannot read the installer %s\n", qPrintable(file.fileName()));
      return 2;
    }
  }

  testing_support::TestService service;
  if (!parser.isSet(demo)) service.setClientConfig(ClientConfigResponse());
  if (!service.listen(static_cast<quint16>(portNumber), address)) {
    std::fprintf(stderr, "tolvo-test-service: cannot listen on %s:%u (is another tolvo-test-service still running?)\n",
                 qPrintable(address.toString()), portNumber);
    return 1;
  }
  service.chat().setNewDevicesAdmin(parser.isSet(adminDevices));
  if (!installer.isEmpty()) offerUpdate(service, installer);
  if (parser.isSet(demo)) {
    testing_support::addDemoChat(service.chat());
    // Downloads take a moment, so that a picture's spinner is seen.
    service.setDownloadDelay(std::chrono::milliseconds(1200));
    std::string error;
    if (!testing_support::serveDemoNodes(service, &error)) {
      std::fprintf(stderr, "tolvo-test-service: %s\n", error.c_str());
      return 1;
    }
  }
  std::printf("tolvo-test-service: listening on ws://%s/ws\n", qPrintable(service.hostAndPort()));
  std::fflush(stdout);
  return app.exec();
}
