#pragma once
// The values that cross a channel: null, bool, 32- and 64-bit integers (kept
// apart), double, UTF-8 text, bytes, list and an insertion-ordered map.
// Plain C++ on purpose: the codec built on it compiles without Qt.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace engine {

class Value;
using Bytes = std::vector<uint8_t>;
using List = std::vector<Value>;

namespace internal {
class CodecReader;
}

// A map that keeps its keys in insertion order. Keys are unique; assigning to
// an existing key keeps its position. Lookups are linear: channel maps are small.
class Map {
 public:
  using Entry = std::pair<Value, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map() = default;
  // A repeated key overwrites the earlier value in the earlier position.
  Map(std::initializer_list<Entry> entries);

  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Any kind of key. A template only so that a text argument picks the
  // string_view overload above instead of being ambiguous.
  template <typename K>
    requires std::same_as<K, Value>
  const Value* find(const K& key) const {
    return findValue(key);
  }
  template <typename K>
    requires std::same_as<K, Value>
  Value* find(const K& key) {
    return const_cast<Value*>(findValue(key));
  }
  bool contains(std::string_view key) const;

  // Inserts a null value at the end when the key is missing.
  Value& operator[](std::string_view key);
  void insertOrAssign(Value key, Value value);
  bool erase(const Value& key);

  // Order matters: maps with the same entries in another order differ, as
  // their encodings do.
  bool operator==(const Map& other) const;

 private:
  friend class internal::CodecReader;
  const Value* findValue(const Value& key) const;
  std::vector<Entry> entries_;
};

// Thrown by the typed accessors when the value holds another kind.
class ValueTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Value {
 public:
  enum class Type { null, boolean, int32, int64, float64, string, bytes, list, map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Integers keep the kind of their C++ type: int32_t (and smaller) stays
  // 32-bit, int64_t stays 64-bit. Unsigned types have no kind of their own and
  // take the smallest that holds them; beyond INT64_MAX they throw
  // std::out_of_range.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) <= 4) {
        data_ = static_cast<int32_t>(v);
      } else {
        data_ = static_cast<int64_t>(v);
      }
    } else if constexpr (sizeof(T) < 4) {
      data_ = static_cast<int32_t>(v);
    } else {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw std::out_of_range("integer too large for a 64-bit value");
      }
      data_ = integer(static_cast<int64_t>(v)).data_;
    }
  }
  Value(double d) : data_(d) {}
  Value(const char* s) {
    if (s) data_ = std::string(s);
  }
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Bytes b) : data_(std::move(b)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Map m) : data_(std::move(m)) {}

  // 32-bit when it fits, else 64-bit: how the application writes integers.
  static Value integer(int64_t v) {
    Value out;
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      out.data_ = static_cast<int32_t>(v);
    } else {
      out.data_ = v;
    }
    return out;
  }

  Type type() const { return static_cast<Type>(data_.index()); }
  const char* typeName() const;

  bool isNull() const { return std::holds_alternative<std::monostate>(data_); }
  bool isBool() const { return is<bool>(); }
  bool isInt() const { return is<int32_t>() || is<int64_t>(); }  // either kind
  bool isDouble() const { return is<double>(); }
  bool isString() const { return is<std::string>(); }
  bool isBytes() const { return is<Bytes>(); }
  bool isList() const { return is<List>(); }
  bool isMap() const { return is<Map>(); }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(data_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&data_);
  }

  // Typed access; each throws ValueTypeError on another kind.
  bool asBool() const;
  int64_t asInt() const;  // from either integer kind
  double asDouble() const;
  const std::string& asString() const;
  const Bytes& asBytes() const;
  const List& asList() const;
  const Map& asMap() const;
  List& asList();
  Map& asMap();

  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, Bytes, List, Map> data_;
};

inline size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }
inline bool Map::contains(std::string_view key) const { return find(key) != nullptr; }

// A readable rendering for logs and test failures, e.g. {"port": 443, "tags": ["a"]}.
// Integers show their kind only where it is not the default: 5 (int32), 5L (int64).
std::string toDebugString(const Value& value);
std::ostream& operator<<(std::ostream& out, const Value& value);

}  // namespace engine
