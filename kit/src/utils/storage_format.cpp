/*
 * Parses a storage file's bytes into a JSON object and turns one stored JSON value into a
 * requested C++ type, giving none instead of throwing on any mismatch. The integer helper serves
 * both the int and qint64 reads and each element of a QList<int>, so one whole-number and range
 * rule holds for all of them. Only the explicitly instantiated types can be linked against, and
 * any other T stops the build at the static_assert.
 */
#include "kit/src/utils/storage_format.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <limits>
#include <type_traits>

namespace kit::internal {

namespace {

// Goes through qint64 first. QJsonValue::toInteger returns its default when the number is not a
// whole qint64, so the minimum qint64 is used as a sentinel default to detect that case.
template <typename I>
std::optional<I> toInteger(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const qint64 sentinel = std::numeric_limits<qint64>::min();
  const qint64 n = value.toInteger(sentinel);
  // A real minimum qint64 also returns the sentinel, so a second call with default 0 separates the
  // cases. For 2.5 the calls give the sentinel and 0, so the result is none. For -2^63 both calls
  // give -2^63, so it is kept.
  if (n == sentinel && value.toInteger(0) == 0) return std::nullopt;  // not a whole qint64
  // Narrows to I. For example, 3000000000 is a whole qint64 but is none for int.
  if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) return std::nullopt;
  return static_cast<I>(n);
}

}  // namespace

// A syntax error and valid JSON whose top level is an array or a scalar both give none, so a
// caller cannot tell them apart.
std::optional<QJsonObject> parseStorageContent(const QByteArray& content) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(content, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

// Each branch checks the JSON type before converting and never coerces. The text "5" is none for
// int, and true is none for int.
template <typename T>
std::optional<T> storedValueAs(const QJsonValue& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.isBool()) return std::nullopt;
    return value.toBool();
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, qint64>) {
    // Only whole numbers pass. 5.0 gives 5, and 5.5 gives none.
    return toInteger<T>(value);
  } else if constexpr (std::is_same_v<T, double>) {
    // Any JSON number is accepted, including one written without a fraction.
    if (!value.isDouble()) return std::nullopt;
    return value.toDouble();
  } else if constexpr (std::is_same_v<T, QString>) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
  } else if constexpr (std::is_same_v<T, QJsonArray>) {
    if (!value.isArray()) return std::nullopt;
    return value.toArray();
  } else if constexpr (std::is_same_v<T, QStringList>) {
    // A single non-string element makes the whole list none rather than a partial list. An empty
    // array gives an empty list.
    if (!value.isArray()) return std::nullopt;
    QStringList out;
    for (const QJsonValue element : value.toArray()) {
      if (!element.isString()) return std::nullopt;
      out.append(element.toString());
    }
    return out;
  } else if constexpr (std::is_same_v<T, QList<int>>) {
    if (!value.isArray()) return std::nullopt;
    const QJsonArray array = value.toArray();
    QList<int> out;
    out.reserve(array.size());
    for (const QJsonValue element : array) {
      // Each element follows the same whole-number and int-range rule as a scalar int read.
      const auto n = toInteger<int>(element);
      if (!n) return std::nullopt;
      out.append(*n);
    }
    return out;
  } else {
    // The condition depends on T, so the assertion fires only when an unsupported type is
    // instantiated.
    static_assert(!sizeof(T*), "unsupported storage type");
  }
}

template std::optional<bool> storedValueAs<bool>(const QJsonValue&);
template std::optional<int> storedValueAs<int>(const QJsonValue&);
template std::optional<qint64> storedValueAs<qint64>(const QJsonValue&);
template std::optional<double> storedValueAs<double>(const QJsonValue&);
template std::optional<QString> storedValueAs<QString>(const QJsonValue&);
template std::optional<QJsonArray> storedValueAs<QJsonArray>(const QJsonValue&);
template std::optional<QStringList> storedValueAs<QStringList>(const QJsonValue&);
template std::optional<QList<int>> storedValueAs<QList<int>>(const QJsonValue&);

}  // namespace kit::internal
