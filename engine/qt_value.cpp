/*
 * Converts channel values to and from Qt text and QVariant, recursing through lists and maps so a
 * nested value converts in one call. toQVariant maps each Value kind to one QVariant type.
 * fromQVariant goes by the variant's type id and folds several Qt integer and float types into the
 * nearest value kind. It throws ValueTypeError for anything it cannot represent. Text crosses as
 * UTF-8 in both directions.
 */
#include "engine/qt_value.h"

#include <QByteArray>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>
#include <algorithm>
#include <limits>

namespace engine {

// The size is passed explicitly, so the view need not be null-terminated and embedded zero bytes
// stay in the text.
QString toQString(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString toQString(const Value& value) { return toQString(std::string_view(value.asString())); }

Value fromQString(const QString& text) { return Value(text.toStdString()); }

QVariant toQVariant(const Value& value) {
  switch (value.type()) {
    case Value::Type::null: return QVariant();
    case Value::Type::boolean: return QVariant(value.asBool());
    // Each integer kind maps to its own Qt type, int or qlonglong, so fromQVariant turns them back
    // into the same kind.
    case Value::Type::int32: return QVariant(static_cast<int>(*value.get_if<int32_t>()));
    case Value::Type::int64: return QVariant(static_cast<qlonglong>(*value.get_if<int64_t>()));
    case Value::Type::float64: return QVariant(value.asDouble());
    case Value::Type::string: return QVariant(toQString(value));
    case Value::Type::bytes: {
      const Bytes& b = value.asBytes();
      return QVariant(QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size())));
    }
    case Value::Type::list: {
      QVariantList list;
      list.reserve(static_cast<qsizetype>(value.asList().size()));
      for (const Value& item : value.asList()) list.append(toQVariant(item));
      return list;
    }
    case Value::Type::map: {
      QVariantMap map;
      for (const auto& [key, item] : value.asMap()) {
        // QVariantMap keys are QString, so a map with an integer or other non-string key cannot be
        // carried; the whole conversion throws rather than dropping that entry.
        if (!key.isString()) throw ValueTypeError(std::string("cannot convert a map with a ") + key.typeName() +
                                                  " key to QVariantMap");
        map.insert(toQString(key), toQVariant(item));
      }
      return map;
    }
  }
  // Reached by no listed kind; it only gives every path a return value.
  return QVariant();
}

Value fromQVariant(const QVariant& variant) {
  // Invalid variants, and null variants of any type other than QString or QByteArray, end here as
  // null.
  if (!variant.isValid() || variant.isNull()) {
    // A null QString or QByteArray is still a text or bytes value.
    if (!variant.isValid() || (variant.typeId() != QMetaType::QString && variant.typeId() != QMetaType::QByteArray)) {
      return Value();
    }
  }
  switch (variant.typeId()) {
    case QMetaType::Bool: return Value(variant.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::SChar:
      return Value(static_cast<int32_t>(variant.toInt()));
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
      // A UInt above 2147483647 would not fit an int32, so these types go through toUInt and
      // int64.
      return Value::integer(static_cast<int64_t>(variant.toUInt()));
    case QMetaType::Long:
    case QMetaType::LongLong:
      return Value(static_cast<int64_t>(variant.toLongLong()));
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
      const qulonglong v = variant.toULongLong();
      // Values up to the int64 maximum convert; 9223372036854775808 and above throw instead of
      // wrapping to a negative number.
      if (v > static_cast<qulonglong>(std::numeric_limits<int64_t>::max())) {
        throw ValueTypeError("unsigned integer too large for a 64-bit value");
      }
      return Value::integer(static_cast<int64_t>(v));
    }
    case QMetaType::Double:
    case QMetaType::Float:
      return Value(variant.toDouble());
    case QMetaType::QString: return fromQString(variant.toString());
    case QMetaType::QByteArray: {
      const QByteArray b = variant.toByteArray();
      return Value(Bytes(b.begin(), b.end()));
    }
    case QMetaType::QStringList: {
      List list;
      for (const QString& s : variant.toStringList()) list.push_back(fromQString(s));
      return Value(std::move(list));
    }
    case QMetaType::QVariantList: {
      List list;
      for (const QVariant& item : variant.toList()) list.push_back(fromQVariant(item));
      return Value(std::move(list));
    }
    case QMetaType::QVariantMap: {
      Map map;
      const QVariantMap m = variant.toMap();
      // QVariantMap iterates in ascending key order, so the entries are inserted already sorted.
      for (auto it = m.cbegin(); it != m.cend(); ++it) map.insertOrAssign(fromQString(it.key()), fromQVariant(it.value()));
      return Value(std::move(map));
    }
    case QMetaType::QVariantHash: {
      const QVariantHash h = variant.toHash();
      QStringList keys = h.keys();
      // QVariantHash iteration order is unspecified, so the keys are sorted first to make the
      // resulting map's order depend only on the contents.
      std::sort(keys.begin(), keys.end());
      Map map;
      for (const QString& key : keys) map.insertOrAssign(fromQString(key), fromQVariant(h.value(key)));
      return Value(std::move(map));
    }
    default:
      throw ValueTypeError(std::string("cannot convert a QVariant of type ") + variant.typeName() +
                           " to a channel value");
  }
}

}  // namespace engine
