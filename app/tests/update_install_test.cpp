// Installing an update from the download site of the in-process test service
// over HTTPS, with the update dialogs over the home screen: what is
// downloaded, what is refused and never opened, the progress overlay and the
// download-failed dialog, through a recording URL launcher and document
// opener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <mutex>

#include "app/pages/update_dialog.h"
#include "app/pages/vpn_home_page.h"
#include "app/services/host_channels.h"
#include "app/services/url_launcher.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/src/update_checker.h"
#include "app/tests/app_session.h"
#include "app/ui/app_dialog.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/progress_overlay.h"
#include "app/ui/screenshot.h"
#include "app/ui/windows_scaler.h"
#include "engine/errors.h"
#include "engine/method_channel.h"
#include "engine/platform.h"
#include "kit/src/platform/system_tools.h"
#include "testing/exit_recorder.h"
#include "testing/fake_clock.h"
#include "testing/process_reset.h"
#include "testing/scripted_host.h"
#include "testing/service/test_certificates.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"
#include "testing/test_installers.h"

using namespace std::chrono_literals;
using app::AppDialog;
using app::UpdateChecker;
using app::UpdateInfo;
using testing_support::PendingTask;
using testing_support::TestService;

namespace {

// Runs six rounds of the event loop, so that work posted during one round, such as a queued reply
// that posts another, gets later rounds to run in. The count is fixed, so anything that needs real
// time or an unknown number of rounds uses spinUntil or a task wait instead.
void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

// Every TLS listener in this file, the fixtures' sites and the mute site of the stall test, is
// started with this one certificate set.
const testing_support::TestCertificates& certificates() { return testing_support::trustedTestCertificates(); }

// Yields an empty array when the file cannot be opened, so a missing file compares unequal to any
// non-empty expected payload. Tests that rely on a test installer assert it is non-empty first.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the whole app against a TLS download site. The document opener is replaced by a recorder
// and the URL launcher channel is answered from the platform end, so `opened` and `launches` show
// exactly what the update flow tried to open or launch.
class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs for every test, but the reset must be registered with the process reset list only
    // once per process; the static initializer runs a single time.
    static const bool once = [] {
      testing_support::addProcessReset(&UpdateChecker::resetForTests);
      return true;
    }();
    (void)once;
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    // emplace destroys the previous test's recorder, if any, before building a fresh one, so exits
    // from one test are never counted in the next.
    exits.emplace();
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    ASSERT_TRUE(site.listenTls(certificates()));
    // Points the update checker at this site. The fixed fallback address that the failure dialog
    // opens is then built on this host and port, as the fixed string in the dialog tests shows.
    UpdateChecker::setSiteForTests(site.hostAndPort());
    // Makes the installer signed by the test maker pass the signature check, while the unsigned,
    // other-signer and altered installers are still refused.
    testing_support::trustTestSigningAuthority();
    // Records the path and reports it as opened without starting anything, so a test can tell
    // whether the flow reached the open step and with which path.
    kit::platform::overrideDocumentOpener([this](const std::string& path) {
      opened.push_back(QString::fromStdString(path));
      return kit::platform::OpenResult{kit::platform::OpenOutcome::opened, {}};
    });
    launcher = std::make_unique<engine::MethodChannel>(platformEnd, app::kUrlLauncherChannel);
    // Records every call as "method url" and answers it with canLaunch. With canLaunch false, the
    // app makes only its canLaunch query and no launch call, which is why the dialog test expects
    // one recorded call instead of two.
    launcher->setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodReply reply) {
      launches.push_back(call.method + " " + call.arguments.asMap().find("url")->asString());
      reply.success(canLaunch);
    });
    settle();
  }

  // Undoes SetUp's hooks in turn. The channel handler and the document opener go first, then the
  // window, then a settle so its deferred deletions run, and only then are the host messengers
  // cleared and the checker's state reset.
  void TearDown() override {
    engine::setUncaughtErrorHandler({});
    launcher.reset();
    kit::platform::overrideDocumentOpener({});
    scaler.reset();
    settle();
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
    UpdateChecker::resetForTests();
  }

  // Builds the app with a start-up coroutine that finishes at once, shows it through the scaler at
  // 300 by 585 by default, and requires the home page on top of the page stack. Tests that call
  // update helpers need `page`, so they call this first.
  void open(QSize size = {300, 585}) {
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<app::WindowsScaler>(root);
    scaler->resize(size);
    scaler->show();
    settle();
    page = qobject_cast<app::VpnHomePage*>(root->pages()->top());
    ASSERT_NE(page, nullptr);
  }

  QString https(const QString& path) const { return QStringLiteral("https://") + site.hostAndPort() + path; }
  // A fixed 4.6.5 release with a two-line changelog. An empty url stands for a manifest with no
  // address, and `forced` decides whether the dialog offers Later.
  static UpdateInfo update(QString url, bool forced = false) {
    UpdateInfo info;
    info.version = QStringLiteral("4.6.5");
    info.changelog = QStringLiteral("Faster connects.\nFixes for the tray.");
    info.url = std::move(url);
    info.forceUpdate = forced;
    return info;
  }
  // The installer folder inside the engine's temporary directory. The tests expect downloads,
  // refusals and the folder checks all to happen at this path.
  static QString folder() {
    return QDir(engine::temporaryDirectory()).filePath(QString::fromLatin1(app::internal::kInstallerFolderName));
  }

  QList<AppDialog*> dialogs() const { return app::shownDialogs(root->overlayHost()); }
  // Picks the failure dialog out of all shown dialogs by its object name, and yields null when
  // none is shown. The tests use the null to check that a button closed it.
  AppDialog* failureDialog() const {
    for (AppDialog* d : dialogs()) {
      if (d->objectName() == QLatin1String("downloadFailedDialog")) return d;
    }
    return nullptr;
  }
  // Saves a picture of the scaled window under the given name. Only a non-empty result from
  // saveScreenshot is checked.
  void picture(const QString& name) { EXPECT_FALSE(app::saveScreenshot(scaler.get(), name).isEmpty()); }

  // Runs doUpdate to its end; the progress values it reported.
  struct Run {
    // True when the task ended with an exception. `error` then holds that exception's what() text,
    // and `progress` holds every value passed to the callback, in order.
    bool failed = false;
    QString error;
    std::vector<double> progress;
  };
  // Waits up to 20 s for doUpdate, then settles so that the failure dialog the flow shows on its
  // way out is already present when the caller looks. The callback keeps its own share of the
  // progress vector, so the vector outlives any copy of the callback the coroutine holds.
  Run install(const UpdateInfo& info) {
    auto progress = std::make_shared<std::vector<double>>();
    PendingTask<void> task(UpdateChecker::doUpdate(page, info, [progress](double p) { progress->push_back(p); }));
    EXPECT_TRUE(task.wait(20s));
    settle();
    Run run;
    run.failed = task.failed();
    if (run.failed) {
      try {
        std::rethrow_exception(task.error());
      } catch (const std::exception& e) {
        run.error = QString::fromUtf8(e.what());
      }
    }
    run.progress = *progress;
    return run;
  }

  std::optional<testing_support::ExitRecorder> exits;
  testing_support::TestService service;
  testing_support::TestService site;
  QTcpServer nodeListener;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  std::unique_ptr<engine::MethodChannel> launcher;
  bool canLaunch = true;
  std::vector<std::string> launches;
  std::vector<QString> opened;
  app::TolvoApp* root = nullptr;
  app::VpnHomePage* page = nullptr;
  std::unique_ptr<app::WindowsScaler> scaler;
};

// Walks the naming rule case by case. Percent escapes are decoded, as in %20 becoming a space.
// Query and fragment are dropped. An empty path, a bare host or a trailing slash falls back to the
// fixed name. So do dot segments, encoded separators, a colon, reserved device names whatever
// their extension (con.exe, com1.tar.gz, while console.exe is kept), a trailing dot or space,
// control characters and any of < > " | ? *. An http address is still named from its last segment.
TEST(UpdateInstallerName, TheLastSegmentIsKeptOnlyWhenItIsAPlainSafeFileName) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://dl.example/dl/TolvoVPN_Setup_4.6.5.exe", "TolvoVPN_Setup_4.6.5.exe"},
      {"https://dl.example/dl/TolvoVPN%20Setup.exe", "TolvoVPN Setup.exe"},
      {"https://dl.example/dl/setup.exe?x=1#frag", "setup.exe"},
      {"", "TolvoVPN_X64_latest.exe"},
      {"/", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/..", "TolvoVPN_X64_latest.exe"},
      {"..", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/%2e%2e", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/.", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/a%5cb.exe", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/a%2fb.exe", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/x.exe:s", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/x.exe%3as", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/con.exe", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/NUL", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/com1.tar.gz", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/lpt9", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/console.exe", "console.exe"},
      {"https://dl.example/dl/setup.exe.", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/setup.exe%20", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/%20%20", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/a%3Cb%3E.exe", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/a%22b.exe", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/a%7Cb.exe", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/a%3Fb.exe", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/a*b.exe", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/a%0Ab.exe", "TolvoVPN_X64_latest.exe"},
      {"https://dl.example/dl/a%7Fb.exe", "TolvoVPN_X64_latest.exe"},
      {"http://dl.example/dl/plain.exe", "plain.exe"},
  };
  // Streams the URL with each failure, so a broken row can be identified among the thirty.
  for (const auto& c : cases) {
    EXPECT_EQ(app::internal::installerFileName(QString::fromUtf8(c.url)), QString::fromUtf8(c.name)) << c.url;
  }
}


// A payload that is no program: the download does not care.
QByteArray payload(qsizetype size) {
  QByteArray bytes(size, '\0');
  // Deterministic bytes that change along the buffer, so a lost, repeated or shifted chunk shows
  // in the comparison. For example, i = 1 gives 131 >> 3 = 16 and i = 2 gives 262 >> 3 = 32.
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

// Tests downloadInstaller on its own, without the app, its dialogs or the signature check, writing
// into a fresh temporary directory through the fixed target path.
class UpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site.listenTls(certificates()));
    ASSERT_TRUE(dir.isValid());
  }
  void TearDown() override { UpdateChecker::resetForTests(); }

  QString https(const QString& path) const { return QStringLiteral("https://") + site.hostAndPort() + path; }
  // Every download in this fixture goes to this one path. Because a download into an existing file
  // is refused, tests that download twice remove it in between.
  QString target() const { return dir.filePath(QStringLiteral("installer.exe")); }

  struct Run {
    bool failed = false;
    QString error;
    std::vector<double> progress;
  };
  Run download(const QString& url) {
    auto progress = std::make_shared<std::vector<double>>();
    PendingTask<void> task(
        app::internal::downloadInstaller(url, target(), [progress](double p) { progress->push_back(p); }));
    EXPECT_TRUE(task.wait(20s));
    Run run;
    run.failed = task.failed();
    if (run.failed) {
      try {
        std::rethrow_exception(task.error());
      } catch (const std::exception& e) {
        run.error = QString::fromUtf8(e.what());
      }
    }
    run.progress = *progress;
    return run;
  }

  TestService site;
  QTemporaryDir dir;
};

// 3 MiB + 17 bytes, so the last piece is a partial one. With a Content-Length, progress must rise
// from at least 0 to exactly 1.0 without ever falling. Without a length, no progress is reported
// at all, yet the whole file is still written.
TEST_F(UpdateDownload, TheFileIsWrittenWithProgressOnlyWhenTheSizeIsKnown) {
  const QByteArray bytes = payload(3 * 1024 * 1024 + 17);
  for (const bool withLength : {true, false}) {
    SCOPED_TRACE(withLength);
    // Removed first because a target that exists is never written through, as
    // ATargetThatExistsIsNeverWrittenThrough shows.
    QFile::remove(target());
    TestService::Download served{bytes};
    served.withLength = withLength;
    site.setDownload(QStringLiteral("/dl/a.exe"), served);
    const Run run = download(https(QStringLiteral("/dl/a.exe")));
    ASSERT_FALSE(run.failed) << run.error.toStdString();
    EXPECT_EQ(readAll(target()), bytes);
    if (withLength) {
      ASSERT_GT(run.progress.size(), 1u);
      EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end()));
      EXPECT_GE(run.progress.front(), 0.0);
      EXPECT_DOUBLE_EQ(run.progress.back(), 1.0);
    } else {
      EXPECT_TRUE(run.progress.empty());
    }
  }
}

// /hops/5/ reaches /dl/a.exe after five redirects and /hops/6/ after six. The limit is five, so
// the second download fails and writes nothing.
TEST_F(UpdateDownload, FiveRedirectsAreFollowedAndASixthIsRefused) {
  const QByteArray bytes = payload(4096);
  site.setDownload(QStringLiteral("/dl/a.exe"), TestService::Download{bytes});
  Run run = download(https(QStringLiteral("/hops/5/dl/a.exe")));
  ASSERT_FALSE(run.failed) << run.error.toStdString();
  EXPECT_EQ(readAll(target()), bytes);
  // Removed so that the second download does not fail merely because the target already exists.
  QFile::remove(target());
  run = download(https(QStringLiteral("/hops/6/dl/a.exe")));
  EXPECT_TRUE(run.failed);
  EXPECT_FALSE(QFile::exists(target()));
}

// Each row fails in its own way: a body cut at half its Content-Length, a claimed size with a
// four-byte body, a 404, a 500, a redirect from https down to http, an empty address, and port 1
// where nothing listens. Every row must fail with a message and leave no file behind.
TEST_F(UpdateDownload, BrokenDownloadsFailAndLeaveNoFile) {
  const QByteArray bytes = payload(512 * 1024);
  TestService::Download cut{bytes};
  cut.cutAfter = bytes.size() / 2;
  site.setDownload(QStringLiteral("/dl/cut.exe"), cut);
  TestService::Download huge{QByteArray("tiny")};
  // Written as 2LL because 2 * 1024 * 1024 * 1024 = 2147483648 is one more than the largest 32-bit
  // int.
  huge.claimedLength = 2LL * 1024 * 1024 * 1024;
  site.setDownload(QStringLiteral("/dl/huge.exe"), huge);
  TestService::Download refused{QByteArray("{\"error\":\"gone\"}")};
  refused.status = 500;
  site.setDownload(QStringLiteral("/dl/500.exe"), refused);
  site.setDownload(QStringLiteral("/dl/a.exe"), TestService::Download{bytes});
  const struct {
    QString url;
    const char* why;
  } cases[] = {
      {https(QStringLiteral("/dl/cut.exe")), "fewer bytes than the Content-Length"},
      {https(QStringLiteral("/dl/huge.exe")), "2 GB claimed, a tiny body"},
      {https(QStringLiteral("/dl/missing.exe")), "404"},
      {https(QStringLiteral("/dl/500.exe")), "500"},
      {https(QStringLiteral("/to-http/dl/a.exe")), "a redirect from https to http"},
      {QString(), "an empty address"},
      {QStringLiteral("https://127.0.0.1:1/dl/a.exe"), "nothing listens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Run run = download(c.url);
    EXPECT_TRUE(run.failed);
    EXPECT_FALSE(run.error.isEmpty());
    EXPECT_FALSE(QFile::exists(target()));
  }
  // The refused ones never reached the file, the 404 and 500 bodies included.
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

// Each stalled phase ends at its own limit on the test clock, not a moment
// earlier, and leaves no file. The send phase gets no row: a GET of a few
// hundred bytes is in the socket's buffer at once, so no site can stall it.
TEST_F(UpdateDownload, AStalledSiteEndsTheDownloadAtThePhasesLimit) {
  // Replaces the clock the downloader's timers run on. Only advance() moves the limits, so each
  // row checks the exact boundary instead of waiting 10 or 30 real seconds.
  testing_support::FakeClock clock;

  // Never accepts: its one place in the accept queue is taken, so the kernel
  // drops every further connection request unanswered.
  QTcpServer full;
  full.setListenBacklogSize(0);
  ASSERT_TRUE(full.listen(QHostAddress::LocalHost, 0));
  full.pauseAccepting();
  // This connection fills the single queue place, and it must stay open for the whole test;
  // closing it would free the place, and the first row would then connect.
  QTcpSocket queued;
  queued.connectToHost(QHostAddress::LocalHost, full.serverPort());
  ASSERT_TRUE(queued.waitForConnected(5000));
  // Accepts, and never answers the TLS handshake.
  TestService plain;
  // Listens without TLS. The download's TLS handshake therefore gets no answer, and the row's
  // limit is the same 10 s as for a site that never accepts.
  ASSERT_TRUE(plain.listen());
  plain.setStallConnections(true);
  // Completes the handshake, and never answers the request.
  TestService mute;
  ASSERT_TRUE(mute.listenTls(certificates()));
  mute.setStallConnections(true);
  // Stops half-way through the body (until released, an hour of real time).
  const QByteArray bytes = payload(256 * 1024);
  TestService::Download halted{bytes};
  // The service sends the first half and then holds the rest. 131072 of 262144 bytes makes the
  // last progress value exactly 0.5, which is what that row's readiness check waits for.
  halted.holdAfter = bytes.size() / 2;
  site.setDownload(QStringLiteral("/dl/halted.exe"), halted);

  auto progress = std::make_shared<std::vector<double>>();
  // True once the latest one-shot delay armed on the fake clock is 30 s, which the tests take as
  // the downloader having started its receive limit. The two receive rows wait for it so that the
  // clock is not advanced before the timer exists.
  const auto receiving = [&] { return !clock.oneShotDelays().empty() && clock.oneShotDelays().back() == 30s; };
  const struct {
    QString url;
    std::chrono::milliseconds limit;
    QString text;
    std::function<bool()> stalled;
    const char* why;
  } cases[] = {
      {QStringLiteral("https://127.0.0.1:%1/dl/a.exe").arg(full.serverPort()), 10s,
       QStringLiteral("安装程序下载连接超时"), [] { return true; }, "a site that never accepts"},
      {QStringLiteral("https://") + plain.hostAndPort() + QStringLiteral("/dl/a.exe"), 10s,
       QStringLiteral("安装程序下载连接超时"), [&] { return plain.connectionsAccepted() == 1; },
       "a site that accepts and never answers the handshake"},
      {QStringLiteral("https://") + mute.hostAndPort() + QStringLiteral("/dl/a.exe"), 30s,
       QStringLiteral("安装程序下载接收超时"), [&] { return mute.connectionsAccepted() == 1 && receiving(); },
       "a site that never answers the request"},
      {https(QStringLiteral("/dl/halted.exe")), 30s, QStringLiteral("安装程序下载接收超时"),
       [&] { return !progress->empty() && progress->back() == 0.5 && receiving(); },
       "a site that stops sending half-way"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A file of its own, so that a row that never ends leaves the next one whole.
    const QString file = dir.filePath(QStringLiteral("installer-%1.exe").arg(++row));
    progress->clear();
    PendingTask<void> task(
        app::internal::downloadInstaller(c.url, file, [progress](double p) { progress->push_back(p); }));
    // Waits in real time, for up to 20 s, until the row has reached its stalled phase. Only then
    // is it meaningful to move the fake clock.
    if (!QTest::qWaitFor(c.stalled, 20000)) {
      ADD_FAILURE() << "the download never reached the stalled phase";
      continue;
    }
    // Moves the clock to 1 ms short of the limit, 9999 ms for a 10 s row, and pumps events so that
    // any timer that is due would fire. The task must still be running, and the last millisecond
    // must end it with the row's text.
    clock.advance(c.limit - 1ms);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(task.done());
    clock.advance(1ms);
    if (!task.wait()) {
      ADD_FAILURE() << "still waiting after the limit";
      continue;
    }
    ASSERT_TRUE(task.failed());
    try {
      std::rethrow_exception(task.error());
    } catch (const std::exception& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), c.text);
    }
    // Each row's own file must be absent after the timeout, so a stalled download leaves no
    // partial file.
    EXPECT_FALSE(QFile::exists(file));
  }
}

TEST_F(UpdateDownload, ATargetThatExistsIsNeverWrittenThrough) {
  // A file already at the target is neither overwritten nor appended to: the download fails and
  // the planted bytes remain.
  site.setDownload(QStringLiteral("/dl/a.exe"), TestService::Download{payload(100)});
  {
    QFile planted(target());
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.write("planted");
  }
  const Run run = download(https(QStringLiteral("/dl/a.exe")));
  EXPECT_TRUE(run.failed);
  EXPECT_EQ(readAll(target()), QByteArray("planted"));
}

// Download on the failure dialog first asks canLaunch for the fixed fallback address and launches
// it only when the answer is true; the dialog closes either way. Cancel closes the dialog and
// makes no launcher call at all.
TEST_F(UpdateInstall, DownloadOpensExactlyTheFixedAddressAndCancelOnlyCloses) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string fixed = "https://" + site.hostAndPort().toStdString() + "/downloads/TolvoVPN_X64_latest.exe";
  for (const bool can : {true, false}) {
    SCOPED_TRACE(can);
    canLaunch = can;
    launches.clear();
    AppDialog* shown = app::showDownloadFailedDialog(page, QStringLiteral("boom"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->titleLabel()->text(), QStringLiteral("Download failed"));
    EXPECT_TRUE(shown->bodyLabel()->text().contains(QStringLiteral("boom")));
    QTest::mouseClick(shown->findChild<QPushButton*>(QStringLiteral("downloadFailedDownload")), Qt::LeftButton);
    // Two recorded calls when launching is allowed, the query and the launch; one when it is
    // refused.
    ASSERT_TRUE(testing_support::spinUntil([&] { return launches.size() == (can ? 2u : 1u); }));
    settle();
    EXPECT_EQ(launches.front(), "canLaunch " + fixed);
    if (can) {
      EXPECT_EQ(launches.back(), "launch " + fixed);
    }
    EXPECT_EQ(failureDialog(), nullptr);
  }
  launches.clear();
  AppDialog* shown = app::showDownloadFailedDialog(page, QStringLiteral("boom"));
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->findChild<QPushButton*>(QStringLiteral("downloadFailedCancel"))->text(), QStringLiteral("Cancel"));
  QTest::mouseClick(shown->findChild<QPushButton*>(QStringLiteral("downloadFailedCancel")), Qt::LeftButton);
  settle();
  EXPECT_EQ(failureDialog(), nullptr);
  EXPECT_TRUE(launches.empty());
}

// A forced dialog has no Later button, and neither a tap on the barrier nor Escape closes it, so
// the test dismisses it by hand. An unforced dialog closes on the barrier tap. The changelog is
// shown as plain text. Later closes the dialog without sending any request to the site.
TEST_F(UpdateInstall, TheForcedDialogHasNoLaterAndIgnoresTapsOutside) {
  ASSERT_NO_FATAL_FAILURE(open());
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    AppDialog* shown = app::UpdateDialog(update(QString(), forced)).show(page);
    ASSERT_NE(shown, nullptr);
    // The dialog may be deleted once it is dismissed. Through QPointer, a null pointer and a
    // dismissed dialog both count as closed.
    QPointer<AppDialog> alive(shown);
    EXPECT_EQ(shown->titleLabel()->text(), QStringLiteral("New version 4.6.5 available"));
    EXPECT_EQ(shown->bodyLabel()->text(), QStringLiteral("Faster connects.\nFixes for the tray."));
    EXPECT_EQ(shown->bodyLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(shown->findChild<QPushButton*>(QStringLiteral("updateDialogLater")) == nullptr, forced);
    EXPECT_NE(shown->findChild<QPushButton*>(QStringLiteral("updateDialogUpdateNow")), nullptr);
    // A tap on the barrier beside the card.
    auto* barrier = shown->findChild<app::Barrier*>();
    ASSERT_NE(barrier, nullptr);
    QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(3, 3));
    settle();
    EXPECT_EQ(alive && !alive->isDismissed(), forced);
    if (forced) {
      QTest::keyClick(shown, Qt::Key_Escape);
      settle();
      EXPECT_TRUE(alive && !alive->isDismissed());
      alive->dismiss();
    }
    settle();
  }
  AppDialog* shown = app::UpdateDialog(update(QString())).show(page);
  QPointer<AppDialog> alive(shown);
  QTest::mouseClick(shown->findChild<QPushButton*>(QStringLiteral("updateDialogLater")), Qt::LeftButton);
  settle();
  EXPECT_TRUE(!alive || alive->isDismissed());
  EXPECT_TRUE(site.getRequests().empty());
}

// For each locale the app is rebuilt after Localization::initialize, and pictures are taken of the
// plain, forced and long-changelog update dialogs and of the failure dialog. The forty-line
// changelog exercises a body taller than the 585-pixel window. scaler.reset ends the window before
// the next locale.
TEST_F(UpdateInstall, DialogPictures) {
  QString longLog;
  for (int i = 1; i <= 40; ++i) {
    longLog += QStringLiteral("%1. Improved connection stability on networks with many peers.\n").arg(i);
  }
  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(open());
    UpdateInfo info = update(QString());
    AppDialog* shown = app::UpdateDialog(info).show(page);
    settle();
    picture(QStringLiteral("update-dialog"));
    shown->dismiss();
    info.forceUpdate = true;
    shown = app::UpdateDialog(info).show(page);
    settle();
    picture(QStringLiteral("update-dialog-forced"));
    shown->dismiss();
    info.forceUpdate = false;
    info.changelog = longLog;
    shown = app::UpdateDialog(info).show(page);
    settle();
    picture(QStringLiteral("update-dialog-long"));
    shown->dismiss();
    settle();
    shown = app::showDownloadFailedDialog(page, QStringLiteral("安装程序下载失败: HTTP 404"));
    settle();
    picture(QStringLiteral("update-download-failed"));
    shown->dismiss();
    scaler.reset();
    settle();
  }
}

// The signed installer is saved in the private folder under the URL's last segment and opened once
// through its native path. This holds with and without a Content-Length, and progress follows the
// same rules as the bare download.
TEST_F(UpdateInstall, ASignedInstallerIsDownloadedWithWholeProgressAndOpened) {
  const QByteArray installer = readAll(testing_support::testInstallers().makerSigned);
  ASSERT_FALSE(installer.isEmpty());
  ASSERT_NO_FATAL_FAILURE(open());
  for (const bool withLength : {true, false}) {
    SCOPED_TRACE(withLength);
    opened.clear();
    TestService::Download download;
    download.bytes = installer;
    download.withLength = withLength;
    site.setDownload(QStringLiteral("/dl/TolvoVPN_Setup_4.6.5.exe"), download);
    const Run run = install(update(https(QStringLiteral("/dl/TolvoVPN_Setup_4.6.5.exe"))));
    EXPECT_FALSE(run.failed) << run.error.toStdString();
    const QString target = QDir(folder()).filePath(QStringLiteral("TolvoVPN_Setup_4.6.5.exe"));
    EXPECT_EQ(opened, (std::vector<QString>{QDir::toNativeSeparators(target)}));
    EXPECT_EQ(readAll(target), installer);
    if (withLength) {
      ASSERT_FALSE(run.progress.empty());
      EXPECT_DOUBLE_EQ(run.progress.back(), 1.0);
      EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end()));
    } else {
      EXPECT_TRUE(run.progress.empty());  // an unknown size reports nothing
    }
    EXPECT_EQ(failureDialog(), nullptr);
  }
  // The private folder is this user's alone.
  EXPECT_EQ(int(QFileInfo(folder()).permissions() & (QFile::WriteGroup | QFile::WriteOther | QFile::ReadOther)), 0);
}

TEST_F(UpdateInstall, FiveRedirectsAreFollowedAnOldFileIsReplaced) {
  const QByteArray installer = readAll(testing_support::testInstallers().makerSigned);
  ASSERT_NO_FATAL_FAILURE(open());
  site.setDownload(QStringLiteral("/downloads/TolvoVPN_X64_latest.exe"), TestService::Download{installer});
  // A stale file of the same name from an earlier run.
  ASSERT_TRUE(QDir().mkpath(folder()));
  // The folder is prepared owner-only, like the one the flow creates. A folder others can write to
  // is refused outright, as AFolderOrAnOldFileInTheWay shows, so a looser folder would end this
  // test before the replacement could happen.
  QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QString target = QDir(folder()).filePath(QStringLiteral("TolvoVPN_X64_latest.exe"));
  {
    QFile stale(target);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("stale");
  }
  const Run run = install(update(https(QStringLiteral("/hops/5/downloads/TolvoVPN_X64_latest.exe"))));
  EXPECT_FALSE(run.failed) << run.error.toStdString();
  EXPECT_EQ(opened, (std::vector<QString>{QDir::toNativeSeparators(target)}));
  EXPECT_EQ(readAll(target), installer);
}

// Each refused installer, bad signature or bad transfer alike, must end the same way: the task
// fails, nothing is opened, the failure dialog's body contains the error text, and no file is left
// in the folder. Cancel then closes the dialog, so across all nine rows the launcher is never
// called.
TEST_F(UpdateInstall, EveryRefusedInstallerIsNeverOpenedAndShowsTheFailureDialog) {
  const testing_support::TestInstallers installers = testing_support::testInstallers();
  const QByteArray good = readAll(installers.makerSigned);
  ASSERT_NO_FATAL_FAILURE(open());
  // Copies each download description into the site under its path before any row runs.
  const auto serve = [&](const char* path, TestService::Download download) {
    site.setDownload(QString::fromLatin1(path), std::move(download));
  };
  serve("/dl/unsigned.exe", {readAll(installers.unsignedProgram)});
  serve("/dl/stranger.exe", {readAll(installers.otherSigner)});
  serve("/dl/altered.exe", {readAll(installers.alteredAfterSigning)});
  TestService::Download cut{good};
  cut.cutAfter = good.size() / 2;
  serve("/dl/cut.exe", cut);
  TestService::Download huge{QByteArray("tiny")};
  huge.claimedLength = 2LL * 1024 * 1024 * 1024;
  serve("/dl/huge.exe", huge);
  serve("/dl/TolvoVPN_Setup_4.6.5.exe", {good});
  const struct {
    QString url;
    const char* why;
  } cases[] = {
      {https(QStringLiteral("/dl/unsigned.exe")), "unsigned"},
      {https(QStringLiteral("/dl/stranger.exe")), "signed by another certificate"},
      {https(QStringLiteral("/dl/altered.exe")), "altered after signing"},
      {https(QStringLiteral("/dl/cut.exe")), "cut short"},
      {https(QStringLiteral("/dl/huge.exe")), "2 GB claimed, tiny body"},
      {https(QStringLiteral("/dl/missing.exe")), "404"},
      {https(QStringLiteral("/hops/6/dl/TolvoVPN_Setup_4.6.5.exe")), "six redirects"},
      {https(QStringLiteral("/to-http/dl/TolvoVPN_Setup_4.6.5.exe")), "redirect to http"},
      {QString(), "no url in the manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Run run = install(update(c.url));
    EXPECT_TRUE(run.failed);
    EXPECT_TRUE(opened.empty());
    AppDialog* shown = failureDialog();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->titleLabel()->text(), QStringLiteral("Download failed"));
    EXPECT_TRUE(shown->bodyLabel()->text().contains(run.error)) << shown->bodyLabel()->text().toStdString();
    // Nothing half-written or refused stays behind to be opened later.
    EXPECT_TRUE(QDir(folder()).entryList(QDir::Files).isEmpty()) << QDir(folder()).entryList().join(' ').toStdString();
    QTest::mouseClick(shown->findChild<QPushButton*>(QStringLiteral("downloadFailedCancel")), Qt::LeftButton);
    settle();
    EXPECT_EQ(failureDialog(), nullptr);
  }
  EXPECT_TRUE(launches.empty());
}

// Four ways the folder or the old file can be in the way. Each must fail with its prefix, be
// logged to the console with the install-failure prefix, show the failure dialog, and leave the
// browser as the way out. No request reaches the site, because the failure comes before the
// download. The address ends in a slash, so the name falls back to the fixed name, the one the
// fourth row blocks with a folder.
TEST_F(UpdateInstall, AFolderOrAnOldFileInTheWayEndsLikeAnyFailureWithTheDialogAndTheBrowser) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string fixed = "https://" + site.hostAndPort().toStdString() + "/downloads/TolvoVPN_X64_latest.exe";
  const QString elsewhere = folder() + QStringLiteral("-elsewhere");
  const auto privateFolder = [](const QString& path) {
    return QDir().mkpath(path) && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  };
  const struct {
    const char* why;
    std::function<bool()> prepare;
    const char* error;
  } cases[] = {
      {"a file where the folder goes",
       [&] {
         QFile file(folder());
         return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
       },
       "无法准备安装程序目录: "},
      {"a folder others can write to",
       [&] { return QDir().mkpath(folder()) && ::chmod(folder().toLocal8Bit().constData(), 0777) == 0; },
       "无法准备安装程序目录: others can write to the folder"},
      {"a link where the folder goes",
       [&] { return privateFolder(elsewhere) && QFile::link(elsewhere, folder()); },
       "无法准备安装程序目录: the folder "},
      // A folder where the old file is: it cannot be removed as a file.
      {"an old installer that cannot be removed",
       [&] {
         return privateFolder(folder()) &&
                QDir().mkpath(QDir(folder()).filePath(QStringLiteral("TolvoVPN_X64_latest.exe/inner")));
       },
       "无法删除旧的安装程序 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row prepares its obstacle from scratch, because the cleanup at the end of the loop
    // removes the folder, its link and the other folder.
    ASSERT_TRUE(c.prepare());
    launches.clear();
    testing_support::ConsoleCapture console;
    const Run run = install(update(https(QStringLiteral("/downloads/"))));
    // The error goes on to the caller.
    EXPECT_TRUE(run.failed);
    EXPECT_TRUE(run.error.startsWith(QString::fromUtf8(c.error))) << run.error.toStdString();
    EXPECT_TRUE(console.contains("更新安装失败: " + run.error.toStdString()));
    AppDialog* shown = failureDialog();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->bodyLabel()->text().contains(run.error)) << shown->bodyLabel()->text().toStdString();
    // The browser is the way out.
    QTest::mouseClick(shown->findChild<QPushButton*>(QStringLiteral("downloadFailedDownload")), Qt::LeftButton);
    ASSERT_TRUE(testing_support::spinUntil([&] { return launches.size() == 2u; }));
    settle();
    EXPECT_EQ(launches, (std::vector<std::string>{"canLaunch " + fixed, "launch " + fixed}));
    EXPECT_EQ(failureDialog(), nullptr);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(site.getRequests().empty());
    // What was in the way was left alone.
    EXPECT_TRUE(QFileInfo(folder()).exists() || QFileInfo(folder()).isSymLink());
    QFile::remove(folder());
    QDir(folder()).removeRecursively();
    QDir(elsewhere).removeRecursively();
  }
}

// The folder's parent is everyone's temporary folder: a process of the same
// user may move the checked folder away and put its own in its place, with a
// genuine signed installer of the same name beside whatever it planted.
TEST_F(UpdateInstall, AFolderSwappedDuringTheDownloadIsRefusedAndNothingIsOpened) {
  const QByteArray installer = readAll(testing_support::testInstallers().makerSigned);
  ASSERT_FALSE(installer.isEmpty());
  ASSERT_NO_FATAL_FAILURE(open());
  TestService::Download held{installer};
  held.holdAfter = installer.size() / 2;
  site.setDownload(QStringLiteral("/dl/TolvoVPN_Setup_4.6.5.exe"), held);
  auto progress = std::make_shared<std::vector<double>>();
  PendingTask<void> task(UpdateChecker::doUpdate(page, update(https(QStringLiteral("/dl/TolvoVPN_Setup_4.6.5.exe"))),
                                                 [progress](double p) { progress->push_back(p); }));
  // Waits for the first progress value, which shows the download is writing into the original
  // folder before the swap.
  ASSERT_TRUE(testing_support::spinUntil([&] { return !progress->empty(); }));

  const QString moved = folder() + QStringLiteral("-moved");
  ASSERT_TRUE(QDir().rename(folder(), moved));
  ASSERT_TRUE(QDir().mkdir(folder()));
  ASSERT_TRUE(QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const QString planted = QDir(folder()).filePath(QStringLiteral("TolvoVPN_Setup_4.6.5.exe"));
  ASSERT_TRUE(QFile::copy(testing_support::testInstallers().makerSigned, planted));
  site.releaseDelayed();

  ASSERT_TRUE(task.wait(20s));
  settle();
  ASSERT_TRUE(task.failed());
  // The error is read through engine::describe, the same text the flow puts into the failure
  // dialog's body, as the check below shows.
  const QString error = QString::fromUtf8(engine::describe(task.error()));
  EXPECT_TRUE(error.startsWith(QStringLiteral("安装程序目录已被更改: "))) << error.toStdString();
  EXPECT_TRUE(opened.empty());
  AppDialog* shown = failureDialog();
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->bodyLabel()->text().contains(error));
  // The planted installer is not ours to remove.
  EXPECT_EQ(readAll(planted), installer);
  QDir(moved).removeRecursively();
}

// Update Now closes the dialog and shows the progress overlay at 0%. With the body held at 42 of
// every 100 bytes, the overlay reads 42%. After the release the overlay closes once the installer
// has been opened. A second run against a missing file then closes the overlay, shows the failure
// dialog and passes the 404 text on to the uncaught-error handler.
TEST_F(UpdateInstall, UpdateNowShowsTheProgressInWholePercentAndTheFailureReachesTheHandler) {
  const QByteArray installer = readAll(testing_support::testInstallers().makerSigned);
  ASSERT_NO_FATAL_FAILURE(open());
  TestService::Download held{installer};
  held.holdAfter = installer.size() * 42 / 100;
  site.setDownload(QStringLiteral("/dl/TolvoVPN_Setup_4.6.5.exe"), held);
  AppDialog* shown = app::UpdateDialog(update(https(QStringLiteral("/dl/TolvoVPN_Setup_4.6.5.exe")))).show(page);
  QTest::mouseClick(shown->findChild<QPushButton*>(QStringLiteral("updateDialogUpdateNow")), Qt::LeftButton);
  settle();
  // The update dialog must be gone before the overlay is checked, so the overlay is the only thing
  // on the host.
  EXPECT_TRUE(dialogs().isEmpty());
  ASSERT_TRUE(app::isProgressOverlayShown(root->overlayHost()));
  const auto overlayText = [&] {
    QStringList texts;
    for (QLabel* label : root->overlayHost()->findChildren<QLabel*>()) {
      if (label->isVisible()) texts << label->text();
    }
    return texts.join(QLatin1Char('|'));
  };
  EXPECT_TRUE(overlayText().contains(QStringLiteral("Downloading update… 0%"))) << overlayText().toStdString();
  ASSERT_TRUE(testing_support::spinUntil([&] { return overlayText().contains(QStringLiteral("Downloading update… 42%")); }))
      << overlayText().toStdString();
  site.releaseDelayed();
  // The overlay closes when the installation has ended, after the open.
  ASSERT_TRUE(testing_support::spinUntil([&] { return !app::isProgressOverlayShown(root->overlayHost()); }));
  EXPECT_EQ(opened.size(), 1u);

  // A failure closes the overlay, shows the dialog and goes on to the uncaught-error handler.
  auto uncaught = std::make_shared<std::vector<std::string>>();
  engine::setUncaughtErrorHandler([uncaught](std::exception_ptr e) { uncaught->push_back(engine::describe(e)); });
  shown = app::UpdateDialog(update(https(QStringLiteral("/dl/missing.exe")))).show(page);
  QTest::mouseClick(shown->findChild<QPushButton*>(QStringLiteral("updateDialogUpdateNow")), Qt::LeftButton);
  ASSERT_TRUE(testing_support::spinUntil([&] { return failureDialog() != nullptr; }));
  ASSERT_TRUE(testing_support::spinUntil([&] { return !uncaught->empty(); }));
  settle();
  EXPECT_FALSE(app::isProgressOverlayShown(root->overlayHost()));
  // Exactly one report reaches the handler, with the same text as the bare download's 404 failure.
  EXPECT_EQ(*uncaught, (std::vector<std::string>{"安装程序下载失败: HTTP 404"}));
}


// Pictures of the overlay at 0%, held before any body byte, and at 42%, in both locales.
// installUpdate is started directly instead of through the dialog. The request count is taken
// before each start, so the wait sees this round's request and not an earlier one.
TEST_F(UpdateInstall, ProgressPictures) {
  const QByteArray installer = readAll(testing_support::testInstallers().makerSigned);
  const auto overlayShows = [&](const QString& piece) {
    for (QLabel* label : root->overlayHost()->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text().contains(piece)) return true;
    }
    return false;
  };
  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(open());
    int n = 0;
    for (const qint64 holdAfter : {qint64(0), installer.size() * 42 / 100}) {
      TestService::Download held{installer};
      held.holdAfter = holdAfter;
      site.setDownload(QStringLiteral("/dl/TolvoVPN_Setup_4.6.5.exe"), held);
      const size_t requests = site.getRequests().size();
      PendingTask<void> task(app::installUpdate(page, update(https(QStringLiteral("/dl/TolvoVPN_Setup_4.6.5.exe")))));
      // The service holds the answer once the request has come.
      ASSERT_TRUE(testing_support::spinUntil([&] { return site.getRequests().size() > requests; }));
      const QString percent = holdAfter == 0 ? QStringLiteral("0%") : QStringLiteral("42%");
      // The picture waits until the expected percentage is visible, so it never shows a value from
      // before the hold.
      ASSERT_TRUE(testing_support::spinUntil([&] { return overlayShows(percent); }));
      settle();
      picture(QStringLiteral("update-progress-%1").arg(++n));
      site.releaseDelayed();
      ASSERT_TRUE(task.wait(20s));
      EXPECT_FALSE(task.failed());
      settle();
      // After a successful install the overlay must be closed before the next round starts.
      EXPECT_FALSE(app::isProgressOverlayShown(root->overlayHost()));
    }
    scaler.reset();
    settle();
  }
}

}  // namespace
