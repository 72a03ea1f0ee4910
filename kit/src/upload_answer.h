#pragma once
// Reading the service's answer to a media upload. Qt Core only, so that the
// fuzz target takes it without the rest of the kit.
#include <QByteArray>
#include <QString>

namespace kit::internal {

// No more of an answer is read than this: a media path fits many times over,
// and a refusal is shown by its first line.
constexpr qsizetype kMaxUploadAnswer = 64 * 1024;
// The longest first line a refusal shows, in characters.
constexpr qsizetype kMaxRefusalLine = 200;

struct UploadAnswer {
  enum class Kind {
    stored,     // a 200 whose body is a JSON object with a text "media_path": `text` is that path
    failed,     // another status: `text` is the first line of the body (refusalLine)
    emptyPath,  // a 200 whose "media_path" is empty, null or absent
    malformed,  // not UTF-8, not JSON, not an object, "media_path" not text, too long: `text` says which
  };
  Kind kind = Kind::malformed;
  QString text;
};

// `body` is what was read of the answer; `complete` is false when the answer
// went on beyond it (it was cut at kMaxUploadAnswer), and then a multi-byte
// character cut at the end is no encoding error. The body is judged as UTF-8
// first, whatever the status.
UploadAnswer readUploadAnswer(int status, const QByteArray& body, bool complete = true);

// The first line of a refusal, without its line break, at most
// kMaxRefusalLine characters: what the failure and the log line carry.
QString refusalLine(const QString& body);

}  // namespace kit::internal
