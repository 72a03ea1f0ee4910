// Frames and cache files are outside input: broken bytes must give a
// WireError that names the message, never a crash or a read past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "kit/src/wire.h"

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string varint(std::uint64_t n) {
  std::string out;
  do {
    out.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
    n >>= 7;
  } while (n != 0);
  return out;
}

TEST(WireDecodeErrors, BrokenEnvelopesGiveAClearError) {
  const struct {
    const char* what;
    std::string wire;
  } cases[] = {
      {"tag without its value", bytes({0x08})},
      {"varint cut short", bytes({0x08, 0xff, 0xff})},
      {"varint longer than ten bytes", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"text shorter than its length", bytes({0x12, 0x05, 'a', 'b'})},
      {"length near 2^31", bytes({0x12, 0xff, 0xff, 0xff, 0xff, 0x07, 'a', 'b'})},
      {"length beyond 2^32", bytes({0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 'a'})},
      {"payload longer than the frame", bytes({0x08, 0x1e, 0xda, 0x03, 0x40, 0x0a, 0x01, 'x'})},
      {"field number 0", bytes({0x00, 0x01})},
      {"wire type 6", bytes({0x0e, 0x01})},
      {"wire type 7", bytes({0x0f})},
      {"end of a group never started", bytes({0x0c})},
      {"group never ended", bytes({0x9b, 0x06, 0x08, 0x01})},
      {"fixed64 cut short", bytes({0x81, 0x02, 0x01, 0x02})},
      {"text that is no UTF-8", bytes({0x12, 0x02, 0xc3, 0x28})},
      {"garbage", bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      kit::decode<PBMessage>(c.wire);
      ADD_FAILURE() << "decoded";
    } catch (const kit::WireError& error) {
      EXPECT_NE(std::string(error.what()).find("PBMessage"), std::string::npos) << error.what();
    }
  }
}

TEST(WireDecodeErrors, EveryCutOfAFrameDecodesOrFailsCleanly) {
  PBMessage envelope;
  envelope.set_type(CHAT_MESSAGES);
  envelope.set_requestid("7f1c");
  auto* page = envelope.mutable_chatmessagesresponse();
  for (int i = 0; i < 3; ++i) {
    auto* item = page->add_messages();
    item->set_messageid(1700000000000 + i);
    item->set_content("第" + std::to_string(i) + "条");
    item->mutable_replytopreview()->set_content("引用");
    item->add_mentions("ops");
  }
  const std::string wire = kit::encode(envelope);
  int failures = 0;
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    // A copy of just the prefix, so that a read past its end is a read past
    // the allocation, which the sanitizer build catches.
    const std::string prefix = wire.substr(0, cut);
    try {
      kit::decode<PBMessage>(prefix);
    } catch (const kit::WireError&) {
      ++failures;
    }
  }
  EXPECT_GT(failures, static_cast<int>(wire.size()) / 2);
  EXPECT_TRUE(kit::equals(kit::decode<PBMessage>(wire), envelope));
}

TEST(WireDecodeErrors, NestingIsBoundedNotFatal) {
  // replyToPreview (15) inside replyToPreview, `depth` levels deep.
  const auto nested = [](int depth) {
    std::string wire = bytes({0x08, 0x01});
    for (int i = 0; i < depth; ++i) wire = bytes({0x7a}) + varint(wire.size()) + wire;
    return wire;
  };
  EXPECT_NO_THROW(kit::decode<ChatMessageItem>(nested(50)));
  EXPECT_THROW(kit::decode<ChatMessageItem>(nested(5000)), kit::WireError);
}

TEST(WireDecodeErrors, CacheBytesOfAnotherKindAreRejectedOrHarmless) {
  // An old or foreign cache: a string where the list holds entries.
  EXPECT_THROW(kit::decode<VpnNodesResponse>(bytes({0x0a, 0x02, 0xff, 0xfe})), kit::WireError);
  // A value of the wrong wire type is kept as an unknown field, not misread.
  const auto node = kit::decode<VpnNode>(bytes({0x0d, 1, 2, 3, 4}));  // ip (1) as fixed32
  EXPECT_EQ(node.ip(), "");
  EXPECT_EQ(kit::encode(node), bytes({0x0d, 1, 2, 3, 4}));
}

}  // namespace
