// The storage file's reader on arbitrary bytes: content that opens as an
// object reads back the same after the container writes it (or an open would
// lose what the last run saved), and each value's typed reads agree with one
// another: a whole number is an integer and a double alike, a list of texts or
// of integers is a list of the same length.
#include <QJsonDocument>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/src/utils/storage_format.h"

namespace {

using kit::internal::storedValueAs;

void checkValue(const QJsonValue& value) {
  const auto asInt = storedValueAs<int>(value);
  const auto asInt64 = storedValueAs<qint64>(value);
  const auto asDouble = storedValueAs<double>(value);
  if (asInt && (!asInt64 || *asInt64 != *asInt)) std::abort();
  if (asInt64 && (!asDouble || static_cast<double>(*asInt64) != *asDouble)) std::abort();
  if (asDouble && !std::isfinite(*asDouble)) std::abort();
  if (storedValueAs<bool>(value).has_value() != value.isBool()) std::abort();
  if (storedValueAs<QString>(value).has_value() != value.isString()) std::abort();
  const auto asArray = storedValueAs<QJsonArray>(value);
  if (asArray.has_value() != value.isArray()) std::abort();
  if (const auto texts = storedValueAs<QStringList>(value); texts && texts->size() != asArray->size()) std::abort();
  if (const auto numbers = storedValueAs<QList<int>>(value); numbers && numbers->size() != asArray->size()) {
    std::abort();
  }
  if (asArray) {
    for (const QJsonValue element : *asArray) checkValue(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray content = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
  const std::optional<QJsonObject> object = kit::internal::parseStorageContent(content);
  if (!object) return 0;
  for (auto it = object->begin(); it != object->end(); ++it) checkValue(it.value());
  // What the container writes back: compact JSON of the same object.
  const QByteArray written = QJsonDocument(*object).toJson(QJsonDocument::Compact);
  const std::optional<QJsonObject> reread = kit::internal::parseStorageContent(written);
  if (!reread || *reread != *object) std::abort();
  return 0;
}
