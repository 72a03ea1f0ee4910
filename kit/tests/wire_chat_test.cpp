// The chat payloads: presence of the optional parts, nested previews, the
// millisecond times and the binary media content.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "kit/src/wire.h"

namespace {

// Each case encodes a message with and without an empty sub-message and checks presence after
// decoding. Creating the sub-message through its mutable accessor must be enough to put it on the
// wire, with no field set.
TEST(WireChat, PresenceSurvivesTheWire) {
  const struct {
    const char* what;
    // encodeWith builds the wire bytes with or without the sub-message, and decodedHas reports
    // whether it is there after decoding.
    std::function<std::string(bool set)> encodeWith;
    std::function<bool(const std::string&)> decodedHas;
  } cases[] = {
      {"ChatRoom.lastMessage",
       [](bool set) {
         ChatRoom room;
         room.set_roomid(7);
         if (set) room.mutable_lastmessage();  // present even when empty
         return kit::encode(room);
       },
       [](const std::string& wire) { return kit::decode<ChatRoom>(wire).has_lastmessage(); }},
      {"ChatMessageItem.replyToPreview",
       [](bool set) {
         ChatMessageItem item;
         item.set_messageid(1);
         if (set) item.mutable_replytopreview();
         return kit::encode(item);
       },
       [](const std::string& wire) { return kit::decode<ChatMessageItem>(wire).has_replytopreview(); }},
      {"ChatCreatePrivateResponse.room",
       [](bool set) {
         ChatCreatePrivateResponse response;
         if (set) response.mutable_room();
         return kit::encode(response);
       },
       [](const std::string& wire) { return kit::decode<ChatCreatePrivateResponse>(wire).has_room(); }},
      {"ChatTransferToPrivateResponse.privateRoom",
       [](bool set) {
         ChatTransferToPrivateResponse response;
         response.set_success(true);
         if (set) response.mutable_privateroom();
         return kit::encode(response);
       },
       [](const std::string& wire) { return kit::decode<ChatTransferToPrivateResponse>(wire).has_privateroom(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.decodedHas(c.encodeWith(false)));
    EXPECT_TRUE(c.decodedHas(c.encodeWith(true)));
  }
}

TEST(WireChat, RoomWithoutLastMessageReadsEmpty) {
  // A default room round-trips with no last message.
  const auto room = kit::decode<ChatRoom>(kit::encode(ChatRoom()));
  EXPECT_FALSE(room.has_lastmessage());
  // The getter on an absent sub-message gives default values: zero and an empty string.
  EXPECT_EQ(room.lastmessage().createdat(), 0);
  EXPECT_EQ(room.lastmessage().messagetype(), "");
  EXPECT_FALSE(room.has_lastmessage());  // reading did not create it
}

// A preview is a whole ChatMessageItem, so previews can nest. The round trip must keep both
// levels, the mentions list and the end of the chain.
TEST(WireChat, PreviewNestsWholeMessages) {
  ChatMessageItem plain;
  plain.set_messageid(10);
  const auto decodedPlain = kit::decode<ChatMessageItem>(kit::encode(plain));
  // An unset reply id decodes as 0 and the preview as absent.
  EXPECT_EQ(decodedPlain.replytomsgid(), 0);
  EXPECT_FALSE(decodedPlain.has_replytopreview());

  ChatMessageItem reply;
  reply.set_messageid(12);
  reply.set_replytomsgid(11);
  ChatMessageItem* preview = reply.mutable_replytopreview();
  preview->set_messageid(11);
  preview->set_content("an answer");
  preview->set_replytomsgid(10);
  preview->mutable_replytopreview()->set_content("the question");
  preview->add_mentions("support");

  const auto decoded = kit::decode<ChatMessageItem>(kit::encode(reply));
  EXPECT_TRUE(kit::equals(decoded, reply));
  ASSERT_TRUE(decoded.replytopreview().has_replytopreview());
  EXPECT_EQ(decoded.replytopreview().replytopreview().content(), "the question");
  EXPECT_FALSE(decoded.replytopreview().replytopreview().has_replytopreview());
}

TEST(WireChat, TextSendRequestCarriesZeroMediaAndNoMentions) {
  ChatSendMessageRequest request;
  request.set_roomid(3);
  request.set_deviceid("dev");
  request.set_messagetype("text");
  request.set_content("你好");
  // Fields left unset on a text message decode as zero and as an empty mentions list. Non-ASCII
  // content comes back byte for byte.
  const auto decoded = kit::decode<ChatSendMessageRequest>(kit::encode(request));
  EXPECT_EQ(decoded.content(), "你好");
  EXPECT_EQ(decoded.mediawidth(), 0);
  EXPECT_EQ(decoded.mediaheight(), 0);
  EXPECT_EQ(decoded.mediaduration(), 0);
  EXPECT_EQ(decoded.replytomsgid(), 0);
  EXPECT_EQ(decoded.mentions_size(), 0);
}

// Times and ids are 64-bit. Values at and above 2^31, the largest int64 and -1 must all round-trip
// unchanged, in chat messages and in the user info's repeated devices.
TEST(WireChat, MillisecondTimesAboveTwoToThe31Survive) {
  const std::int64_t times[] = {
      std::int64_t{1} << 31,
      (std::int64_t{1} << 32) + 5,
      1735689600123,  // 2025-01-01 in milliseconds
      INT64_MAX,
      -1,
  };
  for (const std::int64_t t : times) {
    SCOPED_TRACE(t);
    ChatMessageItem item;
    item.set_createdat(t);
    item.set_messageid(t);
    EXPECT_EQ(kit::decode<ChatMessageItem>(kit::encode(item)).createdat(), t);
    EXPECT_EQ(kit::decode<ChatMessageItem>(kit::encode(item)).messageid(), t);

    ChatUserInfoResponse info;
    info.set_registeredat(t);
    info.add_devices()->set_lastactive(t);
    const auto decodedInfo = kit::decode<ChatUserInfoResponse>(kit::encode(info));
    EXPECT_EQ(decodedInfo.registeredat(), t);
    EXPECT_EQ(decodedInfo.devices(0).lastactive(), t);
  }
}

// An event type or message type outside any known set passes through as plain text. A push carries
// no request id, and payloadCaseName names the set payload.
TEST(WireChat, PushCarriesUnlistedEventTypesAsTheyAre) {
  PBMessage push;
  push.set_type(CHAT_PUSH);
  ChatPushEvent* event = push.mutable_chatpushevent();
  event->set_eventtype("message_edited");
  event->set_roomid(5);
  event->mutable_message()->set_messagetype("poll");
  const auto received = kit::decode<PBMessage>(kit::encode(push));
  EXPECT_EQ(kit::messageType(received), CHAT_PUSH);
  EXPECT_EQ(received.requestid(), "");
  EXPECT_EQ(kit::payloadCaseName(received), "chatPushEvent");
  EXPECT_EQ(received.chatpushevent().eventtype(), "message_edited");
  EXPECT_EQ(received.chatpushevent().message().messagetype(), "poll");
  EXPECT_EQ(received.chatpushevent().roomid(), 5);
}

TEST(WireChat, MediaContentIsBinary) {
  // Not text: NUL bytes and bytes that are no UTF-8 must come through.
  const std::string content("\x89PNG\r\n\x1a\n\0\xff\xfe\xc3\x28", 13);
  ChatMediaDownloadResponse response;
  response.set_filedata(content);
  // A non-ASCII file name checks that text fields keep their UTF-8.
  response.set_filename("截图.png");
  PBMessage envelope;
  envelope.set_type(CHAT_MEDIA_DOWNLOAD);
  *envelope.mutable_chatmediadownloadresponse() = response;
  const auto received = kit::decode<PBMessage>(kit::encode(envelope));
  EXPECT_EQ(received.chatmediadownloadresponse().filedata(), content);
  EXPECT_EQ(received.chatmediadownloadresponse().filename(), "截图.png");
}

}  // namespace
