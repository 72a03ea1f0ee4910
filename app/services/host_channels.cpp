/*
 * Holds the process-wide messenger pointer and turns host channel calls into awaitable results.
 * callHost reads the pointer once, answers not implemented when it is null, and otherwise builds a
 * short-lived MethodChannel for that single call. The describe functions format outcomes that are
 * not a success for log lines.
 */
#include "app/services/host_channels.h"

#include "engine/method_channel.h"

namespace app {
namespace {

engine::BinaryMessenger* g_messenger = nullptr;

}  // namespace

void setHostMessenger(engine::BinaryMessenger* messenger) { g_messenger = messenger; }

engine::BinaryMessenger* hostMessenger() { return g_messenger; }

QCoro::Task<engine::MethodResult> callHost(std::string channel, std::string method, engine::Value arguments) {
  engine::BinaryMessenger* messenger = g_messenger;
  if (!messenger) co_return engine::MethodResult::notImplemented();
  engine::MethodChannel handle(*messenger, std::move(channel));
  co_return co_await handle.invokeMethod(std::move(method), std::move(arguments));
}

QString describeHostError(const engine::MethodError& error) {
  QString text = QString::fromStdString(error.code) + QStringLiteral(": ") + QString::fromStdString(error.message);
  // For example, code E, message m and null details give "E: m"; non-null details are appended in
  // parentheses.
  if (!error.details.isNull())
    text += QStringLiteral(" (") + QString::fromStdString(engine::toDebugString(error.details)) + QLatin1Char(')');
  return text;
}

QString describeNotImplemented(const std::string& channel, const std::string& method) {
  return QStringLiteral("no implementation of %1 on %2")
      .arg(QString::fromStdString(method), QString::fromStdString(channel));
}

}  // namespace app
