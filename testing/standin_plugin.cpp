#include "testing/standin_plugin.h"

#include <QLibrary>
#include <QtGlobal>
#include <stdexcept>

namespace testing_support {

StandInPlugin::StandInPlugin(engine::BinaryMessenger& platformEnd, const QString& libraryPath,
                             const QByteArray& testModes) {
  QLibrary library(libraryPath);
  auto registerPlugin =
      reinterpret_cast<engine::PluginRegisterFunction>(library.resolve("TolvoVpnKitPluginCApiRegisterWithRegistrar"));
  if (!registerPlugin) throw std::runtime_error("stand-in plugin: " + library.errorString().toStdString());
  // What an earlier test left running in the library is gone.
  if (auto reset = reinterpret_cast<void (*)()>(library.resolve("TolvoVpnKitPluginResetForTests"))) reset();
  registrar_ = std::make_unique<engine::PluginRegistrar>(platformEnd, QStringLiteral("TolvoVpnKitPluginCApi"));
  // The plugin reads its modes while it registers; later tests see none.
  const QByteArray saved = qgetenv("TOLVO_PLUGIN_TEST_MODES");
  const bool hadModes = qEnvironmentVariableIsSet("TOLVO_PLUGIN_TEST_MODES");
  qputenv("TOLVO_PLUGIN_TEST_MODES", testModes);
  registerPlugin(registrar_.get());
  if (hadModes) {
    qputenv("TOLVO_PLUGIN_TEST_MODES", saved);
  } else {
    qunsetenv("TOLVO_PLUGIN_TEST_MODES");
  }
}

StandInPlugin::~StandInPlugin() = default;

}  // namespace testing_support
