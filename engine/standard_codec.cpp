/*
 * Implements the standard codec. A recursive Writer appends a value's type byte and payload to a
 * byte vector. internal::CodecReader walks a byte span with a single position, checking bounds,
 * UTF-8 and nesting depth before each read, and it puts the failing offset into every CodecError.
 * The StandardCodec entry points build on both: a single value, a method call as two consecutive
 * values, and result envelopes led by a 0 or 1 marker byte. Padding for 8-byte floats is measured
 * from the start of the whole buffer, so the envelope marker and a call's method name shift where
 * the padding falls.
 */
#include "engine/standard_codec.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

namespace engine {
namespace {

// Type bytes of the format. 5 has no entry, so the writer never produces it and the reader rejects
// it as an unknown type byte.
enum : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes C0 and C1 could only start overlong two-byte forms, so two-byte sequences start
    // at C2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      // After E0 the second byte must be at least A0; otherwise the three-byte form would encode a
      // code point that fits in two bytes.
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      // After ED the second byte stops at 9F, because ED A0 to ED BF would encode the surrogates
      // D800 to DFFF.
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      // After F0 the second byte starts at 90, which rules out overlong four-byte forms.
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      // After F4 the second byte stops at 8F, the limit of U+10FFFF. F5 and above and stray
      // continuation bytes 80 to BF fall to the rejecting branch.
      len = 4, hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the buffer is invalid; this is checked before any
    // continuation byte is read.
    if (n - i < len) return false;
    // Only the second byte has a range that depends on the lead byte; the rest need only the
    // 10xxxxxx continuation pattern.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Appends encodings to a caller-owned buffer. It holds no state besides that reference, so values
// written in a row share one buffer and one alignment.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  // depth counts enclosing containers. Only lists and maps check it, so 64 nested lists encode and
  // a 65th throws.
  void value(const Value& v, int depth) {
    switch (v.type()) {
      case Value::Type::null: byte(kNull); break;
      case Value::Type::boolean: byte(v.asBool() ? kTrue : kFalse); break;
      case Value::Type::int32:
        byte(kInt32);
        // Casting to unsigned keeps the two's-complement bits, so -1 is written as FF FF FF FF.
        little(static_cast<uint32_t>(*v.get_if<int32_t>()), 4);
        break;
      case Value::Type::int64:
        byte(kInt64);
        little(static_cast<uint64_t>(*v.get_if<int64_t>()), 8);
        break;
      case Value::Type::float64:
        byte(kFloat64);
        // Padding counts from the start of out_, not from the type byte. encode(1.5) writes the
        // type byte at offset 0, then seven zero bytes, then the double at offsets 8 to 15.
        align(8);
        little(std::bit_cast<uint64_t>(v.asDouble()), 8);
        break;
      case Value::Type::string: {
        const std::string& s = v.asString();
        // This check runs before anything for this string is appended.
        if (!isValidUtf8(reinterpret_cast<const uint8_t*>(s.data()), s.size())) {
          throw CodecError("cannot encode a string that is not valid UTF-8");
        }
        byte(kString);
        size(s.size());
        out_.insert(out_.end(), s.begin(), s.end());
        break;
      }
      case Value::Type::bytes: {
        const Bytes& b = v.asBytes();
        byte(kUint8List);
        size(b.size());
        out_.insert(out_.end(), b.begin(), b.end());
        break;
      }
      case Value::Type::list: {
        // The depth check comes before the type byte, so a container that is too deep throws
        // without writing its own header.
        enter(depth);
        const List& l = v.asList();
        byte(kList);
        size(l.size());
        for (const Value& item : l) value(item, depth + 1);
        break;
      }
      case Value::Type::map: {
        enter(depth);
        const Map& m = v.asMap();
        byte(kMap);
        size(m.size());
        // Entries go out in the Map's iteration order, key then value, each one level deeper than
        // the map.
        for (const auto& [key, item] : m) {
          value(key, depth + 1);
          value(item, depth + 1);
        }
        break;
      }
    }
  }

  // Public so that the envelope encoders can write their raw 0 or 1 marker before a value.
  void byte(uint8_t b) { out_.push_back(b); }

 private:
  static void enter(int depth) {
    if (depth >= StandardCodec::kMaxNesting) {
      throw CodecError("cannot encode containers nested deeper than " + std::to_string(StandardCodec::kMaxNesting));
    }
  }

  // Writes the low `bytes` bytes, least significant first, and drops the higher bits; size relies
  // on this after checking the range.
  void little(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  void align(size_t to) {
    while (out_.size() % to != 0) out_.push_back(0);
  }

  // The shortest form is used. 253 is one byte, 254 is written as 254 then FE 00, and 300 as 254
  // then 2C 01. 254 and 255 cannot be one-byte sizes because they mark the longer forms.
  void size(size_t n) {
    if (n < 254) {
      byte(static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
      byte(254);
      little(n, 2);
    } else if (n <= 0xFFFFFFFFu) {
      byte(255);
      little(n, 4);
    } else {
      throw CodecError("cannot encode a size above 4294967295");
    }
  }

  Bytes& out_;
};

// Equal values hash equally; used to find repeated keys of large decoded maps
// without comparing every pair.
size_t hashValue(const Value& v) {
  // Seeding with the type keeps values of different kinds, an int32 and an int64 of the same
  // number included, apart from the start.
  size_t h = static_cast<size_t>(v.type()) * 0x9E3779B97F4A7C15ull;
  const auto mix = [&h](size_t x) { h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
  switch (v.type()) {
    case Value::Type::null: break;
    case Value::Type::boolean: mix(v.asBool()); break;
    case Value::Type::int32:
    case Value::Type::int64: mix(std::hash<int64_t>()(v.asInt())); break;
    case Value::Type::float64: {
      const double d = v.asDouble();
      // The two zeros have different bit patterns, so both mix in 0.
      mix(d == 0.0 ? 0 : std::bit_cast<uint64_t>(d));  // +0.0 == -0.0
      break;
    }
    case Value::Type::string: mix(std::hash<std::string>()(v.asString())); break;
    case Value::Type::bytes: {
      const Bytes& b = v.asBytes();
      mix(std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
      break;
    }
    case Value::Type::list:
      // Containers mix their items in order, so the same items in another order usually hash
      // differently.
      for (const Value& item : v.asList()) mix(hashValue(item));
      break;
    case Value::Type::map:
      for (const auto& [key, item] : v.asMap()) {
        mix(hashValue(key));
        mix(hashValue(item));
      }
      break;
  }
  return h;
}

}  // namespace

namespace internal {

// Reads values from a borrowed byte span, which must outlive the reader. pos_ only moves forward,
// and every read passes through need or a size check first.
class CodecReader {
 public:
  explicit CodecReader(StandardCodec::ByteView in) : in_(in) {}

  bool atEnd() const { return pos_ == in_.size(); }
  size_t position() const { return pos_; }

  void expectEnd() const {
    if (!atEnd()) {
      fail("trailing bytes: " + std::to_string(in_.size() - pos_) + " left after the value");
    }
  }

  uint8_t byte() {
    need(1);
    return in_[pos_++];
  }

  // start records the type byte's offset, so errors about the whole value point to where the value
  // began.
  Value value(int depth) {
    const size_t start = pos_;
    const uint8_t type = byte();
    switch (type) {
      case kNull: return Value();
      case kTrue: return Value(true);
      case kFalse: return Value(false);
      // The low 32 bits are reinterpreted as signed, so FF FF FF FF reads back as -1.
      case kInt32: return Value(static_cast<int32_t>(little(4)));
      case kInt64: return Value(static_cast<int64_t>(little(8)));
      case kFloat64:
        align(8);
        return Value(std::bit_cast<double>(little(8)));
      case kString: {
        // size(1) has already checked that n bytes remain, so p to p+n lies inside the span before
        // it is validated.
        const size_t n = size(1);
        const uint8_t* p = in_.data() + pos_;
        if (!isValidUtf8(p, n)) failAt(start, "string is not valid UTF-8");
        pos_ += n;
        return Value(std::string(reinterpret_cast<const char*>(p), n));
      }
      case kUint8List: {
        const size_t n = size(1);
        Bytes b(in_.begin() + static_cast<std::ptrdiff_t>(pos_), in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return Value(std::move(b));
      }
      // Typed lists decode into ordinary lists of scalar values; float32 elements are widened to
      // double.
      case kInt32List: return typedList(4, depth, [this] { return Value(static_cast<int32_t>(little(4))); });
      case kInt64List: return typedList(8, depth, [this] { return Value(static_cast<int64_t>(little(8))); });
      case kFloat64List: return typedList(8, depth, [this] { return Value(std::bit_cast<double>(little(8))); });
      case kFloat32List:
        return typedList(4, depth, [this] {
          return Value(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(little(4)))));
        });
      case kList: {
        enter(start, depth);
        const size_t n = size(1);  // every item takes at least one byte
        List l;
        // The reservation is bounded by the check in size, so a forged count cannot reserve more
        // items than the remaining bytes could hold.
        l.reserve(n);
        for (size_t i = 0; i < n; ++i) l.push_back(value(depth + 1));
        return Value(std::move(l));
      }
      case kMap: {
        enter(start, depth);
        const size_t n = size(2);  // a key and a value of at least one byte each
        return Value(map(n, depth));
      }
      default: {
        // Room for 0x, two hex digits and the terminator.
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", type);
        failAt(start, std::string("unknown type byte ") + buf);
      }
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { failAt(pos_, what); }

  [[noreturn]] static void failAt(size_t offset, const std::string& what) {
    throw CodecError(what + " (at offset " + std::to_string(offset) + ")");
  }

  void need(size_t n) const {
    // pos_ never exceeds the input size, so this subtraction cannot wrap.
    if (in_.size() - pos_ < n) {
      fail("truncated input: " + std::to_string(n) + " more bytes needed, " + std::to_string(in_.size() - pos_) +
           " left");
    }
  }

  uint64_t little(int bytes) {
    need(static_cast<size_t>(bytes));
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in_[pos_ + static_cast<size_t>(i)]) << (8 * i);
    pos_ += static_cast<size_t>(bytes);
    return v;
  }

  void align(size_t to) {
    // Pads to a multiple of `to` from the start of the input: at pos_ 1 the pad is 7, and at pos_
    // 8 it is 0. Pad bytes are skipped without being read.
    const size_t pad = (to - pos_ % to) % to;
    need(pad);
    pos_ += pad;
  }

  // Reads a size and checks, before anything is allocated, that the input can
  // still hold that many elements of at least `minBytesEach`.
  size_t size(size_t minBytesEach) {
    const size_t at = pos_;
    uint64_t n = byte();
    if (n == 254) {
      n = little(2);
    } else if (n == 255) {
      n = little(4);
    }
    const uint64_t left = in_.size() - pos_;
    // Dividing the remainder instead of multiplying n cannot overflow. Example: with 1 byte left
    // and minBytesEach 1, a size of 9 fails; a map of 3 entries needs at least 6 bytes.
    if (n > left / minBytesEach) {
      failAt(at, "size " + std::to_string(n) + " exceeds the " + std::to_string(left) + " bytes left");
    }
    return static_cast<size_t>(n);
  }

  void enter(size_t at, int depth) const {
    if (depth >= StandardCodec::kMaxNesting) {
      failAt(at, "containers nested deeper than " + std::to_string(StandardCodec::kMaxNesting));
    }
  }

  template <typename Read>
  Value typedList(size_t elementSize, int depth, Read read) {
    // value has already consumed the type byte, so the list starts one byte earlier.
    const size_t start = pos_ - 1;
    enter(start, depth);
    const size_t at = pos_;
    // The size is read by hand rather than through size(), because the padding must be skipped
    // before the remaining bytes are counted in whole elements.
    uint64_t n = byte();
    if (n == 254) {
      n = little(2);
    } else if (n == 255) {
      n = little(4);
    }
    align(elementSize);
    // This check comes after the padding. For example, an int64 list of 2 needs 16 bytes after
    // alignment.
    if (n > (in_.size() - pos_) / elementSize) {
      failAt(at, "size " + std::to_string(n) + " exceeds the " + std::to_string(in_.size() - pos_) + " bytes left");
    }
    List l;
    l.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) l.push_back(read());
    return Value(std::move(l));
  }

  Map map(size_t n, int depth) {
    Map m;
    // Entries are appended directly rather than through insertOrAssign, leaving the duplicate
    // search to the two strategies below.
    auto& entries = m.entries_;
    entries.reserve(n);
    constexpr size_t kLinearLimit = 16;
    std::unordered_multimap<size_t, size_t> index;  // key hash -> entry position
    for (size_t i = 0; i < n; ++i) {
      Value key = value(depth + 1);
      Value item = value(depth + 1);
      Value* existing = nullptr;
      size_t hash = 0;
      // Up to 16 entries, each new key is compared with every stored one. Larger maps keep a
      // hash-to-position index and compare only keys whose hash matches.
      if (n <= kLinearLimit) {
        for (auto& e : entries) {
          if (e.first == key) existing = &e.second;
        }
      } else {
        hash = hashValue(key);
        const auto [first, last] = index.equal_range(hash);
        for (auto it = first; it != last && !existing; ++it) {
          if (entries[it->second].first == key) existing = &entries[it->second].second;
        }
      }
      // A repeated key overwrites the stored value and adds neither an entry nor an index slot.
      if (existing) {
        *existing = std::move(item);
        continue;
      }
      // The index records the position this entry is about to take.
      if (n > kLinearLimit) index.emplace(hash, entries.size());
      entries.emplace_back(std::move(key), std::move(item));
    }
    return m;
  }

  StandardCodec::ByteView in_;
  size_t pos_ = 0;
};

}  // namespace internal

Bytes StandardCodec::encode(const Value& value) {
  Bytes out;
  Writer(out).value(value, 0);
  return out;
}

Value StandardCodec::decode(ByteView bytes) {
  internal::CodecReader reader(bytes);
  Value v = reader.value(0);
  // A valid value followed by extra bytes is still rejected.
  reader.expectEnd();
  return v;
}

Bytes StandardCodec::encodeMethodCall(const MethodCall& call) {
  Bytes out;
  Writer w(out);
  // Name and arguments share one buffer, so a float inside the arguments is aligned relative to
  // the start of the whole call.
  w.value(Value(call.method), 0);
  w.value(call.arguments, 0);
  return out;
}

MethodCall StandardCodec::decodeMethodCall(ByteView bytes) {
  internal::CodecReader reader(bytes);
  Value name = reader.value(0);
  // The name's type is checked before the arguments are read.
  if (!name.isString()) throw CodecError(std::string("method name is a ") + name.typeName() + ", not a string");
  Value arguments = reader.value(0);
  reader.expectEnd();
  return MethodCall{name.asString(), std::move(arguments)};
}

Bytes StandardCodec::encodeSuccessEnvelope(const Value& value) {
  Bytes out;
  Writer w(out);
  // 0 marks success; decodeEnvelope reads it back before the value.
  w.byte(0);
  w.value(value, 0);
  return out;
}

Bytes StandardCodec::encodeErrorEnvelope(std::string_view code, std::string_view message, const Value& details) {
  Bytes out;
  Writer w(out);
  w.byte(1);
  w.value(Value(code), 0);
  // An empty message is written as null, and decodeEnvelope turns null back into an empty string,
  // so an empty message round-trips.
  w.value(message.empty() ? Value() : Value(message), 0);
  w.value(details, 0);
  return out;
}

Bytes StandardCodec::encodeEnvelope(const MethodResult& result) {
  switch (result.kind()) {
    case MethodResult::Kind::success: return encodeSuccessEnvelope(result.value());
    case MethodResult::Kind::error: {
      const MethodError& e = result.error();
      return encodeErrorEnvelope(e.code, e.message, e.details);
    }
    // Not implemented is sent as an empty reply, which decodeEnvelope maps back to notImplemented.
    case MethodResult::Kind::notImplemented: return {};
  }
  return {};
}

MethodResult StandardCodec::decodeEnvelope(ByteView bytes) {
  // Checked before a reader exists, since an empty buffer would otherwise fail as truncated input.
  if (bytes.empty()) return MethodResult::notImplemented();
  internal::CodecReader reader(bytes);
  const uint8_t kind = reader.byte();
  if (kind == 0) {
    Value v = reader.value(0);
    reader.expectEnd();
    return MethodResult::success(std::move(v));
  }
  // Any other marker is rejected; for example, 2 gives "envelope starts with 2, expected 0 or 1".
  if (kind != 1) throw CodecError("envelope starts with " + std::to_string(kind) + ", expected 0 or 1");
  Value code = reader.value(0);
  if (!code.isString()) throw CodecError(std::string("error code is a ") + code.typeName() + ", not a string");
  Value message = reader.value(0);
  if (!message.isString() && !message.isNull()) {
    throw CodecError(std::string("error message is a ") + message.typeName() + ", not a string or null");
  }
  Value details = reader.value(0);
  reader.expectEnd();
  return MethodResult::error(code.asString(), message.isNull() ? std::string() : message.asString(),
                             std::move(details));
}

}  // namespace engine
