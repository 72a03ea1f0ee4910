/*
 * Wraps protobuf encoding and decoding so that failures throw WireError. It also supplies helpers
 * for the schema's envelope, its enums and the country-keyed node list. After a successful parse,
 * decoding collapses duplicate country entries in any node list the decoded message holds, so
 * later lookups see one entry per code, carrying the value of the last duplicate. The node list is
 * a repeated key/value field searched linearly. putCountryNodes overwrites the first entry with a
 * key or appends a new one.
 */
#include "kit/src/wire.h"

#include <climits>
#include <unordered_map>

#include <google/protobuf/util/message_differencer.h>

namespace kit {

namespace {

// Node maps sit in three places of the schema; collapse each one that a
// decoded message carries.
void collapseNodeMaps(google::protobuf::Message& message) {
  // Dispatch compares descriptors. Only these three message types are collapsed, and an envelope
  // holding a client config recurses once into it.
  const auto* type = message.GetDescriptor();
  if (type == VpnNodesResponse::descriptor()) {
    collapseDuplicateCountries(static_cast<VpnNodesResponse&>(message));
  } else if (type == ClientConfigResponse::descriptor()) {
    auto& config = static_cast<ClientConfigResponse&>(message);
    if (config.has_nodesresponse()) collapseDuplicateCountries(*config.mutable_nodesresponse());
  } else if (type == PBMessage::descriptor()) {
    auto& envelope = static_cast<PBMessage&>(message);
    if (envelope.has_vpnnodesresponse()) {
      collapseDuplicateCountries(*envelope.mutable_vpnnodesresponse());
    } else if (envelope.has_clientconfigresponse()) {
      collapseNodeMaps(*envelope.mutable_clientconfigresponse());
    }
  }
}

}  // namespace

namespace internal {

void decodeInto(google::protobuf::Message& message, std::string_view bytes) {
  // ParseFromArray takes an int length, so a larger size would be truncated by the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw WireError("cannot decode " + message.GetTypeName() + ": " + std::to_string(bytes.size()) +
                    " bytes is more than the wire format allows");
  }
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw WireError("cannot decode " + message.GetTypeName() + " from " + std::to_string(bytes.size()) +
                    " bytes: malformed or truncated data");
  }
  // Runs only after a successful parse.
  collapseNodeMaps(message);
}

}  // namespace internal

std::string encode(const google::protobuf::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    throw WireError("cannot encode " + message.GetTypeName() + ": message too large");
  }
  return bytes;
}

bool equals(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  // The differencer insists on one descriptor for both sides.
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

MessageType messageType(const PBMessage& envelope) {
  const int number = envelope.type();
  // Numbers outside the enum, for example from a newer sender, map to UNKNOWN rather than to an
  // out-of-range enum value.
  return MessageType_IsValid(number) ? static_cast<MessageType>(number) : UNKNOWN;
}

std::string_view messageTypeName(MessageType type) {
  // Keeps MessageType_Name away from numbers it has no name for.
  if (!MessageType_IsValid(type)) type = UNKNOWN;
  return MessageType_Name(type);
}

std::string_view payloadCaseName(const PBMessage& envelope) {
  const int number = envelope.payload_case();
  if (number == PBMessage::PAYLOAD_NOT_SET) return "notSet";
  // Gives the schema field name of the set payload member. A number with no matching field also
  // gives "notSet".
  const auto* field = PBMessage::descriptor()->FindFieldByNumber(number);
  return field != nullptr ? std::string_view(field->name()) : std::string_view("notSet");
}

std::optional<SatisfactionStatus> satisfactionStatusValueOf(std::int64_t number) {
  // The range check comes before the narrowing cast, so 2^32 gives none instead of wrapping to a
  // valid value.
  if (number < INT_MIN || number > INT_MAX || !SatisfactionStatus_IsValid(static_cast<int>(number))) {
    return std::nullopt;
  }
  return static_cast<SatisfactionStatus>(number);
}

// Linear scan returning the first entry with the key, or null when none matches.
const CountryNodes* findCountryNodes(const VpnNodesResponse& list, std::string_view countryCode) {
  for (const auto& entry : list.nodesbycountry()) {
    if (entry.key() == countryCode) return &entry.value();
  }
  return nullptr;
}

CountryNodes* findCountryNodes(VpnNodesResponse& list, std::string_view countryCode) {
  for (auto& entry : *list.mutable_nodesbycountry()) {
    if (entry.key() == countryCode) return entry.mutable_value();
  }
  return nullptr;
}

// nodes is taken by value and moved in. An existing key keeps its position, and a new key is
// appended at the end.
CountryNodes& putCountryNodes(VpnNodesResponse& list, std::string_view countryCode, CountryNodes nodes) {
  CountryNodes* stored = findCountryNodes(list, countryCode);
  if (stored == nullptr) {
    auto* entry = list.add_nodesbycountry();
    entry->set_key(std::string(countryCode));
    stored = entry->mutable_value();
  }
  *stored = std::move(nodes);
  return *stored;
}

// Compacts in place, with each key keeping the slot of its first occurrence. Trace for [US:a,
// DE:b, US:c, FR:d]: US and DE are new, and kept becomes 2. The second US swaps c into slot 0. FR
// swaps into slot 2, and kept becomes 3. The duplicate left at index 3 is then deleted, giving
// [US:c, DE:b, FR:d].
void collapseDuplicateCountries(VpnNodesResponse& list) {
  auto& entries = *list.mutable_nodesbycountry();
  const int count = entries.size();
  if (count < 2) return;

  // Keys point into the entries themselves; moving entries within the list
  // moves pointers, not the strings.
  std::unordered_map<std::string_view, int> firstSlot;
  firstSlot.reserve(static_cast<std::size_t>(count));
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    NodesByCountryEntry* entry = entries.Mutable(i);
    const auto [slot, isNew] = firstSlot.try_emplace(entry->key(), kept);
    if (isNew) {
      // Every entry between kept and i is an already-merged duplicate, so swapping one of them out
      // of the prefix loses nothing.
      if (kept != i) entries.SwapElements(kept, i);
      ++kept;
    } else {
      // A later entry replaces the value outright, absent value included.
      NodesByCountryEntry* first = entries.Mutable(slot->second);
      if (entry->has_value()) {
        // Swapping avoids a copy. The earlier value ends up in the duplicate entry, which is
        // deleted below.
        first->mutable_value()->Swap(entry->mutable_value());
      } else {
        first->clear_value();
      }
    }
  }
  // All duplicates now sit after kept and are removed in one call.
  if (kept < count) entries.DeleteSubrange(kept, count - kept);
}

}  // namespace kit
