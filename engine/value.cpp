/*
 * Implements the out-of-line parts of Value and Map. Typed accessors throw ValueTypeError naming
 * the wanted and the held kind, all through wrongType. Map keeps a vector of entries and does
 * lookups, inserts and erasure by linear scans over it. toDebugString renders a value by recursing
 * through lists and maps with appendDebug, quoting strings with appendQuoted, and operator<<
 * prints that rendering.
 */
#include "engine/value.h"

#include <cmath>
#include <cstdio>
#include <ostream>

namespace engine {
namespace {

// Builds messages like "expected string, got bool". [[noreturn]] lets each accessor end without a
// return statement.
[[noreturn]] void wrongType(const char* wanted, const Value& v) {
  throw ValueTypeError(std::string("expected ") + wanted + ", got " + v.typeName());
}

// Escapes quote, backslash, newline, carriage return and tab by name. Other bytes below 0x20
// become \xNN, so 0x01 prints as \x01, and bytes from 0x80 up pass unchanged so UTF-8 text stays
// readable.
void appendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast to unsigned char keeps UTF-8 bytes, which are negative where char is signed,
        // from being treated as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendDebug(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::null: out += "null"; break;
    case Value::Type::boolean: out += v.asBool() ? "true" : "false"; break;
    case Value::Type::int32: out += std::to_string(*v.get_if<int32_t>()); break;
    // Only int64 is marked: int64_t{5} prints "5L" while int32 5 prints "5".
    case Value::Type::int64: out += std::to_string(*v.get_if<int64_t>()) + "L"; break;
    case Value::Type::float64: {
      const double d = v.asDouble();
      char buf[32];
      // %.17g prints enough digits to round-trip a double, but a whole number loses its point: 2.0
      // prints "2". Appending ".0" gives "2.0" and keeps it apart from an integer. inf and nan are
      // left as printed.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      std::string text = buf;
      if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
      out += text;
      break;
    }
    case Value::Type::string: appendQuoted(out, v.asString()); break;
    case Value::Type::bytes: {
      const Bytes& b = v.asBytes();
      // Bytes show only their length, for example "bytes[2]".
      out += "bytes[" + std::to_string(b.size()) + "]";
      break;
    }
    case Value::Type::list: {
      out += '[';
      bool first = true;
      for (const Value& item : v.asList()) {
        if (!first) out += ", ";
        first = false;
        appendDebug(out, item);
      }
      out += ']';
      break;
    }
    case Value::Type::map: {
      out += '{';
      bool first = true;
      // Entries come out in insertion order; keys render like any value, so string keys are
      // quoted.
      for (const auto& [key, item] : v.asMap()) {
        if (!first) out += ", ";
        first = false;
        appendDebug(out, key);
        out += ": ";
        appendDebug(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// Every entry goes through insertOrAssign. {{"b",1},{"b",3}} therefore yields one entry holding 3
// in the first position, and reserve may overestimate.
Map::Map(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const Entry& e : entries) insertOrAssign(e.first, e.second);
}

// Only string keys can match, so an int key never matches text, even with the same digits.
const Value* Map::find(std::string_view key) const {
  for (const Entry& e : entries_) {
    const std::string* s = e.first.get_if<std::string>();
    if (s && *s == key) return &e.second;
  }
  return nullptr;
}

// The non-const overload reuses the const search and hands back a mutable pointer into the entry.
Value* Map::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

// Whole Values compare, kind included: an int32 1 key does not match an int64 1 argument.
const Value* Map::findValue(const Value& key) const {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

// A missing key is appended with a null value, and a reference to that new entry is returned.
Value& Map::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  entries_.emplace_back(Value(key), Value());
  return entries_.back().second;
}

// A Value argument selects the template find, so keys of any kind work. An existing key keeps its
// position and only its value changes.
void Map::insertOrAssign(Value key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
  } else {
    entries_.emplace_back(std::move(key), std::move(value));
  }
}

// Keys are unique, so at most one entry matches. A missing key leaves the map unchanged and
// answers false.
bool Map::erase(const Value& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Vector equality checks size and then each pair in order, recursing through nested values.
bool Map::operator==(const Map& other) const { return entries_ == other.entries_; }

const char* Value::typeName() const {
  switch (type()) {
    case Type::null: return "null";
    case Type::boolean: return "bool";
    case Type::int32: return "int32";
    case Type::int64: return "int64";
    case Type::float64: return "double";
    case Type::string: return "string";
    case Type::bytes: return "bytes";
    case Type::list: return "list";
    case Type::map: return "map";
  }
  return "unknown";
}

bool Value::asBool() const {
  if (const bool* b = get_if<bool>()) return *b;
  wrongType("bool", *this);
}

// Either integer kind is accepted; an int32 is widened to int64.
int64_t Value::asInt() const {
  if (const int32_t* i = get_if<int32_t>()) return *i;
  if (const int64_t* i = get_if<int64_t>()) return *i;
  wrongType("integer", *this);
}

double Value::asDouble() const {
  if (const double* d = get_if<double>()) return *d;
  wrongType("double", *this);
}

const std::string& Value::asString() const {
  if (const std::string* s = get_if<std::string>()) return *s;
  wrongType("string", *this);
}

const Bytes& Value::asBytes() const {
  if (const Bytes* b = get_if<Bytes>()) return *b;
  wrongType("bytes", *this);
}

const List& Value::asList() const {
  if (const List* l = get_if<List>()) return *l;
  wrongType("list", *this);
}

const Map& Value::asMap() const {
  if (const Map* m = get_if<Map>()) return *m;
  wrongType("map", *this);
}

// The mutable accessors share the const type check and throw the same error.
List& Value::asList() { return const_cast<List&>(std::as_const(*this).asList()); }

Map& Value::asMap() { return const_cast<Map&>(std::as_const(*this).asMap()); }

std::string toDebugString(const Value& value) {
  std::string out;
  appendDebug(out, value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << toDebugString(value); }

}  // namespace engine
