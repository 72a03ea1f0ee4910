#pragma once
// Conversions between channel values and Qt types, kept out of value.h so the
// codec stays free of Qt.
#include <QString>
#include <QVariant>
#include <string_view>

#include "engine/value.h"

namespace engine {

QString toQString(std::string_view utf8);
// The text of a string value; throws ValueTypeError on another kind.
QString toQString(const Value& value);
Value fromQString(const QString& text);

// null <-> invalid QVariant, bool, int32 <-> int, int64 <-> qlonglong, double,
// string <-> QString, bytes <-> QByteArray, list <-> QVariantList, map <->
// QVariantMap. QVariantMap sorts its keys, so a map's insertion order is lost
// on the way to Qt, and its keys must be strings. From Qt, QVariantHash is
// taken in sorted key order, QStringList as a list, unsigned and float types
// as the nearest kind; other types throw ValueTypeError.
QVariant toQVariant(const Value& value);
Value fromQVariant(const QVariant& variant);

}  // namespace engine
