#pragma once
// Reading a storage file's content and its values. Qt Core only, so that the
// fuzz target takes it without the rest of the kit.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace kit::internal {

// The content when it is one JSON object; none for anything else.
std::optional<QJsonObject> parseStorageContent(const QByteArray& content);

// A stored value as T; none when it is of another type (an integer type
// takes only whole numbers in its range). Supported: bool, int, qint64,
// double, QString, QJsonArray, QStringList, QList<int>.
template <typename T>
std::optional<T> storedValueAs(const QJsonValue& value);

extern template std::optional<bool> storedValueAs<bool>(const QJsonValue&);
extern template std::optional<int> storedValueAs<int>(const QJsonValue&);
extern template std::optional<qint64> storedValueAs<qint64>(const QJsonValue&);
extern template std::optional<double> storedValueAs<double>(const QJsonValue&);
extern template std::optional<QString> storedValueAs<QString>(const QJsonValue&);
extern template std::optional<QJsonArray> storedValueAs<QJsonArray>(const QJsonValue&);
extern template std::optional<QStringList> storedValueAs<QStringList>(const QJsonValue&);
extern template std::optional<QList<int>> storedValueAs<QList<int>>(const QJsonValue&);

}  // namespace kit::internal
