// A plugin library for the engine's tests: registers "engine.test/plugin",
// which answers "name" with the registrar's plugin name.
#include <memory>

#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "engine/qt_value.h"

extern "C" void EngineTestPluginRegisterWithRegistrar(engine::PluginRegistrar* registrar) {
  static std::unique_ptr<engine::MethodChannel> channel;
  channel = std::make_unique<engine::MethodChannel>(registrar->messenger(), "engine.test/plugin");
  const QString name = registrar->name();
  channel->setMethodCallHandler([name](const engine::MethodCall& call, engine::MethodReply reply) {
    if (call.method == "name") {
      reply.success(engine::fromQString(name));
    } else {
      reply.notImplemented();
    }
  });
}
