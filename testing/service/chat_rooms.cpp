/*
 * Holds an in-memory chat service for tests: users linked to devices, rooms with their message
 * lists, media blobs, per-device read marks and device reports. Tests seed it directly through
 * registerDevice, addMessage, postMessage and postMedia, and inspect it through the lookup
 * methods. Protocol traffic enters through handle, which dispatches on the request's payload,
 * resolves the device to its user, checks visibility or admin rights, and returns a reply, an
 * error reply, or nothing for one-way reports. Message ids only grow and stored messages are
 * appended, so each room's list ascends by id, which paging and the newest-message lookup rely on.
 * When push is set, posting, pinning and deleting also emit events through it.
 */
#include "testing/service/chat_rooms.h"

#include <QUrl>
#include <algorithm>
#include <limits>

#include "kit/src/utils/clock.h"

namespace testing_support {
namespace {

// History pages hold 50 messages when the request gives no positive limit, and never more than 200
// whatever it asks. User ids longer than 60 bytes are refused at registration.
constexpr int kDefaultPage = 50;
constexpr int kMaxPage = 200;
constexpr size_t kMaxUserId = 60;

// A fresh message carrying only the error text, so any response the caller had already started in
// its reply is dropped.
PBMessage errorReply(const std::string& text) {
  PBMessage reply;
  reply.set_error(text);
  return reply;
}

// A preview carries the answered message without its own preview.
ChatMessageItem previewOf(const ChatMessageItem& message) {
  // Clearing the copy's own preview keeps previews one level deep, however long a reply chain
  // grows.
  ChatMessageItem preview = message;
  preview.clear_replytopreview();
  return preview;
}

}  // namespace

ChatRooms::ChatRooms() {
  // The support room exists from construction under kSupportRoomId, as a non-private room every
  // registered user can see.
  Room& support = rooms_[kSupportRoomId];
  support.meta.set_roomid(kSupportRoomId);
  support.meta.set_roomtype("group");
  support.meta.set_name("Tolvo 客服");
  support.meta.set_description("Support room");
}

// ---- Set-up and looking in

void ChatRooms::registerDevice(const std::string& deviceId, const std::string& userId, bool admin) {
  // Repeat calls merge rather than reset: the admin flag can only be switched on, the registration
  // time is set once, and a device is listed once per user.
  User& user = users_[userId];
  user.userId = userId;
  user.avatarSeed = "seed-" + userId;
  user.admin = user.admin || admin;
  if (user.registeredAt == 0) user.registeredAt = kit::clock().nowMs();
  if (std::find(user.devices.begin(), user.devices.end(), deviceId) == user.devices.end()) {
    user.devices.push_back(deviceId);
  }
  // The device link is overwritten, so the device now resolves to this user even if it was linked
  // to another.
  deviceUsers_[deviceId] = userId;
}

std::int64_t ChatRooms::addMessage(std::int64_t roomId, const std::string& senderUserId, const std::string& content,
                                   const std::string& messageType) {
  Room* room = findRoom(roomId);
  // An unknown room gives 0 instead of a message id.
  if (room == nullptr) return 0;
  ChatMessageItem message;
  message.set_senderid(senderUserId);
  message.set_sendernickname(senderUserId);
  // Seeding sends no push event and builds no reply preview. A sender who is not a registered user
  // simply gets no avatar seed or admin flag.
  if (const auto user = users_.find(senderUserId); user != users_.end()) {
    message.set_senderavatarseed(user->second.avatarSeed);
    message.set_senderisadmin(user->second.admin);
  }
  message.set_messagetype(messageType);
  message.set_content(content);
  return store(*room, std::move(message)).messageid();
}

std::int64_t ChatRooms::postMessage(std::int64_t roomId, ChatMessageItem message, ZeroTime zeroTime) {
  Room* room = findRoom(roomId);
  if (room == nullptr) return 0;
  // Fields the caller filled in are kept; only an empty nickname or avatar seed is filled from the
  // sender's record.
  if (message.sendernickname().empty()) message.set_sendernickname(message.senderid());
  if (const auto user = users_.find(message.senderid()); user != users_.end()) {
    if (message.senderavatarseed().empty()) message.set_senderavatarseed(user->second.avatarSeed);
  }
  // A preview is built only when the caller supplied none and the answered id still exists in some
  // room.
  if (message.replytomsgid() != 0 && !message.has_replytopreview()) {
    if (const ChatMessageItem* answered = this->message(message.replytomsgid())) {
      *message.mutable_replytopreview() = previewOf(*answered);
    }
  }
  const ChatMessageItem stored = store(*room, std::move(message), zeroTime);
  // Unlike addMessage, this path emits a new_message event when push is set.
  notify("new_message", stored, roomId);
  return stored.messageid();
}

std::int64_t ChatRooms::postMedia(std::int64_t roomId, const std::string& senderUserId, const std::string& type,
                                  const QByteArray& bytes, const QString& fileName, const QByteArray& mimeType,
                                  const QByteArray& thumbnail) {
  // Only image, video and file are accepted. Any other type, or an unknown room, gives 0 and
  // stores nothing.
  if (findRoom(roomId) == nullptr || (type != "image" && type != "video" && type != "file")) return 0;
  ChatMessageItem message;
  message.set_senderid(senderUserId);
  message.set_messagetype(type);
  // Content depends on the type: a video carries its size text, a file carries name|size such as
  // report.pdf|1.5 KB, and an image carries none.
  if (type == "video") message.set_content(sizeText(bytes.size()));
  if (type == "file") message.set_content(fileName.toStdString() + "|" + sizeText(bytes.size()));
  // The thumbnail is stored before the media and named from the counter's current value. With
  // nextMedia_ at 4 it lands at /media/4/thumb_4.jpg and the file itself under /media/5/. Files
  // never get a thumbnail.
  if (type != "file" && !thumbnail.isEmpty()) {
    message.set_mediathumbnailpath(
        storeMedia(thumbnail, QStringLiteral("thumb_") + QString::number(nextMedia_) + QStringLiteral(".jpg"), "image/jpeg"));
  }
  message.set_mediapath(storeMedia(bytes, fileName, mimeType));
  return postMessage(roomId, std::move(message));
}

// Below 1024 the exact count is shown, so 1023 gives 1023 B. Larger sizes use the biggest of KB,
// MB or GB that is not above the size.
std::string ChatRooms::sizeText(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  std::int64_t unit = 1024;
  const char* name = " KB";
  if (bytes >= (std::int64_t(1) << 30)) {
    unit = std::int64_t(1) << 30;
    name = " GB";
  } else if (bytes >= (std::int64_t(1) << 20)) {
    unit = std::int64_t(1) << 20;
    name = " MB";
  }
  // Rounds to the nearest tenth, halves up, in integers. For 1536 bytes, 1*10 + (512*10+512)/1024
  // gives 15 tenths, printed as 1.5 KB.
  const std::int64_t tenths = bytes / unit * 10 + (bytes % unit * 10 + unit / 2) / unit;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + name;
}

std::string ChatRooms::storeMedia(const QByteArray& bytes, const QString& fileName, const QByteArray& mimeType) {
  // The name goes into the path encoded: a "/" or ".." in it stays part of the name.
  const std::string path =
      "/media/" + std::to_string(nextMedia_++) + "/" + QUrl::toPercentEncoding(fileName).toStdString();
  // Each call takes a new number, so the same file name stored twice gets two distinct paths.
  media_[path] = Media{bytes, fileName.toStdString(), mimeType.toStdString()};
  return path;
}

void ChatRooms::setDeviceInfo(const std::string& userId, const ChatDeviceInfo& info) {
  // An unseen device is first registered to userId; a device that is already linked keeps its
  // existing user.
  if (deviceUsers_.count(info.deviceid()) == 0) registerDevice(info.deviceid(), userId);
  deviceInfo_[info.deviceid()] = info;
}

const ChatDeviceInfo* ChatRooms::deviceInfo(const std::string& deviceId) const {
  const auto hit = deviceInfo_.find(deviceId);
  return hit != deviceInfo_.end() ? &hit->second : nullptr;
}

void ChatRooms::recordStatistics(const UserStatisticsRequest& report) {
  // Reports without a device id are dropped; otherwise the device's record is created or
  // overwritten field by field.
  if (report.deviceid().empty()) return;
  ChatDeviceInfo& info = deviceInfo_[report.deviceid()];
  info.set_deviceid(report.deviceid());
  info.set_devicename(report.devicename());
  info.set_devicemodel(report.devicemodel());
  info.set_ostype(report.ostype());
  info.set_osversion(report.osversion());
  info.set_language(report.language());
  info.set_timezone(report.timezone());
  info.set_clientip(report.clientip());
  info.set_country(report.countrycode());
  info.set_appversion(report.clientversion());
  info.set_isvpnconnected(report.isvpnconnected());
  info.set_connectednodeip(report.connectednodeip());
  info.set_connectednodecountry(report.connectednodecountry());
  info.set_connectednodename(report.connectednodename());
  *info.mutable_nodespeeds() = report.nodespeeds();
  // The report's own time (seconds) when it has one, else when it came.
  const std::int64_t seconds = report.statisticstimestamp();
  // The bound keeps seconds*1000 from overflowing. For example, 1700000000 becomes 1700000000000
  // ms, while 0 or a negative value falls back to the current time.
  const bool usable = seconds > 0 && seconds <= std::numeric_limits<std::int64_t>::max() / 1000;
  info.set_lastactive(usable ? seconds * 1000 : kit::clock().nowMs());
}

const ChatMessageItem* ChatRooms::message(std::int64_t messageId) const {
  // A linear search over every room. It returns a pointer into the room's vector that a later
  // insert or erase can invalidate.
  for (const auto& [id, room] : rooms_) {
    for (const auto& message : room.messages) {
      if (message.messageid() == messageId) return &message;
    }
  }
  return nullptr;
}

std::vector<ChatMessageItem> ChatRooms::messagesOf(std::int64_t roomId) const {
  const auto room = rooms_.find(roomId);
  return room != rooms_.end() ? room->second.messages : std::vector<ChatMessageItem>{};
}

std::optional<std::int64_t> ChatRooms::privateRoomOf(const std::string& userId) const {
  for (const auto& [id, room] : rooms_) {
    // Found by scanning the rooms; privateRoom creates at most one private room per user, so the
    // first match is the only one.
    if (room.meta.roomtype() == "private" && room.ownerUserId == userId) return id;
  }
  return std::nullopt;
}

std::int64_t ChatRooms::lastRead(std::int64_t roomId, const std::string& deviceId) const {
  const auto mark = readMarks_.find({roomId, deviceId});
  // A device that never sent a receipt counts from 0, so every message from others is unread for
  // it.
  return mark != readMarks_.end() ? mark->second : 0;
}

const QByteArray* ChatRooms::media(const std::string& path) const {
  const auto hit = media_.find(path);
  return hit != media_.end() ? &hit->second.bytes : nullptr;
}

// ---- Helpers

const ChatRooms::User* ChatRooms::userOfDevice(const std::string& deviceId) const {
  const auto link = deviceUsers_.find(deviceId);
  if (link == deviceUsers_.end()) return nullptr;
  const auto user = users_.find(link->second);
  return user != users_.end() ? &user->second : nullptr;
}

ChatRooms::User* ChatRooms::userOfDevice(const std::string& deviceId) {
  // The non-const overload reuses the const lookup and casts const away from the result, which
  // points into users_.
  return const_cast<User*>(static_cast<const ChatRooms*>(this)->userOfDevice(deviceId));
}

bool ChatRooms::canSee(const User& user, const Room& room) const {
  // Non-private rooms are visible to every user; a private room only to its owner and to admins.
  return room.meta.roomtype() != "private" || user.admin || room.ownerUserId == user.userId;
}

ChatRooms::Room* ChatRooms::findRoom(std::int64_t roomId) {
  const auto room = rooms_.find(roomId);
  return room != rooms_.end() ? &room->second : nullptr;
}

ChatRooms::Room* ChatRooms::roomOfMessage(std::int64_t messageId, std::vector<ChatMessageItem>::iterator* at) {
  // On success *at points at the message inside the returned room's vector; on failure *at is left
  // untouched.
  for (auto& [id, room] : rooms_) {
    const auto hit = std::find_if(room.messages.begin(), room.messages.end(),
                                  [&](const ChatMessageItem& m) { return m.messageid() == messageId; });
    if (hit != room.messages.end()) {
      *at = hit;
      return &room;
    }
  }
  return nullptr;
}

std::int64_t ChatRooms::unread(const Room& room, const std::string& deviceId, const std::string& userId) const {
  const std::int64_t mark = lastRead(room.meta.roomid(), deviceId);
  // Counts messages newer than the device's read mark that someone else sent; a user's own
  // messages are never unread.
  return std::count_if(room.messages.begin(), room.messages.end(),
                       [&](const ChatMessageItem& m) { return m.messageid() > mark && m.senderid() != userId; });
}

ChatRoom ChatRooms::describe(const Room& room, const std::string& deviceId) const {
  ChatRoom meta = room.meta;
  const User* user = userOfDevice(deviceId);
  // A private room counts two members, and any other room counts every registered user. Without a
  // known user for the device, the unread count is 0.
  meta.set_membercount(room.meta.roomtype() == "private" ? 2 : static_cast<int>(users_.size()));
  meta.set_unreadcount(user != nullptr ? unread(room, deviceId, user->userId) : 0);
  // The last element is the newest because each room's list ascends by id.
  if (!room.messages.empty()) *meta.mutable_lastmessage() = room.messages.back();
  for (const auto& message : room.messages) {
    if (message.ispinned()) *meta.add_pinnedmessages() = message;
  }
  return meta;
}

ChatRooms::Room& ChatRooms::privateRoom(const User& user) {
  // Reuses the user's existing private room; otherwise creates one, named after the user id, under
  // the next room id.
  if (const auto id = privateRoomOf(user.userId)) return rooms_[*id];
  const std::int64_t id = nextRoomId_++;
  Room& room = rooms_[id];
  room.meta.set_roomid(id);
  room.meta.set_roomtype("private");
  room.meta.set_name(user.userId);
  room.ownerUserId = user.userId;
  return room;
}

ChatMessageItem& ChatRooms::store(Room& room, ChatMessageItem message, ZeroTime zeroTime) {
  // The room id is overwritten, so a message always carries the room it is stored in. With any
  // ZeroTime other than IsNow, a zero createdAt stays zero.
  message.set_messageid(nextMessageId_++);
  message.set_roomid(room.meta.roomid());
  if (message.createdat() == 0 && zeroTime == ZeroTime::IsNow) message.set_createdat(kit::clock().nowMs());
  room.messages.push_back(std::move(message));
  // The returned reference lives in the room's vector and stays valid only until that vector next
  // grows or shrinks.
  return room.messages.back();
}

void ChatRooms::notify(const std::string& type, const ChatMessageItem& message, std::int64_t roomId) {
  // Without a push callback, events are skipped.
  if (!push) return;
  ChatPushEvent event;
  event.set_eventtype(type);
  *event.mutable_message() = message;
  event.set_roomid(roomId);
  push(event);
}

// ---- Requests

std::optional<PBMessage> ChatRooms::handle(const PBMessage& request) {
  PBMessage reply;
  switch (request.payload_case()) {
    case PBMessage::kChatRegisterRequest: {
      const auto& ask = request.chatregisterrequest();
      auto* answer = reply.mutable_chatregisterresponse();
      // A known device answers with its user and private-room unread count. An empty user id only
      // asks, and the reply then carries an empty register response with alreadyRegistered false.
      if (ask.deviceid().empty()) return errorReply("device id required");
      if (const User* user = userOfDevice(ask.deviceid())) {
        answer->set_userid(user->userId);
        answer->set_avatarseed(user->avatarSeed);
        answer->set_isadmin(user->admin);
        answer->set_alreadyregistered(true);
        if (const auto room = privateRoomOf(user->userId)) {
          answer->set_privateunreadcount(unread(rooms_[*room], ask.deviceid(), user->userId));
        }
        return reply;
      }
      if (ask.userid().empty()) return reply;  // only asked: not registered
      if (ask.userid().size() > kMaxUserId) return errorReply("user id too long");
      if (users_.count(ask.userid()) != 0) return errorReply("user id already taken");
      // A new user id takes its admin flag from newDevicesAdmin_.
      registerDevice(ask.deviceid(), ask.userid(), newDevicesAdmin_);
      const User& user = users_[ask.userid()];
      answer->set_userid(user.userId);
      answer->set_avatarseed(user.avatarSeed);
      answer->set_isadmin(user.admin);
      answer->set_alreadyregistered(true);
      return reply;
    }
    case PBMessage::kChatRoomsRequest: {
      const std::string& device = request.chatroomsrequest().deviceid();
      const User* user = userOfDevice(device);
      if (user == nullptr) return errorReply("device not registered");
      auto* answer = reply.mutable_chatroomsresponse();
      for (const auto& [id, room] : rooms_) {
        // Only rooms the user may see are listed, each described for the asking device.
        if (canSee(*user, room)) *answer->add_rooms() = describe(room, device);
      }
      return reply;
    }
    case PBMessage::kChatMessagesRequest: {
      const auto& ask = request.chatmessagesrequest();
      const User* user = userOfDevice(ask.deviceid());
      if (user == nullptr) return errorReply("device not registered");
      Room* room = findRoom(ask.roomid());
      // A room the user may not see is answered as not found, the same as a missing room.
      if (room == nullptr || !canSee(*user, *room)) return errorReply("room not found");
      const int limit = ask.limit() > 0 ? std::min(ask.limit(), kMaxPage) : kDefaultPage;
      auto end = room->messages.end();
      if (ask.beforemsgid() != 0) {
        // lower_bound relies on the list ascending by id. It finds the first message at or after
        // beforeMsgId, which ends the page.
        end = std::lower_bound(room->messages.begin(), room->messages.end(), ask.beforemsgid(),
                               [](const ChatMessageItem& m, std::int64_t id) { return m.messageid() < id; });
      }
      // The page is up to limit messages just before end. With ids 1 to 10, beforeMsgId 8 and
      // limit 3, end is at 8 and begin at 5; the reply lists 7, 6, 5 and hasMore is true.
      const auto begin = end - std::min<std::ptrdiff_t>(limit, end - room->messages.begin());
      auto* answer = reply.mutable_chatmessagesresponse();
      for (auto it = end; it != begin;) *answer->add_messages() = *--it;  // newest first
      answer->set_hasmore(begin != room->messages.begin());
      return reply;
    }
    case PBMessage::kChatSendMessageRequest: {
      const auto& ask = request.chatsendmessagerequest();
      const User* user = userOfDevice(ask.deviceid());
      if (user == nullptr) return errorReply("device not registered");
      Room* room = findRoom(ask.roomid());
      if (room == nullptr || !canSee(*user, *room)) return errorReply("room not found");
      if (ask.messagetype().empty()) return errorReply("message type required");
      // Notices are the service's own word: no device may post one.
      if (ask.messagetype() == "system") return errorReply("system messages are sent by the service only");
      // Only text needs content; media and other types may be sent with empty content.
      if (ask.messagetype() == "text" && ask.content().empty()) return errorReply("empty message");
      ChatMessageItem message;
      // Sender fields always come from the registered user, never from the request.
      message.set_senderid(user->userId);
      message.set_sendernickname(user->userId);
      message.set_senderavatarseed(user->avatarSeed);
      message.set_senderisadmin(user->admin);
      message.set_messagetype(ask.messagetype());
      message.set_content(ask.content());
      message.set_mediapath(ask.mediapath());
      message.set_mediathumbnailpath(ask.mediathumbnailpath());
      message.set_mediawidth(ask.mediawidth());
      message.set_mediaheight(ask.mediaheight());
      message.set_mediaduration(ask.mediaduration());
      message.set_replytomsgid(ask.replytomsgid());
      if (ask.replytomsgid() != 0) {
        if (const ChatMessageItem* answered = this->message(ask.replytomsgid())) {
          *message.mutable_replytopreview() = previewOf(*answered);
        }
      }
      *message.mutable_mentions() = ask.mentions();
      // The reply copies the stored message, so it carries the assigned message id, room id and
      // creation time.
      const ChatMessageItem& stored = store(*room, std::move(message));
      *reply.mutable_chatsendmessageresponse()->mutable_message() = stored;
      notify("new_message", stored, room->meta.roomid());
      return reply;
    }
    case PBMessage::kChatPinMessageRequest: {
      const auto& ask = request.chatpinmessagerequest();
      const User* user = userOfDevice(ask.deviceid());
      // Only admins pin. The message is found in whichever room holds it, since the request names
      // no room.
      if (user == nullptr || !user->admin) return errorReply("permission denied");
      std::vector<ChatMessageItem>::iterator at;
      Room* room = roomOfMessage(ask.messageid(), &at);
      if (room == nullptr) return errorReply("message not found");
      at->set_ispinned(ask.pin());
      reply.mutable_chatpinmessageresponse()->set_success(true);
      notify(ask.pin() ? "message_pinned" : "message_unpinned", *at, room->meta.roomid());
      return reply;
    }
    case PBMessage::kChatDeleteMessageRequest: {
      const auto& ask = request.chatdeletemessagerequest();
      const User* user = userOfDevice(ask.deviceid());
      if (user == nullptr) return errorReply("device not registered");
      std::vector<ChatMessageItem>::iterator at;
      Room* room = roomOfMessage(ask.messageid(), &at);
      if (room == nullptr) return errorReply("message not found");
      // Admins may delete any message; other users only their own.
      if (!user->admin && at->senderid() != user->userId) return errorReply("permission denied");
      // Copied before erase, which invalidates at, so the event still carries the removed message.
      const ChatMessageItem removed = *at;
      room->messages.erase(at);
      reply.mutable_chatdeletemessageresponse()->set_success(true);
      notify("message_deleted", removed, room->meta.roomid());
      return reply;
    }
    case PBMessage::kChatUserInfoRequest: {
      const auto& ask = request.chatuserinforequest();
      const User* asker = userOfDevice(ask.deviceid());
      if (asker == nullptr || !asker->admin) return errorReply("permission denied");
      const auto target = users_.find(ask.targetuserid());
      if (target == users_.end()) return errorReply("user not found");
      auto* answer = reply.mutable_chatuserinforesponse();
      answer->set_userid(target->second.userId);
      answer->set_avatarseed(target->second.avatarSeed);
      answer->set_registeredat(target->second.registeredAt);
      answer->set_isadmin(target->second.admin);
      for (const auto& device : target->second.devices) {
        auto* info = answer->add_devices();
        if (const auto known = deviceInfo_.find(device); known != deviceInfo_.end()) {
          *info = known->second;
        } else {
          // A device with no recorded info gets an entry with only its id and the user's
          // registration time as its last activity.
          info->set_lastactive(target->second.registeredAt);
        }
        // Set after the copy so the entry's id is always the listed device id.
        info->set_deviceid(device);
      }
      return reply;
    }
    case PBMessage::kChatCreatePrivateRequest: {
      const User* user = userOfDevice(request.chatcreateprivaterequest().deviceid());
      if (user == nullptr) return errorReply("device not registered");
      // Creates the user's private room on the first request and returns the existing one after
      // that.
      const Room& room = privateRoom(*user);
      *reply.mutable_chatcreateprivateresponse()->mutable_room() =
          describe(room, request.chatcreateprivaterequest().deviceid());
      return reply;
    }
    case PBMessage::kChatTransferToPrivateRequest: {
      const auto& ask = request.chattransfertoprivaterequest();
      const User* asker = userOfDevice(ask.deviceid());
      if (asker == nullptr || !asker->admin) return errorReply("permission denied");
      const auto target = users_.find(ask.targetuserid());
      if (target == users_.end()) return errorReply("user not found");
      Room* source = findRoom(ask.sourceroomid());
      if (source == nullptr) return errorReply("room not found");
      Room& destination = privateRoom(target->second);
      // Transferring out of the target's own private room is refused. privateRoom has already run
      // by this point, so it may create the room even when the request is then refused.
      if (&destination == source) return errorReply("already private");
      int moved = 0;
      std::vector<ChatMessageItem> kept;
      // Messages by the target user move to the private room with their room id rewritten; all
      // other messages stay in the source in their original order.
      for (auto& message : source->messages) {
        if (message.senderid() == target->second.userId) {
          message.set_roomid(destination.meta.roomid());
          destination.messages.push_back(std::move(message));
          ++moved;
        } else {
          kept.push_back(std::move(message));
        }
      }
      source->messages = std::move(kept);
      // Sorting by id keeps the private room's list ascending once the moved messages join any
      // that were already there.
      std::sort(destination.messages.begin(), destination.messages.end(),
                [](const ChatMessageItem& a, const ChatMessageItem& b) { return a.messageid() < b.messageid(); });
      auto* answer = reply.mutable_chattransfertoprivateresponse();
      answer->set_success(true);
      *answer->mutable_privateroom() = describe(destination, ask.deviceid());
      answer->set_transferredcount(moved);
      return reply;
    }
    case PBMessage::kChatMediaDownloadRequest: {
      // Download needs no device: any stored path that matches exactly is served.
      const auto hit = media_.find(request.chatmediadownloadrequest().mediapath());
      if (hit == media_.end()) return errorReply("media not found");
      auto* answer = reply.mutable_chatmediadownloadresponse();
      answer->set_filedata(hit->second.bytes.toStdString());
      answer->set_mimetype(hit->second.mimeType);
      answer->set_filename(hit->second.fileName);
      return reply;
    }
    // Statistics reports and read receipts are one-way: they change state and send no reply.
    case PBMessage::kUserStatisticsRequest:
      recordStatistics(request.userstatisticsrequest());
      return std::nullopt;
    case PBMessage::kChatReadReceiptRequest: {
      const auto& ask = request.chatreadreceiptrequest();
      std::int64_t& mark = readMarks_[{ask.roomid(), ask.deviceid()}];
      // Keeping the maximum means a stale receipt never moves the read mark back.
      mark = std::max(mark, ask.lastreadmsgid());
      return std::nullopt;
    }
    default:
      // Unknown payloads get no reply at all.
      return std::nullopt;
  }
}

}  // namespace testing_support
