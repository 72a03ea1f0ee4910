#pragma once
// The chat home's scrolling column as rows of a list model, painted by
// ChatHomeRowDelegate: the group tile, then for an administrator the heading
// and one row per private room, else the private-chat entry. Every room list
// from the service is applied as a difference: a row whose room left is
// removed, a new one inserted, one that moved (a newer last message sorts it
// up) is moved, and one whose texts changed is told changed; the rest are
// left alone, so a push among thousands of rooms touches the rows it changes.
#include <QAbstractListModel>
#include <QColor>
#include <QString>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "TolvoAPI.pb.h"

namespace app::chat {

enum class HomeRowKind { GroupTile, PrivateHeading, PrivateRoom, PrivateEntry };

// What one row shows, ready to paint.
struct HomeRow {
  HomeRowKind kind = HomeRowKind::GroupTile;
  std::int64_t roomId = 0;  // 0 where the row has no room
  QString title;
  QString line;   // the last-message line or the row's fallback; the heading has none
  QString badge;  // the unread badge's text; empty: none
  bool arrow = false;  // the forward arrow, where the row has one and no badge shows
  // A private room's avatar: the initials and colour of its title.
  QString initials;
  QColor avatarColour;

  bool operator==(const HomeRow& other) const = default;
};

// The private rooms' rows as last made, with what each was made from: a new
// room list makes again only the rows of the rooms that changed (a push
// reloads the whole list, and making thousands of rows is most of its cost).
class HomeRowCache {
 public:
  const HomeRow& rowFor(const ChatRoom& room, const QString& noMessages);
  // Forgets the rooms that the last lists no longer named.
  void prune(std::size_t roomsListed);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    bool hasLast = false;
    std::string type, content, nickname;
    std::int64_t unread = 0;
    QString noMessages;
    std::uint64_t used = 0;
    HomeRow row;
  };
  std::unordered_map<std::int64_t, Entry> entries_;
  std::uint64_t generation_ = 0;
};

// The rows for a room list in the service's order, by the home's rules.
// With a cache, rooms whose rows it holds unchanged are not made again.
std::vector<HomeRow> homeRows(const std::vector<ChatRoom>& rooms, bool admin, HomeRowCache* cache = nullptr);

// The row's HomeRow, as a `const HomeRow*` in a QVariant, valid while the row exists.
inline constexpr int kHomeRowRole = Qt::UserRole + 1;
// The name a test or a tool finds a row by: "chatGroupTile", "chatPrivateRoomsHeading",
// "chatPrivateRoomTile" or "chatPrivateChatEntry".
inline constexpr int kHomeRowNameRole = Qt::UserRole + 2;

class ChatHomeModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit ChatHomeModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Applies the difference between the shown rows and `rows`.
  void setRows(std::vector<HomeRow> rows);
  const HomeRow* rowAt(int row) const;
  // The first row of this kind, or -1.
  int rowOfKind(HomeRowKind kind) const;
  // The row of a private room, or -1.
  int rowOfRoom(std::int64_t roomId) const;

  // What the updates since the last call did to the rows, for tests and benchmarks.
  struct Changes {
    int changed = 0, moved = 0, inserted = 0, removed = 0;
  };
  Changes takeChanges();

 private:
  // Puts the shown rows in the order they have in `rows` (all of them are there).
  void reorder(const std::vector<HomeRow>& rows);

  std::vector<HomeRow> rows_;
  Changes changes_;
};

}  // namespace app::chat

Q_DECLARE_METATYPE(const app::chat::HomeRow*)
