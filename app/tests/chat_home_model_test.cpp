// The chat home's rows without widgets: what each row shows by the home's
// rules, and each new room list applied as a difference (rows moved,
// inserted, removed, changed; never a reset), checked by Qt's model tester.
#include "app/pages/chat/chat_home_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <algorithm>
#include <random>

#include "app/pages/chat/chat_common.h"
#include "app/src/localization.h"

namespace {

using app::chat::ChatHomeModel;
using app::chat::HomeRow;
using app::chat::HomeRowKind;
using app::chat::homeRows;

ChatRoom room(std::int64_t id, const std::string& type, const std::string& name, std::optional<std::int64_t> time,
              const std::string& content = "hi", std::int64_t unread = 0) {
  ChatRoom r;
  r.set_roomid(id);
  r.set_roomtype(type);
  r.set_name(name);
  r.set_unreadcount(unread);
  if (time) {
    ChatMessageItem* m = r.mutable_lastmessage();
    m->set_createdat(*time);
    m->set_sendernickname(name);
    m->set_messagetype("text");
    m->set_content(content);
  }
  return r;
}

// Title, line and mark of each row, one text per row.
std::vector<std::string> shown(const std::vector<HomeRow>& rows) {
  std::vector<std::string> out;
  for (const HomeRow& r : rows) {
    const QString mark = !r.badge.isEmpty() ? r.badge : r.arrow ? QStringLiteral(">") : QString();
    out.push_back((r.title + " | " + r.line + " | " + mark).toStdString());
  }
  return out;
}

std::vector<HomeRow> rowsOf(const ChatHomeModel& model) {
  std::vector<HomeRow> out;
  for (int i = 0; i < model.rowCount(); ++i) out.push_back(*model.rowAt(i));
  return out;
}

class ChatHomeRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
  }
};

TEST_F(ChatHomeRowsTest, AnAdministratorsAndAUsersColumn) {
  const std::vector<ChatRoom> rooms = {
      room(1, "group", "Support", 3, "hello", 150), room(10, "private", "bob", 5, "at five", 1),
      room(11, "private", "", std::nullopt),        room(12, "private", "zed", 9, "at nine", 100),
  };
  EXPECT_EQ(shown(homeRows(rooms, true)), (std::vector<std::string>{
                                              "TolvoVPN 用户群 | Support: hello | 99+",
                                              "私聊列表 (3) |  | ",
                                              "zed | zed: at nine | 99+",
                                              "bob | bob: at five | 1",
                                              "用户 #11 | No messages yet | ",
                                          }));
  const std::vector<HomeRow> admin = homeRows(rooms, true);
  EXPECT_EQ(admin[2].initials, "ZE");
  EXPECT_EQ(admin[2].avatarColour, app::chat::avatarColor("zed"));
  EXPECT_EQ(admin[4].initials, "用户");
  EXPECT_EQ(shown(homeRows(rooms, false)), (std::vector<std::string>{
                                               "TolvoVPN 用户群 | Support: hello | 99+",
                                               "Chat with support | zed: at nine | 99+",
                                           }));
  // No rooms at all: the group tile with its arrow; no heading for an administrator.
  EXPECT_EQ(shown(homeRows({}, true)), (std::vector<std::string>{"TolvoVPN 用户群 | No messages yet | >"}));
  EXPECT_EQ(shown(homeRows({}, false)),
            (std::vector<std::string>{"TolvoVPN 用户群 | No messages yet | >",
                                      "Chat with support | Talk to our support staff one to one | >"}));
}

TEST_F(ChatHomeRowsTest, BadRoomListsShowWhatTheyCan) {
  const std::string huge(200'000, 'x');
  const std::string chinese = [] {
    std::string text = "a";  // so that the cut falls inside a character
    for (int i = 0; i < 40'000; ++i) text += "字";
    return text;
  }();
  const std::vector<ChatRoom> rooms = {
      room(7, "private", "\u202Etroppus", 9, huge),
      room(7, "private", "twice", 8, "the same room again"),
      room(8, "private", "\u2066\u200D\u200B\uFEFF", 7, chinese),  // a name of format characters only
      room(9, "private", "lines", 6, std::string(20'000, '\n')),
      room(10, "private", "<b>x</b>", -5, "\x1b[31mred"),
  };
  const std::vector<HomeRow> rows = homeRows(rooms, true);
  ASSERT_EQ(rows.size(), 6u);  // the group tile, the heading and four rooms: the id listed twice shows once
  EXPECT_EQ(rows[1].title, "私聊列表 (4)");
  // Names are drawn without their controls; an empty one gets the room's fallback title.
  EXPECT_EQ(rows[2].title, "troppus");
  EXPECT_EQ(rows[2].initials, "TR");
  EXPECT_EQ(rows[3].title, "用户 #8");
  // Long texts are cut to one short line however long the message is.
  EXPECT_LE(rows[2].line.size(), app::chat::kLineUnits);
  EXPECT_TRUE(rows[2].line.startsWith("troppus: xxx"));
  EXPECT_LE(rows[3].line.size(), app::chat::kLineUnits);
  EXPECT_TRUE(rows[3].line.startsWith("?: a字字")) << rows[3].line.left(10).toStdString();
  EXPECT_FALSE(rows[3].line.contains(QChar::ReplacementCharacter));  // cut between characters
  EXPECT_FALSE(rows[4].line.contains(u'\n'));
  // Markup stays text; content keeps its control characters.
  EXPECT_EQ(rows[5].title, "<b>x</b>");
  EXPECT_EQ(rows[5].line, "<b>x</b>: \x1b[31mred");
}

TEST_F(ChatHomeRowsTest, ACacheRemakesOnlyTheRowsOfRoomsThatChanged) {
  std::vector<ChatRoom> rooms;
  for (int i = 1; i <= 6; ++i) rooms.push_back(room(i, "private", "user-" + std::to_string(i), 100 - i, "hello", i));
  app::chat::HomeRowCache cache;
  const auto same = [&](const char* step) {
    const std::vector<HomeRow> cached = homeRows(rooms, true, &cache);
    const std::vector<HomeRow> fresh = homeRows(rooms, true);
    ASSERT_EQ(cached.size(), fresh.size()) << step;
    for (std::size_t i = 0; i < fresh.size(); ++i) EXPECT_TRUE(cached[i] == fresh[i]) << step << " row " << i;
  };
  same("first");
  // Each field a row is made from, changed in turn, shows in the rows.
  rooms[2].mutable_lastmessage()->set_content("news");
  same("content");
  rooms[3].set_unreadcount(0);
  same("unread");
  rooms[4].set_name("\u202Erenamed");
  same("name");
  rooms[1].mutable_lastmessage()->set_messagetype("image");
  same("type");
  rooms[5].mutable_lastmessage()->set_sendernickname("someone else");
  same("nickname");
  rooms[0].clear_lastmessage();
  same("no last message");
  rooms[0].mutable_lastmessage()->set_createdat(1000);  // and now the newest
  same("order");
  // Rooms the lists stopped naming are forgotten.
  for (int round = 0; round < 6; ++round) {
    for (ChatRoom& r : rooms) r.set_roomid(r.roomid() + 100);
    same("renumbered");
  }
  EXPECT_LE(cache.size(), 2 * rooms.size() + 16);
}

// ---- Applying room lists

class ChatHomeModelTest : public ChatHomeRowsTest {
 protected:
  ChatHomeModel model;
  QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(ChatHomeModelTest, APushChangesTheRowsItChanges) {
  std::vector<ChatRoom> rooms = {room(1, "group", "g", 1)};
  for (int i = 0; i < 5000; ++i) rooms.push_back(room(100 + i, "private", "user " + std::to_string(i), 10'000 - i));
  model.setRows(homeRows(rooms, true));
  EXPECT_EQ(model.rowCount(), 5002);
  EXPECT_EQ(model.takeChanges().inserted, 5002);

  const QPersistentModelIndex kept = model.index(model.rowOfRoom(100 + 2500));
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy layouts(&model, &QAbstractItemModel::layoutChanged);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  // A new message in the room at the bottom: it moves to the top with its new line and count.
  ChatRoom& last = rooms.back();
  last.mutable_lastmessage()->set_createdat(20'000);
  last.mutable_lastmessage()->set_content("new");
  last.set_unreadcount(1);
  model.setRows(homeRows(rooms, true));
  const ChatHomeModel::Changes changes = model.takeChanges();
  EXPECT_EQ(changes.moved, 1);
  EXPECT_EQ(changes.changed, 1);
  EXPECT_EQ(changes.inserted + changes.removed, 0);
  EXPECT_EQ(resets.count() + layouts.count(), 0);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 2);
  EXPECT_EQ(model.rowAt(2)->line, "user 4999: new");
  EXPECT_EQ(model.rowAt(2)->badge, "1");
  // Rows follow their rooms.
  EXPECT_EQ(model.rowAt(kept.row())->roomId, 100 + 2500);

  // The same list again changes nothing.
  model.setRows(homeRows(rooms, true));
  const ChatHomeModel::Changes none = model.takeChanges();
  EXPECT_EQ(none.changed + none.moved + none.inserted + none.removed, 0);
  EXPECT_EQ(resets.count() + layouts.count(), 0);

  // The newest room going to the bottom (its last message deleted) would pass
  // every other row one move at a time: it is one layout change instead.
  QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
  const QPersistentModelIndex top = model.index(2);
  last.clear_lastmessage();
  model.setRows(homeRows(rooms, true));
  EXPECT_EQ(moves.count(), 0);
  EXPECT_EQ(layouts.count(), 1);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(top.row(), 5001);
  EXPECT_EQ(model.rowAt(5001)->roomId, 100 + 4999);
  EXPECT_EQ(model.rowAt(5001)->line, "No messages yet");
  EXPECT_EQ(model.rowAt(kept.row())->roomId, 100 + 2500);
}

TEST_F(ChatHomeModelTest, AnyNewListEndsAsThatList) {
  // Rooms come, go, swap places and change, in many random lists; the
  // model ends each time as the list, and the tester checks every signal.
  std::mt19937 random(30);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<ChatRoom> rooms;
    if (random() % 4 != 0) rooms.push_back(room(1, "group", "g", 1, "line " + std::to_string(random() % 3)));
    const int count = static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) {
      const std::int64_t id = 100 + static_cast<std::int64_t>(random() % 40);
      rooms.push_back(room(id, "private", "r" + std::to_string(id), static_cast<std::int64_t>(random() % 50),
                           "m" + std::to_string(random() % 3), static_cast<std::int64_t>(random() % 3)));
    }
    const bool admin = random() % 5 != 0;
    const QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    model.setRows(homeRows(rooms, admin));
    ASSERT_EQ(shown(rowsOf(model)), shown(homeRows(rooms, admin)));
    EXPECT_EQ(resets.count(), 0);
  }
}

TEST_F(ChatHomeModelTest, ARowListedTwiceShowsOnce) {
  HomeRow a;
  a.kind = HomeRowKind::PrivateRoom;
  a.roomId = 5;
  a.title = "first";
  HomeRow b = a;
  b.title = "second";
  model.setRows({a, b, a});
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.rowAt(0)->title, "first");
  EXPECT_EQ(model.index(0).data(app::chat::kHomeRowNameRole).toString(), "chatPrivateRoomTile");
  EXPECT_EQ(model.rowOfRoom(5), 0);
  EXPECT_EQ(model.rowOfRoom(6), -1);
  EXPECT_EQ(model.rowAt(1), nullptr);
}

}  // namespace
