// The server-locations page as drawn, opened from the home screen inside the
// root and the scaler: title bar, search, fastest-mode card and the painted
// list, driven with mouse and keys through the real user state.
#include "app/pages/vpn_locations_page.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStyleHints>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include "app/pages/signal_bars.h"
#include "app/pages/vpn_home_page.h"
#include "app/services/host_channels.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/src/user.h"
#include "app/tests/keyboard_walk.h"
#include "app/ui/page_stack.h"
#include "app/ui/screenshot.h"
#include "app/ui/theme.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/src/wire.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/fake_clock.h"
#include "testing/node_lists.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/standin_plugin.h"
#include "testing/task_runner.h"

using namespace std::chrono_literals;
using app::VpnLocationsPage;
using app::WindowsScaler;
using Kind = app::internal::LocationRow::Kind;

namespace {

VpnNode node(const std::string& code, const std::string& name, const std::string& country,
             const std::string& speed = {}) {
  VpnNode n;
  n.set_ip("198.51.100.7");
  n.set_code(code);
  n.set_name(name);
  n.set_countrycode(country);
  n.set_speedtestresult(speed);
  return n;
}

using testing_support::nodeList;

// Bars of every level, failed and unmeasured nodes, in four countries.
kit::NodesValue sampleList() {
  // The last number of each successful result is the latency the flat list sorts by. So the
  // expected flat order is jp-1 (38), jp-2 (96), hk-1 (140), sg-1 (210), us-1 (320). Then comes
  // the failed hk-2, then the unmeasured jp-3 and us-2.
  return nodeList({
      {"JP", {node("jp-1", "Tokyo 1", "JP", "success,10,38"), node("jp-2", "Osaka", "JP", "success,7,96"),
              node("jp-3", "Tokyo 2", "JP", "")}},
      {"HK", {node("hk-1", "Hong Kong 1", "HK", "success,5,140"), node("hk-2", "Hong Kong 2", "HK", "failed")}},
      {"SG", {node("sg-1", "Singapore", "SG", "success,3,210")}},
      {"US", {node("us-1", "Los Angeles", "US", "success,1,320"), node("us-2", "Seattle", "US", "")}},
  });
}

// A fixed number of event passes lets chains of posted work run out, for example a signal, then an
// effect, then a repaint. A single pass could leave later steps still queued.
void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

class LocationsPage : public ::testing::Test {
 protected:
  // The storage is opened and both kit signals are cleared before the user is initialised, so each
  // test starts with no node list and no config. The messengers point at appEnd first, so any host
  // call made during initialisation travels through platformEnd to the scripted host. A failed or
  // unfinished initialise stops the test here.
  void SetUp() override {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    QCoro::waitFor(kit::GlobalStorage::init(QDir(engine::supportDirectory()).filePath("TolvoVPN")));
    kit::nodesSignal().set(nullptr);
    kit::configSignal().set(nullptr);
    app::setHostMessenger(&appEnd);
    kit::TolvoVpnKit::setMessenger(&appEnd);
    testing_support::PendingTask<void> init(app::User::initialize());
    ASSERT_TRUE(init.wait());
    ASSERT_FALSE(init.failed());
    user = &app::User::instance();
    settle();
  }

  // The window is destroyed and the toasts are cleared while the messengers are still set. Events
  // are settled before the messengers are detached, so work queued by the closing window still
  // finds them.
  void TearDown() override {
    scaler.reset();
    app::ToastUtil::clear();
    settle();
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
  }

  // The root with the home page; the server section opens the locations page.
  void open(QSize size = {300, 585}) {
    // The root is given a start-up coroutine that finishes at once. After the first show, the home
    // page must be the top page before the server selector is clicked.
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<WindowsScaler>(root);
    scaler->resize(size);
    scaler->show();
    settle();
    // The home page is remembered so that pageOpen can compare the top of the stack against it.
    home = root->pages()->top();
    ASSERT_NE(qobject_cast<app::VpnHomePage*>(home), nullptr);
    openLocations();
  }
  // Clicking the home page's server selector pushes the locations page, which is then taken from
  // the top of the stack. An ASSERT in this void helper only returns from the helper; the calling
  // test carries on.
  void openLocations() {
    QTest::mouseClick(find("serverSelector"), Qt::LeftButton);
    settle();
    page = qobject_cast<VpnLocationsPage*>(root->pages()->top());
    ASSERT_NE(page, nullptr);
  }
  // The page counts as open while anything other than the home page sits on top of the stack.
  bool pageOpen() const { return root->pages()->top() != home; }

  // If the named child is missing, find records a non-fatal failure that carries the name, and
  // still returns the null pointer.
  template <class T = QWidget>
  T* find(const char* name) const {
    T* w = scaler->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // The rows as the list holds them: "#title" for headers, "=title" for
  // sub-sections, codes for nodes.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    const auto* model = page->listModel();
    for (int i = 0; i < model->rowCount(); ++i) {
      const auto& row = model->row(i);
      switch (row.kind) {
        case Kind::sectionHeader:
          out.push_back("#" + row.section->title().toStdString());
          break;
        case Kind::subSectionTitle:
          out.push_back("=" + row.subSection->title().toStdString());
          break;
        case Kind::node:
          out.push_back(row.node->code());
          break;
        case Kind::gap:
          break;
      }
    }
    return out;
  }
  // Maps a node code to its model row, then asks the view for that row's rectangle. A code that is
  // not in the list fails the expectation.
  QRect rowRect(const std::string& code) const {
    const int at = page->listModel()->rowOfNode(code);
    EXPECT_GE(at, 0) << code;
    return page->list()->visualRect(page->listModel()->index(at));
  }
  void tap(const std::string& code) {
    // The centre of a row lies outside its administrator line, so a tap chooses the node rather
    // than copying the line.
    QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, rowRect(code).center());
    settle();
  }
  // The hold is timed by the fake clock, not by wall time. Advancing the clock one millisecond
  // past the style's press-and-hold interval, between press and release, turns the click into a
  // long press.
  void longPress(const std::string& code) {
    const QPoint at = rowRect(code).center();
    QTest::mousePress(page->list()->viewport(), Qt::LeftButton, {}, at);
    clock->advance(std::chrono::milliseconds(QGuiApplication::styleHints()->mousePressAndHoldInterval() + 1));
    QTest::mouseRelease(page->list()->viewport(), Qt::LeftButton, {}, at);
    settle();
  }
  // Makes the node current with the automatic reason. This only sets the signal; nothing is
  // written to the current-node file.
  void setCurrent(const VpnNode& n) {
    user->currentNodeWithReason.set(
        std::make_shared<const app::NodeWithReason>(app::NodeWithReason{n, app::NodeSelectionReason::automatic}));
  }
  // Reads the "iconColour" property that the button exposes. The grouping test compares it with
  // the theme accent to see which of the two buttons is active.
  QColor iconColour(const char* button) const { return find(button)->property("iconColour").value<QColor>(); }
  void picture(const char* name) {
    // saveScreenshot returns the saved path; an empty result means no picture was written.
    EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name)).isEmpty()) << name;
  }

  // Members are built in declaration order. So platformEnd is constructed from an appEnd that
  // already exists, and the scripted host answers on platformEnd.
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  // The clock exists from construction, so timers the page sets only fire through advance. The
  // plugin fixture resets it to run on real time.
  std::optional<testing_support::FakeClock> clock{std::in_place};
  app::User* user = nullptr;
  app::TolvoApp* root = nullptr;
  QWidget* home = nullptr;
  // Points into the page stack and is valid only until a closed page's deferred delete runs. Tests
  // that close the page call openLocations again to refresh it.
  VpnLocationsPage* page = nullptr;
  // Owns the window; resetting it tears down everything that open built.
  std::unique_ptr<WindowsScaler> scaler;
};

TEST_F(LocationsPage, BeforeTheFirstNodeListOnlyTheFixedParts) {
  // No node list has been set yet, so the list is empty but every fixed part is already visible.
  open();
  EXPECT_EQ(page->listModel()->rowCount(), 0);
  for (const char* name : {"vpnLocationsPageClose", "locationsTitle", "sortByPingButton", "groupByRegionButton",
                           "locationsSearchField", "fastestModeCard", "fastestModeSwitch", "locationsList"}) {
    EXPECT_TRUE(find(name)->isVisible()) << name;
  }
  EXPECT_EQ(find<QLabel>("locationsTitle")->text(), "Server locations");
  EXPECT_EQ(find<QLineEdit>("locationsSearchField")->placeholderText(), "Search countries or servers");
  EXPECT_FALSE(find("locationsSearchClear")->isVisible());
  // The list follows the first node list.
  kit::nodesSignal().set(sampleList());
  settle();
  EXPECT_EQ(rows(), (std::vector<std::string>{"#All servers (8)", "jp-1", "jp-2", "hk-1", "sg-1", "us-1", "hk-2",
                                              "jp-3", "us-2"}));
}

TEST_F(LocationsPage, SearchFiltersAndTheClearButtonGivesBackTheList) {
  kit::nodesSignal().set(sampleList());
  open();
  const std::vector<std::string> all = rows();
  auto* field = find<QLineEdit>("locationsSearchField");
  // The query matches names regardless of case: "TOKYO" keeps Tokyo 1 and Tokyo 2, measured one
  // first. The header still counts all 8 nodes, not the 2 shown.
  QTest::keyClicks(field, "TOKYO");
  settle();
  EXPECT_EQ(page->viewModel().searchQuery.peek(), "TOKYO");
  EXPECT_EQ(rows(), (std::vector<std::string>{"#All servers (8)", "jp-1", "jp-3"}));
  EXPECT_TRUE(find("locationsSearchClear")->isVisible());

  // keyClicks appends, so the query becomes "TOKYOzzz". With no match, even the header row is
  // gone.
  QTest::keyClicks(field, "zzz");  // nothing matches: the list is empty, the card stays
  settle();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(find("fastestModeCard")->isVisible());

  // The clear button empties both the field and the view model's query, and gives back exactly the
  // earlier rows.
  QTest::mouseClick(find("locationsSearchClear"), Qt::LeftButton);
  settle();
  EXPECT_EQ(field->text(), "");
  EXPECT_EQ(page->viewModel().searchQuery.peek(), "");
  EXPECT_EQ(rows(), all);
  EXPECT_FALSE(find("locationsSearchClear")->isVisible());
}

TEST_F(LocationsPage, GroupingButtonsAndFastestSwitchLeaveThePageOpen) {
  kit::nodesSignal().set(sampleList());
  // Fastest mode is set before opening, so the switch and card start in the on state. The flat
  // sort is the default, so its button carries the accent.
  user->setFastestMode(true);
  open();
  const QColor accent = app::theme::kAccent;
  EXPECT_EQ(iconColour("sortByPingButton"), accent);
  EXPECT_NE(iconColour("groupByRegionButton"), accent);

  // Grouping is stored under kGroupByRegionsKey and redraws the list in place, without closing the
  // page.
  QTest::mouseClick(find("groupByRegionButton"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(pageOpen());
  EXPECT_EQ(kit::GlobalStorage::storage().read<bool>(app::User::kGroupByRegionsKey), std::optional<bool>(true));
  EXPECT_EQ(iconColour("groupByRegionButton"), accent);
  EXPECT_NE(iconColour("sortByPingButton"), accent);
  // Countries come in descending node count, with the tie between HK and US kept in input order.
  // Within a country, nodes are ordered by latency, then failed, then unmeasured. "Regions (4)"
  // counts countries.
  EXPECT_EQ(rows(), (std::vector<std::string>{"#Regions (4)", "=Japan (3)", "jp-1", "jp-2", "jp-3", "=Hong Kong (2)",
                                              "hk-1", "hk-2", "=United States (2)", "us-1", "us-2", "=Singapore (1)",
                                              "sg-1"}));

  QTest::mouseClick(find("sortByPingButton"), Qt::LeftButton);
  settle();
  EXPECT_EQ(kit::GlobalStorage::storage().read<bool>(app::User::kGroupByRegionsKey), std::optional<bool>(false));
  EXPECT_EQ(rows().front(), "#All servers (8)");

  auto* toggle = find<QAbstractButton>("fastestModeSwitch");
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_TRUE(find("fastestModeCard")->property("active").toBool());
  // Turning the switch off writes false under kFastestModeKey and drops the card's "active"
  // property, and the page stays open.
  QTest::mouseClick(toggle, Qt::LeftButton);
  settle();
  EXPECT_FALSE(user->fastestMode());
  EXPECT_EQ(kit::GlobalStorage::storage().read<bool>(app::User::kFastestModeKey), std::optional<bool>(false));
  EXPECT_FALSE(find("fastestModeCard")->property("active").toBool());
  EXPECT_TRUE(pageOpen());
  // Set elsewhere: the switch follows.
  user->setFastestMode(true);
  settle();
  EXPECT_TRUE(toggle->isChecked());
}

TEST_F(LocationsPage, RowsTapLongPressAndSelection) {
  const kit::NodesValue list = sampleList();
  kit::nodesSignal().set(list);
  // Osaka is the second node of the first country, JP, in sampleList.
  const VpnNode osaka = list->nodesbycountry(0).value().nodes(1);
  setCurrent(osaka);
  user->setFastestMode(false);
  open();
  // A row shows as selected only when its node is current and fastest mode is off.
  EXPECT_TRUE(page->isRowSelected(osaka));
  user->setFastestMode(true);  // no row is selected in fastest mode
  EXPECT_FALSE(page->isRowSelected(osaka));
  user->setFastestMode(false);

  // A long press stars the row; the favourites section follows at once and the page stays.
  longPress("sg-1");
  EXPECT_TRUE(pageOpen());
  EXPECT_EQ(rows().front(), "#Favorites (1)");
  EXPECT_EQ(rows().at(1), "sg-1");
  EXPECT_TRUE(page->isRowFavorite(list->nodesbycountry(2).value().nodes(0)));
  longPress("sg-1");
  EXPECT_EQ(rows().front(), "#All servers (8)");

  // Tapping the current row closes the page and changes nothing.
  const app::NodeWithReasonValue before = user->currentNodeWithReason.peek();
  tap("jp-2");
  EXPECT_FALSE(pageOpen());
  EXPECT_EQ(user->currentNodeWithReason.peek(), before);
  EXPECT_FALSE(QFile::exists(app::User::currentNodeFilePath()));

  // Another row: chosen, fastest mode off, saved, closed.
  user->setFastestMode(true);
  openLocations();
  tap("sg-1");
  EXPECT_FALSE(pageOpen());
  ASSERT_TRUE(testing_support::spinUntil([] { return QFile::exists(app::User::currentNodeFilePath()); }));
  EXPECT_EQ(user->currentNodeWithReason.peek()->node->code(), "sg-1");
  EXPECT_EQ(kit::GlobalStorage::storage().read<bool>(app::User::kFastestModeKey), std::optional<bool>(false));
}

TEST_F(LocationsPage, ARightClickOnARowDoesWhatItsLongPressDoes) {
  // The administrator flag makes rows carry an administrator line. A right click on that line
  // stars the node instead of copying the line.
  kit::GlobalStorage::storage().write(app::User::kAdminDeviceKey, true);
  kit::nodesSignal().set(sampleList());
  user->setFastestMode(false);
  open();
  const app::NodeWithReasonValue before = user->currentNodeWithReason.peek();
  // Clearing the clipboard first means the later empty check proves the right click copied
  // nothing.
  QGuiApplication::clipboard()->clear();
  const auto rightClick = [&](QPoint at) {
    QTest::mouseClick(page->list()->viewport(), Qt::RightButton, {}, at);
    settle();
  };
  // On the row, and on its administrator line: starred, nothing chosen, the page stays.
  rightClick(rowRect("sg-1").center());
  EXPECT_TRUE(pageOpen());
  EXPECT_EQ(rows().front(), "#Favorites (1)");
  EXPECT_EQ(rows().at(1), "sg-1");
  const int at = page->listModel()->rowOfNode("hk-1");
  // subtitleRect gives the administrator line's rectangle inside the row's rectangle, for the node
  // that the model holds at that row.
  rightClick(page->rowDelegate()->subtitleRect(rowRect("hk-1"), *page->listModel()->row(at).node).center());
  EXPECT_EQ(rows().front(), "#Favorites (2)");
  EXPECT_TRUE(user->isNodeFavorite("hk-1"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "") << "a right click copies nothing";
  // Again: unstarred.
  rightClick(rowRect("sg-1").center());
  rightClick(rowRect("hk-1").center());
  EXPECT_EQ(rows().front(), "#All servers (8)");
  // On a section's header: nothing.
  rightClick(page->list()->visualRect(page->listModel()->index(0)).center());
  EXPECT_EQ(rows().front(), "#All servers (8)");
  EXPECT_TRUE(pageOpen());
  EXPECT_EQ(user->currentNodeWithReason.peek(), before);
}

// The keyboard alone: Tab reaches the list, the arrows step over the headers
// from server to server, Enter chooses (and closes the page), as a tap does.
TEST_F(LocationsPage, TheKeyboardAloneChoosesAServer) {
  // Each locale round opens a fresh window and clears the current node, so the first round's
  // choice can't show as already chosen in the second.
  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    kit::nodesSignal().set(sampleList());
    user->currentNodeWithReason.set(nullptr);  // the last round's choice is not the current one now
    user->setFastestMode(true);
    open();
    // The window must be active for focus and key events to land. ASSERT_NO_FATAL_FAILURE stops
    // the test if the helper asserted.
    ASSERT_NO_FATAL_FAILURE(testing_support::activate(scaler.get()));
    find("locationsSearchField")->setFocus(Qt::TabFocusReason);
    // Tabs from the search field until the list has focus. The bound of ten ends the loop if the
    // list is never reached.
    for (int i = 0; i < 10 && QApplication::focusWidget() != page->list(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), page->list());
    const auto current = [&] {
      const auto& row = page->listModel()->row(page->list()->currentIndex().row());
      return row.node ? row.node->code() : std::string("(no server)");
    };
    std::vector<std::string> servers;
    for (const std::string& r : rows()) {
      if (r.front() != '#') servers.push_back(r);
    }
    ASSERT_GE(servers.size(), 3u);
    // When focus arrives, the current index lands on the first server row, below the header.
    EXPECT_EQ(current(), servers[0]) << "the first server, not the header above it";
    EXPECT_TRUE(page->isKeyboardCurrent(page->list()->currentIndex()));
    // Up on the first server stays on it, and focus does not leave the list.
    QTest::keyClick(page->list(), Qt::Key_Up);
    EXPECT_EQ(current(), servers[0]);
    EXPECT_EQ(QApplication::focusWidget(), page->list());
    QTest::keyClick(page->list(), Qt::Key_Down);
    QTest::keyClick(page->list(), Qt::Key_Down);
    EXPECT_EQ(current(), servers[2]);
    // Ping results draw the list again: the keyboard stays on its server.
    kit::nodesSignal().set(sampleList());
    settle();
    EXPECT_EQ(current(), servers[2]);
    picture("locations-keyboard");
    // At the minimum height, Down still moves to the next server.
    scaler->resize(300, 200);
    settle();
    QTest::keyClick(page->list(), Qt::Key_Down);
    settle();
    picture("locations-keyboard-minimum");
    EXPECT_EQ(current(), servers[3]);

    // Return does what a tap does: the page closes, the node becomes current and fastest mode is
    // stored as off.
    QTest::keyClick(page->list(), Qt::Key_Return);
    settle();
    EXPECT_FALSE(pageOpen());
    ASSERT_TRUE(user->currentNodeWithReason.peek() && user->currentNodeWithReason.peek()->node);
    EXPECT_EQ(user->currentNodeWithReason.peek()->node->code(), servers[3]);
    EXPECT_EQ(kit::GlobalStorage::storage().read<bool>(app::User::kFastestModeKey), std::optional<bool>(false));
    // The window is destroyed so the next round's open builds a new root.
    scaler.reset();
    settle();
  }
}

TEST_F(LocationsPage, RowsRedrawWhenTheCurrentNodeOrFastestModeChanges) {
  const kit::NodesValue list = sampleList();
  kit::nodesSignal().set(list);
  const VpnNode singapore = list->nodesbycountry(2).value().nodes(0);  // red bars: accent only when selected
  const VpnNode seattle = list->nodesbycountry(3).value().nodes(1);    // no bars at all
  user->setFastestMode(false);
  setCurrent(singapore);
  open();
  // Accent-coloured pixels of a row: its name and check mark when selected.
  const auto accentPixels = [&](const std::string& code) {
    const QImage image = page->list()->viewport()->grab(rowRect(code)).toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - 0x08) < 24 && std::abs(c.green() - 0xCF) < 24 && std::abs(c.blue() - 0xBB) < 24) ++count;
      }
    }
    return count;
  };
  // sg-1 is current and fastest mode is off, so it is drawn selected. us-2 has no bars, so any
  // matching pixels could only come from selection.
  EXPECT_GT(accentPixels("sg-1"), 20);
  EXPECT_EQ(accentPixels("us-2"), 0);

  // Each entry is one change, followed by the selection expected afterwards. The entries run in
  // order, so the third starts with fastest mode off.
  struct Row {
    const char* name;
    std::function<void()> change;
    bool singaporeSelected;
    bool seattleSelected;
  };
  const std::vector<Row> rows = {
      {"fastest mode on", [&] { user->setFastestMode(true); }, false, false},
      {"fastest mode off", [&] { user->setFastestMode(false); }, true, false},
      {"another current node", [&] { setCurrent(seattle); }, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A higher paint count after the change shows the delegate painted again even though no new
    // node list was set.
    const int paints = page->rowDelegate()->paintCount();
    row.change();
    settle();
    EXPECT_GT(page->rowDelegate()->paintCount(), paints);  // redrawn without a new list
    EXPECT_EQ(page->isRowSelected(singapore), row.singaporeSelected);
    EXPECT_EQ(page->isRowSelected(seattle), row.seattleSelected);
    EXPECT_EQ(accentPixels("sg-1") > 20, row.singaporeSelected);
    EXPECT_EQ(accentPixels("us-2") > 20, row.seattleSelected);
  }
}

TEST_F(LocationsPage, AdministratorLineIsCopiedExactly) {
  kit::GlobalStorage::storage().write(app::User::kAdminDeviceKey, true);
  kit::nodesSignal().set(sampleList());
  open();
  const int at = page->listModel()->rowOfNode("jp-1");
  const VpnNode& tokyo = *page->listModel()->row(at).node;
  const QRect line = page->rowDelegate()->subtitleRect(rowRect("jp-1"), tokyo);
  // A click on the administrator line copies "IP  code", with two spaces, and shows the same text
  // as a toast.
  QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, line.center());
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "198.51.100.7  jp-1");
  EXPECT_EQ(app::ToastUtil::currentText(), "198.51.100.7  jp-1");
  EXPECT_TRUE(pageOpen());  // copying does not choose the node
  // With the administrator flag, the latency text comes from the last field of "success,10,38",
  // which is 38.
  EXPECT_EQ(app::speedLabelFor(tokyo.speedtestresult(), page->adminDevice()).latencyText, "38ms");
  // Within 1500 ms on the fake clock, the toast is gone.
  clock->advance(1500ms);
  settle();
  EXPECT_EQ(app::ToastUtil::currentText(), "");
  // Elsewhere on the row: chosen.
  tap("jp-1");
  EXPECT_FALSE(pageOpen());
}

TEST_F(LocationsPage, NothingTouchesAClosedPage) {
  kit::nodesSignal().set(sampleList());
  open();
  // A QPointer turns null once its object is deleted, so it can check the deletion without
  // touching freed memory.
  QPointer<VpnLocationsPage> gone(page);
  struct Row {
    const char* name;
    std::function<void()> close;
  };
  // Closed by the close button while a row is held down (its long press would
  // make jp-1 a favourite) and by choosing a node; pushes come before and
  // after the page is deleted.
  const std::vector<Row> ways = {
      {"close button",
       [&] {
         // The press starts a hold on jp-1, and the close follows at once. The hold must not
         // survive the close, or the later five-second advance would star jp-1.
         QTest::mousePress(page->list()->viewport(), Qt::LeftButton, {}, rowRect("jp-1").center());
         QTest::mouseClick(find("vpnLocationsPageClose"), Qt::LeftButton);
       }},
      {"a node chosen", [&] { tap("hk-1"); }},
  };
  for (const Row& way : ways) {
    SCOPED_TRACE(way.name);
    // The first way closes the page, so the second reopens it first.
    if (!pageOpen()) openLocations();
    gone = page;
    QPointer<QObject> model(page->listModel());
    QPointer<QObject> delegate(page->rowDelegate());
    std::vector<int> disposed;
    // The observer records each disposal's index. The expected {0, 1, 2} means three disposals, in
    // that order.
    page->viewModel().setDisposeObserverForTests([&disposed](int index) { disposed.push_back(index); });
    // The starting favourite state is captured, so the only change allowed is the test's own
    // toggle below.
    const bool favourite = user->isNodeFavorite("jp-1");
    // The pending timer count is taken before the close. An equal count afterwards shows the
    // closed page left no timer set.
    const size_t timers = clock->pendingTimers();
    way.close();
    EXPECT_FALSE(pageOpen());
    // This push arrives while the popped page is still waiting for its deferred delete.
    kit::nodesSignal().set(sampleList());
    // Asking an already popped page to close must not pop the home page; a depth of 1 means only
    // home is left.
    page->viewModel().shouldClose.set(true);  // still alive until the deferred delete
    EXPECT_EQ(root->pages()->depth(), 1) << "a closed page asked to close again pops nothing";
    // This runs the pending deleteLater calls, which processEvents alone would not run at this
    // level.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    settle();
    EXPECT_TRUE(gone.isNull());
    EXPECT_TRUE(model.isNull());
    EXPECT_TRUE(delegate.isNull());
    EXPECT_EQ(disposed, (std::vector<int>{0, 1, 2})) << "the view model's effects stop with the page";
    EXPECT_EQ(clock->pendingTimers(), timers) << "a timer of the closed page is still set";
    kit::nodesSignal().set(sampleList());
    // After the deletion, a new list, a grouping flip, a favourite toggle and the clock all run
    // with no page left to reach.
    user->setGroupByRegions(!user->groupByRegionsSignal.peek());
    user->toggleFavoriteNode("jp-1");
    // Five seconds is longer than any press-and-hold interval, so a surviving hold timer would
    // have fired.
    clock->advance(std::chrono::seconds(5));  // well past a long press
    settle();
    EXPECT_EQ(user->isNodeFavorite("jp-1"), !favourite) << "only this test's own toggle may change it";
  }
}

TEST_F(LocationsPage, Pictures) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    // Storage persists across the rounds, so each round resets the flags, grouping and hk-1's star
    // before drawing.
    kit::GlobalStorage::storage().write(app::User::kAdminDeviceKey, false);
    const kit::NodesValue list = sampleList();
    kit::nodesSignal().set(list);
    user->setGroupByRegions(false);
    user->setFastestMode(false);
    if (user->isNodeFavorite("hk-1")) user->toggleFavoriteNode("hk-1");
    // Osaka is made current so the flat picture shows a selected row.
    setCurrent(list->nodesbycountry(0).value().nodes(1));
    open();
    picture("locations-flat");

    QTest::mouseClick(find("groupByRegionButton"), Qt::LeftButton);
    settle();
    picture("locations-grouped");
    // This switches back to the flat sort; the settle after the toggles below covers the click.
    QTest::mouseClick(find("sortByPingButton"), Qt::LeftButton);

    user->toggleFavoriteNode("hk-1");
    user->toggleFavoriteNode("jp-1");
    settle();
    picture("locations-favourites");
    // jp-1 is unstarred again, while hk-1 stays starred for the later pictures.
    user->toggleFavoriteNode("jp-1");

    QTest::keyClicks(find("locationsSearchField"), "nowhere");
    settle();
    picture("locations-no-match");
    QTest::mouseClick(find("locationsSearchClear"), Qt::LeftButton);

    user->setFastestMode(true);
    settle();
    picture("locations-fastest");

    // The minimum window height, drawn with fastest mode still on.
    scaler->resize(300, 200);
    settle();
    picture("locations-minimum");
    scaler.reset();
    settle();

    // The administrator's lines are read when the list is built.
    kit::GlobalStorage::storage().write(app::User::kAdminDeviceKey, true);
    user->setFastestMode(false);
    open();
    picture("locations-admin");
    scaler.reset();
    // A toast left by this round is cleared before the next locale opens.
    app::ToastUtil::clear();
    settle();
  }
}

// ---- Against the local test service and its node listeners

class LocationsPageWithService : public LocationsPage {
 protected:
  // The service is listening and set as the API address before the base set-up runs, so everything
  // that set-up starts already points at it.
  void SetUp() override {
    ASSERT_TRUE(service.listen());
    kit::TolvoApi::setInstanceAddress(service.hostAndPort(), false);
    LocationsPage::SetUp();
  }
  // An online JP node that points at a test-service node's own loopback address, with its hysteria
  // port and auth.
  VpnNode probed(const std::string& code, const std::string& name, const QHostAddress& address, quint16 port) {
    VpnNode n = node(code, name, "JP");
    n.set_ip(address.toString().toStdString());
    n.set_isonline(true);
    n.mutable_hysteria()->set_port(port);
    n.mutable_hysteria()->set_auth("tunnel-auth");
    return n;
  }

  testing_support::TestService service;
};

TEST_F(LocationsPageWithService, OpeningProbesTheNodesAndTheRowsFollowTheResults) {
  testing_support::ConsoleCapture console;
  const QHostAddress fast(QStringLiteral("127.0.7.1")), slow(QStringLiteral("127.0.7.2")),
      silent(QStringLiteral("127.0.7.3"));
  // addNode returns the node's port; a zero port fails the assertion below. The slow node answers
  // after 400 ms, and the silent one stalls.
  const quint16 fastPort = service.addNode(fast);
  const quint16 slowPort = service.addNode(slow, 400ms);
  const quint16 silentPort = service.addNode(silent, 0ms, testing_support::TestService::NodeMode::Stall);
  ASSERT_TRUE(fastPort && slowPort && silentPort);
  // The nodes are given in the order silent, slow, fast. None is measured yet, so the rows first
  // keep that order.
  kit::nodesSignal().set(nodeList({{"JP",
                                    {probed("silent", "Silent", silent, silentPort), probed("slow", "Slow", slow, slowPort),
                                     probed("fast", "Fast", fast, fastPort)}}}));
  open();
  EXPECT_EQ(rows(), (std::vector<std::string>{"#All servers (3)", "silent", "slow", "fast"}));
  // Opening the page makes exactly one connection to each node.
  ASSERT_TRUE(testing_support::spinUntil([&] {
    return service.nodeConnections(fast, fastPort) == 1 && service.nodeConnections(silent, silentPort) == 1 &&
           service.nodeConnections(slow, slowPort) == 1;
  }));
  // Two seconds into the run, the next probe to end applies what has come in.
  clock->advance(2s);
  ASSERT_TRUE(testing_support::spinUntil([&] { return rows().at(1) == "fast"; }));
  // By two seconds the fast and slow results are in, so they sort ahead of the still unmeasured
  // silent node.
  EXPECT_EQ(rows(), (std::vector<std::string>{"#All servers (3)", "fast", "slow", "silent"}));
  // By five seconds in total, the silent node's probe has ended as failed, and the summary log
  // counts 2 successes and 1 failure.
  clock->advance(3s);  // the deadline: the silent node failed
  ASSERT_TRUE(testing_support::spinUntil([&] { return console.contains("[ping] results: 2 success, 1 failed"); }));
  settle();
  EXPECT_EQ(page->listModel()->row(page->listModel()->rowOfNode("silent")).node->speedtestresult(), "failed");

  // Open again within 5 s: the probe's cool-down.
  QTest::mouseClick(find("vpnLocationsPageClose"), Qt::LeftButton);
  settle();
  // Reopening one second later, within the five-second cool-down, logs the skip and opens no new
  // connection.
  clock->advance(1s);
  openLocations();
  EXPECT_TRUE(console.contains("[ping] cooldown, skip (1000ms since last)"));
  EXPECT_EQ(service.nodeConnections(fast, fastPort), 1);
}

class LocationsPageWithPlugin : public LocationsPage {
 protected:
  void SetUp() override {
    LocationsPage::SetUp();
    // The plugin and the kit run on real time here.
    clock.reset();
    QCoro::waitFor(kit::TolvoVpnKit::initialize());
    plugin = testing_support::loadStandInPlugin(platformEnd);
    // The listener takes a free port on localhost, and the nodes built by reachable point at it.
    ASSERT_TRUE(nodeListener.listen(QHostAddress::LocalHost, 0));
  }
  void TearDown() override {
    // The tunnel is disconnected before the base teardown detaches the messengers. The spinUntil
    // result is not checked here.
    if (kit::TolvoVpnKit::vpnStatusSignal().peek() != kit::VpnStatus::disconnected) {
      kit::TolvoVpnKit::toggleVpn(std::nullopt);
      testing_support::spinUntil(
          [] { return kit::TolvoVpnKit::vpnStatusSignal().peek() == kit::VpnStatus::disconnected; });
    }
    LocationsPage::TearDown();
  }
  VpnNode reachable(const std::string& code, const std::string& name) {
    VpnNode n = node(code, name, "JP");
    n.set_ip("127.0.0.1");
    n.mutable_hysteria()->set_port(nodeListener.serverPort());
    n.mutable_hysteria()->set_auth("tunnel-auth");
    return n;
  }

  QTcpServer nodeListener;
  std::unique_ptr<testing_support::StandInPlugin> plugin;
};

TEST_F(LocationsPageWithPlugin, ChoosingANodeThroughTheHomeScreenStartsTheTunnel) {
  kit::nodesSignal().set(nodeList({{"JP", {reachable("jp-1", "Tokyo 1"), reachable("jp-2", "Osaka")}}}));
  open();
  // The home page's effects must be in place before the tap, so that it acts on the newly chosen
  // node.
  ASSERT_TRUE(testing_support::spinUntil(
      [&] { return static_cast<app::VpnHomePage*>(home)->state().effectsInstalled(); }));
  ASSERT_EQ(kit::TolvoVpnKit::vpnStatusSignal().peek(), kit::VpnStatus::disconnected);
  // Choosing a node through the page, with the tunnel down, brings it up to connected through the
  // home screen.
  tap("jp-2");
  EXPECT_FALSE(pageOpen());
  ASSERT_TRUE(testing_support::spinUntil(
      [] { return kit::TolvoVpnKit::vpnStatusSignal().peek() == kit::VpnStatus::connected; }));
  EXPECT_EQ(user->currentNodeWithReason.peek()->node->code(), "jp-2");
  EXPECT_EQ(kit::GlobalStorage::storage().read<bool>(app::User::kFastestModeKey), std::optional<bool>(false));
  // The current-node file holds the chosen node in serialised form, and here it parses back with
  // code "jp-2".
  QFile file(app::User::currentNodeFilePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  VpnNode saved;
  ASSERT_TRUE(saved.ParseFromString(file.readAll().toStdString()));
  EXPECT_EQ(saved.code(), "jp-2");
}

}  // namespace
