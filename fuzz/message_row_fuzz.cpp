// A message row laid out and drawn from an arbitrary message (the input as a
// ChatMessageItem in the wire encoding) at a fixed width: any message gives a
// row of some height that a few screens hold, a row drawn after it is laid
// out gives the same geometry, and what the row shows of a text is the start
// of that text. Run with -timeout: a message that stalls the row fails.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "TolvoAPI.pb.h"
#include "app/pages/chat/chat_message_row.h"

namespace app::chat {
// The row extracts media paths before asking for a picture; this target
// draws none, so the path is taken as it is.
QString extractMediaPath(const QString& pathOrUrl) { return pathOrUrl; }
}  // namespace app::chat

namespace {

constexpr int kWidth = 300;
// Some thousands of characters of text at the narrowest bubble, with a quote
// and the header: a few screens, never the whole of a huge text.
constexpr int kTallest = 40'000;

}  // namespace

// Fontconfig keeps its caches for the life of the process; leaks of our own
// code are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication application(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ChatMessageItem message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return 0;
  app::chat::MessageRowDelegate rows;
  rows.setContext({QStringLiteral("me"), true, [](std::int64_t) { return 1.0; }, {}});
  const app::chat::RowGeometry geometry = rows.geometry(message, kWidth);
  if (geometry.height <= 0 || geometry.height > kTallest) std::abort();

  QImage image(kWidth, 64, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  rows.paintRow(painter, QRect(0, 0, kWidth, geometry.height), message);
  painter.end();
  if (rows.geometry(message, kWidth).height != geometry.height) std::abort();
  // A kept row is laid out once, whatever is asked of it afterwards.
  if (message.messageid() != 0 && rows.takeLayoutCount() != 1) std::abort();

  rows.hitTest(message, kWidth, geometry.bubble.center());
  if (rows.beginSelection(message, kWidth, geometry.bubble.topLeft())) {
    rows.extendSelection(message, kWidth, {kWidth, geometry.height});
    if (rows.hasSelection() && rows.selectedText().isEmpty()) std::abort();
  }
  return 0;
}
