// The server list's state without widgets: sections, speed order, country
// names, the search, and the actions on a node, on the real user state.
#include "app/pages/vpn_locations_view_model.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonValue>
#include <QPainter>
#include <string>
#include <vector>

#include "app/pages/signal_bars.h"
#include "app/services/host_channels.h"
#include "app/src/localization.h"
#include "app/src/user.h"
#include "app/ui/icons.h"
#include "app/ui/theme.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/task_runner.h"

namespace {

using app::SectionType;
using app::VpnLocationsViewModel;
using app::VpnSections;

VpnNode node(const std::string& code, const std::string& country, const std::string& speed = {},
             const std::string& name = {}) {
  VpnNode n;
  // The last octet is the code's length, so "jp-1" gets 198.51.100.4. Codes of equal length share
  // an address, and nothing here tells nodes apart by IP.
  n.set_ip("198.51.100." + std::to_string(code.size()));
  n.set_code(code);
  // With no name given, the name falls back to the code, so search and describe output can match
  // on either.
  n.set_name(name.empty() ? code : name);
  n.set_countrycode(country);
  n.set_speedtestresult(speed);
  return n;
}

using Countries = std::vector<std::pair<std::string, std::vector<VpnNode>>>;

// Entries as given, duplicates included: the service's raw order.
kit::NodesValue listOf(const Countries& countries) {
  VpnNodesResponse list;
  for (const auto& [key, nodes] : countries) {
    auto* entry = list.add_nodesbycountry();
    entry->set_key(key);
    for (const VpnNode& n : nodes) *entry->mutable_value()->add_nodes() = n;
  }
  // The node list is shared as an immutable response, the same type kit::nodesSignal() holds.
  return std::make_shared<const VpnNodesResponse>(list);
}

std::string codes(const std::vector<VpnNode>& nodes) {
  std::string out;
  // Joins the codes with commas and no trailing separator: {a,b} gives "a,b", and an empty list
  // gives "".
  for (const VpnNode& n : nodes) out += (out.empty() ? "" : ",") + n.code();
  return out;
}

// One line per section: type|title|subtitle|[codes] or {sub-title[codes];...}.
std::vector<std::string> describe(const VpnSections& sections) {
  std::vector<std::string> out;
  for (const app::VpnSection& s : *sections) {
    // Each section must carry exactly one of a flat node list or sub-sections. A section with both
    // or neither fails here before its line is built.
    EXPECT_NE(s.nodes().has_value(), s.subSections().has_value());
    std::string line = (s.type() == SectionType::favorite ? "favorite|" : "country|") + s.title().toStdString() + "|" +
                       s.subtitle().toStdString() + "|";
    if (s.nodes()) {
      line += "[" + codes(*s.nodes()) + "]";
    } else {
      line += "{";
      bool first = true;
      for (const app::VpnSubSection& sub : *s.subSections()) {
        line += (first ? "" : ";") + sub.title().toStdString() + "[" + codes(sub.nodes()) + "]";
        first = false;
      }
      line += "}";
    }
    out.push_back(line);
  }
  return out;
}

class LocationsModel : public ::testing::Test {
 protected:
  void SetUp() override {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    // Storage must be ready before User::initialize, which reads the saved user state from it.
    QCoro::waitFor(kit::GlobalStorage::init(QDir(engine::supportDirectory()).filePath("TolvoVPN")));
    // Clears any node list left by an earlier test, so the user and the view model start with no
    // list.
    kit::nodesSignal().set(nullptr);
    // The app side talks to the host through appEnd. platformEnd is built from appEnd, and the
    // scripted host answers on platformEnd. The member order below must keep appEnd first.
    app::setHostMessenger(&appEnd);
    testing_support::PendingTask<void> init(app::User::initialize());
    // A timeout or a failed initialize stops the test here, before the null user pointer below
    // could be used.
    ASSERT_TRUE(init.wait());
    ASSERT_FALSE(init.failed());
    user = &app::User::instance();
    // Lets queued work from initialize settle, so later checks do not see it arrive late.
    spin();
  }
  void TearDown() override {
    // The view model is dropped and its pending events drained before the messenger is detached.
    vm.reset();
    spin();
    app::setHostMessenger(nullptr);
  }
  static void spin() {
    // Runs a fixed five rounds of event processing. Work that needs more rounds than that is not
    // waited for here.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Favourites can only be flipped. So this first toggles each saved code off, then toggles the
  // wanted codes on. A code listed twice in codes would end up off again.
  void setFavourites(const QStringList& codes) {
    for (const QString& c : user->favoriteNodesSignal.peek() ? *user->favoriteNodesSignal.peek() : QStringList())
      user->toggleFavoriteNode(c);
    for (const QString& c : codes) user->toggleFavoriteNode(c);
  }
  void setCurrent(const VpnNode& n) {
    user->currentNodeWithReason.set(
        std::make_shared<const app::NodeWithReason>(app::NodeWithReason{n, app::NodeSelectionReason::automatic}));
  }

  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  app::User* user = nullptr;
  std::unique_ptr<VpnLocationsViewModel> vm;
};

// ---- Building the sections

TEST_F(LocationsModel, SectionsTable) {
  // The speed texts cover these cases: latency present, latency missing, failed, empty, an
  // unreadable latency, and two equal keys.
  const VpnNode s7 = node("s7", "JP", "success,7"), fast = node("fast", "JP", "success,10,40"),
                slow = node("slow", "US", "success,3,300"), failed = node("failed", "US", "failed"),
                none = node("none", "HK", ""), junk = node("junk", "HK", "success,x,12"),
                tie1 = node("tie1", "HK", "success,5,100"), tie2 = node("tie2", "HK", "success,5,100");
  struct Row {
    const char* name;
    std::optional<Countries> countries;
    QStringList favourites;
    bool grouped;
    std::vector<std::string> expected;
  };
  // Each row rebuilds a fresh view model from its node list, favourites and grouping. The list it
  // expects is the same for sections and for filteredSections, because the search query is empty.
  const std::vector<Row> rows = {
      {"before the first node list", std::nullopt, {}, false, {}},
      {"no nodes, flat", Countries{}, {"gone"}, false, {"country|All servers (0)|Sorted by latency|[]"}},
      {"no nodes, grouped", Countries{}, {}, true, {"country|Regions (0)|Grouped by region|{}"}},
      {"countries without nodes", Countries{{"JP", {}}, {"US", {}}}, {}, true,
       {"country|Regions (0)|Grouped by region|{}"}},
      // A success without latency counts 0, failed after every latency, unknown texts last.
      {"speed order, flat", Countries{{"HK", {none, junk}}, {"US", {failed, slow}}, {"JP", {fast, s7}}}, {}, false,
       {"country|All servers (6)|Sorted by latency|[s7,fast,slow,failed,none,junk]"}},
      {"equal keys keep the list's order", Countries{{"HK", {tie2, tie1, none}}}, {}, false,
       {"country|All servers (3)|Sorted by latency|[tie2,tie1,none]"}},
      {"stale favourite codes give no section", Countries{{"JP", {fast}}}, {"gone", "other"}, false,
       {"country|All servers (1)|Sorted by latency|[fast]"}},
      {"favourites in speed order", Countries{{"US", {slow, failed}}, {"JP", {fast}}}, {"failed", "gone", "fast", "slow"},
       false,
       {"favorite|Favorites (3)|Your favorite servers|[fast,slow,failed]",
        "country|All servers (3)|Sorted by latency|[fast,slow,failed]"}},
      // Groups by the node's own country code, by count, then by title.
      {"grouped", Countries{{"US", {slow, node("jp-under-us", "JP")}}, {"JP", {fast}}, {"HK", {none, tie1}}}, {}, true,
       {"country|Regions (3)|Grouped by region|{Hong Kong (2)[tie1,none];Japan (2)[fast,jp-under-us];United States "
        "(1)[slow]}"}},
      {"codes with one name share a group", Countries{{"ZZ", {node("a", "ZZ"), node("b", "zz")}}, {"JP", {fast}}}, {},
       true, {"country|Regions (2)|Grouped by region|{ZZ (2)[a,b];Japan (1)[fast]}"}},
      {"duplicate codes stay", Countries{{"JP", {fast, fast}}, {"US", {fast}}}, {"fast"}, true,
       {"favorite|Favorites (3)|Your favorite servers|[fast,fast,fast]",
        "country|Regions (1)|Grouped by region|{Japan (3)[fast,fast,fast]}"}},
  };
  // The previous view model is reset first, so it does not react to this row's signal and setting
  // changes.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Resetting here also keeps only one view model subscribed while the user state changes.
    vm.reset();
    kit::nodesSignal().set(row.countries ? listOf(*row.countries) : nullptr);
    setFavourites(row.favourites);
    user->setGroupByRegions(row.grouped);
    vm = std::make_unique<VpnLocationsViewModel>();
    EXPECT_EQ(describe(vm->sections.peek()), row.expected);
    EXPECT_EQ(describe(vm->filteredSections.peek()), row.expected);
  }
}

TEST_F(LocationsModel, EachChangeRebuildsOnceIntoANewList) {
  vm = std::make_unique<VpnLocationsViewModel>();
  // The count stays 0 because the view model does not build until a node list exists.
  EXPECT_EQ(vm->buildCount(), 0);  // no node list yet
  const VpnSections before = vm->sections.peek();
  kit::nodesSignal().set(listOf({{"JP", {node("a", "JP"), node("b", "JP")}}}));
  EXPECT_EQ(vm->buildCount(), 1);
  // VpnSections is compared as a pointer here: a rebuild must hand out a new list, not edit the
  // old one.
  EXPECT_NE(vm->sections.peek(), before);

  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"node list", [] { kit::nodesSignal().set(listOf({{"JP", {node("a", "JP")}}})); }},
      {"grouping", [this] { user->setGroupByRegions(true); }},
      {"favourites", [this] { user->toggleFavoriteNode("a"); }},
  };
  // Each change must cause exactly one rebuild and publish a different list object.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const int builds = vm->buildCount();
    const VpnSections old = vm->sections.peek();
    change();
    EXPECT_EQ(vm->buildCount(), builds + 1);
    EXPECT_NE(vm->sections.peek(), old);
  }
  // The favourite is in the list already although storage was written after the signal.
  EXPECT_EQ(describe(vm->sections.peek()).front(), "favorite|Favorites (1)|Your favorite servers|[a]");
}

TEST_F(LocationsModel, DisposeStopsTheEffectsInTheirOrder) {
  kit::nodesSignal().set(listOf({{"JP", {node("a", "JP")}}}));
  vm = std::make_unique<VpnLocationsViewModel>();
  std::vector<int> order;
  // The observer records the index of each effect as dispose stops it. The expected order is 0, 1,
  // 2.
  vm->setDisposeObserverForTests([&](int index) { order.push_back(index); });
  vm->dispose();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  const int builds = vm->buildCount();
  // After dispose, none of the three inputs (nodes, grouping, favourites) may trigger a build.
  kit::nodesSignal().set(listOf({{"JP", {}}}));
  user->setGroupByRegions(true);
  user->toggleFavoriteNode("a");
  EXPECT_EQ(vm->buildCount(), builds);
  // A second dispose must not run the observer again, so the size stays 3.
  vm->dispose();  // once only
  EXPECT_EQ(order.size(), 3u);
}

// ---- Speed

TEST(LocationsSpeed, KeyAndLabelTable) {
  // The orange and red values are the colours the labels are expected to carry, next to the theme
  // accent.
  const QColor accent = app::theme::kAccent, orange(0xFFFFB156), red(0xFFFF6B6B);
  using Kind = app::SpeedLabel::Kind;
  struct Row {
    std::string text;
    int key;
    app::SpeedLabel user;
    app::SpeedLabel admin;
  };
  // A default SpeedLabel stands for the dash shown when the text can't be read.
  const app::SpeedLabel dash{};
  const auto bars = [](int level, QColor colour, QString ms = {}) { return app::SpeedLabel{Kind::bars, level, colour, ms}; };
  const std::vector<Row> rows = {
      {"success,10,40", 40, bars(5, accent), bars(5, accent, "40ms")},
      {"success,9,41", 41, bars(5, accent), bars(5, accent, "41ms")},
      {"success,8,50", 50, bars(4, accent), bars(4, accent, "50ms")},
      {"success,7", 0, bars(4, accent), bars(4, accent)},  // no latency: no "ms" even for administrators
      {"success,6,90", 90, bars(3, orange), bars(3, orange, "90ms")},
      {"success,5,90", 90, bars(3, orange), bars(3, orange, "90ms")},
      {"success,4,120", 120, bars(2, orange), bars(2, orange, "120ms")},
      {"success,3,200", 200, bars(2, red), bars(2, red, "200ms")},
      {"success,2,300", 300, bars(1, red), bars(1, red, "300ms")},
      {"success,1,400", 400, bars(1, red), bars(1, red, "400ms")},
      {"success,7,x", 0, bars(4, accent), bars(4, accent)},
      {"failed", VpnLocationsViewModel::kFailedKey, bars(0, app::SignalBars::kInactive),
       bars(0, app::SignalBars::kInactive)},
      // Texts the parser reads as unknown.
      {"", VpnLocationsViewModel::kUnknownKey, dash, dash},
      {"success,", VpnLocationsViewModel::kUnknownKey, dash, dash},
      {"success,x,12", VpnLocationsViewModel::kUnknownKey, dash, dash},
      {"FAILED", VpnLocationsViewModel::kUnknownKey, dash, dash},
      {"Success,10,40", VpnLocationsViewModel::kUnknownKey, dash, dash},
      {std::string("success\0,1,2", 12), VpnLocationsViewModel::kUnknownKey, dash, dash},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(VpnLocationsViewModel::speedKey(row.text), row.key);
    EXPECT_EQ(app::speedLabelFor(row.text, false), row.user);
    EXPECT_EQ(app::speedLabelFor(row.text, true), row.admin);
  }
}

// The bar geometry for the five bars, in 28x16 units.
TEST(LocationsSpeed, BarsGeometry) {
  for (int i = 0; i < 5; ++i) {
    const QRectF bar = app::SignalBars::barRect(i);
    EXPECT_DOUBLE_EQ(bar.width(), 3.5);
    EXPECT_DOUBLE_EQ(bar.height(), 4 + 3 * i);
    EXPECT_DOUBLE_EQ(bar.bottom(), 16);  // bottom-aligned
    // Bar 4 sits at left 22, width 3.5, so its right edge is 25.5, within the 28-unit width
    // checked below.
    EXPECT_DOUBLE_EQ(bar.left(), i * 5.5);
  }
  EXPECT_LE(app::SignalBars::barRect(4).right(), 28);
  // Level 2 in red: two coloured bars, three light grey ones.
  QImage image(28 * 4, 16 * 4, QImage::Format_ARGB32);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    app::SignalBars::paint(p, QRectF(image.rect()), 2, QColor(0xFFFF6B6B));
  }
  for (int i = 0; i < 5; ++i) {
    const QRectF bar = app::SignalBars::barRect(i);
    const QPoint centre((bar.center().x()) * 4, (bar.center().y()) * 4);
    // Bars below the level take the given colour. The others are expected in the light grey shown.
    EXPECT_EQ(image.pixelColor(centre), i < 2 ? QColor(0xFFFF6B6B) : QColor(0xFFE0E0E0)) << i;
  }
}

// ---- Country names and flags

TEST_F(LocationsModel, OddCountryCodesTable) {
  struct Row {
    std::string code;
    QString name;
    bool flag;  // picks a flag image
  };
  const std::vector<Row> rows = {
      {"JP", "Japan", true},  {"HK", "Hong Kong", true}, {"SG", "Singapore", true}, {"US", "United States", true},
      {"Hk", "HK", true},     {"jp", "JP", true},        {"ZZ", "ZZ", true},  {"QQ", "QQ", false},        {"", "", false},
      {"x", "X", false},      {"usa", "USA", false},     {"../hk", "../HK", false},
      {"../flags/hk", "../FLAGS/HK", false},  // would name the HK file if a path were built from it  {std::string("h\0k", 3), QString::fromUtf8("H\0K", 3), false},
      {"Ｈk", "ＨK", false},  // a full-width letter is no ASCII letter
  };
  // A flag looked up with an empty code serves as the placeholder image. Codes with no flag must
  // produce exactly that image.
  const QImage placeholder = app::flagPixmap(QString(), QSize(24, 18)).toImage();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // Known codes give the localized country name. Any other code comes back upper-cased, as in
    // "usa" to "USA".
    EXPECT_EQ(VpnLocationsViewModel::localizedCountryName(node("n", row.code)), row.name);
    // The row draws the flag of the upper-cased code: only two ASCII letters name a file.
    const QString upper = QString::fromStdString(row.code).toUpper();
    // A code that gets no flag must not render one either, so the render count must not move.
    const int before = app::flagRenderCount();
    const QImage flag = app::flagPixmap(upper, QSize(24, 18)).toImage();
    EXPECT_EQ(flag == placeholder, !row.flag);
    if (!row.flag) {
      EXPECT_EQ(app::flagRenderCount(), before);
    }
  }
  // In Chinese the same codes have their own names.
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("zh_CN"));
  EXPECT_EQ(VpnLocationsViewModel::localizedCountryName(node("n", "JP")), "日本");
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("zh_TW"));
  EXPECT_EQ(VpnLocationsViewModel::localizedCountryName(node("n", "US")), "美國");
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
}

// ---- Search

TEST_F(LocationsModel, SearchTable) {
  // Each JP and US entry pairs a node that has a speed with one that has none, and the names
  // include brackets, wildcards, a backslash and non-ASCII letters. tr-1 carries the TR code while
  // listed under DE.
  kit::nodesSignal().set(listOf({
      {"JP", {node("jp-1", "JP", "success,9,40", "Tokyo 1"), node("jp-2", "JP", "", "Osaka (2)")}},
      {"US", {node("us-1", "US", "success,5,120", "Los Angeles"), node("us-2", "US", "", "a*b\\c")}},
      {"DE", {node("de-1", "DE", "", "Straße"), node("tr-1", "TR", "", "İzmir")}},
  }));
  VpnNode chinese = node("hk-1", "HK", "", "Hong Kong 1");
  chinese.set_namezhhans("东京快线");
  chinese.set_namezhhant("東京快線");
  // The current list is copied so one HK entry can be appended. The hk-1 node carries Chinese
  // display names that search must not match.
  auto list = std::make_shared<VpnNodesResponse>(*kit::nodesSignal().peek());
  auto* entry = list->add_nodesbycountry();
  entry->set_key("HK");
  *entry->mutable_value()->add_nodes() = chinese;
  kit::nodesSignal().set(list);
  setFavourites({"jp-1", "us-2"});
  user->setGroupByRegions(true);
  vm = std::make_unique<VpnLocationsViewModel>();
  const std::vector<std::string> all = describe(vm->sections.peek());

  struct Row {
    QString query;
    std::vector<std::string> expected;
  };
  const std::string favs = "favorite|Favorites (2)|Your favorite servers|";
  // Five regions result: Japan, United States, Germany, Türkiye and Hong Kong.
  const std::string regions = "country|Regions (5)|Grouped by region|";
  // Matching is case-insensitive on code, node name and country name. Queries are neither trimmed
  // nor read as patterns. Sections and groups with no match are dropped, and the titles that
  // remain keep their full counts.
  const std::vector<Row> rows = {
      {"", all},
      {"jp", {favs + "[jp-1]", regions + "{Japan (2)[jp-1,jp-2]}"}},
      {"JP", {favs + "[jp-1]", regions + "{Japan (2)[jp-1,jp-2]}"}},  // upper case finds the same
      {"jApAn", {favs + "[jp-1]", regions + "{Japan (2)[jp-1,jp-2]}"}},  // the localized country name
      {"tokyo", {favs + "[jp-1]", regions + "{Japan (2)[jp-1]}"}},  // partial: the group keeps its title
      {" jp", {}},  // not trimmed
      {"jp ", {}},
      {"(", {regions + "{Japan (2)[jp-2]}"}},
      {"*", {favs + "[us-2]", regions + "{United States (2)[us-2]}"}},
      {"\\", {favs + "[us-2]", regions + "{United States (2)[us-2]}"}},
      {".*", {}},  // no pattern
      {"ß", {regions + "{Germany (1)[de-1]}"}},
      {"STRASSE", {}},
      {"İ", {regions + "{Türkiye (1)[tr-1]}"}},
      {"東京", {}},  // the display name is not searched
      {"东京", {}},
      {"hong", {regions + "{Hong Kong (1)[hk-1]}"}},
      {QString(500, u'j'), {}},
      {"zzz", {}},
  };
  for (const Row& row : rows) {
    // The trace is cut to 20 characters because one query is 500 long.
    SCOPED_TRACE(row.query.left(20).toStdString());
    vm->searchQuery.set(row.query);
    EXPECT_EQ(describe(vm->filteredSections.get()), row.expected);
  }
  // Back to empty: the full list, the very same object.
  vm->searchQuery.set("x");
  vm->searchQuery.set("");
  EXPECT_EQ(vm->filteredSections.get(), vm->sections.peek());
}

// ---- Actions

TEST_F(LocationsModel, SelectionTable) {
  const VpnNode tokyo = node("jp-1", "JP"), osaka = node("jp-2", "JP");
  kit::nodesSignal().set(listOf({{"JP", {tokyo, osaka}}}));
  struct Row {
    const char* name;
    std::optional<VpnNode> current;
    bool fastest;
    VpnNode tapped;
    bool selects;
  };
  VpnNode tokyoProbed = tokyo;
  tokyoProbed.set_speedtestresult("success,9,30");  // the same node, another speed: still the current one
  const std::vector<Row> rows = {
      {"no current node", std::nullopt, true, tokyo, true},
      {"another node", tokyo, false, osaka, true},
      {"another node in fastest mode", tokyo, true, osaka, true},
      {"the current node", tokyo, false, tokyo, false},
      {"the current node in fastest mode", tokyo, true, tokyo, false},
      {"the current node by code", tokyo, false, tokyoProbed, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The saved current-node file is removed first, so its later existence shows that this tap
    // wrote it.
    QFile::remove(app::User::currentNodeFilePath());
    user->currentNodeWithReason.set(std::make_shared<const app::NodeWithReason>(
        app::NodeWithReason{row.current, app::NodeSelectionReason::automatic}));
    user->setFastestMode(row.fastest);
    vm = std::make_unique<VpnLocationsViewModel>();
    const app::NodeWithReasonValue before = user->currentNodeWithReason.peek();
    // Every tap asks the page to close, whether or not the selection changed.
    vm->handleNodeSelection(row.tapped);
    EXPECT_TRUE(vm->shouldClose.peek());
    spin();
    // A new selection turns off fastest mode, records userSelection and eventually writes the
    // file. spinUntil waits for that asynchronous write.
    if (row.selects) {
      EXPECT_FALSE(user->fastestMode());
      EXPECT_EQ(user->currentNodeWithReason.peek()->node->code(), row.tapped.code());
      EXPECT_EQ(user->currentNodeWithReason.peek()->reason, app::NodeSelectionReason::userSelection);
      ASSERT_TRUE(testing_support::spinUntil([] { return QFile::exists(app::User::currentNodeFilePath()); }));
    } else {
      // Tapping the current node, even when its speed text differs as with tokyoProbed, leaves
      // fastest mode, the current-node pointer and the file untouched.
      EXPECT_EQ(user->fastestMode(), row.fastest);
      EXPECT_EQ(user->currentNodeWithReason.peek(), before);
      EXPECT_FALSE(QFile::exists(app::User::currentNodeFilePath()));
    }
  }
}

TEST_F(LocationsModel, FavouritesFollowTheToggleAtOnce) {
  const VpnNode tokyo = node("jp-1", "JP"), osaka = node("jp-2", "JP");
  kit::nodesSignal().set(listOf({{"JP", {tokyo, osaka}}}));
  vm = std::make_unique<VpnLocationsViewModel>();
  // A toggle shows up in isNodeFavorite and in the favorite section right away, without a spin.
  EXPECT_FALSE(vm->isNodeFavorite(osaka));
  vm->toggleFavorite(osaka);
  EXPECT_TRUE(vm->isNodeFavorite(osaka));
  EXPECT_EQ(describe(vm->sections.peek()).front(), "favorite|Favorites (1)|Your favorite servers|[jp-2]");
  vm->toggleFavorite(osaka);
  EXPECT_FALSE(vm->isNodeFavorite(osaka));
  EXPECT_EQ(describe(vm->sections.peek()), std::vector<std::string>{"country|All servers (2)|Sorted by latency|[jp-1,jp-2]"});
  // Not a list in storage: nothing is a favourite.
  kit::GlobalStorage::storage().write(app::User::kFavoriteNodesKey, QJsonValue(QStringLiteral("jp-1")));
  EXPECT_FALSE(vm->isNodeFavorite(tokyo));
}

}  // namespace
