#pragma once
// Helpers over the generated wire messages (TolvoAPI.proto). Everything that
// encodes, decodes or copies a message goes through here, so that decoded
// node maps always come out with their keys collapsed and bad bytes always
// come out as a WireError.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TolvoAPI.pb.h"

namespace kit {

// The payload case of an envelope: PAYLOAD_NOT_SET or k<FieldName>.
using PBMessage_Payload = PBMessage::PayloadCase;
using NodesByCountryEntry = VpnNodesResponse::NodesByCountryEntry;

// Bytes that do not decode as the wanted message, or a message too large to
// encode. what() names the message type.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace internal {
void decodeInto(google::protobuf::Message& message, std::string_view bytes);
}  // namespace internal

// Throws WireError only for a message of 2 GiB or more.
std::string encode(const google::protobuf::Message& message);

// Empty bytes give an empty message. Node maps anywhere the schema puts them
// (the node list, the configuration's node list, an envelope's payload) come
// out with duplicate countries collapsed. Throws WireError.
template <typename M>
M decode(std::string_view bytes) {
  M message;
  internal::decodeInto(message, bytes);
  return message;
}

// A fresh, independent copy made by encoding and decoding, so that it is
// exactly what a receiver of the bytes would see.
template <typename M>
M deepCopy(const M& message) {
  return decode<M>(encode(message));
}

// Every field equal, unknown fields included. Lists, the node map among them,
// compare in order. Messages of different types are never equal.
bool equals(const google::protobuf::Message& a, const google::protobuf::Message& b);

// The envelope's type; a number outside the enumeration reads as UNKNOWN
// (the raw number is still kept and encoded again).
MessageType messageType(const PBMessage& envelope);

// The text form used in log lines: the enumerator's name, "UNKNOWN" for a
// number outside the enumeration.
std::string_view messageTypeName(MessageType type);

// "notSet", or the name of the payload field that is set ("chatPushEvent").
std::string_view payloadCaseName(const PBMessage& envelope);

// The status of a stored number 0 to 2; none for any other number.
std::optional<SatisfactionStatus> satisfactionStatusValueOf(std::int64_t number);

// ---- The node map: country code -> nodes, kept in the service's order.
// Read it in order through nodesbycountry(); keys are unique once the list
// went through decode() or these helpers.

// The nodes of a country, or nullptr.
const CountryNodes* findCountryNodes(const VpnNodesResponse& list, std::string_view countryCode);
CountryNodes* findCountryNodes(VpnNodesResponse& list, std::string_view countryCode);

// Inserts or updates as a map does: a known country keeps its position and
// takes the new nodes; a new one goes last. Returns the stored nodes.
CountryNodes& putCountryNodes(VpnNodesResponse& list, std::string_view countryCode, CountryNodes nodes);

// A country that comes more than once keeps its first position and its last
// value, as it would in a map filled in arrival order.
void collapseDuplicateCountries(VpnNodesResponse& list);

}  // namespace kit
