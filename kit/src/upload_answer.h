#pragma once
// Reading the service's answer to a media upload. Qt Core only, so that the
// fuzz target takes it without the rest of the kit.
#include <QByteArray>
#include <QString>

namespace kit::internal {

struct UploadAnswer {
  enum class Kind {
    stored,     // a 200 whose body is a JSON object with a text "media_path": `text` is that path
    failed,     // another status: `text` is the body
    emptyPath,  // a 200 whose "media_path" is empty, null or absent
    malformed,   // not UTF-8, not JSON, not an object, "media_path" not text: `text` says which
  };
  Kind kind = Kind::malformed;
  QString text;
};

// The body is judged as UTF-8 first, whatever the status.
UploadAnswer readUploadAnswer(int status, const QByteArray& body);

}  // namespace kit::internal
