#pragma once
// The room's messages as a list model for the painted rows: oldest at the
// top, newest at the bottom, each row giving its message through
// kMessageRole. It follows ChatRoomState's list by its change signals, so a
// pushed message is one inserted row, an older page a block at the top, and a
// reload the rows it changed, inserted or removed.
#include <QAbstractListModel>
#include <QPointer>

#include "app/pages/chat/chat_room_state.h"

namespace app::chat {

class ChatMessageModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit ChatMessageModel(ChatRoomState* state, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // The message of a row, and the row of a message index of the state (0 newest).
  const ChatMessageItem* messageOfRow(int row) const;
  int rowOfIndex(int stateIndex) const;
  int rowOfMessage(std::int64_t messageId) const;

 signals:
  // A row's message was replaced by one of the same id: its drawing is stale.
  void messageChanged(std::int64_t messageId);

 private:
  QPointer<ChatRoomState> state_;
};

}  // namespace app::chat
