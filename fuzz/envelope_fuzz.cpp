// Arbitrary bytes as a service frame. Whatever decodes must encode, decode
// again to an equal envelope and encode to the same bytes, and its node maps
// must have come out with unique countries.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "kit/src/wire.h"

namespace {

bool countriesUnique(const VpnNodesResponse& list) {
  std::set<std::string_view> seen;
  for (const auto& entry : list.nodesbycountry()) {
    if (!seen.insert(entry.key()).second) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libprotobuf logs every invalid UTF-8 text it meets; that is noise here.
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;

  PBMessage envelope;
  try {
    envelope = kit::decode<PBMessage>(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const kit::WireError&) {
    return 0;
  }

  // What the bridge reads of every frame.
  const MessageType type = kit::messageType(envelope);
  if (!MessageType_IsValid(type) || kit::messageTypeName(type).empty()) __builtin_trap();
  if (kit::payloadCaseName(envelope).empty()) __builtin_trap();

  if (!countriesUnique(envelope.vpnnodesresponse())) __builtin_trap();
  if (!countriesUnique(envelope.clientconfigresponse().nodesresponse())) __builtin_trap();

  const std::string wire = kit::encode(envelope);
  PBMessage again;
  try {
    again = kit::decode<PBMessage>(wire);
  } catch (const kit::WireError&) {
    __builtin_trap();  // our own encoding must always decode
  }
  if (!kit::equals(envelope, again)) __builtin_trap();
  if (kit::encode(again) != wire) __builtin_trap();
  return 0;
}
