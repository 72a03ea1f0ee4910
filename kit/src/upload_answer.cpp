#include "kit/src/upload_answer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringDecoder>

namespace kit::internal {

UploadAnswer readUploadAnswer(int status, const QByteArray& body) {
  using Kind = UploadAnswer::Kind;
  // Stateless: a sequence cut off at the end is an error, not a wait for more.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(body);
  if (decoder.hasError()) return {Kind::malformed, QStringLiteral("upload answer is not valid UTF-8")};
  if (status != 200) return {Kind::failed, text};

  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    return {Kind::malformed, QStringLiteral("upload answer is not JSON: ") + parseError.errorString()};
  }
  if (!document.isObject()) return {Kind::malformed, QStringLiteral("upload answer is not a JSON object")};
  const QJsonValue value = document.object().value(QLatin1String("media_path"));
  if (!value.isString() && !value.isNull() && !value.isUndefined()) {
    return {Kind::malformed, QStringLiteral("upload answer's media_path is not text")};
  }
  const QString mediaPath = value.toString();
  if (mediaPath.isEmpty()) return {Kind::emptyPath, {}};
  return {Kind::stored, mediaPath};
}

}  // namespace kit::internal
