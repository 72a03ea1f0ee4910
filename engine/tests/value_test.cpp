/*
 * Tests the channel value type and its Qt bridge with GoogleTest. It checks how a C++ type picks
 * an integer kind, how typed accessors reject other kinds, how Map orders and compares entries,
 * and how values survive a trip through QVariant. Every comparison uses Value's own equality, so
 * integer kind and map order count in each expectation.
 */
#include "engine/value.h"

#include <gtest/gtest.h>

#include <QPoint>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>
#include <limits>

#include "engine/qt_value.h"

namespace {

using engine::Bytes;
using engine::List;
using engine::Map;
using engine::Value;
using Type = engine::Value::Type;

// Each case pairs a built Value with the kind and number it must report. Value::integer(int32Max +
// 1), which is 2147483648, falls outside int32 and is stored as int64. uint32_t max is a 4-byte
// unsigned type, so it goes through integer() and also lands in int64 as 4294967295.
TEST(Value, IntegersKeepTheirKind) {
  constexpr int64_t int32Max = std::numeric_limits<int32_t>::max();
  constexpr int64_t int32Min = std::numeric_limits<int32_t>::min();
  const struct {
    const char* name;
    Value value;
    Type type;
    int64_t number;
  } cases[] = {
      {"int", Value(5), Type::int32, 5},
      {"short", Value(short{-3}), Type::int32, -3},
      {"int64_t_small", Value(int64_t{5}), Type::int64, 5},
      {"long_long", Value(7LL), Type::int64, 7},
      {"integer_fits", Value::integer(int32Max), Type::int32, int32Max},
      {"integer_min_fits", Value::integer(int32Min), Type::int32, int32Min},
      {"integer_above", Value::integer(int32Max + 1), Type::int64, int32Max + 1},
      {"integer_below", Value::integer(int32Min - 1), Type::int64, int32Min - 1},
      {"unsigned_small", Value(5u), Type::int32, 5},
      {"uint32_max", Value(std::numeric_limits<uint32_t>::max()), Type::int64, 0xFFFFFFFFll},
      {"size_t_small", Value(size_t{3}), Type::int32, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.type(), c.type) << c.name;
    EXPECT_EQ(c.value.asInt(), c.number) << c.name;
  }
  // uint64_t max is above INT64_MAX, so the unsigned constructor throws before storing anything.
  EXPECT_THROW(Value(std::numeric_limits<uint64_t>::max()), std::out_of_range);
  // The variant compares its alternative index first, so int32 1 and int64 1 differ.
  EXPECT_NE(Value(1), Value(int64_t{1})) << "kinds are part of the value";
}

TEST(Value, TypedAccessRejectsOtherKinds) {
  EXPECT_THROW(Value("5").asInt(), engine::ValueTypeError);
  EXPECT_THROW(Value(5).asString(), engine::ValueTypeError);
  EXPECT_THROW(Value(1).asDouble(), engine::ValueTypeError);
  EXPECT_THROW(Value().asBool(), engine::ValueTypeError);
  EXPECT_THROW(Value(List{}).asMap(), engine::ValueTypeError);
  // The message names the wanted kind first and the held kind second, taken from typeName().
  try {
    Value(true).asString();
  } catch (const engine::ValueTypeError& e) {
    EXPECT_STREQ(e.what(), "expected string, got bool");
  }
  // A null const char* leaves the value null instead of building a string.
  EXPECT_EQ(Value(static_cast<const char*>(nullptr)).type(), Type::null);
  EXPECT_EQ(*Value(Bytes{1}).get_if<Bytes>(), Bytes{1});
  // get_if answers nullptr for another kind, where the as* accessors throw.
  EXPECT_EQ(Value(1).get_if<std::string>(), nullptr);
}

TEST(Map, KeepsInsertionOrderAndUniqueKeys) {
  // The initializer list goes through insertOrAssign, so the second "b" replaces 1 with 3 at
  // position 0.
  Map m{{"b", 1}, {"a", 2}, {"b", 3}};  // the repeat overwrites in place
  m["c"] = "new";
  m.insertOrAssign("a", 4);
  // This int32 key sits beside the string keys; string lookups never match it.
  m.insertOrAssign(Value(1), "int key");
  std::vector<Value> keys;
  for (const auto& [key, value] : m) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<Value>{Value("b"), Value("a"), Value("c"), Value(1)}));
  EXPECT_EQ(*m.find("b"), Value(3));
  EXPECT_EQ(*m.find("a"), Value(4));
  EXPECT_EQ(*m.find(Value(1)), Value("int key"));
  // Keys compare with their kind, so an int64 1 misses the int32 1 key.
  EXPECT_EQ(m.find(Value(int64_t{1})), nullptr);
  EXPECT_EQ(m.find("zzz"), nullptr);

  // operator[] on a missing key appends a null entry, giving five entries: b, a, c, 1, d.
  Value& fresh = m["d"];
  EXPECT_TRUE(fresh.isNull());
  EXPECT_EQ(m.size(), 5u);
  EXPECT_TRUE(m.erase(Value("a")));
  // The key is already gone, so the second erase reports false.
  EXPECT_FALSE(m.erase(Value("a")));
  EXPECT_FALSE(m.contains("a"));
}

TEST(Map, EqualityIsDeepAndOrderSensitive) {
  const Map a{{"x", List{Value(1), Value(Map{{"y", 2.0}})}}, {"z", true}};
  Map b{{"x", List{Value(1), Value(Map{{"y", 2.0}})}}, {"z", true}};
  EXPECT_EQ(a, b);
  // The non-const accessors reach into the nested map; deep equality then sees 2.5 against 2.0.
  b.find("x")->asList()[1].asMap()["y"] = 2.5;
  EXPECT_NE(a, b);
  // Map equality compares entry vectors in order, so the same pairs in another order are unequal.
  EXPECT_NE((Map{{"a", 1}, {"b", 2}}), (Map{{"b", 2}, {"a", 1}}));
}

TEST(QtValue, ConvertsToQVariantAndBack) {
  const Value v(Map{{"text", "中文"},
                    {"i32", 7},
                    {"i64", int64_t{1} << 40},
                    {"d", 0.25},
                    {"b", true},
                    {"n", Value()},
                    {"bytes", Bytes{0, 255}},
                    {"list", List{Value("a"), Value(1)}}});
  const QVariant q = engine::toQVariant(v);
  const QVariantMap map = q.toMap();
  EXPECT_EQ(map.value("text").toString(), QString::fromUtf8("中文"));
  // The two integer kinds map to distinct Qt types (Int and LongLong), which is how the kind
  // survives the round trip.
  EXPECT_EQ(map.value("i32").typeId(), QMetaType::Int);
  EXPECT_EQ(map.value("i64").typeId(), QMetaType::LongLong);
  EXPECT_EQ(map.value("bytes").toByteArray(), QByteArray("\x00\xFF", 2));
  // A null Value becomes an invalid QVariant.
  EXPECT_FALSE(map.value("n").isValid());

  // QVariantMap sorts its keys; everything else comes back as it was.
  Map sorted;
  // The expected map is rebuilt in sorted key order, because equality is order-sensitive.
  for (const char* key : {"b", "bytes", "d", "i32", "i64", "list", "n", "text"}) {
    sorted.insertOrAssign(key, *v.asMap().find(key));
  }
  EXPECT_EQ(engine::fromQVariant(q), Value(sorted));
}

TEST(QtValue, ConvertsQtOnlyKindsToTheNearestValue) {
  EXPECT_EQ(engine::fromQVariant(QVariant(QStringList{"a", "b"})), Value(List{Value("a"), Value("b")}));
  EXPECT_EQ(engine::fromQVariant(QVariant(uint(5))), Value(5));
  // 0xFFFFFFFF does not fit int32, so it comes back as int64.
  EXPECT_EQ(engine::fromQVariant(QVariant(uint(0xFFFFFFFF))), Value(int64_t{0xFFFFFFFF}));
  // A null QString becomes an empty string, not a null Value.
  EXPECT_EQ(engine::fromQVariant(QVariant(QString())), Value(""));
  // 1.5 is exact in both float and double, so widening gives an equal value.
  EXPECT_EQ(engine::fromQVariant(QVariant(1.5f)), Value(1.5));
  QVariantHash hash{{"z", 1}, {"a", 2}};
  // The expected result lists keys in sorted order ("a" before "z").
  EXPECT_EQ(engine::fromQVariant(QVariant(hash)), Value(Map{{"a", 2}, {"z", 1}}));
  // 2^63 is above INT64_MAX, so the conversion throws instead of wrapping.
  EXPECT_THROW(engine::fromQVariant(QVariant(qulonglong(1) << 63)), engine::ValueTypeError);
  EXPECT_THROW(engine::fromQVariant(QVariant(QPoint(1, 2))), engine::ValueTypeError);
  // A map with a non-string key has no QVariantMap form and is rejected.
  EXPECT_THROW(engine::toQVariant(Value(Map{{Value(1), 2}})), engine::ValueTypeError);
  EXPECT_EQ(engine::toQString(engine::fromQString(QString::fromUtf8("節點"))), QString::fromUtf8("節點"));
}

}  // namespace
