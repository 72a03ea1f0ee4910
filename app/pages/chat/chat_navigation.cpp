/*
 * Opens a chat room by pushing a new ChatRoomPage onto the page stack that holds `from`, and
 * returns false when there is no widget or no stack.
 */
#include "app/pages/chat/chat_navigation.h"

#include <QWidget>
#include <utility>

#include "app/pages/chat/chat_room_page.h"
#include "app/ui/page_stack.h"

namespace app::chat {

bool openChatRoom(QWidget* from, std::int64_t roomId, const QString& title, const QString& roomType,
                  const ChatRegisterResponse& registration, std::function<void()> closed) {
  PageStack* stack = from ? PageStack::of(from) : nullptr;
  if (!stack) return false;
  stack->push(new ChatRoomPage(roomId, title, roomType, registration, std::move(closed)));
  return true;
}

}  // namespace app::chat
