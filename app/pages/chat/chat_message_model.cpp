/*
 * Presents ChatRoomState's newest-first message list as a flat Qt list model whose rows run oldest
 * to newest: state index i is row rowCount() - 1 - i. The constructor turns each pair of the
 * state's before/after change signals into the matching begin/end model calls. The begin lambdas
 * read rowCount() from the state's list as it stands, so they rely on running before that list
 * changes. data() hands out a pointer into the state's list through kMessageRole, and a replaced
 * message also emits messageChanged so cached drawings can be dropped.
 */
#include "app/pages/chat/chat_message_model.h"

#include "app/pages/chat/chat_message_row.h"

namespace app::chat {

ChatMessageModel::ChatMessageModel(ChatRoomState* state, QObject* parent) : QAbstractListModel(parent), state_(state) {
  connect(state, &ChatRoomState::aboutToReset, this, [this] { beginResetModel(); });
  connect(state, &ChatRoomState::reset, this, [this] { endResetModel(); });
  connect(state, &ChatRoomState::aboutToInsertNewest, this, [this] {
    // The newest message takes the new bottom row: with 5 rows it becomes row 5. This works only
    // because rows is read before the list grows.
    const int rows = rowCount();
    beginInsertRows({}, rows, rows);
  });
  connect(state, &ChatRoomState::newestInserted, this, [this] { endInsertRows(); });
  // Older messages go above every existing row, so `count` of them take rows 0 to count - 1 and
  // push the rest down.
  connect(state, &ChatRoomState::aboutToAppendOlder, this, [this](int count) { beginInsertRows({}, 0, count - 1); });
  connect(state, &ChatRoomState::olderAppended, this, [this] { endInsertRows(); });
  // State index i (0 newest) is row rowCount() - 1 - i: `count` entries
  // going in before index i take the rows from the current rowCount() - i on.
  connect(state, &ChatRoomState::aboutToInsert, this, [this](int stateIndex, int count) {
    // Example: with 10 rows, 2 entries going in at state index 3 take rows 7 and 8.
    const int first = rowCount() - stateIndex;
    beginInsertRows({}, first, first + count - 1);
  });
  connect(state, &ChatRoomState::inserted, this, [this] { endInsertRows(); });
  connect(state, &ChatRoomState::aboutToRemove, this, [this](int stateIndex, int count) {
    // State indexes stateIndex to stateIndex + count - 1 run upward from row `last`. Example: 10
    // rows, index 2, count 3 gives last 7 and removes rows 5 to 7.
    const int last = rowOfIndex(stateIndex);
    beginRemoveRows({}, last - count + 1, last);
  });
  connect(state, &ChatRoomState::removed, this, [this] { endRemoveRows(); });
  connect(state, &ChatRoomState::messageReplaced, this, [this](int stateIndex) {
    const int row = rowOfIndex(stateIndex);
    // messageChanged goes out only when the row maps to a message; dataChanged goes out either
    // way.
    if (const ChatMessageItem* message = messageOfRow(row)) emit messageChanged(message->messageid());
    emit dataChanged(index(row), index(row));
  });
}

int ChatMessageModel::rowCount(const QModelIndex& parent) const {
  // When the state is destroyed, the QPointer clears and the model reports no rows.
  return parent.isValid() || !state_ ? 0 : static_cast<int>(state_->messages().size());
}

const ChatMessageItem* ChatMessageModel::messageOfRow(int row) const {
  const int rows = rowCount();
  if (row < 0 || row >= rows) return nullptr;
  // Row 0 is the oldest: with 3 messages, row 0 reads state index 2.
  return &state_->messages()[static_cast<std::size_t>(rows - 1 - row)];
}

// Unchecked: an index outside the state's list gives a row outside the model.
int ChatMessageModel::rowOfIndex(int stateIndex) const { return rowCount() - 1 - stateIndex; }

int ChatMessageModel::rowOfMessage(std::int64_t messageId) const {
  if (!state_) return -1;
  const int at = state_->indexOf(messageId);
  // -1 when the state is gone or does not hold the id.
  return at < 0 ? -1 : rowOfIndex(at);
}

QVariant ChatMessageModel::data(const QModelIndex& index, int role) const {
  if (role != kMessageRole || !index.isValid()) return {};
  const ChatMessageItem* message = messageOfRow(index.row());
  // The pointer aims into the state's list and holds only until that list changes.
  return message ? QVariant::fromValue(message) : QVariant();
}

}  // namespace app::chat
