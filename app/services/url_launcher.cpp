/*
 * Both UrlLauncher calls go through ask, which builds the argument map, awaits the host's answer
 * on the URL-launcher channel and turns every outcome into a bool, logging each failure with the
 * URL_LAUNCHER tag.
 */
#include "app/services/url_launcher.h"

#include <exception>

#include "app/services/host_channels.h"
#include "engine/errors.h"
#include "engine/value.h"
#include "kit/src/utils/log.h"

namespace app {

namespace {

const QString kTag = QStringLiteral("URL_LAUNCHER");

QCoro::Task<bool> ask(std::string method, QString url) {
  try {
    engine::Map arguments{{"url", url.toStdString()}};
    // Only a launch carries the external-application mode; canLaunch sends the address alone.
    if (method == "launch") arguments.insertOrAssign("mode", "externalApplication");
    const engine::MethodResult result = co_await callHost(kUrlLauncherChannel, method, std::move(arguments));
    // A success whose value is not a boolean counts as false, like an explicit false.
    if (result.isSuccess()) co_return result.value().isBool() && result.value().asBool();
    // A result that is neither a success nor an error means the host has no handler for the
    // method.
    kit::Logger::w(QStringLiteral("URL launcher ") + QString::fromStdString(method) + QStringLiteral(" failed: ") +
                       (result.isError() ? describeHostError(result.error())
                                         : describeNotImplemented(kUrlLauncherChannel, method)),
                   kTag);
  } catch (...) {
    kit::Logger::w(QStringLiteral("URL launcher ") + QString::fromStdString(method) + QStringLiteral(" failed: ") +
                       QString::fromUtf8(engine::describe(std::current_exception())),
                   kTag);
  }
  // Reached after either logged failure.
  co_return false;
}

}  // namespace

QCoro::Task<bool> UrlLauncher::canLaunch(QString url) { return ask("canLaunch", std::move(url)); }

QCoro::Task<bool> UrlLauncher::launchExternal(QString url) { return ask("launch", std::move(url)); }

}  // namespace app
