/*
 * Pins the standard message codec. Every value kind must survive encode then decode with its kind,
 * and encoding must be deterministic. Exact bytes are checked for the type tags, the size-prefix
 * forms and the padding that puts each double on an eight-byte offset from the start of the
 * buffer. The decoder must also accept forms other writers emit, and must reject malformed input
 * with a CodecError whose text names the problem. The method-call and result-envelope tests reuse
 * the same value encoding behind a small header.
 */
#include "engine/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using engine::Bytes;
using engine::CodecError;
using engine::List;
using engine::Map;
using engine::MethodCall;
using engine::MethodResult;
using engine::StandardCodec;
using engine::Value;

// Wraps the int 1 in depth one-item lists, so nested(0) is 1 and nested(2) is a list holding a
// list holding 1.
Value nested(int depth) {
  Value v = Value(1);
  for (int i = 0; i < depth; ++i) v = Value(List{v});
  return v;
}

// Strings of chosen length sit on the size-prefix boundaries and shift the offset of a double that
// follows them.
std::string text(size_t n) { return std::string(n, 'x'); }

struct RoundTripCase {
  const char* name;
  Value value;
};

void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class CodecRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The kind is checked apart from equality, so an int64 holding 7 that came back as an int32 is
// caught.
TEST_P(CodecRoundTrip, DecodesToTheSameValueAndKind) {
  const Value& v = GetParam().value;
  const Bytes bytes = StandardCodec::encode(v);
  const Value back = StandardCodec::decode(bytes);
  EXPECT_EQ(back, v);
  EXPECT_EQ(back.type(), v.type());
  EXPECT_EQ(StandardCodec::encode(back), bytes) << "encoding is not deterministic";
}

// Sizes 253 and 254, and 65535 and 65536, straddle the switches between size-prefix forms. The map
// cases check that insertion order survives and that null, int64, int32 and list keys can share
// one map.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, CodecRoundTrip,
    ::testing::Values(
        RoundTripCase{"null", Value()}, RoundTripCase{"true", Value(true)}, RoundTripCase{"false", Value(false)},
        RoundTripCase{"int32_zero", Value(int32_t{0})},
        RoundTripCase{"int32_min", Value(std::numeric_limits<int32_t>::min())},
        RoundTripCase{"int32_max", Value(std::numeric_limits<int32_t>::max())},
        RoundTripCase{"int64_small_stays_int64", Value(int64_t{7})},
        RoundTripCase{"int64_int32_max_plus_one", Value(int64_t{std::numeric_limits<int32_t>::max()} + 1)},
        RoundTripCase{"int64_min", Value(std::numeric_limits<int64_t>::min())},
        RoundTripCase{"int64_max", Value(std::numeric_limits<int64_t>::max())},
        RoundTripCase{"double", Value(3.25)}, RoundTripCase{"double_negative_zero", Value(-0.0)},
        RoundTripCase{"double_infinity", Value(std::numeric_limits<double>::infinity())},
        RoundTripCase{"double_denormal", Value(std::numeric_limits<double>::denorm_min())},
        RoundTripCase{"string_empty", Value("")}, RoundTripCase{"string_chinese", Value("开机启动时隐藏到系统托盘")},
        RoundTripCase{"string_emoji", Value("\xF0\x9F\x8C\x8D")},
        RoundTripCase{"string_nul_inside", Value(std::string("a\0b", 3))},
        RoundTripCase{"string_253", Value(text(253))}, RoundTripCase{"string_254", Value(text(254))},
        RoundTripCase{"string_65535", Value(text(65535))}, RoundTripCase{"string_65536", Value(text(65536))},
        RoundTripCase{"bytes_empty", Value(Bytes{})}, RoundTripCase{"bytes", Value(Bytes{0, 1, 254, 255})},
        RoundTripCase{"bytes_65536", Value(Bytes(65536, 0xAB))}, RoundTripCase{"list_empty", Value(List{})},
        RoundTripCase{"list_254_items", Value(List(254, Value(true)))},
        RoundTripCase{"map_empty", Value(Map{})},
        RoundTripCase{"map_order_kept", Value(Map{{"z", 1}, {"a", 2}, {"m", 3}})},
        RoundTripCase{"map_non_string_keys", Value(Map{{Value(), 1}, {Value(int64_t{1}), 2}, {Value(1), 3},
                                                       {Value(List{Value("k")}), 4}})},
        RoundTripCase{"nested", Value(Map{{"list", List{Value(1), Value(Map{{"deep", List{Value(2.5)}}})}},
                                          {"empty", Map{}}, {"bytes", Bytes{9}}})},
        RoundTripCase{"nesting_at_the_limit", nested(StandardCodec::kMaxNesting)},
        // A double after 0..8 bytes of text: its padding varies with the offset.
        RoundTripCase{"double_after_0", Value(List{Value(text(0)), Value(1.5)})},
        RoundTripCase{"double_after_1", Value(List{Value(text(1)), Value(1.5)})},
        RoundTripCase{"double_after_2", Value(List{Value(text(2)), Value(1.5)})},
        RoundTripCase{"double_after_3", Value(List{Value(text(3)), Value(1.5)})},
        RoundTripCase{"double_after_4", Value(List{Value(text(4)), Value(1.5)})},
        RoundTripCase{"double_after_5", Value(List{Value(text(5)), Value(1.5)})},
        RoundTripCase{"double_after_6", Value(List{Value(text(6)), Value(1.5)})},
        RoundTripCase{"double_after_7", Value(List{Value(text(7)), Value(1.5)})},
        RoundTripCase{"double_after_8", Value(List{Value(text(8)), Value(1.5)})}),
    [](const auto& info) { return std::string(info.param.name); });

// NaN is kept out of the round-trip table, which compares with equality. Here only the kind and
// isnan are checked.
TEST(StandardCodec, NaNSurvives) {
  const Value back = StandardCodec::decode(StandardCodec::encode(Value(std::nan(""))));
  ASSERT_TRUE(back.isDouble());
  EXPECT_TRUE(std::isnan(back.asDouble()));
}

// The byte format itself, so that other writers of it understand us.
TEST(StandardCodec, WritesTheStandardBytes) {
  struct Case {
    const char* name;
    Value value;
    Bytes bytes;
  };
  // Trace of the odd-offset case: list tag 12 and count 2 sit at offsets 0 and 1, and the string
  // fills 2 to 5. The double's tag 6 is at 6 and one zero pad byte at 7, so its eight value bytes
  // start at 8. A lone double, with its tag at 0, needs seven pad bytes. Integers are
  // little-endian two's complement, as the -2 case shows.
  const Case cases[] = {
      {"null", Value(), {0}},
      {"true", Value(true), {1}},
      {"false", Value(false), {2}},
      {"int32", Value(-2), {3, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"int64", Value(int64_t{1}), {4, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"double_padded_to_8", Value(1.0), {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"string", Value("ab"), {7, 2, 'a', 'b'}},
      {"bytes", Value(Bytes{5}), {8, 1, 5}},
      {"list", Value(List{Value(), Value(true)}), {12, 2, 0, 1}},
      {"map", Value(Map{{"a", false}}), {13, 1, 7, 1, 'a', 2}},
      {"double_in_list_after_odd_offset", Value(List{Value("ab"), Value(1.0)}),
       {12, 2, 7, 2, 'a', 'b', 6, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
  };
  for (const Case& c : cases) EXPECT_EQ(StandardCodec::encode(c.value), c.bytes) << c.name;
}

TEST(StandardCodec, WritesTheShortestSizePrefix) {
  // Returns up to five bytes after the type tag: the size prefix, plus leading zero payload bytes
  // when the prefix is short.
  const auto prefix = [](size_t n) {
    const Bytes b = StandardCodec::encode(Value(Bytes(n, 0)));
    return Bytes(b.begin() + 1, b.begin() + 1 + std::min<size_t>(b.size() - 1, 5));
  };
  // Below 254 the size is one byte. From 254 to 65535 the marker 254 is followed by a 16-bit
  // little-endian size, here 0x00FE. From 65536 on, the marker 255 is followed by 32 bits, here
  // 0x00010000.
  EXPECT_EQ(prefix(253), (Bytes{253, 0, 0, 0, 0}));
  EXPECT_EQ(prefix(254), (Bytes{254, 254, 0, 0, 0}));
  EXPECT_EQ(prefix(65535), (Bytes{254, 0xFF, 0xFF, 0, 0}));
  EXPECT_EQ(prefix(65536), (Bytes{255, 0, 0, 1, 0}));
}

// Each case is a valid encoding this encoder would not write itself. They cover a longer size form
// than needed, nonzero padding, and typed numeric lists with tags 9, 10, 11 and 14 that decode to
// plain lists of values, including a float32 widened to a double.
TEST(StandardCodec, ReadsWhatOtherWritersProduce) {
  struct Case {
    const char* name;
    Bytes bytes;
    Value value;
  };
  // A repeated key keeps the place of its first appearance but takes the last value, giving a then
  // b, with a holding 2.
  const Case cases[] = {
      {"long_size_form_for_a_short_string", {7, 254, 3, 0, 'a', 'b', 'c'}, Value("abc")},
      {"uint32_size_form", {8, 255, 1, 0, 0, 0, 9}, Value(Bytes{9})},
      {"nonzero_padding", {6, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, Value(1.0)},
      {"int32_list", {9, 2, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, Value(List{Value(1), Value(-1)})},
      {"int64_list", {10, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, Value(List{Value(int64_t{2})})},
      {"float64_list", {11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, Value(List{Value(1.0)})},
      {"float32_list", {14, 1, 0, 0, 0, 0, 0xC0, 0x3F}, Value(List{Value(1.5)})},
      {"empty_typed_list", {9, 0, 0, 0}, Value(List{})},
      {"repeated_key_last_wins_first_place",
       {13, 3, 7, 1, 'a', 3, 1, 0, 0, 0, 7, 1, 'b', 0, 7, 1, 'a', 3, 2, 0, 0, 0},
       Value(Map{{"a", 2}, {"b", Value()}})},
  };
  // A case that throws is reported under its name, and the loop goes on to the rest.
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(StandardCodec::decode(c.bytes), c.value) << c.name;
    } catch (const CodecError& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(StandardCodec, RepeatedKeysOfALargeMapCollapse) {
  // Above the size where keys are compared one by one.
  Bytes bytes{13, 40};
  // Key i is the letter at i modulo 20, so entries i and i + 20 share a key. As a result, a ends
  // with 20, t ends with 39, and a keeps the first place.
  for (int i = 0; i < 40; ++i) {
    const uint8_t key = static_cast<uint8_t>('a' + i % 20);
    bytes.insert(bytes.end(), {7, 1, key, 3, static_cast<uint8_t>(i), 0, 0, 0});
  }
  const Map m = StandardCodec::decode(bytes).asMap();
  ASSERT_EQ(m.size(), 20u);
  EXPECT_EQ(m.begin()->first, Value("a"));
  EXPECT_EQ(*m.find("a"), Value(20));
  EXPECT_EQ(*m.find("t"), Value(39));
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
  const char* message;  // part of the error text
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class CodecRejects : public ::testing::TestWithParam<MalformedCase> {};

// Only a substring of what() is required, so the wording around it may change.
TEST_P(CodecRejects, WithAClearError) {
  try {
    StandardCodec::decode(GetParam().bytes);
    FAIL() << "accepted";
  } catch (const CodecError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Each {12, 1} is a one-item list header, so depth headers wrap a final null and the input is
// depth lists deep.
Bytes deepList(int depth) {
  Bytes b;
  for (int i = 0; i < depth; ++i) b.insert(b.end(), {12, 1});
  b.push_back(0);
  return b;
}

// Sizes are checked against the bytes left before any element is read. For example, a map of 2
// needs at least four bytes, a key and a value for each entry, and only three follow. The deep
// cases expect the same message at one level over the limit and at 100000 levels.
INSTANTIATE_TEST_SUITE_P(
    Malformed, CodecRejects,
    ::testing::Values(
        MalformedCase{"empty", {}, "truncated"}, MalformedCase{"type_5", {5}, "unknown type byte 0x05"},
        MalformedCase{"type_15", {15}, "unknown type byte 0x0f"},
        MalformedCase{"type_255", {255}, "unknown type byte 0xff"},
        MalformedCase{"int32_short", {3, 1, 2}, "truncated"},
        MalformedCase{"int64_short", {4, 1, 2, 3, 4, 5, 6, 7}, "truncated"},
        MalformedCase{"double_padding_missing", {6, 0, 0}, "truncated"},
        MalformedCase{"size_prefix_short", {7, 254, 1}, "truncated"},
        MalformedCase{"string_longer_than_input", {7, 10, 'a'}, "exceeds"},
        MalformedCase{"bytes_uint32_size_overflow", {8, 255, 0xFF, 0xFF, 0xFF, 0xFF}, "exceeds"},
        MalformedCase{"list_uint32_size_overflow", {12, 255, 0xFF, 0xFF, 0xFF, 0xFF, 0}, "exceeds"},
        MalformedCase{"map_size_needs_two_bytes_each", {13, 2, 0, 0, 0}, "exceeds"},
        MalformedCase{"int64_list_size_overflow", {10, 255, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0}, "exceeds"},
        MalformedCase{"float32_list_short", {14, 2, 0, 0, 0, 0, 0xC0, 0x3F}, "exceeds"},
        MalformedCase{"trailing_byte", {0, 0}, "trailing bytes"},
        MalformedCase{"trailing_after_list", {12, 0, 1}, "trailing bytes"},
        MalformedCase{"utf8_truncated_sequence", {7, 1, 0xC3}, "UTF-8"},
        MalformedCase{"utf8_bad_continuation", {7, 2, 0xC3, 0x28}, "UTF-8"},
        MalformedCase{"utf8_overlong", {7, 2, 0xC0, 0xAF}, "UTF-8"},
        MalformedCase{"utf8_surrogate", {7, 3, 0xED, 0xA0, 0x80}, "UTF-8"},
        MalformedCase{"utf8_above_max", {7, 4, 0xF4, 0x90, 0x80, 0x80}, "UTF-8"},
        MalformedCase{"nesting_one_too_deep", deepList(StandardCodec::kMaxNesting + 1), "nested deeper than 64"},
        MalformedCase{"nesting_hostile", deepList(100000), "nested deeper than 64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StandardCodec, RejectsEveryTruncationOfAValidEncoding) {
  const Value v(Map{{"name", "节点"},
                    {"port", int64_t{443}},
                    {"ratio", 0.5},
                    {"tags", List{Value("a"), Value(Bytes{1, 2}), Value(Map{{"x", true}})}},
                    {"big", Value(text(300))}});
  const Bytes full = StandardCodec::encode(v);
  // Every strict prefix, from empty up to one byte short of the full encoding, must throw rather
  // than return a partial value.
  for (size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so a sanitizer sees any read past them.
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(StandardCodec::decode(cut), CodecError) << "prefix of " << n << " bytes";
  }
  // The full encoding must still decode, so the failures above come from the cuts alone.
  EXPECT_EQ(StandardCodec::decode(full), v);
}

TEST(StandardCodec, RefusesToEncodeWhatCannotBeDecoded) {
  // The encoder enforces the decoder's limits: one level past kMaxNesting, an invalid UTF-8 string
  // and an invalid UTF-8 map key all throw.
  EXPECT_THROW(StandardCodec::encode(nested(StandardCodec::kMaxNesting + 1)), CodecError);
  EXPECT_THROW(StandardCodec::encode(Value(std::string("\xC3\x28"))), CodecError);
  EXPECT_THROW(StandardCodec::encode(Value(Map{{Value(std::string("\xFF")), 1}})), CodecError);
}

TEST(MethodCodec, CallRoundTrips) {
  const MethodCall calls[] = {
      {"start", Value(Map{{"server_ip", "10.0.0.1"}, {"mtu", 1400}})},
      {"stop", Value()},
      {"", Value(List{})},
      {"方法", Value(int64_t{-1})},
  };
  for (const MethodCall& call : calls) {
    EXPECT_EQ(StandardCodec::decodeMethodCall(StandardCodec::encodeMethodCall(call)), call) << call.method;
  }
  // A call is the method name as a string value followed by the arguments value, here string m and
  // then null.
  EXPECT_EQ(StandardCodec::encodeMethodCall({"m", Value()}), (Bytes{7, 1, 'm', 0}));
}

TEST(MethodCodec, RejectsMalformedCalls) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"name_not_a_string", {3, 1, 0, 0, 0, 0}},
      {"arguments_missing", {7, 1, 'm'}},
      {"trailing", {7, 1, 'm', 0, 0}},
  };
  // A call needs a string name and an arguments value, with nothing after them.
  for (const auto& c : cases) EXPECT_THROW(StandardCodec::decodeMethodCall(c.bytes), CodecError) << c.name;
}

TEST(MethodCodec, EnvelopesRoundTrip) {
  const MethodResult results[] = {
      MethodResult::success(Value(Map{{"ok", true}})),
      MethodResult::success(),
      MethodResult::error("UNAVAILABLE", "插件不可用", Value(List{Value(1)})),
      MethodResult::error("code_only"),
      MethodResult::notImplemented(),
  };
  for (const MethodResult& r : results) {
    EXPECT_EQ(StandardCodec::decodeEnvelope(StandardCodec::encodeEnvelope(r)), r) << r;
  }
  // A success envelope is byte 0 followed by the value. An error envelope is byte 1 followed by
  // the code, message and details values. A not-implemented result encodes as no bytes at all.
  EXPECT_EQ(StandardCodec::encodeSuccessEnvelope(Value(1)), (Bytes{0, 3, 1, 0, 0, 0}));
  // An empty message crosses as null.
  EXPECT_EQ(StandardCodec::encodeErrorEnvelope("c", "", Value()), (Bytes{1, 7, 1, 'c', 0, 0}));
  EXPECT_TRUE(StandardCodec::encodeEnvelope(MethodResult::notImplemented()).empty());
}

TEST(MethodCodec, AlignsADoubleFromTheEnvelopeStart) {
  // Byte 0 is the envelope kind and byte 1 the double's tag, so six pad bytes follow and the value
  // fills offsets 8 to 15. Padding counts from the envelope's first byte, not from the value's.
  const Bytes b = StandardCodec::encodeSuccessEnvelope(Value(1.0));
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(b[15], 0x3F);
  EXPECT_EQ(StandardCodec::decodeEnvelope(b), MethodResult::success(Value(1.0)));
}

TEST(MethodCodec, RejectsMalformedEnvelopes) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"unknown_kind", {2, 0}},
      {"success_without_value", {0}},
      {"success_trailing", {0, 0, 0}},
      {"error_code_not_a_string", {1, 0, 0, 0}},
      {"error_message_not_a_string", {1, 7, 1, 'c', 1, 0}},
      {"error_details_missing", {1, 7, 1, 'c', 0}},
      {"error_trailing", {1, 7, 1, 'c', 0, 0, 0}},
      {"error_truncated_code", {1, 7, 5, 'c'}},
  };
  // Rejected here are an unknown kind byte, a missing or non-string part, extra bytes after the
  // last part, and a code whose size runs past the input.
  for (const auto& c : cases) EXPECT_THROW(StandardCodec::decodeEnvelope(c.bytes), CodecError) << c.name;
}

}  // namespace
