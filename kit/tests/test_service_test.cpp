// The local test service's own switches that other tests lean on: messages
// posted as any user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/service/test_service.h"

namespace {

using testing_support::ChatRooms;
using testing_support::FakeClock;

ChatMessageItem itemFrom(const std::string& sender, const std::string& type, const std::string& content) {
  ChatMessageItem message;
  message.set_senderid(sender);
  message.set_messagetype(type);
  message.set_content(content);
  return message;
}

// ---- Posting as any user

TEST(ChatRoomsPost, StoresEveryFieldAndPushesIt) {
  FakeClock clock;
  ChatRooms chat;
  std::vector<ChatPushEvent> pushes;
  chat.push = [&](const ChatPushEvent& event) { pushes.push_back(event); };
  chat.registerDevice("device-s", "support", /*admin=*/true);
  const std::int64_t first = chat.addMessage(ChatRooms::kSupportRoomId, "bob", "question");

  ChatMessageItem video = itemFrom("support", "video", "3.4 MB");
  video.set_messageid(777);  // the service's ids win
  video.set_roomid(42);
  video.set_senderisadmin(true);
  video.set_mediapath("/media/1/clip.mp4");
  video.set_mediathumbnailpath("/media/2/thumb.png");
  video.set_mediawidth(1280);
  video.set_mediaheight(720);
  video.set_mediaduration(12);
  video.set_replytomsgid(first);
  video.set_ispinned(true);
  video.set_createdat(1'600'000'000'000);
  const std::int64_t id = chat.postMessage(ChatRooms::kSupportRoomId, video);

  ASSERT_NE(id, 0);
  EXPECT_NE(id, 777);
  const ChatMessageItem* stored = chat.message(id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->roomid(), ChatRooms::kSupportRoomId);
  EXPECT_EQ(stored->messagetype(), "video");
  EXPECT_EQ(stored->sendernickname(), "support");
  EXPECT_EQ(stored->senderavatarseed(), "seed-support");
  EXPECT_TRUE(stored->senderisadmin());
  EXPECT_EQ(stored->mediapath(), "/media/1/clip.mp4");
  EXPECT_EQ(stored->mediathumbnailpath(), "/media/2/thumb.png");
  EXPECT_EQ(stored->mediawidth(), 1280);
  EXPECT_EQ(stored->mediaduration(), 12);
  EXPECT_EQ(stored->replytopreview().content(), "question");
  EXPECT_TRUE(stored->ispinned());
  EXPECT_EQ(stored->createdat(), 1'600'000'000'000);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].eventtype(), "new_message");
  EXPECT_EQ(pushes[0].roomid(), ChatRooms::kSupportRoomId);
  EXPECT_EQ(pushes[0].message().messageid(), id);

  // A stranger with its own preview and nickname, no time: kept as given, stamped now.
  ChatMessageItem reply = itemFrom("nobody", "", "");
  reply.set_sendernickname("Visitor");
  reply.set_replytomsgid(123456);
  reply.mutable_replytopreview()->set_content("gone by now");
  const std::int64_t strangers = chat.postMessage(ChatRooms::kSupportRoomId, reply);
  ASSERT_NE(chat.message(strangers), nullptr);
  EXPECT_EQ(chat.message(strangers)->sendernickname(), "Visitor");
  EXPECT_EQ(chat.message(strangers)->senderavatarseed(), "");
  EXPECT_EQ(chat.message(strangers)->replytopreview().content(), "gone by now");
  EXPECT_EQ(chat.message(strangers)->createdat(), clock.nowMs());
  EXPECT_GT(strangers, id);

  // Rooms that do not exist take nothing and push nothing.
  for (const std::int64_t room : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{999}}) {
    EXPECT_EQ(chat.postMessage(room, video), 0) << room;
  }
  EXPECT_EQ(pushes.size(), 2u);
  EXPECT_EQ(chat.messagesOf(ChatRooms::kSupportRoomId).size(), 3u);
}

}  // namespace
