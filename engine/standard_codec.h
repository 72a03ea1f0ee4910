#pragma once
// The standard message codec and method codec: the byte format every channel
// call crosses in. Plain C++ without Qt, so the fuzz target compiles it alone.
//
// Value bytes: a type byte, then the payload.
//   0 null, 1 true, 2 false, 3 int32 LE, 4 int64 LE, 6 float64 LE (padded to a
//   multiple of 8 from the start of the buffer), 7 UTF-8 string, 8 uint8 list,
//   9 int32 list, 10 int64 list, 11 float64 list, 12 list, 13 map,
//   14 float32 list.
// Sizes: below 254 one byte; 254 then uint16 LE; 255 then uint32 LE.
// Typed lists 9/10/11/14 are padded to their element size and decode into a
// List of int32, int64 or double values; the encoder never writes them.
//
// Encoding is deterministic: the shortest size form, zero padding, map entries
// in insertion order. The decoder accepts the longer size forms and any
// padding byte values, as other writers of this format produce them.
//
// Strings must be valid UTF-8 both ways (no overlong forms, no surrogates);
// encoding or decoding anything else throws. Containers nest at most
// kMaxNesting deep both ways. A decoded map with a repeated key keeps the last
// value at the first key's position.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

#include "engine/method_result.h"
#include "engine/value.h"

namespace engine {

// Malformed or truncated input, or a value that cannot be encoded.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StandardCodec {
 public:
  static constexpr int kMaxNesting = 64;

  using ByteView = std::span<const uint8_t>;

  // One value; decode() rejects bytes left over after it.
  static Bytes encode(const Value& value);
  static Value decode(ByteView bytes);

  // A call: the method name as a string value, then the argument value.
  static Bytes encodeMethodCall(const MethodCall& call);
  static MethodCall decodeMethodCall(ByteView bytes);

  // Envelopes: success = 0, value; error = 1, code (string), message (string,
  // or null when empty), details (value); not implemented = no bytes at all.
  static Bytes encodeSuccessEnvelope(const Value& value);
  static Bytes encodeErrorEnvelope(std::string_view code, std::string_view message, const Value& details);
  static Bytes encodeEnvelope(const MethodResult& result);
  static MethodResult decodeEnvelope(ByteView bytes);
};

}  // namespace engine
