#pragma once
// The local test service's support chat, kept in memory: registered devices
// and their users, the common support room and users' private rooms, their
// messages, read marks and uploaded media. It answers the chat envelopes the
// way the service does (newest messages first, pushes to every connection)
// and refuses what the service refuses with an error text.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TolvoAPI.pb.h"

namespace testing_support {

class ChatRooms {
 public:
  static constexpr std::int64_t kSupportRoomId = 1;

  ChatRooms();

  // The answer to a chat envelope; none for the read receipt and for types
  // that are not chat requests. Errors come back as the envelope's error text.
  std::optional<PBMessage> handle(const PBMessage& request);
  // Where pushes go (every open connection).
  std::function<void(const ChatPushEvent&)> push;

  // ---- Set-up
  // Registers a device under a user id, an administrator's when asked.
  void registerDevice(const std::string& deviceId, const std::string& userId, bool admin = false);
  // Stores a message as if the user had sent it; returns its id.
  std::int64_t addMessage(std::int64_t roomId, const std::string& senderUserId, const std::string& content,
                          const std::string& messageType = "text");
  // What postMessage does with a createdAt of 0.
  enum class ZeroTime { IsNow, Kept };
  // Stores a message of any type as `message` says, from any sender
  // (registered or not), and pushes it as "new_message". The id and room are
  // the service's; createdAt 0 becomes now (unless ZeroTime::Kept), an empty
  // nickname the sender id, an empty avatar seed a registered sender's, and a
  // reply without a preview gets the answered message's. Returns the id; 0
  // (and no push) for a room that does not exist.
  std::int64_t postMessage(std::int64_t roomId, ChatMessageItem message, ZeroTime zeroTime = ZeroTime::IsNow);
  // Sends a media message as the user's client does: keeps the file (and
  // the thumbnail, when there is one) as uploads, then posts an "image",
  // "video" or "file" message naming them, with its push. The content is the
  // client's: none for an image, the size text for a video, the name, "|"
  // and the size text for a file. Returns the id; 0 for another type or a
  // room that does not exist (then nothing is kept).
  std::int64_t postMedia(std::int64_t roomId, const std::string& senderUserId, const std::string& type,
                         const QByteArray& bytes, const QString& fileName, const QByteArray& mimeType,
                         const QByteArray& thumbnail = {});
  // The client's size text: "n B" below 1,024, else KB, MB or GB with one
  // decimal, ties away from zero.
  static std::string sizeText(std::int64_t bytes);
  // Keeps an uploaded file; returns its media path.
  std::string storeMedia(const QByteArray& bytes, const QString& fileName, const QByteArray& mimeType);

  // ---- Looking in
  const ChatMessageItem* message(std::int64_t messageId) const;
  std::vector<ChatMessageItem> messagesOf(std::int64_t roomId) const;  // oldest first
  std::optional<std::int64_t> privateRoomOf(const std::string& userId) const;
  std::int64_t lastRead(std::int64_t roomId, const std::string& deviceId) const;
  const QByteArray* media(const std::string& path) const;

 private:
  struct User {
    std::string userId;
    std::string avatarSeed;
    bool admin = false;
    std::int64_t registeredAt = 0;
    std::vector<std::string> devices;
  };
  struct Room {
    ChatRoom meta;
    std::string ownerUserId;                // private rooms
    std::vector<ChatMessageItem> messages;  // oldest first
  };
  struct Media {
    QByteArray bytes;
    std::string fileName;
    std::string mimeType;
  };

  const User* userOfDevice(const std::string& deviceId) const;
  User* userOfDevice(const std::string& deviceId);
  bool canSee(const User& user, const Room& room) const;
  Room* findRoom(std::int64_t roomId);
  Room* roomOfMessage(std::int64_t messageId, std::vector<ChatMessageItem>::iterator* at);
  ChatRoom describe(const Room& room, const std::string& deviceId) const;
  Room& privateRoom(const User& user);
  std::int64_t unread(const Room& room, const std::string& deviceId, const std::string& userId) const;
  ChatMessageItem& store(Room& room, ChatMessageItem message, ZeroTime zeroTime = ZeroTime::IsNow);
  void notify(const std::string& type, const ChatMessageItem& message, std::int64_t roomId);

  std::map<std::string, User> users_;               // by user id
  std::map<std::string, std::string> deviceUsers_;  // device id -> user id
  std::map<std::int64_t, Room> rooms_;
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> readMarks_;
  std::map<std::string, Media> media_;
  std::int64_t nextRoomId_ = kSupportRoomId + 1;
  std::int64_t nextMessageId_ = 1;
  int nextMedia_ = 1;
};

// The run command's demo conversation in the support room: every message
// type from an administrator and from an ordinary user, the markdown subset,
// a reply and a pinned message. Registers those two senders' devices, no
// other.
void addDemoChat(ChatRooms& chat);

}  // namespace testing_support
