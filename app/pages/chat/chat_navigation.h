#pragma once
// How the chat pages open a room: one road, so the home page and its tests
// do not depend on how the room page is built.
#include <QString>
#include <cstdint>
#include <functional>

#include "TolvoAPI.pb.h"

class QWidget;

namespace app::chat {

// Pushes the room page over `from`'s page stack. `closed` runs once, when
// that page has been closed. False when there is no page stack to push on:
// then no page opened and `closed` never runs.
bool openChatRoom(QWidget* from, std::int64_t roomId, const QString& title, const QString& roomType,
                  const ChatRegisterResponse& registration, std::function<void()> closed);

}  // namespace app::chat
