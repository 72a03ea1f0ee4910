// The tray on a real X server, with the real main window and the scripted
// application module: no tray, a tray that a helper stands in for (it counts
// dock requests), the tooltip, the menu's labels and its actions.
#include "host/platform/linux/tray_linux.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/common/tray_model.h"
#include "host/program_icon.h"
#include "host/tests/common/test_names.h"
#include "host/tests/host_fixture.h"

namespace host {
namespace {

using engine::List;
using engine::Map;
using engine::Value;
using testing_support::HostLogCapture;

constexpr char kWindowControl[] = "com.tolvovpn.app/window_control";

// The owner windows named by the tray announcements ("MANAGER" on the root)
// that the application's X event handling has reached. Qt handles an event
// right after its native filters have seen it.
class TrayAnnouncements final : public QAbstractNativeEventFilter {
 public:
  // Interns MANAGER over Qt's own xcb connection. When the application is not on X11 or the
  // request fails, manager_ stays XCB_ATOM_NONE and the filter records nothing, so seen() stays
  // false.
  TrayAnnouncements() {
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
      xcb_connection_t* connection = x11->connection();
      // 7 is the length of "MANAGER". only_if_exists 0 creates the atom if it is missing, so it is
      // the same atom the helper interns.
      const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, 7, "MANAGER");
      if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr)) {
        manager_ = reply->atom;
        std::free(reply);
      }
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  // Reaches the application again, so a QCoreApplication must exist for the whole life of this
  // object.
  ~TrayAnnouncements() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
  bool seen(uint32_t owner) const { return owners_.contains(owner); }

  // Every path returns false, so Qt still handles each event itself; the filter only watches.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || manager_ == XCB_ATOM_NONE) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The low seven bits hold the event code. The top bit marks an event sent by another client,
    // as the helper's XSendEvent announcement is.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    // data32[2] is the owner window, the third long of the helper's announcement. Format 32 is
    // what lets the data be read as 32-bit words.
    if (client->format == 32 && client->type == manager_) owners_.insert(client->data.data32[2]);
    return false;
  }

 private:
  xcb_atom_t manager_ = XCB_ATOM_NONE;
  QSet<uint32_t> owners_;
};

// Owns the tray selection while it runs; tells the icon windows docked in it.
// Ready once the application has handled the tray's announcement as well: a
// tray announced after the icon was shown makes Qt destroy the icon's window
// and dock a new one, a second icon in the counts.
class TrayHelper {
 public:
  // Waits up to 30 s for the start and then up to 20 s for the output. If either wait runs out,
  // ready_ stays false, which is why the tests assert ready() before they create the icon.
  TrayHelper() {
    process_.start(QStringLiteral(HOST_TRAY_HELPER), {});
    // Both checks are needed. "ready" says the helper has sent its announcement, and seen(owner())
    // says the application has handled it too. Until the manager line arrives, owner() is 0.
    // Members are built in declaration order, so the filter is already installed when the process
    // starts.
    ready_ = process_.waitForStarted(30000) &&
             QTest::qWaitFor([this] { return read().contains("ready") && announcements_.seen(owner()); }, 20000);
  }
  // Closing the helper's input is what makes it give up the selection, so no tray outlives the
  // test.
  ~TrayHelper() { release(); }
  bool ready() const { return ready_; }
  // Distinct icon windows, not dock requests: a request repeated for the same
  // window is no second icon.
  int icons() {
    QSet<QByteArray> windows;
    for (const QByteArray& line : read().split('\n'))
      if (line.startsWith("icon ")) windows.insert(line.mid(5));
    return static_cast<int>(windows.size());
  }
  // A helper that has already ended, or never started, is left alone, so the destructor can call
  // this after a test already has.
  void release() {
    if (process_.state() == QProcess::NotRunning) return;
    // End of input ends the helper's read loop, and it releases the selection and destroys its
    // windows before it exits. If that takes over five seconds, it is killed.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill();
  }

 private:
  const QByteArray& read() {
    // Waits up to 50 ms for new output, which paces the qWaitFor polls that call this. output_
    // keeps everything read so far, so no line is lost between calls.
    process_.waitForReadyRead(50);
    output_ += process_.readAllStandardOutput();
    return output_;
  }
  // The window that owns the selection, 0 until the helper has told it.
  uint32_t owner() const {
    // Parses "manager <id>" with toUInt, which also gives 0 for text it cannot read. X window ids
    // fit in 32 bits.
    for (const QByteArray& line : output_.split('\n'))
      if (line.startsWith("manager ")) return line.mid(8).toUInt();
    return 0;
  }
  TrayAnnouncements announcements_;  // before the helper starts
  QProcess process_;
  QByteArray output_;
  bool ready_ = false;
};

class LinuxTray : public testing_support::HostWindowFixture {
 protected:
  void SetUp() override {
    HostWindowFixture::SetUp();
    // Set before start(), which each test calls afterwards, so the window it starts works with
    // this tray object and the test can inspect it.
    services_.tray = tray_;
  }
  void TearDown() override {
    HostWindowFixture::TearDown();
    // The tray locale is kept until reset, so otherwise a test that changed LC_ALL would pass its
    // language on to the next test.
    internal::resetTrayLocale();
    ::unsetenv("LC_ALL");
  }

  Map create() { return call(kWindowControl, "createTrayIcon"); }

  // Opens the menu and reads its items back: labels, "-" for a separator.
  std::vector<std::string> menu() {
    tray_->ShowTrayMenu();
    std::vector<std::string> items;
    QMenu* open = tray_->openMenu();
    // No icon means no open menu, and the list comes back empty.
    if (!open) return items;
    for (QAction* action : open->actions()) items.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    return items;
  }
  void trigger(const char* name) {
    ASSERT_NE(tray_->openMenu(), nullptr);
    // Actions are found by object name, not by label, so this works in every locale.
    auto* action = tray_->openMenu()->findChild<QAction*>(QString::fromLatin1(name));
    ASSERT_NE(action, nullptr) << name;
    action->trigger();
    tray_->openMenu()->close();
  }
  void saveMenuPicture(const std::string& language) {
    QMenu* open = tray_->openMenu();
    ASSERT_NE(open, nullptr);
    QTest::qWait(100);
    const QString dir = QStringLiteral(HOST_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    EXPECT_TRUE(open->grab().save(dir + QStringLiteral("/tray-menu-%1.png").arg(QString::fromStdString(language))));
  }

  std::shared_ptr<platform::LinuxTrayIcon> tray_ = std::make_shared<platform::LinuxTrayIcon>();
};

// With no helper, nobody owns the tray selection. Each create answers that the taskbar is missing
// and logs both lines again, so a failure is not remembered between attempts.
TEST_F(LinuxTray, WithoutATrayTheTaskbarIsMissingEachTime) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "a real X server, not offscreen";
  start();
  HostLogCapture log;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(create(), success(kTrayTaskbarMissing));
  }
  EXPECT_EQ(log.count("info [NATIVE] Shell_TrayWnd: 未找到"), 2);
  EXPECT_EQ(log.count("error [NATIVE] 系统托盘服务未启动！这通常发生在开机启动时，需要重试"), 2);
  EXPECT_FALSE(log.has("info [NATIVE] ✅ 托盘图标创建成功！"));
  tray_->ShowTrayMenu();
  EXPECT_EQ(tray_->openMenu(), nullptr) << "no icon, no menu";
}

TEST_F(LinuxTray, ATrayTakesOneIconAndItsTooltips) {
  start();
  // Accepted even with no icon; the check after create shows that it was not kept.
  ASSERT_EQ(call(kWindowControl, "updateTrayTooltip", Map{{"tooltip", "before"}}), success());
  TrayHelper helper;
  ASSERT_TRUE(helper.ready());
  HostLogCapture log;
  EXPECT_EQ(create(), success(int32_t{0}));
  EXPECT_TRUE(log.has("info [NATIVE] Shell_TrayWnd: 找到"));
  EXPECT_TRUE(log.has("info [NATIVE] ✅ 托盘图标创建成功！"));
  ASSERT_NE(tray_->icon(), nullptr);
  EXPECT_TRUE(tray_->icon()->isVisible());
  EXPECT_EQ(tray_->icon()->toolTip(), QString::fromStdU16String(GetTrayText("app_name")))
      << "an update before the icon was ignored";

  EXPECT_EQ(create(), success(int32_t{0}));
  EXPECT_TRUE(log.has("info [NATIVE] 托盘图标已存在，跳过创建"));
  // Waits for the first dock, then 300 ms more so that a late second dock would still be counted.
  ASSERT_TRUE(QTest::qWaitFor([&] { return helper.icons() >= 1; }, 20000));
  QTest::qWait(300);
  EXPECT_EQ(helper.icons(), 1) << "a second create adds no second icon";

  // 126 a's, then an emoji of two UTF-16 units, then b's. A cut at 127 units would split the
  // emoji, so the shown text stops before it, at 126 a's.
  const QString longText = QString(126, QLatin1Char('a')) + QStringLiteral("🚀") + QString(72, QLatin1Char('b'));
  // An empty tooltip falls back to the application name. 127 units pass whole, and 128 are cut to
  // 127.
  const struct {
    QString sent, shown;
  } tooltips[] = {
      {QStringLiteral("澄序VPN - 已连接"), QStringLiteral("澄序VPN - 已连接")},
      {QString(), QString::fromStdU16String(GetTrayText("app_name"))},
      {QString(127, QLatin1Char('x')), QString(127, QLatin1Char('x'))},
      {QString(128, QLatin1Char('x')), QString(127, QLatin1Char('x'))},
      {longText, QString(126, QLatin1Char('a'))},
  };
  for (const auto& t : tooltips) {
    ASSERT_EQ(call(kWindowControl, "updateTrayTooltip", Map{{"tooltip", t.sent.toStdString()}}), success());
    EXPECT_EQ(tray_->icon()->toolTip(), t.shown) << t.sent.toStdString();
  }

  ASSERT_EQ(call(kWindowControl, "exitApp"), success());
  // exitApp answers before the window is gone, so the test waits for the destruction.
  ASSERT_TRUE(QTest::qWaitFor([this] { return window_->isDestroyed(); }, 20000));
  EXPECT_EQ(tray_->icon(), nullptr) << "the window's end takes the icon away";
}

TEST_F(LinuxTray, TheFirstItemFollowsTheStatusInTheTrayLocale) {
  start();
  TrayHelper helper;
  ASSERT_TRUE(helper.ready());
  ASSERT_EQ(create(), success(int32_t{0}));
  // The status picks the first label: in the English rows, 3 gives disconnect, 1 cancel, and 4, 7
  // and -1 connect. zh_TW with a modifier and zh_HK give the traditional labels, while zh_SG, C
  // and POSIX fall back to English.
  const struct {
    const char* lcAll;
    int32_t status;
    std::vector<std::string> items;
    const char* picture;  // saved under this language
  } cases[] = {
      {"zh_CN.UTF-8", 3, {"断开 VPN", "-", "显示 澄序VPN", "-", "退出"}, "zh-CN"},
      {"zh_CN.UTF-8", 0, {"连接 VPN", "-", "显示 澄序VPN", "-", "退出"}, nullptr},
      {"zh_TW.UTF-8@x", 1, {"取消連接", "-", "顯示 澄序VPN", "-", "退出"}, nullptr},
      {"zh_HK.UTF-8", 2, {"斷開 VPN", "-", "顯示 澄序VPN", "-", "退出"}, nullptr},
      {"en_US.UTF-8", 1, {"Cancel Connection", "-", "Show TolvoVPN", "-", "Exit"}, "en"},
      {"en_US.UTF-8", 4, {"Connect VPN", "-", "Show TolvoVPN", "-", "Exit"}, nullptr},
      {"C", 7, {"Connect VPN", "-", "Show TolvoVPN", "-", "Exit"}, nullptr},
      {"POSIX", -1, {"Connect VPN", "-", "Show TolvoVPN", "-", "Exit"}, nullptr},
      {"zh_SG.UTF-8", 3, {"Disconnect VPN", "-", "Show TolvoVPN", "-", "Exit"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll) + " status " + std::to_string(c.status));
    ::setenv("LC_ALL", c.lcAll, 1);
    // LC_ALL outranks the other variables, and the reset makes the next label read it.
    internal::resetTrayLocale();
    ASSERT_EQ(call(kWindowControl, "updateVpnStatus", Value(c.status)), success());
    EXPECT_EQ(menu(), c.items);
    if (c.picture) saveMenuPicture(c.picture);
    tray_->openMenu()->close();
  }
  // 2^31 travels as a 64-bit integer: refused, and the label keeps the stored status.
  ASSERT_EQ(call(kWindowControl, "updateVpnStatus", Value(int64_t{1} << 31)).find("kind")->asString(), "error");
  // The last stored status is 3 under zh_SG, whose labels are English.
  EXPECT_EQ(menu().front(), "Disconnect VPN");
}

TEST_F(LinuxTray, TheMenusActionsReachTheApplicationAndShowTheWindow) {
  start();
  TrayHelper helper;
  ASSERT_TRUE(helper.ready());
  ASSERT_EQ(create(), success(int32_t{0}));

  menu();
  trigger("trayToggle");
  // trayActions lists the actions the application module has received, one per triggered item.
  ASSERT_TRUE(QTest::qWaitFor([this] { return script("trayActions").asList().size() == 1; }, 20000));
  EXPECT_EQ(script("trayActions"), Value(List{"toggleVpn"}));

  // Hidden first, so that the window showing again is the action's doing.
  window_->hide();
  menu();
  trigger("trayShow");
  EXPECT_TRUE(QTest::qWaitFor([this] { return window_->isVisible(); }, 20000));

  window_->hide();
  // Emitting the signal stands in for a click on the docked icon.
  emit tray_->icon()->activated(QSystemTrayIcon::Trigger);  // a left click
  EXPECT_TRUE(QTest::qWaitFor([this] { return window_->isVisible(); }, 20000));

  emit tray_->icon()->activated(QSystemTrayIcon::Context);  // a right click
  ASSERT_NE(tray_->openMenu(), nullptr);
  trigger("trayExit");
  ASSERT_TRUE(QTest::qWaitFor([this] { return script("trayActions").asList().size() == 2; }, 20000));
  EXPECT_EQ(script("trayActions"), Value(List{"toggleVpn", "exitApp"}));
  EXPECT_TRUE(window_->exitTimerActive());
}

TEST_F(LinuxTray, TheIconIsTheProgramsOwn) {
  start();
  TrayHelper helper;
  ASSERT_TRUE(helper.ready());
  HostLogCapture log;
  ASSERT_EQ(create(), success(int32_t{0}));
  EXPECT_TRUE(log.has("info [NATIVE] 成功加载应用图标"));
  EXPECT_FALSE(log.has("info [NATIVE] 使用默认系统图标"));
  ASSERT_NE(tray_->icon(), nullptr);
  const QIcon shown = tray_->icon()->icon();
  ASSERT_FALSE(shown.isNull());
  EXPECT_EQ(shown.pixmap(32).toImage(), programIcon().pixmap(32).toImage());
  EXPECT_EQ(window_->windowIcon().pixmap(32).toImage(), shown.pixmap(32).toImage()) << "the window's is the same";
}

}  // namespace
}  // namespace host
