#include "app/pages/chat/chat_home_state.h"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "app/pages/chat/chat_common.h"
#include "app/pages/home_layout.h"
#include "app/src/localization.h"
#include "app/src/user.h"
#include "engine/errors.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/log.h"

namespace app::chat {

namespace {

const QString kTag = QStringLiteral("Chat");

QString failureText(const std::exception_ptr& failure) { return QString::fromUtf8(engine::describe(failure)); }

std::int64_t lastMessageTime(const ChatRoom& room) {
  return room.has_lastmessage() ? room.lastmessage().createdat() : 0;
}

}  // namespace

// ---- The room list's rules

const ChatRoom* groupRoomOf(const std::vector<ChatRoom>& rooms) {
  const auto group =
      std::find_if(rooms.begin(), rooms.end(), [](const ChatRoom& r) { return r.roomtype() == "group"; });
  return group != rooms.end() ? &*group : nullptr;
}

std::vector<const ChatRoom*> privateRoomsOf(const std::vector<ChatRoom>& rooms) {
  std::vector<const ChatRoom*> out;
  for (const ChatRoom& room : rooms) {
    if (room.roomtype() == "private") out.push_back(&room);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ChatRoom* a, const ChatRoom* b) { return lastMessageTime(*a) > lastMessageTime(*b); });
  // One room listed twice is one room: it keeps its first place.
  std::unordered_set<std::int64_t> seen;
  seen.reserve(out.size());
  std::erase_if(out, [&seen](const ChatRoom* room) { return !seen.insert(room->roomid()).second; });
  return out;
}

QString privateRoomTitle(const ChatRoom& room) {
  // A name with nothing visible left in it counts as none.
  const QString name = cleanName(fromWire(room.name()));
  return name.trimmed().isEmpty() ? QStringLiteral("用户 #") + QString::number(room.roomid()) : name;
}

QString roomLine(const ChatRoom* room, const QString& fallback) {
  return room && room->has_lastmessage() ? lastMessageLine(room->lastmessage()) : fallback;
}

QString unreadBadgeText(std::int64_t unread) {
  return home::badgeText(static_cast<int>(std::clamp<std::int64_t>(unread, -1, 100)));
}

// ---- The state

ChatHomeState::ChatHomeState(QObject* parent) : QObject(parent) {}

ChatHomeState::~ChatHomeState() { close(); }

void ChatHomeState::setHooks(PageHooks hooks) { hooks_ = std::move(hooks); }

void ChatHomeState::open() {
  if (std::exchange(open_, true) || closed_) return;
  QPointer<ChatHomeState> self(this);
  // Any push, of any type and room, may change the list; before registration there is none to show.
  pushSubscription_ = kit::TolvoApi::chatPushStream().listen([self](const ChatPushEvent&) {
    if (self && self->isOpen() && self->isRegistered_) self->loadRooms();
  });
  kit::detached(checkRegistration(self));
}

void ChatHomeState::close() {
  if (closed_) return;
  closed_ = true;
  pushSubscription_.cancel();
  roomsTimer_.reset();
  hooks_ = {};
}

QString ChatHomeState::userId() const { return registration_ ? fromWire(registration_->userid()) : QString(); }

QCoro::Task<void> ChatHomeState::checkRegistration(QPointer<ChatHomeState> self) {
  std::optional<ChatRegisterResponse> reply;
  std::exception_ptr failure;
  try {
    auto asking = kit::TolvoApi::instance().chatRegister();
    reply = co_await std::move(asking);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // No reply, so the stored administrator flag stays as it was.
    kit::Logger::w(QStringLiteral("检查聊天注册状态失败: ") + failureText(failure), kTag);
    if (self && self->isOpen()) self->hasError_ = true;
  } else {
    // Also when the device is not registered: the flag is the service's word on this device.
    User::instance().setIsAdminDevice(reply->isadmin());
    if (self && self->isOpen() && reply->alreadyregistered()) {
      self->registration_ = std::move(*reply);
      self->isRegistered_ = true;
      // The spinner stays until the first room list is in.
      auto loading = loadRoomsTask(self);
      co_await std::move(loading);
    }
  }
  if (!self || !self->isOpen()) co_return;
  self->isLoading_ = false;
  emit self->redrawRequested();
}

void ChatHomeState::onRegistered(const ChatRegisterResponse& registration) {
  User::instance().setIsAdminDevice(registration.isadmin());
  if (!isOpen()) return;
  registration_ = registration;
  isRegistered_ = true;
  isLoading_ = false;
  emit redrawRequested();
  loadRooms();
}

void ChatHomeState::loadRooms() {
  if (!isOpen()) return;
  roomsWanted_ = true;
  pumpRoomLoads();
}

void ChatHomeState::pumpRoomLoads() {
  // Hundreds of whole lists in flight would pile up behind one another on
  // the one connection, each stale before it lands.
  if (!isOpen() || !roomsWanted_ || roomsInFlight_ || roomsTimer_) return;
  const qint64 wait = roomsLastStart_ ? *roomsLastStart_ + kRoomListSpacing.count() - kit::clock().steadyMs() : 0;
  if (wait > 0) {
    roomsTimer_ = kit::clock().singleShot(std::chrono::milliseconds(wait), [this] {
      // Due now, even if the timer ran a little early.
      roomsTimer_.reset();
      if (isOpen() && !roomsInFlight_) startRoomLoad();
    });
    return;
  }
  startRoomLoad();
}

void ChatHomeState::startRoomLoad() {
  roomsWanted_ = false;
  kit::detached(loadRoomsTask(QPointer<ChatHomeState>(this)));
}

QCoro::Task<void> ChatHomeState::loadRoomsTask(QPointer<ChatHomeState> self) {
  if (!self || !self->isOpen()) co_return;
  // Also the registration's own first load: pushes meanwhile wait for it.
  self->roomsInFlight_ = true;
  self->roomsLastStart_ = kit::clock().steadyMs();
  ++self->roomLoadsStarted_;
  std::optional<ChatRoomsResponse> reply;
  try {
    auto loading = kit::TolvoApi::instance().chatGetRooms();
    reply = co_await std::move(loading);
  } catch (...) {
    // The tiles keep what they show.
    kit::Logger::w(QStringLiteral("加载聊天室失败: ") + failureText(std::current_exception()), kTag);
  }
  if (!self) co_return;
  self->roomsInFlight_ = false;
  if (reply && self->isOpen()) {
    // Moved, not copied: thousands of rooms come with every push.
    std::vector<ChatRoom> rooms;
    rooms.reserve(static_cast<std::size_t>(reply->rooms_size()));
    for (ChatRoom& room : *reply->mutable_rooms()) rooms.push_back(std::move(room));
    self->rooms_ = std::move(rooms);
    emit self->redrawRequested();
  }
  // Whatever came, the owed one goes next: it sees every push since this one started.
  if (self) self->pumpRoomLoads();
}

// ---- Opening rooms

void ChatHomeState::openRoom(const RoomToOpen& room) {
  if (!hooks_.openRoom) return;
  QPointer<ChatHomeState> self(this);
  hooks_.openRoom(room, registration_.value_or(ChatRegisterResponse()), [self] {
    if (self) self->loadRooms();
  });
}

void ChatHomeState::enterGroupChat() {
  if (!isOpen()) return;
  const ChatRoom* group = groupRoomOf(rooms_);
  if (!group) return;
  // The room's own name, not the tile's fixed title.
  openRoom({group->roomid(), displayName(fromWire(group->name())), QStringLiteral("group")});
}

void ChatHomeState::enterPrivateRoom(std::int64_t roomId) {
  if (!isOpen()) return;
  for (const ChatRoom* room : privateRoomsOf(rooms_)) {
    if (room->roomid() != roomId) continue;
    openRoom({roomId, privateRoomTitle(*room), QStringLiteral("private")});
    return;
  }
}

void ChatHomeState::enterPrivateChat() {
  if (!isOpen() || isCreatingPrivate_) return;
  isCreatingPrivate_ = true;
  kit::detached(createPrivate(QPointer<ChatHomeState>(this)));
}

QCoro::Task<void> ChatHomeState::createPrivate(QPointer<ChatHomeState> self) {
  std::optional<ChatCreatePrivateResponse> reply;
  std::exception_ptr failure;
  try {
    auto creating = kit::TolvoApi::instance().chatCreatePrivate();
    reply = co_await std::move(creating);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Logged even when the page has gone meanwhile.
    const QString text = failureText(failure);
    kit::Logger::w(QStringLiteral("创建私聊失败: ") + text, kTag);
    if (!self) co_return;
    self->isCreatingPrivate_ = false;
    if (self->isOpen() && self->hooks_.showMessage) self->hooks_.showMessage(text);
    co_return;
  }
  if (!self) co_return;
  if (!self->isOpen() || !reply->has_room() || !self->hooks_.openRoom) {
    self->isCreatingPrivate_ = false;
    co_return;
  }
  // Busy until the room page closes, so a tap meanwhile asks for nothing.
  const bool opened =
      self->hooks_.openRoom({reply->room().roomid(), app::tr("chat_privateChat"), QStringLiteral("private")},
                            self->registration_.value_or(ChatRegisterResponse()), [self] {
                              if (!self) return;
                              self->isCreatingPrivate_ = false;
                              self->loadRooms();
                            });
  // No page opened, so none will close and free the entry: free it now. The
  // list has not changed, so there is nothing to reload.
  if (!opened && self) self->isCreatingPrivate_ = false;
}

}  // namespace app::chat
