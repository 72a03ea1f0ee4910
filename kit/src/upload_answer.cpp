#include "kit/src/upload_answer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringDecoder>
#include <algorithm>

namespace kit::internal {
namespace {

// The length of `body` without a multi-byte character that the cut left
// unfinished at its end.
qsizetype withoutCutCharacter(const QByteArray& body) {
  qsizetype lead = body.size();
  // A character is at most 4 bytes: its lead byte is among the last four.
  for (int back = 1; back <= 4 && back <= body.size(); ++back) {
    const auto byte = static_cast<uchar>(body[body.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    lead = body.size() - back;
    const int needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return needed > back ? lead : body.size();
  }
  return body.size();
}

}  // namespace

QString refusalLine(const QString& body) {
  qsizetype end = body.size();
  for (qsizetype i = 0; i < body.size(); ++i) {
    if (body[i] == u'\n' || body[i] == u'\r') {
      end = i;
      break;
    }
  }
  QString line = body.left(std::min(end, kMaxRefusalLine));
  // Never half of a surrogate pair at the cut.
  if (!line.isEmpty() && line.back().isHighSurrogate()) line.chop(1);
  return line;
}

UploadAnswer readUploadAnswer(int status, const QByteArray& body, bool complete) {
  using Kind = UploadAnswer::Kind;
  const QByteArrayView whole(body.constData(), complete ? body.size() : withoutCutCharacter(body));
  // Stateless: a sequence cut off at the end is an error, not a wait for more.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(whole);
  if (decoder.hasError()) return {Kind::malformed, QStringLiteral("upload answer is not valid UTF-8")};
  if (status != 200) return {Kind::failed, refusalLine(text)};
  if (!complete) return {Kind::malformed, QStringLiteral("upload answer is longer than 64 KiB")};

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
