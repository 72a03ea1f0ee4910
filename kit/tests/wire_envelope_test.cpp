// The envelope and the service messages: payload cases, type numbers the
// client does not know, unknown fields, enumerations and varints.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "kit/src/wire.h"

namespace {

// Each value keeps only its low eight bits as a char, so 0xff gives the byte 0xff whatever the
// signedness of char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(WireEnvelope, WithoutPayloadTheCaseIsNotSet) {
  PBMessage sent;
  sent.set_type(CLIENT_CONFIG);
  sent.set_requestid("req-1");
  const auto received = kit::decode<PBMessage>(kit::encode(sent));

  EXPECT_EQ(received.payload_case(), kit::PBMessage_Payload::PAYLOAD_NOT_SET);
  EXPECT_EQ(kit::payloadCaseName(received), "notSet");
  EXPECT_EQ(kit::messageType(received), CLIENT_CONFIG);
  EXPECT_EQ(received.requestid(), "req-1");
  EXPECT_EQ(received.error(), "");
  // Empty input is a valid encoding of an all-default message, so it decodes without a WireError
  // and with no payload case set.
  EXPECT_EQ(kit::payloadCaseName(kit::decode<PBMessage>("")), "notSet");
}

TEST(WireEnvelope, OnlyTheLastPayloadStaysSet) {
  PBMessage envelope;
  envelope.mutable_clientconfigrequest()->set_deviceid("dev");
  // Both calls write members of the one payload oneof, so the second clears the first.
  envelope.mutable_chatroomsrequest()->set_deviceid("dev");
  EXPECT_FALSE(envelope.has_clientconfigrequest());
  // Reading an inactive case returns its default instance, so the field reads empty rather than
  // the value set before.
  EXPECT_EQ(envelope.clientconfigrequest().deviceid(), "");  // another case reads empty
  EXPECT_EQ(kit::payloadCaseName(envelope), "chatRoomsRequest");

  // The same holds for bytes that carry two payload fields: the last one wins.
  PBMessage first;
  first.mutable_clientconfigrequest()->set_deviceid("a");
  PBMessage second;
  second.mutable_localsetpausedrequest()->set_paused(true);
  // Concatenated encodings merge into one message: field 6 arrives first, then field 73 of the
  // same oneof replaces it.
  const auto received = kit::decode<PBMessage>(kit::encode(first) + kit::encode(second));
  EXPECT_EQ(kit::payloadCaseName(received), "localSetPausedRequest");
  EXPECT_TRUE(received.localsetpausedrequest().paused());
}

TEST(WireEnvelope, TypeNumbersOutsideTheTableReadAsUnknown) {
  struct Case {
    std::string typeVarint;  // the encoded number of field 1
    MessageType expected;
  };
  // 77 lies between 33 and 100, 4 between 3 and 20, 107 after 106; INT32_MAX takes five varint
  // bytes and -1 ten, because a negative int32 is sign-extended to 64 bits.
  const Case cases[] = {
      {bytes({0x4d}), UNKNOWN},                                                         // 77
      {bytes({0x04}), UNKNOWN},                                                         // a gap
      {bytes({0x6b}), UNKNOWN},                                                         // 107, past the end
      {bytes({0xff, 0xff, 0xff, 0xff, 0x07}), UNKNOWN},                                 // INT32_MAX
      {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), UNKNOWN},  // -1
      {bytes({0x1e}), CHAT_PUSH},                                                       // 30, known
  };
  ClientConfigResponse config;
  config.set_myip("203.0.113.7");
  const std::string payload = kit::encode(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // 0x08 is field 1 as varint, 0x12 0x02 is field 2 with two bytes, 0x3a is field 7
    // length-delimited; the one-byte length holds because the payload is 13 bytes, well under 128.
    const std::string wire = bytes({0x08}) + c.typeVarint + bytes({0x12, 0x02}) + "r9" + bytes({0x3a}) +
                             static_cast<char>(payload.size()) + payload;
    const auto received = kit::decode<PBMessage>(wire);
    // messageType reads these numbers as UNKNOWN, while the message itself keeps the raw number,
    // as the re-encode check below shows.
    EXPECT_EQ(kit::messageType(received), c.expected);
    EXPECT_EQ(kit::messageTypeName(kit::messageType(received)), MessageType_Name(c.expected));
    EXPECT_EQ(received.requestid(), "r9");
    EXPECT_EQ(kit::payloadCaseName(received), "clientConfigResponse");
    EXPECT_EQ(received.clientconfigresponse().myip(), "203.0.113.7");
    EXPECT_EQ(kit::encode(received), wire);  // the raw number goes out again
  }
  EXPECT_EQ(kit::messageTypeName(static_cast<MessageType>(77)), "UNKNOWN");
}

// A node with a few known fields, then fields of numbers the schema does
// not hold: a varint, a 64-bit, a length-delimited and a 32-bit one.
std::string nodeWithUnknownFields(const std::string& unknownText) {
  VpnNode node;
  node.set_ip("198.51.100.4");
  node.set_code("hk-01");
  node.mutable_hysteria()->set_port(443);
  // The tags are varints: 0xf8 0x01 is 248 = 31<<3|0, 0x81 0x02 is 257 = 32<<3|1, 0x9a 0x06 is 794
  // = 99<<3|2, 0xbd 0x3e is 7997 = 999<<3|5. The one-byte length needs unknownText under 128
  // bytes, and the exact-bytes checks rely on unknown fields being written after the known ones.
  return kit::encode(node) +
         bytes({0xf8, 0x01, 0x2a}) +                                    // 31: varint 42
         bytes({0x81, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}) +                    // 32: fixed64
         bytes({0x9a, 0x06}) + static_cast<char>(unknownText.size()) + unknownText +  // 99: bytes
         bytes({0xbd, 0x3e, 9, 9, 9, 9});                                 // 999: fixed32
}

TEST(WireUnknownFields, SurviveDecodeAndEncode) {
  const std::string wire = nodeWithUnknownFields("kept");
  const auto node = kit::decode<VpnNode>(wire);
  EXPECT_EQ(node.ip(), "198.51.100.4");
  EXPECT_EQ(node.hysteria().port(), 443);
  EXPECT_EQ(kit::encode(node), wire);
  EXPECT_EQ(kit::encode(kit::deepCopy(node)), wire);

  // Also deep inside an envelope: a stored node keeps what the service sent.
  VpnNodesResponse list;
  CountryNodes nodes;
  *nodes.add_nodes() = node;
  kit::putCountryNodes(list, "HK", nodes);
  PBMessage envelope;
  envelope.set_type(VPN_NODES);
  *envelope.mutable_vpnnodesresponse() = list;
  const auto copy = kit::deepCopy(envelope);
  // The map reads as a repeated entry list, so index 0 is the only entry, HK; its node still
  // re-encodes to the original bytes after the deep copy.
  EXPECT_EQ(kit::encode(copy.vpnnodesresponse().nodesbycountry(0).value().nodes(0)), wire);
}

TEST(WireUnknownFields, TakePartInEquality) {
  const auto kept = kit::decode<VpnNode>(nodeWithUnknownFields("kept"));
  const auto same = kit::decode<VpnNode>(nodeWithUnknownFields("kept"));
  const auto other = kit::decode<VpnNode>(nodeWithUnknownFields("else"));
  VpnNode withoutUnknown = kept;
  // With the unknown fields stripped the known ones are still equal, so the third check fails on
  // the unknown fields alone.
  withoutUnknown.DiscardUnknownFields();
  EXPECT_TRUE(kit::equals(kept, same));
  EXPECT_FALSE(kit::equals(kept, other));
  EXPECT_FALSE(kit::equals(kept, withoutUnknown));

  // One level down: an unknown field in the node's endpoint.
  VpnNode a = kept;
  VpnNode b = kept;
  // 0x48 is 72 = 9<<3|0, a field number the endpoint does not declare, so it lands in the
  // endpoint's unknown fields.
  a.mutable_hysteria()->MergeFromString(bytes({0x48, 0x01}));  // 9: varint 1
  b.mutable_hysteria()->MergeFromString(bytes({0x48, 0x02}));
  EXPECT_FALSE(kit::equals(a, b));
  EXPECT_TRUE(kit::equals(a, kit::deepCopy(a)));
}

TEST(WireMessages, EqualsNeedsTheSameType) {
  ChatPinMessageResponse pin;
  ChatDeleteMessageResponse del;
  // Both messages are empty and encode to no bytes, so only the message type can tell them apart.
  EXPECT_FALSE(kit::equals(pin, del));  // same fields, same bytes, different messages
  EXPECT_TRUE(kit::equals(pin, ChatPinMessageResponse()));
}

TEST(WireMessages, DeepCopyIsIndependent) {
  VpnNode node;
  node.set_name("Hong Kong 1");
  node.mutable_hysteria()->set_auth("token");
  VpnNode copy = kit::deepCopy(node);
  EXPECT_TRUE(kit::equals(copy, node));
  copy.mutable_hysteria()->set_auth("changed");
  EXPECT_EQ(node.hysteria().auth(), "token");
}

// The lookup takes the 64-bit number as is and yields nullopt outside 0 to 2; 2^32 + 1 cut to 32
// bits would be 1, SATISFIED.
TEST(WireMessages, SatisfactionStatusValueOf) {
  const struct {
    std::int64_t number;
    std::optional<SatisfactionStatus> expected;
  } cases[] = {
      {0, SATISFACTION_UNKNOWN},
      {1, SATISFIED},
      {2, UNSATISFIED},
      {3, std::nullopt},
      {-1, std::nullopt},
      {(std::int64_t{1} << 32) + 1, std::nullopt},  // would read as 1 if narrowed
      {INT64_MIN, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(kit::satisfactionStatusValueOf(c.number), c.expected);
  }
}

// 0x20 is field 4, pingMs, as varint. A negative int32 is sign-extended to 64 bits before varint
// encoding, so it takes ten bytes, while INT32_MAX takes five.
TEST(WireMessages, NegativeInt32TakesTenBytes) {
  const struct {
    int value;
    std::string wire;
  } cases[] = {
      {-1, bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {INT32_MIN, bytes({0x20, 0x80, 0x80, 0x80, 0x80, 0xf8, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {INT32_MAX, bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0x07})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    NodeSpeedResult result;
    result.set_pingms(c.value);
    EXPECT_EQ(kit::encode(result), c.wire);
    EXPECT_EQ(kit::decode<NodeSpeedResult>(c.wire).pingms(), c.value);
  }
}

}  // namespace
