// The schema is a contract with the service and with the caches on disk: a
// renamed, renumbered or retyped field breaks both silently. This pins every
// message, field and enumerator.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kit/src/wire.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// "number name type" per field, in number order; a message or enum type by
// its full name.
std::string describe(const Descriptor& message) {
  // Fields are collected and sorted by number, since field(i) follows declaration order and a row
  // should not depend on how the schema file is laid out.
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < message.field_count(); ++i) fields.push_back(message.field(i));
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  std::string text;
  for (const FieldDescriptor* field : fields) {
    if (!text.empty()) text += "; ";
    // Entries are joined by "; " with no trailing separator; the first is written without one
    // because text is still empty.
    text += std::to_string(field->number()) + " " + field->name() + " ";
    // A map field is a repeated nested entry message, so the node map shows as repeated
    // VpnNodesResponse.NodesByCountryEntry.
    if (field->is_repeated()) text += "repeated ";
    if (field->message_type() != nullptr) {
      // With no package, full_name is the bare message name, or Outer.Inner for a nested type,
      // which is how the table spells them.
      text += field->message_type()->full_name();
    } else if (field->enum_type() != nullptr) {
      text += field->enum_type()->full_name();
    } else {
      // Scalars print as their type name, such as string, int64, bool or bytes, so retyping int32
      // to int64 changes the text even when number and name stay.
      text += field->type_name();
    }
  }
  // A message with no fields gives an empty string.
  return text;
}

// Enumerators are listed in declaration order, not sorted, so reordering the enum declaration also
// changes the text.
std::string describe(const google::protobuf::EnumDescriptor& type) {
  std::string text;
  for (int i = 0; i < type.value_count(); ++i) {
    if (!text.empty()) text += "; ";
    text += std::to_string(type.value(i)->number()) + " " + type.value(i)->name();
  }
  return text;
}

// One expected row: a message's full name and the exact text describe() must produce for it.
struct MessageRow {
  const char* name;
  // Entries as describe() writes them, in number order, separated by "; ".
  const char* fields;
};

// Absent numbers, such as 9 to 39 in PBMessage or 5 to 12 in VpnNode, are part of the expected
// text: a field added into a gap or moved across one makes its row differ.
const MessageRow kMessages[] = {
    {"PBMessage",
     "1 type MessageType; 2 requestId string; 3 error string; "
     "4 vpnNodesRequest VpnNodesRequest; 5 vpnNodesResponse VpnNodesResponse; "
     "6 clientConfigRequest ClientConfigRequest; "
     "7 clientConfigResponse ClientConfigResponse; "
     "8 userStatisticsRequest UserStatisticsRequest; "
     "40 chatRegisterRequest ChatRegisterRequest; "
     "41 chatRegisterResponse ChatRegisterResponse; "
     "42 chatRoomsRequest ChatRoomsRequest; 43 chatRoomsResponse ChatRoomsResponse; "
     "44 chatMessagesRequest ChatMessagesRequest; "
     "45 chatMessagesResponse ChatMessagesResponse; "
     "46 chatSendMessageRequest ChatSendMessageRequest; "
     "47 chatSendMessageResponse ChatSendMessageResponse; "
     "48 chatPinMessageRequest ChatPinMessageRequest; "
     "49 chatPinMessageResponse ChatPinMessageResponse; "
     "50 chatDeleteMessageRequest ChatDeleteMessageRequest; "
     "51 chatDeleteMessageResponse ChatDeleteMessageResponse; "
     "52 chatMediaUploadRequest ChatMediaUploadRequest; "
     "53 chatMediaUploadResponse ChatMediaUploadResponse; "
     "54 chatUserInfoRequest ChatUserInfoRequest; "
     "55 chatUserInfoResponse ChatUserInfoResponse; "
     "56 chatAdminActivateRequest ChatAdminActivateRequest; "
     "57 chatAdminActivateResponse ChatAdminActivateResponse; "
     "58 chatReadReceiptRequest ChatReadReceiptRequest; "
     "59 chatPushEvent ChatPushEvent; "
     "60 chatCreatePrivateRequest ChatCreatePrivateRequest; "
     "61 chatCreatePrivateResponse ChatCreatePrivateResponse; "
     "62 chatMediaDownloadRequest ChatMediaDownloadRequest; "
     "63 chatMediaDownloadResponse ChatMediaDownloadResponse; "
     "64 chatTransferToPrivateRequest ChatTransferToPrivateRequest; "
     "65 chatTransferToPrivateResponse ChatTransferToPrivateResponse; "
     "70 localStartRequest LocalStartRequest; "
     "71 localStartResponse LocalStartResponse; "
     "72 localVpnStatusRequest LocalVpnStatusRequest; "
     "73 localSetPausedRequest LocalSetPausedRequest"},
    {"VpnNodesRequest",
     "1 lastKnownHash string; 2 deviceId string"},
    {"VpnNodesResponse",
     "1 nodesByCountry repeated VpnNodesResponse.NodesByCountryEntry; "
     "2 currentHash string"},
    {"VpnNodesResponse.NodesByCountryEntry",
     "1 key string; 2 value CountryNodes"},
    {"CountryNodes",
     "1 nodes repeated VpnNode"},
    {"VpnNode",
     "1 ip string; 2 name string; 3 code string; 4 countryCode string; "
     "13 isOnline bool; 14 hysteria Hysteria; 15 minClientVersion string; "
     "21 speedTestResult string; 22 datacenter string; 23 city string; "
     "24 nameZhHans string; 25 nameZhHant string"},
    {"Hysteria",
     "1 port int32; 2 auth string"},
    {"ClientConfigRequest",
     "1 osType string; 2 osVersion string; 3 deviceModel string; 4 appVersion string; "
     "5 deviceId string; 6 language string"},
    {"ClientConfigResponse",
     "2 shouldRedirectToAppstoreReview bool; 3 isHysteriaEnabled bool; "
     "4 smartCnVpnMode bool; 5 myIp string; 6 countryCode string; 7 country string; "
     "14 nodesResponse VpnNodesResponse; 17 maxIspDownloadBandwidth int64; "
     "18 showTelegramGroupInviteButton bool; 31 maxUploadBandwidth int64"},
    {"UserStatisticsRequest",
     "1 deviceId string; 5 statisticsTimestamp int64; 6 deviceName string; "
     "11 osType string; 12 osVersion string; 13 deviceModel string; "
     "14 clientVersion string; 16 language string; 17 timeZone string; "
     "21 countryCode string; 23 clientIp string; "
     "43 satisfactionStatus SatisfactionStatus; 54 storeFrontCountry string; "
     "61 isVpnConnected bool; 62 connectedNodeIp string; "
     "63 connectedNodeCountry string; 64 connectedNodeName string; "
     "71 nodeSpeeds repeated NodeSpeedResult"},
    {"NodeSpeedResult",
     "1 nodeIp string; 2 nodeName string; 3 countryCode string; 4 pingMs int32"},
    {"LocalStartRequest",
     "1 secureId string; 2 osType string; 3 osVersion string; 4 deviceModel string; "
     "5 appVersion string; 6 language string; 7 serverHost string; 8 logLevel string"},
    {"LocalStartResponse",
     "1 success bool; 2 errorMessage string"},
    {"LocalVpnStatusRequest",
     "1 isConnected bool; 2 nodeIp string; 3 nodeCountry string; 4 nodeName string"},
    {"LocalSetPausedRequest",
     "1 paused bool"},
    {"ChatRegisterRequest",
     "1 deviceId string; 2 userId string"},
    {"ChatRegisterResponse",
     "1 userId string; 2 avatarSeed string; 3 isAdmin bool; 4 alreadyRegistered bool; "
     "5 privateUnreadCount int64; 6 replyUnreadCount int64; 8 errorMessage string"},
    {"ChatRoomsRequest",
     "1 deviceId string"},
    {"ChatRoomsResponse",
     "1 rooms repeated ChatRoom"},
    {"ChatRoom",
     "1 roomId int64; 2 roomType string; 3 name string; 4 description string; "
     "5 memberCount int32; 6 unreadCount int64; 7 lastMessage ChatMessageItem; "
     "8 pinnedMessages repeated ChatMessageItem"},
    {"ChatCreatePrivateRequest",
     "1 deviceId string"},
    {"ChatCreatePrivateResponse",
     "1 room ChatRoom"},
    {"ChatMessagesRequest",
     "1 roomId int64; 2 beforeMsgId int64; 3 limit int32; 4 deviceId string"},
    {"ChatMessagesResponse",
     "1 messages repeated ChatMessageItem; 2 hasMore bool"},
    {"ChatMessageItem",
     "1 messageId int64; 2 roomId int64; 3 senderId string; 4 senderNickname string; "
     "5 senderAvatarSeed string; 6 senderIsAdmin bool; 7 messageType string; "
     "8 content string; 9 mediaPath string; 10 mediaThumbnailPath string; "
     "11 mediaWidth int32; 12 mediaHeight int32; 13 mediaDuration int32; "
     "14 replyToMsgId int64; 15 replyToPreview ChatMessageItem; "
     "16 mentions repeated string; 17 isPinned bool; 18 createdAt int64"},
    {"ChatSendMessageRequest",
     "1 roomId int64; 2 deviceId string; 3 messageType string; 4 content string; "
     "5 mediaPath string; 6 mediaThumbnailPath string; 7 mediaWidth int32; "
     "8 mediaHeight int32; 9 mediaDuration int32; 10 replyToMsgId int64; "
     "11 mentions repeated string"},
    {"ChatSendMessageResponse",
     "1 message ChatMessageItem"},
    {"ChatPinMessageRequest",
     "1 messageId int64; 2 pin bool; 3 deviceId string"},
    {"ChatPinMessageResponse",
     "1 success bool"},
    {"ChatDeleteMessageRequest",
     "1 messageId int64; 2 deviceId string"},
    {"ChatDeleteMessageResponse",
     "1 success bool"},
    {"ChatReadReceiptRequest",
     "1 roomId int64; 2 lastReadMsgId int64; 3 deviceId string"},
    {"ChatMediaUploadRequest",
     "1 deviceId string; 2 fileName string; 3 fileSize int64; 4 mimeType string; "
     "5 fileData bytes"},
    {"ChatMediaUploadResponse",
     "1 mediaPath string; 2 thumbnailPath string"},
    {"ChatMediaDownloadRequest",
     "1 mediaPath string"},
    {"ChatMediaDownloadResponse",
     "1 fileData bytes; 2 mimeType string; 3 fileName string"},
    {"ChatUserInfoRequest",
     "1 targetUserId string; 2 deviceId string"},
    {"ChatUserInfoResponse",
     "1 userId string; 2 avatarSeed string; 3 devices repeated ChatDeviceInfo; "
     "5 registeredAt int64; 6 isAdmin bool"},
    {"ChatDeviceInfo",
     "1 deviceId string; 2 deviceName string; 3 deviceModel string; 4 osType string; "
     "5 osVersion string; 6 lastActive int64; 7 language string; 8 timeZone string; "
     "9 clientIp string; 10 country string; 12 appVersion string; "
     "13 isVpnConnected bool; 14 connectedNodeIp string; "
     "15 connectedNodeCountry string; 16 connectedNodeName string; "
     "17 nodeSpeeds repeated NodeSpeedResult"},
    {"ChatTransferToPrivateRequest",
     "1 deviceId string; 2 targetUserId string; 3 sourceRoomId int64"},
    {"ChatTransferToPrivateResponse",
     "1 success bool; 2 privateRoom ChatRoom; 3 transferredCount int32"},
    {"ChatAdminActivateRequest",
     "1 deviceId string; 2 adminSecret string"},
    {"ChatAdminActivateResponse",
     "1 success bool"},
    {"ChatPushEvent",
     "1 eventType string; 2 message ChatMessageItem; 3 roomId int64"},
};

// Every message and enum checked here is taken from the file that declares PBMessage, so types
// declared in other files are not compared.
const google::protobuf::FileDescriptor& schemaFile() { return *PBMessage::descriptor()->file(); }

TEST(WireSchema, FileHasNoPackage) {
  // An empty package keeps full names unqualified, which both the table rows and the PBMessage
  // check below rely on.
  EXPECT_EQ(schemaFile().package(), "");
  // Proto3 decides the encoding rules the other tests check: scalars without presence and enums
  // that keep numbers they do not name.
  EXPECT_EQ(schemaFile().syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // The envelope's full name must be the bare message name; a package would prefix it.
  EXPECT_EQ(PBMessage::descriptor()->full_name(), "PBMessage");
}

// Each row must match its message exactly, field for field, and every message the file declares
// must have a row.
TEST(WireSchema, EveryMessageHasExactlyItsFields) {
  std::set<std::string> listed;
  for (const auto& row : kMessages) {
    SCOPED_TRACE(row.name);
    // Names are gathered as rows are checked, to be compared with the declared set after the loop.
    listed.insert(row.name);
    // The pool lookup needs the full name, which with no package is the row name itself.
    const Descriptor* message = schemaFile().pool()->FindMessageTypeByName(row.name);
    // ASSERT_NE returns from the whole test, so a missing message also skips the remaining rows
    // and the completeness check.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(describe(*message), row.fields);
  }
  // Nothing beyond the list either.
  std::set<std::string> declared;
  // The declared set covers top-level messages and their direct nested types, such as the map
  // entry; types nested two levels deep are not gathered.
  for (int i = 0; i < schemaFile().message_type_count(); ++i) {
    const Descriptor* message = schemaFile().message_type(i);
    declared.insert(message->full_name());
    for (int j = 0; j < message->nested_type_count(); ++j) declared.insert(message->nested_type(j)->full_name());
  }
  // Set equality fails both for a declared message the table lacks and for a row naming something
  // not declared.
  EXPECT_EQ(declared, listed);
}

TEST(WireSchema, PayloadIsOneOneofOverEveryMessageField) {
  const Descriptor& envelope = *PBMessage::descriptor();
  // Asserted rather than expected, since the next line dereferences oneof_decl(0).
  ASSERT_EQ(envelope.oneof_decl_count(), 1);
  const auto& payload = *envelope.oneof_decl(0);
  EXPECT_EQ(payload.name(), "payload");
  // Every envelope field is checked, so a new field is placed by its number: above 3 it must join
  // the oneof.
  for (int i = 0; i < envelope.field_count(); ++i) {
    const FieldDescriptor* field = envelope.field(i);
    SCOPED_TRACE(field->name());
    // Fields 1 to 3, type, requestId and error, sit outside the oneof and every higher number
    // inside it, compared by descriptor address.
    EXPECT_EQ(field->containing_oneof() == &payload, field->number() > 3);
  }
}

TEST(WireSchema, Enumerations) {
  // The gaps 4 to 19 and 34 to 99 in MessageType are pinned too; the envelope test relies on 4 and
  // 77 having no enumerator.
  EXPECT_EQ(describe(*MessageType_descriptor()),
            "0 UNKNOWN; 1 VPN_NODES; 2 CLIENT_CONFIG; 3 USER_STATISTICS; 20 CHAT_REGISTER; "
            "21 CHAT_ROOMS; 22 CHAT_MESSAGES; 23 CHAT_SEND_MESSAGE; 24 CHAT_PIN_MESSAGE; "
            "25 CHAT_DELETE_MESSAGE; 26 CHAT_MEDIA_UPLOAD; 27 CHAT_USER_INFO; "
            "28 CHAT_ADMIN_ACTIVATE; 29 CHAT_READ_RECEIPT; 30 CHAT_PUSH; 31 CHAT_CREATE_PRIVATE; "
            "32 CHAT_MEDIA_DOWNLOAD; 33 CHAT_TRANSFER_TO_PRIVATE; 100 LOCAL_START; "
            "101 LOCAL_VPN_STATUS; 102 LOCAL_ON_FOREGROUND; 103 LOCAL_SET_PAUSED; "
            "104 LOCAL_SPEED_TEST; 105 LOCAL_NETWORK_CHANGE; 106 LOCAL_PING");
  // SatisfactionStatus must keep exactly 0 to 2, the only numbers satisfactionStatusValueOf
  // accepts in its test.
  EXPECT_EQ(describe(*SatisfactionStatus_descriptor()), "0 SATISFACTION_UNKNOWN; 1 SATISFIED; 2 UNSATISFIED");
}

}  // namespace
