// A file message's content on arbitrary UTF-8: the name is what comes before
// the first bar, the size what lies between the first and the second, the
// extension the name's lower-cased end after its last dot.
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/pages/chat/chat_markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString content = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  const app::chat::FileContent file = app::chat::parseFileContent(content);
  const QStringList parts = content.split(u'|');
  if (file.name != parts.first()) std::abort();
  if (file.size != (parts.size() >= 2 ? parts[1] : QString())) std::abort();
  if (file.name.contains(u'|') || file.size.contains(u'|')) std::abort();
  const qsizetype dot = file.name.lastIndexOf(u'.');
  if (file.extension != (dot < 0 ? file.name : file.name.mid(dot + 1)).toLower()) std::abort();
  return 0;
}
