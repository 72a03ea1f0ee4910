#pragma once
// The chat home's behaviour, without widgets: the registration check, the
// room list and its reloads (on entering the registered view, on every push
// while registered, after a room page opened from here closes), and opening
// the group room, a private room or the user's own private chat. The page
// owns one, installs the hooks, calls open() when it is first shown and
// redraws on redrawRequested(). Destroying the state (or close()) drops the
// push subscription; replies that come later find it gone and change nothing.
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "TolvoAPI.pb.h"
#include "kit/src/chat_push_stream.h"

namespace kit {
class Timer;
}

namespace app::chat {

// Room-list requests start at most this often, one at a time: every push asks
// for the whole list, thousands of rooms for an administrator, and a busy
// service pushes many times a second. With the answer's own time on top, the
// list shown is the service's newest within about half a second.
inline constexpr auto kRoomListSpacing = std::chrono::milliseconds(400);

// The room list's rules, for the tiles.
// The first "group" room, or none.
const ChatRoom* groupRoomOf(const std::vector<ChatRoom>& rooms);
// The "private" rooms, newest last message first; rooms without one count as
// time 0 and come last. Equal times keep the service's order.
std::vector<const ChatRoom*> privateRoomsOf(const std::vector<ChatRoom>& rooms);
// A private room's title: its name, else "用户 #" and the id.
QString privateRoomTitle(const ChatRoom& room);
// The tile's second line: the last-message line, else `fallback`.
QString roomLine(const ChatRoom* room, const QString& fallback);
// The badge of a 64-bit unread count, by the home screen's rule: none at 0 or
// below, the number to 99, then "99+".
QString unreadBadgeText(std::int64_t unread);

// A room the page is asked to open.
struct RoomToOpen {
  std::int64_t roomId = 0;
  QString title;
  QString roomType;
};

class ChatHomeState : public QObject {
  Q_OBJECT
 public:
  struct PageHooks {
    // Opens the room page with this state's registration; `closed` must run
    // once when that page has been closed (harmless after the state is gone).
    // False when no page could be opened: then `closed` never runs.
    std::function<bool(const RoomToOpen& room, const ChatRegisterResponse& registration, std::function<void()> closed)>
        openRoom;
    // A snack bar over the page.
    std::function<void(const QString& text)> showMessage;
  };

  explicit ChatHomeState(QObject* parent = nullptr);
  ~ChatHomeState() override;  // closes

  void setHooks(PageHooks hooks);

  // Subscribes to the pushes and starts the registration check. Once.
  void open();
  // Drops the push subscription and the hooks. Safe more than once.
  void close();
  bool isOpen() const { return open_ && !closed_; }

  // ---- What the page draws
  bool isLoading() const { return isLoading_; }
  bool isRegistered() const { return isRegistered_; }
  bool hasError() const { return hasError_; }
  const std::optional<ChatRegisterResponse>& registration() const { return registration_; }
  // An absent registration counts as an ordinary user.
  bool isAdmin() const { return registration_ && registration_->isadmin(); }
  QString userId() const;
  const std::vector<ChatRoom>& rooms() const { return rooms_; }
  bool isCreatingPrivate() const { return isCreatingPrivate_; }

  // ---- What the page calls
  // The registration page's callback.
  void onRegistered(const ChatRegisterResponse& registration);
  // Asks for the room list, not waited for. At most one request in flight
  // and one owed: calls meanwhile make one more after it, no sooner than
  // kRoomListSpacing after the one before, which sees all they would have.
  void loadRooms();
  void enterGroupChat();
  // An administrator's private-room tile.
  void enterPrivateRoom(std::int64_t roomId);
  // The ordinary user's private-chat entry.
  void enterPrivateChat();

  // ---- Seen by tests
  bool isListening() const { return pushSubscription_.isActive(); }
  int roomLoadsStarted() const { return roomLoadsStarted_; }
  bool isLoadingRooms() const { return roomsInFlight_; }

 signals:
  void redrawRequested();

 private:
  void openRoom(const RoomToOpen& room);
  // Starts the owed room-list request when none runs and the spacing allows.
  void pumpRoomLoads();
  void startRoomLoad();
  // The tasks hold the state through a QPointer: a closed page is left alone.
  static QCoro::Task<void> checkRegistration(QPointer<ChatHomeState> self);
  static QCoro::Task<void> loadRoomsTask(QPointer<ChatHomeState> self);
  static QCoro::Task<void> createPrivate(QPointer<ChatHomeState> self);

  PageHooks hooks_;
  bool open_ = false;
  bool closed_ = false;
  bool isLoading_ = true;
  bool isRegistered_ = false;
  bool hasError_ = false;
  std::optional<ChatRegisterResponse> registration_;
  std::vector<ChatRoom> rooms_;
  kit::ChatPushStream::Subscription pushSubscription_;
  bool isCreatingPrivate_ = false;
  int roomLoadsStarted_ = 0;  // room loadings started, for tests
  bool roomsInFlight_ = false;
  bool roomsWanted_ = false;                // a request is owed
  std::optional<qint64> roomsLastStart_;    // steady ms
  std::unique_ptr<kit::Timer> roomsTimer_;  // runs while the owed one waits for the spacing
};

}  // namespace app::chat
