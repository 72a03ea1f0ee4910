/*
 * Hands a file to the system share sheet through the host's share channel, or to a test handler
 * set with overrideShareSheet. The answer maps to a ShareResult: "saved" gives saved, and
 * "dismissed" gives not saved with an empty error. Any other value, an error reply, a missing
 * plugin or an exception gives not saved with a reason.
 */
#include "app/services/share_sheet.h"

#include <utility>

#include "app/services/host_channels.h"
#include "engine/errors.h"
#include "engine/qt_value.h"

namespace app {
namespace {

ShareSheetHandler& handlerOverride() {
  // Empty by default, which selects the plugin's sheet.
  static ShareSheetHandler handler;
  return handler;
}

}  // namespace

void overrideShareSheet(ShareSheetHandler handler) { handlerOverride() = std::move(handler); }

QCoro::Task<ShareResult> ShareSheet::shareFile(QString path, QString suggestedName, QString mimeType) {
  try {
    // A copy: the handler may replace itself while it runs.
    if (const ShareSheetHandler handler = handlerOverride()) {
      co_return handler(ShareRequest{path, suggestedName, mimeType});
    }
    engine::Map arguments;
    arguments["path"] = engine::fromQString(path);
    arguments["name"] = engine::fromQString(suggestedName);
    arguments["mimeType"] = engine::fromQString(mimeType);
    const engine::MethodResult reply = co_await callHost(kShareChannel, "shareFile", std::move(arguments));
    if (reply.isError()) {
      const engine::MethodError& error = reply.error();
      // The error's message is preferred; the code is used only when the message is empty.
      co_return ShareResult{false, QString::fromStdString(error.message.empty() ? error.code : error.message)};
    }
    if (reply.isNotImplemented()) {
      co_return ShareResult{false, describeNotImplemented(kShareChannel, "shareFile")};
    }
    const engine::Value& value = reply.value();
    if (value.isString() && value.asString() == "saved") co_return ShareResult{true, {}};
    if (value.isString() && value.asString() == "dismissed") co_return ShareResult{false, {}};
    // Any other value, including another string or null, is a failure whose text shows the value.
    co_return ShareResult{false, QStringLiteral("unexpected answer: ") +
                                     QString::fromStdString(engine::toDebugString(value))};
  } catch (...) {
    co_return ShareResult{false, QString::fromUtf8(engine::describe(std::current_exception()))};
  }
}

}  // namespace app
