// The user detail page: the text rules of its cards (dates, symbols, titles,
// the tunnel line, the information rows, the latency chips) without widgets,
// then the page itself in the root with hostile replies, and its pictures.
#include "app/pages/chat/chat_user_detail.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimeZone>
#include <QToolButton>
#include <limits>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_user_detail_format.h"
#include "app/tests/chat_session.h"
#include "app/tests/keyboard_walk.h"
#include "app/ui/badge.h"
#include "app/ui/elided_label.h"
#include "app/ui/theme.h"

using app::chat::InfoRow;
using app::chat::internal::UserDetailPage;

namespace {

// A fixed zone keeps the date checks independent of the machine's own zone.
const QTimeZone kShanghai(QByteArrayLiteral("Asia/Shanghai"));
// 2024-03-07 21:05:30 in Shanghai (UTC+8).
constexpr qint64 kMarch7 = 1709816730000;

// Builds one latency result. The chip tests treat a negative time as a failed measurement.
NodeSpeedResult speed(const std::string& name, const std::string& ip, qint32 ms) {
  NodeSpeedResult result;
  result.set_nodename(name);
  result.set_nodeip(ip);
  result.set_pingms(ms);
  return result;
}

// A connected device with every field set. Its seven results cover each latency band: under 100,
// 100 to 199, and 200 and over. One result has no name and one has failed with -1.
ChatDeviceInfo connectedDevice() {
  ChatDeviceInfo d;
  d.set_deviceid("8f14e45fceea167a5a36dedd4bea2543");
  d.set_devicename("DESKTOP-7Q2M");
  d.set_devicemodel("ThinkPad X1 Carbon");
  d.set_ostype("Windows");
  d.set_osversion("10.0.22631");
  d.set_appversion("2.4.1");
  d.set_lastactive(kMarch7);
  d.set_language("zh-CN");
  d.set_timezone("Asia/Shanghai");
  d.set_clientip("203.0.113.24");
  d.set_country("CN");
  d.set_isvpnconnected(true);
  d.set_connectednodeip("198.51.100.7");
  d.set_connectednodecountry("JP");
  d.set_connectednodename("Tokyo 2");
  *d.add_nodespeeds() = speed("Tokyo 2", "198.51.100.7", 42);
  *d.add_nodespeeds() = speed("Hong Kong", "198.51.100.8", 99);
  *d.add_nodespeeds() = speed("Singapore", "198.51.100.9", 100);
  *d.add_nodespeeds() = speed("", "198.51.100.10", 199);
  *d.add_nodespeeds() = speed("Frankfurt", "198.51.100.11", 200);
  *d.add_nodespeeds() = speed("Los Angeles", "198.51.100.12", 512);
  *d.add_nodespeeds() = speed("Seoul", "198.51.100.13", -1);
  // The results are kept in the order added, and the chip and card tests rely on that order.
  return d;
}

// A disconnected device with no model, app version, address, last-active time or results. It is
// used wherever rows, chips and the tunnel line must be absent or fall back.
ChatDeviceInfo disconnectedDevice() {
  ChatDeviceInfo d;
  d.set_deviceid("c4ca4238a0b923820dcc509a6f75849b");
  d.set_devicename("Mei's MacBook");
  d.set_ostype("macOS");
  d.set_osversion("14.3");
  d.set_language("en-US");
  d.set_timezone("Europe/Berlin");
  d.set_country("DE");  // without an address: no IP row
  return d;
}

// The user id follows the admin flag. The registration time is 40 days of 86,400,000 ms before
// kMarch7, and the devices are moved into the reply in the order given.
ChatUserInfoResponse user(bool admin, std::vector<ChatDeviceInfo> devices) {
  ChatUserInfoResponse info;
  info.set_userid(admin ? "carol" : "mei_chen");
  info.set_avatarseed("seed");
  info.set_registeredat(kMarch7 - 86'400'000LL * 40);
  info.set_isadmin(admin);
  for (auto& d : devices) *info.add_devices() = std::move(d);
  return info;
}

// ---- The text rules

TEST(UserDetailFormat, DatesInLocalTimeAndADashForNoTime) {
  struct Case {
    qint64 ms;
    const char* date;
    const char* dateTime;
  };
  // Zero, negative times and the minimum all count as no time and give "-". A time of 1 ms is
  // still the epoch's date, shown at 08:00 in Shanghai, which is UTC+8. The last case checks that
  // fields are padded to two digits.
  const Case cases[] = {
      {kMarch7, "2024-03-07", "2024-03-07 21:05"},
      {0, "-", "-"},
      {-1, "-", "-"},
      {std::numeric_limits<qint64>::min(), "-", "-"},
      {1, "1970-01-01", "1970-01-01 08:00"},
      // Month, day, hour and minute to two digits.
      {1704135900000LL, "2024-01-02", "2024-01-02 03:05"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::chat::fmtDate(c.ms, kShanghai), QString::fromUtf8(c.date)) << c.ms;
    EXPECT_EQ(app::chat::fmtDateTime(c.ms, kShanghai), QString::fromUtf8(c.dateTime)) << c.ms;
  }
  // The same instant in UTC is 8 hours earlier, so 21:05 becomes 13:05.
  EXPECT_EQ(app::chat::fmtDateTime(kMarch7, QTimeZone::utc()), QStringLiteral("2024-03-07 13:05"));
  // A time beyond what a date holds is no date at all.
  EXPECT_EQ(app::chat::fmtDate(std::numeric_limits<qint64>::max(), kShanghai), QStringLiteral("-"));
}

// The match ignores case and trailing words. "windows 11" gives the same symbol as "Windows", any
// iOS gives phone like macOS, and anything else, even an empty kind, falls to android2.
TEST(UserDetailFormat, TheSymbolFollowsTheLowerCasedSystemKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"macOS", "phone"},     {"iOS", "phone"},         {"iOS 17", "phone"},      {"Windows", "pc-display"},
      {"windows 11", "pc-display"}, {"Android", "android2"}, {"Linux", "android2"}, {"", "android2"},
  };
  for (const auto& [os, icon] : cases) {
    EXPECT_EQ(app::chat::deviceSymbol(QString::fromUtf8(os)), QString::fromUtf8(icon)) << os;
  }
}

TEST(UserDetailFormat, TitleSubtitleAndTunnelLine) {
  // en_US is loaded so that the tr keys resolve to the English texts compared here.
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
  ChatDeviceInfo d = connectedDevice();
  EXPECT_EQ(app::chat::deviceTitle(d), QStringLiteral("ThinkPad X1 Carbon"));
  EXPECT_EQ(app::chat::deviceSubtitle(d), QStringLiteral("Windows 10.0.22631  ·  v2.4.1"));
  EXPECT_EQ(app::chat::tunnelText(d), QStringLiteral("VPN: Tokyo 2 (JP)"));
  d.clear_devicemodel();
  // The title falls back from the model to the device name, and then to the unknown-device text.
  EXPECT_EQ(app::chat::deviceTitle(d), QStringLiteral("DESKTOP-7Q2M"));
  d.clear_devicename();
  EXPECT_EQ(app::chat::deviceTitle(d), app::tr("profile_unknownDevice"));
  d.clear_appversion();
  // Without an app version, the middle dot and the version after it are dropped from the subtitle.
  EXPECT_EQ(app::chat::deviceSubtitle(d), QStringLiteral("Windows 10.0.22631"));
  d.clear_connectednodename();
  d.clear_connectednodecountry();
  // With the node name and country cleared, the tunnel line falls back to the node address and
  // keeps empty parentheses.
  EXPECT_EQ(app::chat::tunnelText(d), QStringLiteral("VPN: 198.51.100.7 ()"));
  d.set_isvpnconnected(false);
  // A disconnected device shows the disconnected text whatever node fields remain.
  EXPECT_EQ(app::chat::tunnelText(d), app::tr("profile_vpnDisconnected"));
  // Markup from another machine stays text.
  d.set_devicemodel("<b>x</b>");
  // The raw text is kept: the markup is neither rendered nor stripped.
  EXPECT_EQ(app::chat::deviceTitle(d), QStringLiteral("<b>x</b>"));
}

TEST(UserDetailFormat, RowsAppearOnlyWithAValueAndTheIdIsMonospace) {
  const std::vector<InfoRow> full = app::chat::infoRows(connectedDevice(), kShanghai);
  // The rows come in a fixed order: IP, Lang, TZ, Active, ID. Only the ID row has the last field
  // set, marking it monospace.
  const std::vector<InfoRow> expected = {
      {"globe", "IP", "203.0.113.24  ·  CN", false},
      {"translate", "Lang", "zh-CN", false},
      {"clock", "TZ", "Asia/Shanghai", false},
      {"clock-history", "Active", "2024-03-07 21:05", false},
      {"fingerprint", "ID", "8f14e45fceea167a5a36dedd4bea2543", true},
  };
  EXPECT_EQ(full, expected);

  ChatDeviceInfo d = connectedDevice();
  d.clear_country();
  // An address without a country drops the separator and the country.
  EXPECT_EQ(app::chat::infoRows(d, kShanghai).front().value, QStringLiteral("203.0.113.24"));
  // A country without an address, no time, no id: only what has a value.
  const std::vector<InfoRow> some = app::chat::infoRows(disconnectedDevice(), kShanghai);
  // The disconnected device yields Lang, TZ and ID. A country alone makes no IP row, and with no
  // last-active time there is no Active row.
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[0].label, QStringLiteral("Lang"));
  EXPECT_EQ(some[1].label, QStringLiteral("TZ"));
  EXPECT_EQ(some[2].label, QStringLiteral("ID"));
  // Every non-positive last-active time drops the Active row, matching the "-" rule for dates.
  for (qint64 never : {qint64(0), qint64(-5), std::numeric_limits<qint64>::min()}) {
    d.set_lastactive(never);
    for (const InfoRow& row : app::chat::infoRows(d, kShanghai)) EXPECT_NE(row.label, QStringLiteral("Active"));
  }
  // A default device yields no rows at all, the ID row included.
  EXPECT_TRUE(app::chat::infoRows(ChatDeviceInfo(), kShanghai).empty());
}

TEST(UserDetailFormat, LatencyChipsTextsAndColours) {
  struct Case {
    qint32 ms;
    const char* text;
    QColor colour;
  };
  const QColor failed = app::chat::atOpacity(app::theme::kInactiveGrey, 0.5);
  // Any negative time is failed and shows a cross in half-transparent inactive grey. The bands 0
  // to 99, 100 to 199, and 200 up to the int32 maximum each have their own colour.
  const Case cases[] = {
      {-1, "n ✗", failed},
      {std::numeric_limits<qint32>::min(), "n ✗", failed},
      {0, "n 0ms", QColor::fromRgba(0xFF4CAF50)},
      {99, "n 99ms", QColor::fromRgba(0xFF4CAF50)},
      {100, "n 100ms", QColor::fromRgba(0xFFFFC107)},
      {199, "n 199ms", QColor::fromRgba(0xFFFFC107)},
      {200, "n 200ms", QColor::fromRgba(0xFFFF9800)},
      {std::numeric_limits<qint32>::max(), "n 2147483647ms", QColor::fromRgba(0xFFFF9800)},
  };
  for (const Case& c : cases) {
    ChatDeviceInfo d;
    *d.add_nodespeeds() = speed("n", "10.0.0.1", c.ms);
    const auto chips = app::chat::latencyChips(d);
    ASSERT_EQ(chips.size(), 1u);
    EXPECT_EQ(chips[0].text, QString::fromUtf8(c.text)) << c.ms;
    EXPECT_EQ(chips[0].colour, c.colour) << c.ms;
  }
  // The failed colour's transparency is checked here, within 0.01 of 0.5.
  EXPECT_NEAR(failed.alphaF(), 0.5, 0.01);
  // A result without a name shows its address.
  ChatDeviceInfo d;
  *d.add_nodespeeds() = speed("", "10.0.0.9", 12);
  // A result without a name shows its address in the chip.
  EXPECT_EQ(app::chat::latencyChips(d)[0].text, QStringLiteral("10.0.0.9 12ms"));
  // Only the first 20, in the order received, of however many.
  for (int n : {25, 5000}) {
    // With 25 or with 5000 results, the chips stop at 20 and keep the received order. The names
    // are node 0 to node 19, and each time equals its index.
    ChatDeviceInfo many;
    for (int i = 0; i < n; ++i) *many.add_nodespeeds() = speed("node " + std::to_string(i), "", i);
    const auto chips = app::chat::latencyChips(many);
    ASSERT_EQ(chips.size(), 20u);
    EXPECT_EQ(chips.front().text, QStringLiteral("node 0 0ms"));
    EXPECT_EQ(chips.back().text, QStringLiteral("node 19 19ms"));
  }
}

TEST(UserDetailFormat, LongFieldsAreCutAndBadUtf8IsReplaced) {
  // 100,000 characters are cut to kMaxShownField and an ellipsis, one character more.
  const QString cut = app::chat::shownField(std::string(100'000, 'a'));
  EXPECT_EQ(cut.size(), app::chat::kMaxShownField + 1);
  EXPECT_TRUE(cut.endsWith(u'…'));
  // Never half a surrogate pair.
  std::string emoji;
  emoji += "a";
  // The leading "a" shifts every four-byte sequence by one UTF-16 unit. The check looks at the
  // unit before the ellipsis, which must not be a lone high surrogate.
  for (int i = 0; i < 400; ++i) emoji += "\xF0\x9F\x98\x80";
  const QString cutEmoji = app::chat::shownField(emoji);
  EXPECT_FALSE(cutEmoji.at(cutEmoji.size() - 2).isHighSurrogate());
  // Each invalid byte becomes one replacement character, and an empty field gives a null string.
  EXPECT_EQ(app::chat::shownField("\xFF\xFEok"), QStringLiteral("\uFFFD\uFFFDok"));
  EXPECT_EQ(app::chat::shownField(""), QString());
}

// ---- The page

class UserDetailPageTest : public testing_support::ChatSession {
 protected:
  // Builds the root at the given size on first use and returns nullptr after a fatal failure
  // there. ASSERT macros cannot return a value, so the failure is checked with HasFatalFailure and
  // callers assert on the pointer.
  UserDetailPage* open(const ChatUserInfoResponse& info, QSize size = {300, 585}) {
    if (!scaler) {
      openRoot(size);
      if (::testing::Test::HasFatalFailure()) return nullptr;
    }
    auto* page = new UserDetailPage(info);
    root->pages()->push(page);
    settle();
    return page;
  }
  // Reads the chip texts from a property on the chips widget. The list is empty when the card has
  // no chips widget.
  QStringList chipTexts(QWidget* card) const {
    auto* chips = card->findChild<QWidget*>(QStringLiteral("deviceLatencyChips"));
    return chips ? chips->property("chipTexts").toStringList() : QStringList();
  }
  // Finds a row's value by the label in its object name. The result is empty when the row is
  // absent.
  QString valueOf(QWidget* card, const QString& label) const {
    auto* value = card->findChild<QTextEdit*>(QStringLiteral("deviceRowValue-") + label);
    return value ? value->toPlainText() : QString();
  }
};

TEST_F(UserDetailPageTest, HeaderAndDeviceCardsShowTheReply) {
  UserDetailPage* page = open(user(true, {connectedDevice(), disconnectedDevice()}));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(find<QLabel>("userDetailAppBarTitle")->text(), QStringLiteral("User profile"));
  EXPECT_EQ(find<QTextEdit>("userDetailUserId")->toPlainText(), QStringLiteral("carol"));
  // The initials and the fill colour come from the user id, "carol" giving "CA".
  EXPECT_EQ(find<QWidget>("userDetailAvatar")->property("initials").toString(), QStringLiteral("CA"));
  EXPECT_EQ(find<QWidget>("userDetailAvatar")->property("fill").value<QColor>(),
            app::chat::avatarColor(QStringLiteral("carol")));
  auto* badge = find<app::Badge>("userDetailAdminBadge");
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->text(), QStringLiteral("Admin"));
  EXPECT_TRUE(badge->isVisible());
  // The first-used value uses the same fmtDate as the format tests, here with the default zone
  // argument.
  EXPECT_EQ(find<QLabel>("userDetailFirstUsedValue")->text(), app::chat::fmtDate(kMarch7 - 86'400'000LL * 40));
  EXPECT_EQ(find<QLabel>("userDetailDeviceCountValue")->text(), QStringLiteral("2"));
  EXPECT_EQ(find<QLabel>("userDetailDevicesTitle")->text(), QStringLiteral("Devices (2)"));

  QWidget* first = find("userDetailDevice-0");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("deviceSymbol"))->property("iconName").toString(),
            QStringLiteral("pc-display"));
  EXPECT_EQ(first->findChild<app::ElidedLabel*>(QStringLiteral("deviceTitle"))->text(),
            QStringLiteral("ThinkPad X1 Carbon"));
  EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("deviceTunnelText"))->text(), QStringLiteral("VPN: Tokyo 2 (JP)"));
  EXPECT_EQ(first->findChild<QWidget*>(QStringLiteral("deviceStatusDot"))->property("colour").value<QColor>(),
            app::theme::kVpnConnectedGreen);
  EXPECT_EQ(valueOf(first, "IP"), QStringLiteral("203.0.113.24  ·  CN"));
  EXPECT_EQ(valueOf(first, "ID"), QStringLiteral("8f14e45fceea167a5a36dedd4bea2543"));
  // The ID value's font families include monospace, following the row's flag.
  EXPECT_TRUE(first->findChild<QTextEdit*>(QStringLiteral("deviceRowValue-ID"))->font().families().contains(
      QStringLiteral("monospace")));
  // The latency title counts every result, here seven, even though the chips are capped at 20.
  EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("deviceLatencyTitle"))->text(),
            QStringLiteral("Latency results (7)"));
  EXPECT_EQ(chipTexts(first).size(), 7);
  // The failed result is the last one received, so its chip comes last.
  EXPECT_EQ(chipTexts(first).last(), QStringLiteral("Seoul ✗"));

  QWidget* second = find("userDetailDevice-1");
  EXPECT_EQ(second->findChild<QLabel*>(QStringLiteral("deviceSymbol"))->property("iconName").toString(),
            QStringLiteral("phone"));
  EXPECT_EQ(second->findChild<QLabel*>(QStringLiteral("deviceTunnelText"))->text(), QStringLiteral("VPN not connected"));
  // The disconnected card has no IP row, no Active row and no latency section.
  EXPECT_EQ(second->findChild<QWidget*>(QStringLiteral("deviceRow-IP")), nullptr);
  EXPECT_EQ(second->findChild<QWidget*>(QStringLiteral("deviceRow-Active")), nullptr);
  EXPECT_EQ(second->findChild<QWidget*>(QStringLiteral("deviceLatency")), nullptr);
  // Cards in the order received, 10 units apart.
  EXPECT_EQ(second->y() - (first->y() + first->height()), app::WindowsScaler::px(10));

  // The value is selectable and copies as it came.
  auto* id = first->findChild<QTextEdit*>(QStringLiteral("deviceRowValue-ID"));
  // The value is read-only, so it can be selected and copied but not edited.
  EXPECT_TRUE(id->isReadOnly());
  EXPECT_TRUE(id->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));

  // Back pops it.
  QTest::mouseClick(find<QToolButton>("userDetailBack"), Qt::LeftButton);
  settle();
  // Only that the page left the top is compared; the stale pointer is not used.
  EXPECT_NE(root->pages()->top(), page);
}

TEST_F(UserDetailPageTest, NoDevicesNoBadgeAndTheAdminWordInEveryLanguage) {
  UserDetailPage* page = open(user(false, {}));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(find<QLabel>("userDetailDeviceCountValue")->text(), QStringLiteral("0"));
  EXPECT_EQ(find<QLabel>("userDetailDevicesTitle")->text(), QStringLiteral("Devices (0)"));
  EXPECT_EQ(find<QLabel>("userDetailNoDevices")->text(), app::tr("profile_noDevices"));
  // A plain user's header has no badge widget at all, rather than a hidden one.
  EXPECT_EQ(scaler->findChild<app::Badge*>(QStringLiteral("userDetailAdminBadge")), nullptr);
  scaler.reset();
  settle();

  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("zh_CN"));
  // A reply with only the admin flag set. Its empty id gives "?" initials, and its zero
  // registration time gives "-".
  ChatUserInfoResponse empty;  // a reply without a payload
  empty.set_isadmin(true);
  page = open(empty);
  ASSERT_NE(page, nullptr);
  // The badge keeps the word Admin in zh_CN as well.
  EXPECT_EQ(find<app::Badge>("userDetailAdminBadge")->text(), QStringLiteral("Admin"));
  EXPECT_EQ(find<QLabel>("userDetailFirstUsedValue")->text(), QStringLiteral("-"));
  EXPECT_EQ(find<QWidget>("userDetailAvatar")->property("initials").toString(), QStringLiteral("?"));
  EXPECT_EQ(find<QLabel>("userDetailAppBarTitle")->text(), app::tr("profile_title"));
}

TEST_F(UserDetailPageTest, HostileRepliesStayInsideThePage) {
  // Hundreds of devices, thousands of results, very long and empty fields.
  std::vector<ChatDeviceInfo> devices;
  // Builds 300 devices, alternating connected and disconnected, each with an id of over 2000
  // characters. Device 0 also has a 5000-character model, a 3000-character address and 5000
  // results with 300-character names.
  for (int i = 0; i < 300; ++i) {
    ChatDeviceInfo d = i % 2 ? disconnectedDevice() : connectedDevice();
    d.set_deviceid(std::string(2000, 'f') + std::to_string(i));
    if (i == 0) {
      d.set_devicemodel(std::string(5000, 'W'));
      d.set_clientip(std::string(3000, '9'));
      d.clear_nodespeeds();
      // k - 1 makes the first result -1, a failed one, and the rest count up from 0.
      for (int k = 0; k < 5000; ++k) *d.add_nodespeeds() = speed(std::string(300, 'n'), "", k - 1);
    }
    devices.push_back(d);
  }
  // An empty device is appended as index 300.
  devices.push_back(ChatDeviceInfo());
  UserDetailPage* page = open(user(false, devices));
  ASSERT_NE(page, nullptr);
  // The title counts all 301 devices, the empty one included.
  EXPECT_EQ(find<QLabel>("userDetailDevicesTitle")->text(), QStringLiteral("Devices (301)"));
  QWidget* first = find("userDetailDevice-0");
  EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("deviceLatencyTitle"))->text(),
            QStringLiteral("Latency results (5000)"));
  // Even 5000 results give only 20 chips.
  EXPECT_EQ(chipTexts(first).size(), 20);
  // Nothing is wider than the page: long values wrap or are cut.
  auto* scroll = find<QScrollArea>("userDetailScroll");
  // The scroll content is no wider than its viewport, so nothing scrolls sideways.
  EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
  // Each visible child's right edge, mapped into the card, must stay within the card's width.
  // Hidden children are skipped.
  for (QWidget* w : first->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    EXPECT_LE(w->mapTo(first, QPoint(w->width(), 0)).x(), first->width()) << w->objectName().toStdString();
  }
  // The ID of over 2000 characters is cut to kMaxShownField plus the ellipsis.
  EXPECT_LE(valueOf(first, "ID").size(), app::chat::kMaxShownField + 1);
  QWidget* last = find("userDetailDevice-300");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->findChild<app::ElidedLabel*>(QStringLiteral("deviceTitle"))->text(), app::tr("profile_unknownDevice"));
  // The empty device's card has no information rows at all.
  EXPECT_EQ(last->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^deviceRow-"))).size(), 0);
}

TEST_F(UserDetailPageTest, Pictures) {
  ChatDeviceInfo android;
  android.set_deviceid("a87ff679a2f3e71d9181a67b7542122c");
  android.set_devicemodel("Pixel 8");
  android.set_ostype("Android");
  android.set_osversion("14");
  android.set_appversion("2.3.0");
  android.set_isvpnconnected(true);
  // This device has a node address but no node name, so its tunnel line falls back to the address.
  android.set_connectednodeip("198.51.100.30");
  android.set_lastactive(kMarch7 - 3'600'000);
  android.set_clientip("192.0.2.77");
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NE(open(user(false, {connectedDevice(), android})), nullptr);
    picture("user-detail-connected");
    scaler.reset();
    settle();
    ChatDeviceInfo offline = disconnectedDevice();
    *offline.mutable_nodespeeds() = connectedDevice().nodespeeds();
    ASSERT_NE(open(user(true, {offline, android})), nullptr);
    picture("user-detail-disconnected");
    scaler.reset();
    settle();
    ASSERT_NE(open(user(false, {})), nullptr);
    picture("user-detail-no-devices");
    scaler.reset();
    settle();
    // A 300×200 window checks the layout at its smallest height.
    ASSERT_NE(open(user(true, {connectedDevice()}), {300, 200}), nullptr);
    picture("user-detail-minimum");
    scaler.reset();
    settle();
  }
}

// With the keyboard alone every stop shows that it holds the focus: the
// scrolling body itself is none.
TEST_F(UserDetailPageTest, EveryTabStopShowsTheFocus) {
  UserDetailPage* page = open(user(true, {connectedDevice(), disconnectedDevice()}));
  ASSERT_NE(page, nullptr);
  // The window is activated before the tab chain is walked.
  ASSERT_NO_FATAL_FAILURE(testing_support::activate(scaler.get()));
  const std::vector<QWidget*> stops = testing_support::tabRound(scaler.get());
  ASSERT_FALSE(stops.empty());
  // On failure, the names of every stop are printed alongside the unmarked ones.
  EXPECT_EQ(testing_support::unmarkedStops(stops), std::vector<std::string>{})
      << ::testing::PrintToString(testing_support::namesOf(stops));
  // Every stop found lies inside the detail page.
  for (QWidget* stop : stops) EXPECT_TRUE(page->isAncestorOf(stop)) << stop->objectName().toStdString();
}

}  // namespace
