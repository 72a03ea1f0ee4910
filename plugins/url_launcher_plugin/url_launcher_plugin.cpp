#include "plugins/url_launcher_plugin/url_launcher_plugin.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>
#include <memory>
#include <string>

#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "engine/value.h"

namespace {

constexpr char kChannelName[] = "tolvo/url_launcher";

// The address of a call, or an empty URL when the arguments hold none.
QUrl addressOf(const engine::Value& arguments) {
  if (!arguments.isMap()) return {};
  const engine::Value* url = arguments.asMap().find("url");
  if (!url || !url->isString()) return {};
  return QUrl(QString::fromStdString(url->asString()), QUrl::StrictMode);
}

// Absolute addresses of a scheme the desktop has a handler for; never a
// scheme-less text that the system would take for a file or a command.
bool canOpen(const QUrl& url) {
  if (!url.isValid() || url.isRelative()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("mailto");
}

class Plugin {
 public:
  static Plugin& instance() {
    static Plugin* plugin = new Plugin;  // never destroyed: the channel may outlive static destruction
    return *plugin;
  }

  void attach(engine::BinaryMessenger& messenger) {
    channel_ = std::make_unique<engine::MethodChannel>(messenger, kChannelName);
    channel_->setMethodCallHandler([](const engine::MethodCall& call, engine::MethodReply reply) {
      if (call.method == "canLaunch") {
        reply.success(canOpen(addressOf(call.arguments)));
      } else if (call.method == "launch") {
        const QUrl url = addressOf(call.arguments);
        reply.success(canOpen(url) && QDesktopServices::openUrl(url));
      } else {
        reply.notImplemented();
      }
    });
  }

 private:
  std::unique_ptr<engine::MethodChannel> channel_;
};

}  // namespace

extern "C" void UrlLauncherPluginRegisterWithRegistrar(engine::PluginRegistrar* registrar) {
  if (!registrar) return;
  Plugin::instance().attach(registrar->messenger());
}
