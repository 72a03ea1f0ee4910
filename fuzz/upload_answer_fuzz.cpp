// The upload answer's parser on arbitrary bytes, the first two of them picking
// the status (200 when the first is below 0xC0, else 100 + the low 14 bits
// modulo 500): every answer is judged one way, a stored media path only from a
// 200 with a JSON object that holds it, and a failure always says why.
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/src/upload_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Mostly 200, so that the body's own checks are reached.
  const int status = data[0] < 0xC0 ? 200 : 100 + (((data[0] & 0x3F) << 8) | data[1]) % 500;
  const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
  using Kind = kit::internal::UploadAnswer::Kind;
  const kit::internal::UploadAnswer answer = kit::internal::readUploadAnswer(status, body);
  switch (answer.kind) {
    case Kind::stored: {
      if (status != 200 || answer.text.isEmpty()) std::abort();
      if (QJsonDocument::fromJson(body).object().value(QLatin1String("media_path")).toString() != answer.text) {
        std::abort();
      }
      break;
    }
    case Kind::failed:
      if (status == 200 || answer.text != kit::internal::refusalLine(QString::fromUtf8(body))) std::abort();
      if (answer.text.size() > kit::internal::kMaxRefusalLine) std::abort();
      break;
    case Kind::emptyPath:
      if (status != 200) std::abort();
      break;
    case Kind::malformed:
      if (answer.text.isEmpty()) std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}
