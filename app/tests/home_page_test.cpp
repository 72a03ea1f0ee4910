// The home page as drawn, inside the root and the scaler at the host's
// window size: the status line, the connect button, the server section, the
// header and the banner, driven through the real kit and user state.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include "app/pages/home_layout.h"
#include "app/pages/vpn_connect_button.h"
#include "app/pages/vpn_home_page.h"
#include "app/services/connectivity_events.h"
#include "app/services/host_channels.h"
#include "app/src/app_main.h"
#include "app/src/localization.h"
#include "app/src/system_tray_manager.h"
#include "app/src/tolvo_app.h"
#include "app/src/update_checker.h"
#include "app/src/user.h"
#include "app/tests/app_session.h"
#include "app/tests/keyboard_walk.h"
#include "app/ui/elided_label.h"
#include "app/ui/focus_mark.h"
#include "app/ui/haptics.h"
#include "app/ui/page_stack.h"
#include "app/ui/screenshot.h"
#include "app/ui/theme.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"
#include "engine/method_channel.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/src/utils/vpn_health_monitor.h"
#include "kit/src/wire.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/fake_clock.h"
#include "testing/node_lists.h"
#include "testing/scripted_host.h"
#include "testing/standin_plugin.h"
#include "testing/task_runner.h"
#include "kit/src/platform/system_tools.h"
#include "testing/service/test_certificates.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"

using namespace std::chrono_literals;
using app::VpnConnectButton;
using app::WindowsScaler;
using kit::TolvoVpnKit;
using kit::VpnStatus;

namespace {

// Builds a node with only the fields the page reads: a fixed address, the code, the name and a
// country that is JP unless one is given. The plugin fixture's reachable() starts from it and
// overwrites the address and port.
VpnNode node(const std::string& code, const std::string& name, const std::string& country = "JP") {
  VpnNode n;
  n.set_ip("198.51.100.1");
  n.set_code(code);
  n.set_name(name);
  n.set_countrycode(country);
  return n;
}

using testing_support::nodeList;

// Wraps an optional error type in the shared, immutable error value that the kit's error signal
// carries, with the second field left empty. An empty optional still gives a non-null value, so
// rows without an error type set a real value whose type is empty.
kit::VpnErrorValue errorOf(std::optional<QString> type) {
  return std::make_shared<const kit::VpnError>(kit::VpnError{std::move(type), std::nullopt});
}

// Runs six rounds of pending events, so work that handlers of earlier queued work post also gets
// to run. The page and the user defer part of their updates to later turns, as the saved-node note
// in SetUp says.
void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

// Fixture for the page tests. SetUp brings up the local service, strings, storage, the node and
// config signals, the messengers and the user, in that order, and each test builds the page itself
// through open(). TearDown destroys the scaler first, which takes the page with it, as
// ClosedPageLeavesNothingRunning checks. Only after that are the messengers cleared.
class HomePage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The API client talks to the local service; only the tests that need it start it.
    ASSERT_TRUE(service.listen());
    // Points the API client at the service that has just started listening, so any request the
    // page makes lands there.
    kit::TolvoApi::setInstanceAddress(service.hostAndPort(), false);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    // Storage is opened before User::initialize below, which runs against it.
    QCoro::waitFor(kit::GlobalStorage::init(QDir(engine::supportDirectory()).filePath("TolvoVPN")));
    // The node and config signals are process-wide, so they are cleared here in case an earlier
    // test left values in them.
    kit::nodesSignal().set(nullptr);
    kit::configSignal().set(nullptr);
    // The app side and the kit both send host messages through appEnd; the scripted host answers
    // them on the paired platform end.
    app::setHostMessenger(&appEnd);
    TolvoVpnKit::setMessenger(&appEnd);
    // PendingTask drives the coroutine. If wait() returns true and failed() returns false,
    // initialization finished without an error.
    testing_support::PendingTask<void> init(app::User::initialize());
    ASSERT_TRUE(init.wait());
    ASSERT_FALSE(init.failed());
    user = &app::User::instance();
    settle();  // the saved node is read in the next turn
    // The fake clock is created only after the user is set up. From here on, the page's timed work
    // (fades, toast expiry, the title tap window, spinner frames) moves only when a test calls
    // advance().
    clock.emplace();
    // Each haptic pulse is recorded in order, so a test can check the exact sequence, for example
    // a single medium pulse after a favourite toggle.
    app::setHapticRecorder([this](app::HapticPulse p) { pulses.push_back(p); });
  }

  // Order matters here. The page goes first, then toasts and the haptic recorder, then pending
  // events are drained, and only then are the messengers cleared, so anything sent while the page
  // closes still finds a messenger.
  void TearDown() override {
    scaler.reset();
    app::ToastUtil::clear();
    app::setHapticRecorder(nullptr);
    settle();
    app::setHostMessenger(nullptr);
    TolvoVpnKit::setMessenger(nullptr);
  }

  // The root with the real home page, inside the scaler at the window's size.
  void open(QSize size = {300, 585}) {
    // The start task given to the root ends at once, so after an event round the home page is on
    // top of the page stack. HomePageOutOfSight passes a start that waits instead.
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    // The scaler wraps the root, and its size is the window size in pixels. The page lays out in
    // units derived from it: 300x585 pixels gives a 400x780 layout box, as SizesAtTheHostWindow
    // checks.
    scaler = std::make_unique<WindowsScaler>(root);
    scaler->resize(size);
    scaler->show();
    settle();
    // qobject_cast gives null if the top page is anything other than the home page, and the next
    // assertion turns that into a fatal failure. That failure only returns from open(), not from
    // the test.
    page = qobject_cast<app::VpnHomePage*>(root->pages()->top());
    ASSERT_NE(page, nullptr);
    settle();
  }

  // Looks up a descendant of the scaler by object name. If none is found, it records a non-fatal
  // failure naming the control and returns null.
  template <class T = QWidget>
  T* find(const char* name) const {
    T* w = scaler->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  VpnConnectButton* button() const { return find<VpnConnectButton>("vpnConnectButton"); }
  QString serverTitle() const { return find<app::ElidedLabel>("serverTitle")->text(); }
  QString serverSubtitle() const { return find<app::ElidedLabel>("serverSubtitle")->text(); }
  // The favourite control exposes its icon through the iconName property, so tests compare names
  // such as globe, star and star-fill rather than pixels.
  QString favoriteIcon() const { return find<QToolButton>("favoriteButton")->property("iconName").toString(); }
  // Saves a screenshot of the whole scaler under the given name; an empty returned path counts as
  // a failure.
  void picture(const char* name) { EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name)).isEmpty()); }

  // The service answers the registration checks behind the badge with these
  // counts, and the API client is started.
  void startChat() {
    // Every chat registration request gets an already-registered reply. The unread counts are read
    // from the fixture fields when the request is answered, so pushUnread can change them between
    // requests.
    service.setHandler(CHAT_REGISTER, [this](const PBMessage&) {
      PBMessage reply;
      auto* r = reply.mutable_chatregisterresponse();
      r->set_alreadyregistered(true);
      r->set_privateunreadcount(privateUnread);
      r->set_replyunreadcount(replyUnread);
      return std::optional<PBMessage>(reply);
    });
    ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient());
  }
  // Sets the counts and sends a push, which has the page ask again.
  void pushUnread(std::int64_t privateCount, std::int64_t replies) {
    privateUnread = privateCount;
    replyUnread = replies;
    // Baseline for the first wait below: only a request that arrives after the push may satisfy
    // it.
    const int asked = service.countReceived(CHAT_REGISTER);
    // Past the spacing of count requests, a push asks at once.
    if (clock) clock->advance(app::kChatUnreadSpacing);
    // The clock is advanced past the spacing just before this, so the page re-asks for counts at
    // once instead of deferring the request.
    service.pushChat(ChatPushEvent());
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.countReceived(CHAT_REGISTER) > asked; }, 20000));
    // The page's count must equal the sum of the two service counts; for example, 3 private and 4
    // replies give 7. Both waits give up after 20 s rather than hanging.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->state().chatUnreadCount().peek() == privateCount + replies; }, 20000));
    settle();
  }

  testing_support::TestService service;
  std::int64_t privateUnread = 0;
  std::int64_t replyUnread = 0;

  // Member order matters: appEnd must exist before platformEnd is built from it, and platformEnd
  // before the scripted host that listens on it.
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  // Optional so that HomePageWithPlugin can drop the fake clock and run on real time.
  std::optional<testing_support::FakeClock> clock;
  app::User* user = nullptr;
  std::vector<app::HapticPulse> pulses;
  // The root is handed to the scaler, and the page lives inside the root. Both pointers are only
  // valid between open() and the scaler's reset.
  app::TolvoApp* root = nullptr;
  app::VpnHomePage* page = nullptr;
  // Declared last, so it is destroyed before the other fields if TearDown has not already reset
  // it.
  std::unique_ptr<WindowsScaler> scaler;
};

// ---- Sizes through the scaler

TEST_F(HomePage, SizesAtTheHostWindow) {
  open();
  // A 300x585 pixel window maps to a 400x780 layout box, that is 4/3 units per pixel: 300 times
  // 4/3 is 400, and 585 times 4/3 is 780.
  EXPECT_EQ(WindowsScaler::layoutBox(page->size()), QSizeF(400, 780));
  const double circle = button()->circleRect().width();
  // The circle's width in pixels can land on either side of a rounding step, so both neighbouring
  // values are accepted.
  EXPECT_TRUE(circle == 112 || circle == 113) << circle;
  EXPECT_FALSE(page->isCompact());
  EXPECT_EQ(button()->size(), QSize(135, 135));  // the square of 180 units
  // At 0.75 pixels per unit the server box of 240 by 56 units comes out at 180 by 42 pixels.
  EXPECT_EQ(find("serverBox")->size(), QSize(180, 42));

  // A single reason is enough to bring up the banner, which then spans the full 300-pixel window
  // width.
  kit::VpnHealthMonitor::anomalySignal().set(
      std::make_shared<const kit::VpnHealthAnomaly>(kit::VpnHealthAnomaly{{QStringLiteral("proxy_disabled")}}));
  settle();
  EXPECT_TRUE(find("healthBanner")->isVisible());
  EXPECT_EQ(find("healthBanner")->width(), 300);
}

TEST(HomeLayout, CompactBelow420Units) {
  // The switch comes at exactly 420 units of main-area height. Just below it gives the compact
  // 140-unit square and a 4-unit gap; 420 itself gives 180 and 8.
  EXPECT_EQ(app::home::mainAreaMetrics(419.99).buttonSquare, 140);
  EXPECT_EQ(app::home::mainAreaMetrics(419.99).statusGap, 4);
  EXPECT_EQ(app::home::mainAreaMetrics(420).buttonSquare, 180);
  EXPECT_EQ(app::home::mainAreaMetrics(420).statusGap, 8);
}

// ---- Status line

TEST_F(HomePage, StatusLineTable) {
  open();
  struct Row {
    VpnStatus status;
    std::optional<QString> phase;
    std::optional<QString> error;
    QString text;
    QColor colour;
  };
  // Connected uses the accent colour. The transient states and the set-up phases use the grey.
  // Every disconnected line that invites a tap uses the lighter grey.
  const QColor accent = app::theme::kAccent, grey(0xFFA6B1B6), light(0xFFC3CCCE);
  // The row with an unknown phase and a 5000-character unknown error type shows that neither
  // unknown phases nor unknown error types reach the line: both fall back to the plain tap text.
  const std::vector<Row> rows = {
      {VpnStatus::connected, {}, {}, "Connected", accent},
      {VpnStatus::connecting, {}, {}, "Connecting…", grey},
      {VpnStatus::reasserting, {}, {}, "Reconnecting…", grey},
      {VpnStatus::disconnecting, {}, {}, "Disconnecting…", grey},
      {VpnStatus::disconnected, "waiting_system_extension", {}, "正在等待系统扩展激活...", grey},
      {VpnStatus::disconnected, "configuring_vpn", {}, "正在配置 VPN...", grey},
      // The set-up phase is tested before the error type.
      {VpnStatus::disconnected, "configuring_vpn", "ProfileInvalid", "正在配置 VPN...", grey},
      {VpnStatus::disconnected, {}, "NeedsAuthorization", "Tap to authorize", light},
      {VpnStatus::disconnected, {}, "SystemExtensionDisabled", "Tap to authorize", light},
      {VpnStatus::disconnected, {}, "ProfileInvalid", "VPN profile is invalid", light},
      {VpnStatus::disconnected, {}, "NeedsSystemExtensionApproval", "Approve the system extension", light},
      {VpnStatus::disconnected, {}, "StartError", "Tap to connect", light},
      {VpnStatus::disconnected, "some_new_phase", QString(5000, u'x'), "Tap to connect", light},
      {VpnStatus::disconnected, {}, {}, "Tap to connect", light},
      // Phases and errors matter only while disconnected.
      {VpnStatus::connected, "configuring_vpn", "ProfileInvalid", "Connected", accent},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.toStdString());
    // Phase and error are set before the status, so the status change that comes last sees this
    // row's phase and error. The checks follow with no event round, so the page must update its
    // text and colour synchronously on each signal.
    TolvoVpnKit::setupPhaseSignal().set(row.phase);
    TolvoVpnKit::vpnErrorSignal().set(errorOf(row.error));
    TolvoVpnKit::vpnStatusSignal().set(row.status);
    EXPECT_EQ(page->statusText(), row.text);
    EXPECT_EQ(page->statusColour(), row.colour);
  }
}

TEST_F(HomePage, OnlyAChangedStatusTextCrossFades) {
  open();
  // statusTextVersion counts changes of the text itself, and only an increase restarts the fade
  // from 0.
  const int start = page->statusTextVersion();
  EXPECT_EQ(page->statusFadeProgress(), 1.0);
  // Another error that gives the same text: no new version, no fade.
  TolvoVpnKit::vpnErrorSignal().set(errorOf(QStringLiteral("StartError")));
  EXPECT_EQ(page->statusTextVersion(), start);
  EXPECT_EQ(page->statusFadeProgress(), 1.0);

  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connecting);
  EXPECT_EQ(page->statusTextVersion(), start + 1);
  EXPECT_EQ(page->statusFadeProgress(), 0.0);
  // The fade runs 300 ms. Half of it, 150 ms, gives about 0.5, and the other 150 ms completes it
  // at 1.0.
  clock->advance(150ms);
  EXPECT_NEAR(page->statusFadeProgress(), 0.5, 0.01);
  clock->advance(150ms);
  EXPECT_EQ(page->statusFadeProgress(), 1.0);
  // Moving from connecting to reasserting changes the text from Connecting… to Reconnecting…, so
  // the version rises again.
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::reasserting);
  EXPECT_EQ(page->statusTextVersion(), start + 2);
}

// ---- The connect button

TEST(ConnectButton, LookAndReactionTable) {
  using C = VpnConnectButton::Centre;
  struct Row {
    VpnStatus status;
    bool processing;
    C centre;
    int alpha;
    double blur, spread;
    bool reacts;
  };
  // Only connected changes the shadow: alpha 100, blur 20 and spread 2, against 80, 8 and 0
  // everywhere else. Connected keeps its check mark even while processing, and every other busy
  // case shows the spinner. The button reacts only in disconnected or connected, and only when not
  // processing.
  const Row rows[] = {
      {VpnStatus::disconnected, false, C::power, 80, 8, 0, true},
      {VpnStatus::disconnected, true, C::spinner, 80, 8, 0, false},
      {VpnStatus::connecting, false, C::spinner, 80, 8, 0, false},
      {VpnStatus::reasserting, false, C::spinner, 80, 8, 0, false},
      {VpnStatus::disconnecting, false, C::spinner, 80, 8, 0, false},
      {VpnStatus::connected, false, C::check, 100, 20, 2, true},
      {VpnStatus::connected, true, C::check, 100, 20, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(kit::toString(row.status).toStdString() + (row.processing ? " processing" : ""));
    const auto look = VpnConnectButton::lookFor(row.status, row.processing);
    EXPECT_EQ(look.centre, row.centre);
    EXPECT_EQ(look.shadowAlpha, row.alpha);
    EXPECT_EQ(look.shadowBlur, row.blur);
    EXPECT_EQ(look.shadowSpread, row.spread);
    EXPECT_EQ(VpnConnectButton::reactsTo(row.status, row.processing), row.reacts);
  }
}

TEST(ConnectButton, PressShrinksAndOnlyACompletedTapCalls) {
  testing_support::FakeClock clock;
  int presses = 0;
  VpnConnectButton b(150, app::theme::kAccent, [&] { ++presses; });
  // The square is set in units; the circle sits inside it, which leaves corners that belong to the
  // widget but not to the circle.
  b.setSquare(180);
  b.show();
  const QPoint centre = b.rect().center();

  struct Row {
    const char* name;
    VpnStatus status;
    bool processing;
    int pressesAfter;
    double scaleWhileDown;
  };
  const Row rows[] = {
      {"disconnected", VpnStatus::disconnected, false, 1, 0.92},
      {"connected", VpnStatus::connected, false, 1, 0.92},
      {"connecting", VpnStatus::connecting, false, 0, 1.0},
      {"reasserting", VpnStatus::reasserting, false, 0, 1.0},
      {"disconnecting", VpnStatus::disconnecting, false, 0, 1.0},
      {"processing", VpnStatus::disconnected, true, 0, 1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    presses = 0;
    TolvoVpnKit::vpnStatusSignal().set(row.status);
    b.setIsProcessing(row.processing);
    // The press animation takes about 100 ms. After 50 ms a reacting button has already shrunk
    // below 1; after 100 ms it rests at 0.92, while a non-reacting one stays at 1.0.
    QTest::mousePress(&b, Qt::LeftButton, {}, centre);
    clock.advance(50ms);
    if (row.scaleWhileDown < 1.0) {
      EXPECT_LT(b.currentScale(), 1.0);
    }
    clock.advance(50ms);
    EXPECT_DOUBLE_EQ(b.currentScale(), row.scaleWhileDown);
    // The release calls the callback once, and only for reacting rows. The next 100 ms bring the
    // scale back to 1 in every row.
    QTest::mouseRelease(&b, Qt::LeftButton, {}, centre);
    EXPECT_EQ(presses, row.pressesAfter);
    clock.advance(100ms);
    EXPECT_DOUBLE_EQ(b.currentScale(), 1.0);
  }

  // Pressed, then dragged off and released outside: the press runs back and nothing is called.
  presses = 0;
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::disconnected);
  b.setIsProcessing(false);
  QTest::mousePress(&b, Qt::LeftButton, {}, centre);
  clock.advance(100ms);
  // A move to 40 pixels past the right edge with the left button still held drags the press off
  // the button before the release.
  QMouseEvent move(QEvent::MouseMove, QPointF(b.width() + 40, centre.y()), b.mapToGlobal(QPointF(b.width() + 40, centre.y())),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&b, &move);
  QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(b.width() + 40, centre.y()));
  clock.advance(100ms);
  EXPECT_EQ(presses, 0);
  EXPECT_DOUBLE_EQ(b.currentScale(), 1.0);

  // A status change in the middle of a press cancels it.
  QTest::mousePress(&b, Qt::LeftButton, {}, centre);
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connecting);
  QTest::mouseRelease(&b, Qt::LeftButton, {}, centre);
  EXPECT_EQ(presses, 0);

  // A press outside the circle, in the square's corner, is no press.
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connected);
  // Point (1,1) lies in the square's corner, outside the inscribed circle, so even a reacting
  // connected button ignores the click.
  QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(1, 1));
  EXPECT_EQ(presses, 0);
}

TEST(ConnectButton, EnterAndSpacePressItOnlyWhileItReacts) {
  testing_support::FakeClock clock;
  int presses = 0;
  VpnConnectButton b(150, app::theme::kAccent, [&] { ++presses; });
  b.setSquare(180);
  b.show();
  // The window has to be active for focus to stick, which the next assertion checks.
  ASSERT_NO_FATAL_FAILURE(testing_support::activate(&b));
  b.setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(b.hasFocus());

  struct Row {
    const char* name;
    VpnStatus status;
    bool processing;
    int pressesPerKey;
    double scaleWhileSpaceDown;
  };
  const Row rows[] = {
      {"disconnected", VpnStatus::disconnected, false, 1, 0.92},
      {"connected", VpnStatus::connected, false, 1, 0.92},
      {"connecting", VpnStatus::connecting, false, 0, 1.0},
      {"reasserting", VpnStatus::reasserting, false, 0, 1.0},
      {"disconnecting", VpnStatus::disconnecting, false, 0, 1.0},
      {"processing", VpnStatus::disconnected, true, 0, 1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    presses = 0;
    TolvoVpnKit::vpnStatusSignal().set(row.status);
    b.setIsProcessing(row.processing);
    // Return and keypad Enter each press at once on their key press, so a reacting row has two
    // presses before Space is tried.
    QTest::keyClick(&b, Qt::Key_Return);
    QTest::keyClick(&b, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(presses, 2 * row.pressesPerKey);
    // Space shrinks the button while held, as a mouse press does, and presses only on its release,
    // making three presses in all for a reacting row.
    QTest::keyPress(&b, Qt::Key_Space);
    clock.advance(100ms);
    EXPECT_DOUBLE_EQ(b.currentScale(), row.scaleWhileSpaceDown);
    EXPECT_EQ(presses, 2 * row.pressesPerKey) << "Space presses at its release";
    QTest::keyRelease(&b, Qt::Key_Space);
    EXPECT_EQ(presses, 3 * row.pressesPerKey);
    clock.advance(100ms);
    EXPECT_DOUBLE_EQ(b.currentScale(), 1.0);
  }

  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::disconnected);
  b.setIsProcessing(false);
  presses = 0;
  // A held key's repeats and a key with a modifier press nothing more.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
  QCoreApplication::sendEvent(&b, &repeat);
  QTest::keyClick(&b, Qt::Key_Return, Qt::ControlModifier);
  QTest::keyClick(&b, Qt::Key_Space, Qt::AltModifier);
  EXPECT_EQ(presses, 0);
  // Space down, then the focus goes: its release is no press.
  QTest::keyPress(&b, Qt::Key_Space);
  b.clearFocus();
  QTest::keyRelease(&b, Qt::Key_Space);
  clock.advance(100ms);
  EXPECT_EQ(presses, 0);
  EXPECT_DOUBLE_EQ(b.currentScale(), 1.0);
}

TEST(ConnectButton, TheKeyboardsFocusShowsARingRoundTheCircle) {
  testing_support::FakeClock clock;
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::disconnected);
  // The focus colour near a point: the ring is drawn with smoothing.
  const auto ringAt = [](const QImage& image, QPointF at) {
    const QColor mark = app::theme::kFocusMark;
    for (int dy = -1; dy <= 1; ++dy) {
      const QColor c = image.pixelColor(at.toPoint() + QPoint(0, dy));
      if (std::abs(c.red() - mark.red()) + std::abs(c.green() - mark.green()) + std::abs(c.blue() - mark.blue()) < 40)
        return true;
    }
    return false;
  };
  // The roomy square leaves the ring outside the circle; the compact one puts it on the circle's edge.
  for (const double square : {180.0, 140.0}) {
    SCOPED_TRACE(square);
    VpnConnectButton b(150, app::theme::kAccent, [] {});
    b.setSquare(square);
    b.show();
    ASSERT_NO_FATAL_FAILURE(testing_support::activate(&b));
    const QRectF circle = b.circleRect();
    // The gap is the room between the circle and the square, capped at 4 units. The probe point
    // lies half a mark width inward from the gap's outer edge above the circle, which is where the
    // ring's centre line falls.
    const double gap = std::min((b.width() - circle.width()) / 2.0, WindowsScaler::pxF(4));
    const QPointF top(circle.center().x(), circle.top() - gap + app::focusMarkWidth() / 2.0);

    // A mouse click, then focus given with the mouse reason: focus that came from the mouse must
    // not draw the ring.
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(1, 1));
    b.setFocus(Qt::MouseFocusReason);
    EXPECT_FALSE(ringAt(b.grab().toImage(), top)) << "focus a click gave shows none";
    b.clearFocus();
    // A key press comes before the tab-reason focus, so the last input the button saw is the
    // keyboard, not the click above.
    QTest::keyClick(&b, Qt::Key_Shift);
    b.setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(b.hasFocus());
    EXPECT_TRUE(ringAt(b.grab().toImage(), top));
    // Opposite, at the bottom, too.
    EXPECT_TRUE(ringAt(b.grab().toImage(), QPointF(top.x(), circle.bottom() + gap - app::focusMarkWidth() / 2.0)));
    b.clearFocus();
    EXPECT_FALSE(ringAt(b.grab().toImage(), top));
  }
}

TEST_F(HomePage, ButtonFollowsTheStatusAndTheProcessingFlag) {
  open();
  using C = VpnConnectButton::Centre;
  EXPECT_EQ(button()->look().centre, C::power);
  EXPECT_FALSE(find("vpnConnectButtonSpinner")->isVisible());
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connecting);
  EXPECT_EQ(button()->look().centre, C::spinner);
  EXPECT_TRUE(find("vpnConnectButtonSpinner")->isVisible());
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connected);
  EXPECT_EQ(button()->look().centre, C::check);
  EXPECT_FALSE(find("vpnConnectButtonSpinner")->isVisible());
}

// ---- Server section

TEST_F(HomePage, FavoriteControlAndFirstLineTable) {
  open();
  const VpnNode tokyo = node("jp-1", "Tokyo 1");
  kit::nodesSignal().set(nodeList({{"JP", {tokyo}}}));

  // A freshly initialized user is in fastest mode. There the control shows a globe and does not
  // toggle, so the click gives no pulse.
  EXPECT_TRUE(user->fastestMode());
  EXPECT_EQ(favoriteIcon(), "globe");
  EXPECT_EQ(serverTitle(), "Fastest mode");
  QTest::mouseClick(find<QToolButton>("favoriteButton"), Qt::LeftButton);
  EXPECT_TRUE(pulses.empty());  // the globe does nothing

  user->setFastestMode(false);
  EXPECT_EQ(favoriteIcon(), "star");
  // With fastest mode off and no node selected, the title asks for a server, and a click on the
  // star toggles nothing.
  EXPECT_EQ(serverTitle(), "Select a server");
  QTest::mouseClick(find<QToolButton>("favoriteButton"), Qt::LeftButton);
  EXPECT_TRUE(pulses.empty());

  QCoro::waitFor(user->selectVpnNode(tokyo));
  EXPECT_EQ(favoriteIcon(), "star");
  EXPECT_EQ(serverTitle(), "Tokyo 1");
  // An older toast is shown first to check that the favourite toast replaces it rather than
  // waiting behind it.
  app::ToastUtil::show(QStringLiteral("older bar"), Qt::black, 10s);
  QTest::mouseClick(find<QToolButton>("favoriteButton"), Qt::LeftButton);
  EXPECT_TRUE(user->isNodeFavorite(QStringLiteral("jp-1")));
  EXPECT_EQ(favoriteIcon(), "star-fill");
  EXPECT_EQ(pulses, std::vector<app::HapticPulse>{app::HapticPulse::medium});
  EXPECT_EQ(app::ToastUtil::currentText(), "Added to favourites");  // the older bar went
  // The favourite toast is gone within 1 s of fake time.
  clock->advance(1s);
  EXPECT_EQ(app::ToastUtil::currentText(), "");

  QTest::mouseClick(find<QToolButton>("favoriteButton"), Qt::LeftButton);
  EXPECT_FALSE(user->isNodeFavorite(QStringLiteral("jp-1")));
  EXPECT_EQ(favoriteIcon(), "star");
  EXPECT_EQ(app::ToastUtil::currentText(), "Removed from favourites");

  // Fastest mode wins over a current node.
  user->setFastestMode(true);
  EXPECT_EQ(favoriteIcon(), "globe");
  EXPECT_EQ(serverTitle(), "Fastest mode");
}

TEST(HomeLayout, FavoriteControlColours) {
  const VpnNode n = node("a", "A");
  // With the first flag false, the third flag chooses between amber and the accent colour. With
  // the first flag true, the colour is the accent and the control does not toggle.
  EXPECT_EQ(app::home::favoriteControl(false, n, true).colour, QColor(0xFFFFB300));
  EXPECT_EQ(app::home::favoriteControl(false, n, false).colour, app::theme::kAccent);
  EXPECT_EQ(app::home::favoriteControl(true, n, true).colour, app::theme::kAccent);
  EXPECT_FALSE(app::home::favoriteControl(true, n, true).toggles);
}

TEST_F(HomePage, SecondLineAllocatesUntilTheFirstDrawingWithNodes) {
  open();
  EXPECT_TRUE(page->spinnerRunning());
  // The second line shows a spinner frame that steps every 500 ms of fake time until a list with
  // at least one node arrives.
  EXPECT_EQ(serverSubtitle(), "Allocating servers ⠋");
  clock->advance(500ms);
  EXPECT_EQ(serverSubtitle(), "Allocating servers ⠙");
  // Countries without nodes are no nodes: the frames go on.
  kit::nodesSignal().set(nodeList({{"JP", {}}, {"US", {}}}));
  clock->advance(500ms);
  EXPECT_EQ(serverSubtitle(), "Allocating servers ⠹");
  // A country named twice counts once, with its last nodes, as the list's map keeps it.
  kit::nodesSignal().set(
      nodeList({{"JP", {node("a", "A"), node("b", "B")}}, {"US", {node("c", "C")}}, {"JP", {node("d", "D")}}}));
  // Keeping the first JP entry would give 3 nodes (A, B, C); keeping the last gives D and C, so
  // the line says 2.
  EXPECT_EQ(serverSubtitle(), "Servers available: 2");
  EXPECT_FALSE(page->spinnerRunning());
  // Stopped for good: a later list without nodes shows the frame it stopped at.
  kit::nodesSignal().set(nullptr);
  clock->advance(2s);
  EXPECT_EQ(serverSubtitle(), "Allocating servers ⠹");
  EXPECT_FALSE(page->spinnerRunning());
}

TEST_F(HomePage, LongAndMixedNamesStayOnOneLine) {
  open();
  user->setFastestMode(false);
  // A very long single word, a line of mixed scripts and emoji, and a name with a newline and a
  // tab. Each gets a distinct code from its byte length, so every selection is a real change of
  // node.
  const std::string names[] = {std::string(200, 'W'), "東京 🇯🇵 Tokyo 🚀🚀 Сервер عربى " + std::string(150, 'x'),
                               "line\nbreak\tand tab"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 20));
    QCoro::waitFor(user->selectVpnNode(node("n-" + std::to_string(name.size()), name)));
    settle();
    auto* title = find<app::ElidedLabel>("serverTitle");
    EXPECT_FALSE(title->text().contains(u'\n'));
    // Whatever the name, the box keeps its 240-unit width, the shown text fits the label, and the
    // page stays 300 pixels wide. Names over 100 bytes must be cut.
    EXPECT_EQ(find("serverBox")->width(), WindowsScaler::px(240));
    EXPECT_LE(title->fontMetrics().horizontalAdvance(title->shownText()), title->width());
    if (name.size() > 100) {
      EXPECT_TRUE(title->isElided());
    }
    EXPECT_EQ(page->width(), 300);
  }
}

// ---- Header

TEST_F(HomePage, BadgeTable) {
  // badgeText hides the badge for zero and negative counts and caps everything above 99 at 99+.
  const std::pair<int, QString> rows[] = {{0, ""}, {-3, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {100000, "99+"}};
  for (const auto& [count, text] : rows) EXPECT_EQ(app::home::badgeText(count), text) << count;
  ASSERT_NO_FATAL_FAILURE(startChat());
  open();
  EXPECT_FALSE(find("supportBadge")->isVisible());
  EXPECT_EQ(find<QToolButton>("supportButton")->toolTip(), "Support group");
  // The count is the service's two counts added up, asked again at every push.
  for (const auto& [count, text] : rows) {
    SCOPED_TRACE(count);
    // Each count is split across the two service counts, so the page has to add them back. For
    // example, 99 becomes 49 private and 50 replies, and -3 becomes -1 and -2.
    pushUnread(count / 2, count - count / 2);
    EXPECT_EQ(find<QLabel>("supportBadge")->isVisible(), !text.isEmpty()) << count;
    if (!text.isEmpty()) {
      EXPECT_EQ(find<QLabel>("supportBadge")->text(), text);
      // The badge must sit wholly inside the support box, including at its widest text, 99+.
      EXPECT_TRUE(find("supportBox")->rect().contains(find("supportBadge")->geometry()));
    }
  }
}

// The duties' dialogs come up over the page: the missing runtime library's,
// the environment warnings above it, and the update offer.
TEST_F(HomePage, TheDutiesDialogsOpenOverThePage) {
  // The tool runner is replaced: reg exits with 1, every other tool with 0, and powershell prints
  // one adapter line. The test expects these answers to lead to the runtime dialog and the
  // environment warnings.
  kit::platform::overrideToolRunner([](const std::string& tool, const std::vector<std::string>&) {
    kit::platform::ToolResult result;
    result.started = true;
    result.exitCode = tool == "reg" ? 1 : 0;
    if (tool == "powershell") result.output = "WireGuard Tunnel\r\n";
    return result;
  });
  // Built once per process, with its authority trusted, because the update check reaches the site
  // over TLS.
  static const testing_support::TestCertificates certificates = [] {
    auto c = testing_support::makeTestCertificates();
    testing_support::trustTestAuthority(c.authority);
    return c;
  }();
  testing_support::TestService site;
  ASSERT_TRUE(site.listenTls(certificates));
  app::UpdateChecker::setSiteForTests(site.hostAndPort());
  testing_support::TestService::ManifestAnswer manifest;
  // The manifest's version is high enough that the check offers an update, which the last wait
  // below expects.
  manifest.body = R"({"version":"99.0.0","changelog":"Faster"})";
  site.setManifest(manifest);

  open();
  const auto shown = [&](const char* name) {
    auto* w = scaler->findChild<QWidget*>(QString::fromLatin1(name));
    return w && w->isVisible();
  };
  // Waits in real time until the state has queued both dialogs; only then does advancing fake time
  // matter.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return page->state().vcRuntimeDialogPending() && page->state().environmentDialogPending(); }, 20000));
  // The runtime dialog appears 500 ms in, and the warnings follow 300 ms later while the runtime
  // dialog stays up.
  clock->advance(500ms);
  settle();
  EXPECT_TRUE(shown("vcRuntimeDialog"));
  EXPECT_FALSE(shown("environmentWarningDialog"));
  clock->advance(300ms);
  settle();
  EXPECT_TRUE(shown("environmentWarningDialog"));
  EXPECT_TRUE(shown("vcRuntimeDialog"));
  clock->advance(1200ms);  // 2 s after opening
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown("updateDialog"); }, 20000));
  // The page is closed before the overrides are undone, so no duty still running sees the real
  // tool runner or the real site.
  scaler.reset();
  settle();
  kit::platform::overrideToolRunner({});
  app::UpdateChecker::resetForTests();
}

TEST_F(HomePage, HeaderAndServerOpenTheirPagesThatCanBeClosed) {
  open();
  const std::pair<const char*, const char*> rows[] = {
      {"supportButton", "chatHomePage"}, {"settingsButton", "settingsPopupView"}, {"serverSelector", "vpnLocationsPage"}};
  for (const auto& [control, pageName] : rows) {
    SCOPED_TRACE(control);
    QTest::mouseClick(find(control), Qt::LeftButton);
    settle();
    ASSERT_EQ(root->pages()->top()->objectName(), pageName);
    // Each opened page has a close control named after the page plus a Close suffix.
    QTest::mouseClick(find((std::string(pageName) + "Close").c_str()), Qt::LeftButton);
    settle();
    EXPECT_EQ(root->pages()->top(), page);
  }
}

// ---- The keyboard alone

TEST_F(HomePage, TabReachesEveryControlAndEachShowsItsFocus) {
  open();
  ASSERT_NO_FATAL_FAILURE(testing_support::activate(scaler.get()));
  // tabRound walks the focus chain once and returns its stops. The order runs through the header,
  // the connect button, then the two server controls.
  const std::vector<QWidget*> stops = testing_support::tabRound(scaler.get());
  EXPECT_EQ(testing_support::namesOf(stops), (std::vector<std::string>{"supportButton", "settingsButton",
                                                                        "vpnConnectButton", "favoriteButton",
                                                                        "serverSelector"}));
  // unmarkedStops lists the stops that show no focus mark when reached; there must be none.
  EXPECT_EQ(testing_support::unmarkedStops(stops), std::vector<std::string>{});
}

TEST_F(HomePage, OnTheShortestWindowTabBringsEachControlIntoView) {
  open({300, 200});
  ASSERT_NO_FATAL_FAILURE(testing_support::activate(scaler.get()));
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "Tab" : "Shift+Tab");
    std::vector<QWidget*> hidden;
    // In a 200-pixel-high window, in both directions, each stop must already be scrolled into view
    // when it gets focus; the callback collects those that are not.
    const std::vector<QWidget*> stops = testing_support::tabRound(scaler.get(), forward, [&](QWidget* w) {
      if (!testing_support::inView(w)) hidden.push_back(w);
    });
    EXPECT_EQ(stops.size(), 5u);
    EXPECT_EQ(testing_support::namesOf(hidden), std::vector<std::string>{});
  }
}

TEST_F(HomePage, KeyboardFocusPictures) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    const VpnNode tokyo = node("jp-1", "Tokyo 1");
    kit::nodesSignal().set(nodeList({{"JP", {tokyo}}}));
    user->setFastestMode(false);
    // The node is set directly with the automatic reason rather than through selectVpnNode.
    user->currentNodeWithReason.set(
        std::make_shared<const app::NodeWithReason>(app::NodeWithReason{tokyo, app::NodeSelectionReason::automatic}));
    for (const QSize size : {QSize(300, 585), QSize(300, 200)}) {
      open(size);
      ASSERT_NO_FATAL_FAILURE(testing_support::activate(scaler.get()));
      const char* suffix = size.height() < 300 ? "-minimum" : "";
      for (const char* control : {"vpnConnectButton", "serverSelector"}) {
        // Reached with Tab from the settings button.
        find("settingsButton")->setFocus(Qt::TabFocusReason);
        // At most ten Tabs, so a broken focus chain fails at the assertion below instead of
        // looping.
        for (int i = 0; i < 10 && QApplication::focusWidget() != find(control); ++i) {
          QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        ASSERT_EQ(QApplication::focusWidget(), find(control));
        settle();
        // The first letter of the control picks the file name: v for the connect button, anything
        // else for the server card.
        picture((std::string("home-focus-") + (control[0] == 'v' ? "button" : "server") + suffix).c_str());
      }
      scaler.reset();
      settle();
    }
  }
}

TEST_F(HomePage, EnterAndSpaceOnTheButtonAndTheServerCardActAsATap) {
  // Without any node the connect road opens the server list, as the card does.
  open();
  ASSERT_NO_FATAL_FAILURE(testing_support::activate(scaler.get()));
  const std::pair<const char*, Qt::Key> rows[] = {{"vpnConnectButton", Qt::Key_Return},
                                                  {"vpnConnectButton", Qt::Key_Space},
                                                  {"serverSelector", Qt::Key_Enter},
                                                  {"serverSelector", Qt::Key_Space}};
  for (const auto& [control, key] : rows) {
    SCOPED_TRACE(std::string(control) + (key == Qt::Key_Space ? " Space" : " Enter"));
    QWidget* w = find(control);
    w->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(w->hasFocus());
    QTest::keyPress(w, key);
    settle();
    // Space acts at its release, Enter at once.
    EXPECT_EQ(root->pages()->top() == page, key == Qt::Key_Space);
    QTest::keyRelease(w, key);
    settle();
    // With no node, both controls lead to the server list, so the same page is closed after every
    // row.
    ASSERT_EQ(root->pages()->top()->objectName(), "vpnLocationsPage");
    root->pages()->closeTop();
    settle();
    ASSERT_EQ(root->pages()->top(), page);
  }
}

// ---- Title

TEST_F(HomePage, TitleAndDeveloperTaps) {
  EXPECT_EQ(app::home::titleText(false), "TolvoVPN");
  EXPECT_EQ(app::home::titleText(true), "TolvoVPN (本地)");
  open();
  EXPECT_EQ(find<QLabel>("homeTitle")->text(), app::home::titleText(kit::TolvoApi::useLocalServer));
  auto* title = find<QLabel>("homeTitle");

  // Four quick taps, a pause over 2 s, one more: no fifth tap.
  for (int i = 0; i < 4; ++i) {
    QTest::mouseClick(title, Qt::LeftButton);
    clock->advance(1900ms);
  }
  // Four taps 1.9 s apart all fall inside the 2 s window, so four are counted.
  EXPECT_EQ(page->titleTapCount(), 4);
  clock->advance(2001ms);
  // 2001 ms with no tap closes the window and clears the count, so the next tap starts over at 1.
  EXPECT_EQ(page->titleTapCount(), 0);
  QTest::mouseClick(title, Qt::LeftButton);
  EXPECT_TRUE(pulses.empty());
  EXPECT_EQ(app::ToastUtil::currentText(), "");

  // Five, each within 2 s of the last.
  for (int i = 0; i < 4; ++i) {
    clock->advance(1999ms);
    QTest::mouseClick(title, Qt::LeftButton);
  }
  EXPECT_EQ(page->titleTapCount(), 0);
  EXPECT_EQ(pulses, std::vector<app::HapticPulse>{app::HapticPulse::medium});
  EXPECT_EQ(app::ToastUtil::currentText(), "Developer mode activated");
  clock->advance(1s);
  EXPECT_EQ(app::ToastUtil::currentText(), "");
}

// ---- Banner

TEST_F(HomePage, BannerNamesAndClose) {
  open();
  EXPECT_FALSE(find("healthBanner")->isVisible());
  struct Row {
    QStringList reasons;
    QString text;
  };
  const QString longName(300, u'z');
  // Known reasons get their own wording, joined with semicolons after a fixed lead. Unknown ones,
  // even one 300 characters long, appear as given, and the banner never grows wider than the
  // 300-pixel window.
  const Row rows[] = {
      {{"proxy_disabled"}, "Connection protection may be broken: the system proxy was switched off"},
      {{"routes_removed", "proxy_changed", "proxy_port_dead"},
       "Connection protection may be broken: the VPN routes were removed; the system proxy was changed; the local "
       "proxy port does not answer"},
      {{"brand_new_check", longName}, "Connection protection may be broken: brand_new_check; " + longName},
  };
  for (const Row& row : rows) {
    kit::VpnHealthMonitor::anomalySignal().set(
        std::make_shared<const kit::VpnHealthAnomaly>(kit::VpnHealthAnomaly{row.reasons}));
    settle();
    EXPECT_TRUE(find("healthBanner")->isVisible());
    EXPECT_EQ(find<QLabel>("healthBannerText")->text(), row.text);
    EXPECT_LE(find("healthBanner")->width(), 300);
  }
  QTest::mouseClick(find("healthBannerClose"), Qt::LeftButton);
  // Closing clears the anomaly signal itself, not just the banner.
  EXPECT_FALSE(kit::VpnHealthMonitor::anomalySignal().peek());
  EXPECT_FALSE(find("healthBanner")->isVisible());
  // The next report shows it again.
  kit::VpnHealthMonitor::anomalySignal().set(
      std::make_shared<const kit::VpnHealthAnomaly>(kit::VpnHealthAnomaly{{"proxy_changed"}}));
  // No event round runs before this check, so a new report shows the banner synchronously.
  EXPECT_TRUE(find("healthBanner")->isVisible());
}

// ---- Low windows

TEST_F(HomePage, LowWindowsScrollAndNeverClipTheButton) {
  open();
  for (const int height : {585, 400, 300, 200}) {
    SCOPED_TRACE(height);
    scaler->resize(300, height);
    settle();
    auto* scroll = find<QScrollArea>("homeScroll");
    const double units = page->mainAreaHeightUnits();
    // Compact mode follows the main area's height in units crossing 420, as mainAreaMetrics
    // decides.
    EXPECT_EQ(page->isCompact(), units < 420);
    // The button keeps its whole square and can be scrolled fully into view.
    const int square = page->isCompact() ? WindowsScaler::px(140) : WindowsScaler::px(180);
    EXPECT_EQ(button()->size(), QSize(square, square));
    // Zero margins: the button's exact square must fit inside the viewport once scrolled to.
    scroll->ensureWidgetVisible(button(), 0, 0);
    const QRect inViewport(button()->mapTo(scroll->viewport(), QPoint(0, 0)), button()->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport)) << inViewport.y() << " in " << scroll->viewport()->height();
    // Never shorter than the space, taller only when it must scroll.
    EXPECT_GE(find("homeMainArea")->height(), scroll->viewport()->height());
    if (height == 200) {
      // At 200 pixels the content no longer fits, so the scroll range is positive.
      EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    }
  }
}

// ---- Missing texts

TEST_F(HomePage, MissingKeysShowTheKey) {
  // The English table is replaced by one holding only the title key, so every other lookup falls
  // back to its key name.
  ASSERT_TRUE(app::Localization::loadTable(QStringLiteral("en"), R"({"appTitle": "TolvoVPN"})"));
  open();
  user->setFastestMode(false);
  EXPECT_EQ(page->statusText(), "tapToConnect");
  EXPECT_EQ(serverTitle(), "selectServer");
  EXPECT_EQ(find<QLabel>("serverLabel")->text(), "server");
  EXPECT_TRUE(serverSubtitle().startsWith("allocatingServers"));
  EXPECT_EQ(find<QToolButton>("supportButton")->toolTip(), "supportGroup");
}

// ---- Pictures

TEST_F(HomePage, BadgePictures) {
  ASSERT_NO_FATAL_FAILURE(startChat());
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    // Reset before each locale, so the second open starts from no unread messages.
    privateUnread = replyUnread = 0;
    open();
    pushUnread(3, 4);
    EXPECT_EQ(find<QLabel>("supportBadge")->text(), "7");
    picture("home-badge-1");
    // 120 plus 3 is 123, which is over 99, so the badge reads 99+.
    pushUnread(120, 3);
    EXPECT_EQ(find<QLabel>("supportBadge")->text(), "99+");
    picture("home-badge-2");
    scaler.reset();
    app::ToastUtil::clear();
    settle();
  }
}

TEST_F(HomePage, Pictures) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    // Each locale starts from no nodes, no anomaly, disconnected and fastest mode off, because the
    // first locale's run leaves all of these changed.
    kit::nodesSignal().set(nullptr);
    kit::VpnHealthMonitor::anomalySignal().set(nullptr);
    TolvoVpnKit::vpnStatusSignal().set(VpnStatus::disconnected);
    user->setFastestMode(false);
    open();
    picture("home-disconnected");

    // The node as the client chose it: the pictures show states, not a start.
    const VpnNode tokyo = node("jp-1", "Tokyo 1");
    kit::nodesSignal().set(nodeList({{"JP", {tokyo, node("jp-2", "Osaka")}}, {"US", {node("us-1", "Seattle")}}}));
    user->currentNodeWithReason.set(
        std::make_shared<const app::NodeWithReason>(app::NodeWithReason{tokyo, app::NodeSelectionReason::automatic}));
    TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connecting);
    // 400 ms lets the 300 ms status fade finish before the picture is taken.
    clock->advance(400ms);
    settle();
    picture("home-connecting");

    TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connected);
    // Toggled only if not yet a favourite, so the second locale keeps the filled star that the
    // first one set.
    if (!user->isNodeFavorite(QStringLiteral("jp-1"))) user->toggleFavoriteNode(QStringLiteral("jp-1"));
    clock->advance(400ms);
    settle();
    picture("home-connected");

    user->setFastestMode(true);
    TolvoVpnKit::vpnStatusSignal().set(VpnStatus::disconnected);
    clock->advance(400ms);
    settle();
    picture("home-fastest");

    kit::VpnHealthMonitor::anomalySignal().set(std::make_shared<const kit::VpnHealthAnomaly>(
        kit::VpnHealthAnomaly{{"routes_removed", "proxy_changed"}}));
    settle();
    picture("home-banner");
    kit::VpnHealthMonitor::anomalySignal().set(nullptr);

    scaler->resize(300, 400);
    settle();
    picture("home-compact");
    scaler->resize(300, 200);
    settle();
    picture("home-minimum");
    scaler.reset();
    app::ToastUtil::clear();
    settle();
  }
}

}  // namespace

// ---- With the stand-in tunnel plugin

class HomePageWithPlugin : public HomePage {
 protected:
  void SetUp() override {
    HomePage::SetUp();
    // The plugin and the kit run on real time here: only the page's own timers would matter.
    clock.reset();
    QCoro::waitFor(TolvoVpnKit::initialize());
    plugin = testing_support::loadStandInPlugin(platformEnd);
    // The stand-in checks that the node answers.
    ASSERT_TRUE(nodeListener.listen(QHostAddress::LocalHost, 0));
    // The list holds one reachable node, so the page has a node to connect to from the start.
    kit::nodesSignal().set(nodeList({{"JP", {reachable("jp-1", "Tokyo 1")}}}));
  }
  VpnNode reachable(const std::string& code, const std::string& name) {
    VpnNode n = node(code, name);
    n.set_ip("127.0.0.1");
    n.mutable_hysteria()->set_port(nodeListener.serverPort());
    n.mutable_hysteria()->set_auth("tunnel-auth");
    return n;
  }
  void TearDown() override {
    // Disconnects any tunnel a test left up and waits for it, so the next test starts
    // disconnected.
    if (TolvoVpnKit::vpnStatusSignal().peek() != VpnStatus::disconnected) {
      TolvoVpnKit::toggleVpn(std::nullopt);
      waitFor(VpnStatus::disconnected);
    }
    HomePage::TearDown();
  }
  // Spins in real time until the kit reports the given status, returning false if it never does.
  bool waitFor(VpnStatus status) {
    return testing_support::spinUntil([&] { return TolvoVpnKit::vpnStatusSignal().peek() == status; });
  }
  void tapButton() { QTest::mouseClick(button(), Qt::LeftButton, {}, button()->rect().center()); }

  QTcpServer nodeListener;
  std::unique_ptr<testing_support::StandInPlugin> plugin;
};

TEST_F(HomePageWithPlugin, TheButtonConnectsAndDisconnects) {
  open();
  // Passes at once if the page's effects are already installed; otherwise it spins until they are.
  ASSERT_TRUE(page->state().effectsInstalled() || testing_support::spinUntil([&] { return page->state().effectsInstalled(); }));
  tapButton();
  ASSERT_TRUE(waitFor(VpnStatus::connected));
  EXPECT_EQ(page->statusText(), "Connected");
  EXPECT_EQ(button()->look().centre, VpnConnectButton::Centre::check);
  // The request's 100 ms pass before the button takes presses again.
  ASSERT_TRUE(testing_support::spinUntil([&] { return button()->reacts(); }));
  tapButton();
  ASSERT_TRUE(waitFor(VpnStatus::disconnected));
  ASSERT_TRUE(testing_support::spinUntil([&] { return page->statusText() == "Tap to connect"; }));
  EXPECT_EQ(button()->look().centre, VpnConnectButton::Centre::power);
}

TEST_F(HomePageWithPlugin, ATapAndANodePickedBeforeConnectingStartOnce) {
  // Console output is captured so the start marker in the log can be counted: a tap plus a node
  // picked before connecting must start the tunnel only once.
  testing_support::ConsoleCapture console;
  open();
  ASSERT_TRUE(testing_support::spinUntil([&] { return page->state().effectsInstalled(); }));
  tapButton();
  // Picked on the server list before the tunnel reports connecting.
  QCoro::waitFor(user->selectVpnNode(reachable("jp-2", "Osaka")));
  ASSERT_TRUE(waitFor(VpnStatus::connected));
  testing_support::settleEventLoop();
  const std::string out = console.take();
  size_t starts = 0;
  // Each search resumes one character past the last hit, so every occurrence is counted once.
  for (size_t at = out.find("_startVpn: 开始"); at != std::string::npos; at = out.find("_startVpn: 开始", at + 1)) ++starts;
  EXPECT_EQ(starts, 1u) << out;
}

// ---- With the window out of sight

// Closing the window only hides it, and a start at log-on hides it at once:
// the home page built meanwhile opens and runs its duties all the same.
class HomePageOutOfSight : public HomePageWithPlugin {
 protected:
  // Shared with the static start task; declared inline static, so no definition outside the class
  // is needed.
  static inline bool startDone = false;
  // The start ends only when the test says so, with the window already away.
  static QCoro::Task<void> slowStart() {
    while (!startDone) co_await kit::clock().sleep(5ms);
  }
  // Builds a root whose start blocks, sends the window away, and only then releases the start. The
  // home page is therefore created while the window is out of sight.
  void openAway(bool shownFirst, const std::function<void(QWidget&)>& away) {
    startDone = false;
    root = new app::TolvoApp(&slowStart);
    scaler = std::make_unique<WindowsScaler>(root);
    scaler->resize(300, 585);
    // Only the rows that start shown call show(); the hidden row never does.
    if (shownFirst) scaler->show();
    settle();
    away(*scaler);
    settle();
    startDone = true;
    // Once released, the start hands over to the home page; this waits for it to be on top of the
    // stack.
    ASSERT_TRUE(testing_support::spinUntil([&] { return qobject_cast<app::VpnHomePage*>(root->pages()->top()); }));
    page = qobject_cast<app::VpnHomePage*>(root->pages()->top());
  }
  engine::MethodResult sendTrayAction(const std::string& method) {
    // Invokes a tray action on the tray channel from the platform end, as the tray would, and
    // blocks until the result arrives.
    engine::MethodChannel channel(platformEnd, app::kTrayActionsChannel);
    return QCoro::waitFor(channel.invokeMethod(method, engine::Value()));
  }
};

TEST_F(HomePageOutOfSight, ATrayConnectIsReportedToTheServiceAndStartsTheMonitor) {
  struct Row {
    const char* name;
    bool shownFirst;
    std::function<void(QWidget&)> away;
  };
  const std::vector<Row> rows = {
      {"closed during the start", true, [](QWidget& window) { window.hide(); }},
      {"hidden from the start", false, [](QWidget&) {}},
      {"minimised during the start", true, [](QWidget& window) { window.showMinimized(); }},
  };
  // The API client and the tray are started once, before the rows, and serve all three of them.
  ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient());
  testing_support::PendingTask<void> tray(app::SystemTrayManager::instance().initialize());
  ASSERT_TRUE(tray.wait());
  ASSERT_FALSE(tray.failed());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(openAway(row.shownFirst, row.away));
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(testing_support::spinUntil([&] { return page->state().effectsInstalled(); }))
        << "the duties wait for the window";
    user->currentNodeWithReason.set(std::make_shared<const app::NodeWithReason>(
        app::NodeWithReason{reachable("jp-1", "Tokyo 1"), app::NodeSelectionReason::automatic}));

    // Baseline for the reconnect check below: the connection count must rise after the tunnel's
    // status changes.
    const int accepted = service.connectionsAccepted();
    ASSERT_TRUE(sendTrayAction("toggleVpn").isSuccess());
    ASSERT_TRUE(waitFor(VpnStatus::connected));
    EXPECT_TRUE(kit::TolvoApi::instance().isVpnConnected());
    EXPECT_TRUE(page->state().healthMonitor().isRunning());
    // The status change has the service connection made again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.connectionsAccepted() > accepted; }, 20000));

    // Back on screen, the page shows what happened while it was away.
    scaler->showNormal();
    settle();
    EXPECT_EQ(page->statusText(), "Connected");

    ASSERT_TRUE(sendTrayAction("toggleVpn").isSuccess());
    ASSERT_TRUE(waitFor(VpnStatus::disconnected));
    // Disconnecting must also stop the health monitor that the connect started.
    EXPECT_TRUE(testing_support::spinUntil([&] { return !page->state().healthMonitor().isRunning(); }));
    // Each row closes its page, so the next openAway builds a fresh root.
    scaler.reset();
    settle();
  }
}

namespace {

// Reads a language table from the resources. An unopenable file records a failure and yields an
// empty object.
QJsonObject tableOf(const char* locale) {
  QFile file(QStringLiteral(":/assets/langs/%1.json").arg(QLatin1String(locale)));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << locale;
  return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(HomeTexts, EveryKeyInEveryTable) {
  const QStringList keys = {"appTitle", "supportGroup", "health_warning", "health_proxyDisabled",
                            "health_proxyChanged", "health_routesRemoved", "health_proxyPortDead",
                            "developerModeActivated", "isConnected", "isConnecting", "isReasserting",
                            "isDisconnecting", "tapToAuthorize", "vpnProfileInvalid", "needsExtensionApproval",
                            "tapToConnect", "server", "removedFromFavorites", "addedToFavorites", "vpn_fastestMode",
                            "selectServer", "serversAvailable", "allocatingServers"};
  const QJsonObject en = tableOf("en");
  for (const char* locale : {"en", "zh-CN", "zh-TW"}) {
    SCOPED_TRACE(locale);
    const QJsonObject table = tableOf(locale);
    // QJsonObject keys come sorted, so this compares the key sets regardless of their order in the
    // files.
    EXPECT_EQ(table.keys(), en.keys());
    // Every text the home page uses must be non-empty in every language.
    for (const QString& key : keys) EXPECT_FALSE(table.value(key).toString().isEmpty()) << key.toStdString();
    // The arguments the screens hand in appear in every language.
    EXPECT_TRUE(table.value("health_warning").toString().contains("{details}"));
    EXPECT_TRUE(table.value("serversAvailable").toString().contains("{serverCount}"));
    EXPECT_TRUE(table.value("allocatingServers").toString().contains("{animation}"));
    for (const char* gone : {"app_title", "startup_in_progress", "startup_done", "startup_failed_title"})
      EXPECT_FALSE(table.contains(QLatin1String(gone))) << gone;
  }
}

}  // namespace

TEST_F(HomePage, LongStatusTextIsCutOnOneLine) {
  ASSERT_TRUE(app::Localization::loadTable(QStringLiteral("en"),
                                           QStringLiteral(R"({"tapToConnect": "%1"})").arg(QString(200, u'M')).toUtf8()));
  open();
  // statusText keeps the full 200-character string, while the shown text is cut with an ellipsis
  // and the page keeps its 300-pixel width.
  EXPECT_EQ(page->statusText(), QString(200, u'M'));
  EXPECT_TRUE(page->shownStatusText().endsWith(QStringLiteral("…")));
  EXPECT_LT(page->shownStatusText().size(), 200);
  EXPECT_EQ(page->width(), 300);
}

TEST_F(HomePage, ClosedPageLeavesNothingRunning) {
  // Baseline taken before the page exists; timers set by the fixture itself are not the page's.
  const size_t timersBefore = clock->pendingTimers();
  open();
  auto* title = find<QLabel>("homeTitle");
  QTest::mouseClick(title, Qt::LeftButton);
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connecting);  // a fade under way, the attempt's limit running
  // The first update check is due; a network change waits out its second.
  app::ConnectivityEvents::injectForTests({"wifi"});
  app::ConnectivityEvents::injectForTests({"ethernet"});
  QPointer<app::VpnHomePage> gone(page);
  QPointer<app::VpnHomeState> state(&page->state());
  QPointer<QWidget> status(find("homeStatusText"));
  // The tap window, the fade, the attempt's limit, the update check, the network change.
  ASSERT_GE(clock->pendingTimers(), timersBefore + 5);
  scaler.reset();
  settle();
  EXPECT_TRUE(gone.isNull());
  EXPECT_TRUE(state.isNull());
  EXPECT_TRUE(status.isNull());
  // Closing must cancel every timer the page set.
  EXPECT_EQ(clock->pendingTimers(), timersBefore) << "a timer of the closed page is still set";
  // Timers, effects and the fade of the closed page: none of them may run now.
  testing_support::ConsoleCapture console;
  // With fake time moving and each source the page listened to firing again, none of them may
  // produce a line with the page's UI tag, the update tag or the connectivity tag.
  clock->advance(5s);
  TolvoVpnKit::vpnStatusSignal().set(VpnStatus::connected);
  kit::nodesSignal().set(nodeList({{"JP", {node("a", "A")}}}));
  kit::VpnHealthMonitor::anomalySignal().set(
      std::make_shared<const kit::VpnHealthAnomaly>(kit::VpnHealthAnomaly{{"proxy_changed"}}));
  app::AppLifecycle::deliver(engine::AppLifecycleState::resumed);
  app::ConnectivityEvents::injectForTests({"wifi"});
  clock->advance(5s);
  settle();
  EXPECT_EQ(clock->pendingTimers(), timersBefore);
  // The screen's own lines ("Cancelling connection timer ...", the node watch) carry the tag UI.
  EXPECT_FALSE(console.contains("] [UI] ")) << console.all();
  EXPECT_FALSE(console.contains("] [UPDATE] ")) << console.all();
  EXPECT_FALSE(console.contains("[ws] network change")) << console.all();
}
