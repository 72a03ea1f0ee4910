// libFuzzer target for the channel codec's three decoders: a value, a method
// call and a reply envelope. Bad input may only end in CodecError; whatever
// decodes must encode again, and that encoding must decode and encode to
// itself. Anything else escapes as an exception or an abort, which the
// fuzzer reports.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "engine/standard_codec.h"

namespace {

using engine::Bytes;
using engine::CodecError;
using engine::StandardCodec;

template <typename Decode, typename Encode>
void checkRoundTrip(std::span<const uint8_t> input, Decode decode, Encode encode) {
  std::optional<decltype(decode(input))> decoded;
  try {
    decoded.emplace(decode(input));
  } catch (const CodecError&) {
    return;
  }
  const Bytes first = encode(*decoded);
  const Bytes second = encode(decode(first));
  if (first != second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  checkRoundTrip(input, StandardCodec::decode, StandardCodec::encode);
  checkRoundTrip(input, StandardCodec::decodeMethodCall, StandardCodec::encodeMethodCall);
  checkRoundTrip(input, StandardCodec::decodeEnvelope, StandardCodec::encodeEnvelope);
  return 0;
}
