/*
 * Builds the rows of the chat home list from the room list and keeps a list model in step with
 * them. homeRows puts the group tile first; for a non-admin it adds one private-entry row for the
 * first private room, and for an admin a heading and one row per private room, reused from a
 * HomeRowCache when one is given. ChatHomeModel::setRows then takes the new rows. It drops
 * repeats, removes rows whose key is gone, reorders the rest, inserts new ones and signals changed
 * ones, counting each kind of change until takeChanges collects them. Rows are matched by RowKey,
 * not by position.
 */
#include "app/pages/chat/chat_home_model.h"

#include <QHash>
#include <QHashFunctions>
#include <QSet>
#include <algorithm>
#include <iterator>
#include <utility>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_home_state.h"
#include "app/src/localization.h"

namespace app::chat {

namespace {

const QString kGroupTitle = QStringLiteral("TolvoVPN 用户群");

// A row's identity across room lists: the one row of its kind, or its private room.
struct RowKey {
  HomeRowKind kind;
  std::int64_t roomId;
  bool operator==(const RowKey&) const = default;
};

// Only PrivateRoom rows keep their room id. The group tile, heading and private entry key by kind
// alone, so when their room changes the row is updated in place rather than removed and inserted
// again.
RowKey keyOf(const HomeRow& row) {
  return {row.kind, row.kind == HomeRowKind::PrivateRoom ? row.roomId : 0};
}

// Found by QSet and QHash through argument-dependent lookup; it hashes the same two fields that
// operator== compares.
size_t qHash(const RowKey& key, size_t seed = 0) { return qHashMulti(seed, static_cast<int>(key.kind), key.roomId); }

// The object names served under kHomeRowNameRole; empty for a kind outside the switch.
QString nameOf(HomeRowKind kind) {
  switch (kind) {
    case HomeRowKind::GroupTile:
      return QStringLiteral("chatGroupTile");
    case HomeRowKind::PrivateHeading:
      return QStringLiteral("chatPrivateRoomsHeading");
    case HomeRowKind::PrivateRoom:
      return QStringLiteral("chatPrivateRoomTile");
    case HomeRowKind::PrivateEntry:
      return QStringLiteral("chatPrivateChatEntry");
  }
  return {};
}

}  // namespace

namespace {

HomeRow privateRow(const ChatRoom& room, const QString& noMessages) {
  HomeRow row;
  row.kind = HomeRowKind::PrivateRoom;
  row.roomId = room.roomid();
  row.title = privateRoomTitle(room);
  row.line = roomLine(&room, noMessages);
  row.badge = unreadBadgeText(room.unreadcount());
  row.initials = avatarInitials(row.title);
  row.avatarColour = avatarColor(row.title);
  return row;
}

}  // namespace

// The entry is found or made by room id and stamped with the current generation, so prune keeps
// it. The row is rebuilt through privateRow only when a compared field of the room, its last
// message or the noMessages text differs from what was stored.
const HomeRow& HomeRowCache::rowFor(const ChatRoom& room, const QString& noMessages) {
  Entry& entry = entries_[room.roomid()];
  entry.used = generation_;
  const ChatMessageItem& last = room.lastmessage();
  const bool same = entry.row.kind == HomeRowKind::PrivateRoom && entry.name == room.name() &&
                    entry.hasLast == room.has_lastmessage() && entry.type == last.messagetype() &&
                    entry.content == last.content() && entry.nickname == last.sendernickname() &&
                    entry.unread == room.unreadcount() && entry.noMessages == noMessages;
  if (!same) {
    entry.name = room.name();
    entry.hasLast = room.has_lastmessage();
    entry.type = last.messagetype();
    entry.content = last.content();
    entry.nickname = last.sendernickname();
    entry.unread = room.unreadcount();
    entry.noMessages = noMessages;
    entry.row = privateRow(room, noMessages);
  }
  return entry.row;
}

// Ends a pass: the generation moves on, so the next pass starts with every entry unmarked. Entries
// unused in this pass are erased only once the cache outgrows the listed rooms by a quarter plus
// 16. For example, 40 rooms listed allow 40 + 10 + 16 = 66 entries before stale ones go.
void HomeRowCache::prune(std::size_t roomsListed) {
  const std::uint64_t current = generation_++;
  if (entries_.size() <= roomsListed + roomsListed / 4 + 16) return;
  std::erase_if(entries_, [current](const auto& item) { return item.second.used != current; });
}

std::vector<HomeRow> homeRows(const std::vector<ChatRoom>& rooms, bool admin, HomeRowCache* cache) {
  std::vector<HomeRow> rows;
  const ChatRoom* group = groupRoomOf(rooms);
  // The group tile always comes first, even without a group room: it then has room id 0 and the
  // badge for 0 unread. The arrow shows only when there is no badge text.
  HomeRow& groupRow = rows.emplace_back();
  groupRow.kind = HomeRowKind::GroupTile;
  groupRow.roomId = group ? group->roomid() : 0;
  groupRow.title = kGroupTitle;
  groupRow.line = roomLine(group, app::tr("chat_noMessages"));
  groupRow.badge = unreadBadgeText(group ? group->unreadcount() : 0);
  groupRow.arrow = groupRow.badge.isEmpty();

  const std::vector<const ChatRoom*> privates = privateRoomsOf(rooms);
  // A non-admin gets exactly two rows; the entry stands for the first private room, if there is
  // one.
  if (!admin) {
    const ChatRoom* own = privates.empty() ? nullptr : privates.front();
    HomeRow& entry = rows.emplace_back();
    entry.kind = HomeRowKind::PrivateEntry;
    entry.roomId = own ? own->roomid() : 0;
    entry.title = app::tr("chat_privateChat");
    entry.line = roomLine(own, app::tr("chat_privateChatDesc"));
    entry.badge = unreadBadgeText(own ? own->unreadcount() : 0);
    entry.arrow = entry.badge.isEmpty();
    return rows;
  }
  // An admin with no private rooms gets the group tile alone, with no heading.
  if (privates.empty()) return rows;
  rows.reserve(privates.size() + 2);
  HomeRow& heading = rows.emplace_back();
  heading.kind = HomeRowKind::PrivateHeading;
  heading.title = QStringLiteral("私聊列表 (") + QString::number(privates.size()) + u')';
  const QString noMessages = app::tr("chat_noMessages");
  for (const ChatRoom* room : privates) {
    // prune runs after every rowFor of this pass, since it advances the generation that rowFor
    // stamps.
    rows.push_back(cache ? cache->rowFor(*room, noMessages) : privateRow(*room, noMessages));
  }
  if (cache) cache->prune(privates.size());
  return rows;
}

ChatHomeModel::ChatHomeModel(QObject* parent) : QAbstractListModel(parent) {}

int ChatHomeModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ChatHomeModel::data(const QModelIndex& index, int role) const {
  const HomeRow* row = index.isValid() ? rowAt(index.row()) : nullptr;
  if (!row) return {};
  switch (role) {
    case kHomeRowRole:
      // A pointer into rows_, valid only until setRows next erases, inserts or reorders rows.
      return QVariant::fromValue(row);
    case kHomeRowNameRole:
      return nameOf(row->kind);
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return row->title;
    default:
      return {};
  }
}

const HomeRow* ChatHomeModel::rowAt(int row) const {
  return row >= 0 && row < rowCount() ? &rows_[static_cast<std::size_t>(row)] : nullptr;
}

int ChatHomeModel::rowOfKind(HomeRowKind kind) const {
  const auto at = std::find_if(rows_.begin(), rows_.end(), [kind](const HomeRow& r) { return r.kind == kind; });
  return at == rows_.end() ? -1 : static_cast<int>(at - rows_.begin());
}

int ChatHomeModel::rowOfRoom(std::int64_t roomId) const {
  const auto at = std::find_if(rows_.begin(), rows_.end(), [roomId](const HomeRow& r) {
    return r.kind == HomeRowKind::PrivateRoom && r.roomId == roomId;
  });
  return at == rows_.end() ? -1 : static_cast<int>(at - rows_.begin());
}

ChatHomeModel::Changes ChatHomeModel::takeChanges() { return std::exchange(changes_, {}); }

void ChatHomeModel::setRows(std::vector<HomeRow> rows) {
  // A row twice (one room listed twice) shows once, where it comes first.
  QSet<RowKey> wanted;
  wanted.reserve(static_cast<qsizetype>(rows.size()));
  // Keeps the first row of each key, so `wanted` holds every key that should stay shown.
  std::erase_if(rows, [&wanted](const HomeRow& row) {
    const RowKey key = keyOf(row);
    if (wanted.contains(key)) return true;
    wanted.insert(key);
    return false;
  });

  // Rows whose room is gone, in runs from the bottom up.
  for (int end = rowCount() - 1; end >= 0;) {
    if (wanted.contains(keyOf(rows_[static_cast<std::size_t>(end)]))) {
      --end;
      continue;
    }
    int begin = end;
    while (begin > 0 && !wanted.contains(keyOf(rows_[static_cast<std::size_t>(begin - 1)]))) --begin;
    beginRemoveRows({}, begin, end);
    rows_.erase(rows_.begin() + begin, rows_.begin() + end + 1);
    endRemoveRows();
    changes_.removed += end - begin + 1;
    end = begin - 1;
  }

  QSet<RowKey> shown;
  shown.reserve(static_cast<qsizetype>(rows_.size()));
  for (const HomeRow& row : rows_) shown.insert(keyOf(row));
  // After reorder, the rows that are still shown stand in the order of `rows` with the new rows
  // left out.
  reorder(rows);

  // Now the shown rows stand in the wanted order: insert the new ones in runs
  // and tell the changed ones.
  const int count = static_cast<int>(rows.size());
  for (int i = 0; i < count;) {
    // Inserting each new run at its own index keeps rows_ aligned with `rows` up to i. So a row
    // that is not new at i has the same key in both, and only its contents need comparing.
    if (!shown.contains(keyOf(rows[static_cast<std::size_t>(i)]))) {
      int end = i;
      while (end + 1 < count && !shown.contains(keyOf(rows[static_cast<std::size_t>(end + 1)]))) ++end;
      beginInsertRows({}, i, end);
      rows_.insert(rows_.begin() + i, std::make_move_iterator(rows.begin() + i),
                   std::make_move_iterator(rows.begin() + end + 1));
      endInsertRows();
      changes_.inserted += end - i + 1;
      i = end + 1;
      continue;
    }
    HomeRow& row = rows_[static_cast<std::size_t>(i)];
    // Whole rows are compared, so any changed field emits dataChanged for that one row.
    if (!(row == rows[static_cast<std::size_t>(i)])) {
      row = std::move(rows[static_cast<std::size_t>(i)]);
      const QModelIndex at = index(i);
      emit dataChanged(at, at);
      ++changes_.changed;
    }
    ++i;
  }
}

void ChatHomeModel::reorder(const std::vector<HomeRow>& rows) {
  QSet<RowKey> shown;
  shown.reserve(static_cast<qsizetype>(rows_.size()));
  for (const HomeRow& row : rows_) shown.insert(keyOf(row));
  std::vector<RowKey> wanted;  // the shown rows' keys in the wanted order
  wanted.reserve(rows_.size());
  for (const HomeRow& row : rows) {
    if (shown.contains(keyOf(row))) wanted.push_back(keyOf(row));
  }
  // A room that moved up (a new message) is one move. Walking the wanted
  // order and moving each misplaced row up to its place is that one move,
  // but a row that went down would move every row it passes: past a few
  // moves the rows are put in order at once, as one layout change.
  constexpr int kMoveLimit = 8;
  std::vector<RowKey> keys;
  keys.reserve(rows_.size());
  for (const HomeRow& row : rows_) keys.push_back(keyOf(row));
  int moves = 0;
  // A dry run on the keys alone counts the moves and stops once past the limit. For example, A B C
  // D wanted as D A B C takes one move (D up). Wanted as B C D A it takes three, because each row
  // A passes is moved up in turn.
  for (std::size_t i = 0; i < wanted.size() && moves <= kMoveLimit; ++i) {
    if (keys[i] == wanted[i]) continue;
    const auto from = std::find(keys.begin() + static_cast<std::ptrdiff_t>(i) + 1, keys.end(), wanted[i]);
    std::rotate(keys.begin() + static_cast<std::ptrdiff_t>(i), from, from + 1);
    ++moves;
  }
  if (moves == 0) return;
  if (moves <= kMoveLimit) {
    for (int i = 0; i < static_cast<int>(wanted.size()); ++i) {
      if (keyOf(rows_[static_cast<std::size_t>(i)]) == wanted[static_cast<std::size_t>(i)]) continue;
      int from = i + 1;
      while (keyOf(rows_[static_cast<std::size_t>(from)]) != wanted[static_cast<std::size_t>(i)]) ++from;
      // The destination i means "before row i"; since from > i, Qt's rule against moving a row
      // onto itself or just past itself is kept.
      beginMoveRows({}, from, from, {}, i);
      std::rotate(rows_.begin() + i, rows_.begin() + from, rows_.begin() + from + 1);
      endMoveRows();
      ++changes_.moved;
    }
    return;
  }
  // Too many moves: each persistent index is remapped to its row's new place through newRow, and
  // views get one layout change.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  QHash<RowKey, int> newRow;
  newRow.reserve(static_cast<qsizetype>(wanted.size()));
  for (std::size_t i = 0; i < wanted.size(); ++i) newRow.insert(wanted[i], static_cast<int>(i));
  const QModelIndexList before = persistentIndexList();
  QModelIndexList after;
  after.reserve(before.size());
  for (const QModelIndex& old : before) {
    after.push_back(index(newRow.value(keyOf(rows_[static_cast<std::size_t>(old.row())]))));
  }
  std::vector<HomeRow> ordered(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const int to = newRow.value(keyOf(rows_[i]));
    if (to != static_cast<int>(i)) ++changes_.moved;
    ordered[static_cast<std::size_t>(to)] = std::move(rows_[i]);
  }
  rows_ = std::move(ordered);
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace app::chat
