#include "host/plugins.h"

#include <QFileInfo>

#include "host/common/host_log.h"

namespace host {

const std::vector<PluginLibrary>& pluginLibraries() {
  static const std::vector<PluginLibrary> plugins{
      {"connectivity_plugin", "ConnectivityPlugin"},
      {"tolvo_vpn_kit_plugin", "TolvoVpnKitPluginCApi"},
      {"share_plugin", "SharePlugin"},
      {"url_launcher_plugin", "UrlLauncherPlugin"},
  };
  return plugins;
}

void registerPlugins(engine::ViewController& controller, const QString& directory) {
  for (const PluginLibrary& plugin : pluginLibraries()) {
    const QString path = directory + QStringLiteral("/lib") + QString::fromLatin1(plugin.library) + QStringLiteral(".so");
    if (!QFileInfo::exists(path)) {
      logWarning("Plugin library not found: " + path.toStdString());
      continue;
    }
    if (!controller.registerPluginLibrary(path, QString::fromLatin1(plugin.name))) {
      logError("Plugin registration failed: " + controller.errorString().toStdString());
    }
  }
}

}  // namespace host
