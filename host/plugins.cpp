#include "host/plugins.h"

#include <QFileInfo>

#include "host/common/host_log.h"

namespace host {

namespace {

QString libraryPath(const QString& directory, const PluginLibrary& plugin) {
  return directory + QStringLiteral("/" TOLVO_PLUGIN_PREFIX) + QString::fromLatin1(plugin.library) +
         QStringLiteral(TOLVO_PLUGIN_SUFFIX);
}

}  // namespace

const std::vector<PluginLibrary>& pluginLibraries() {
  // In the order of registration: connectivity, tunnel, share sheet, URL
  // launcher. Every entry is also in TOLVO_PLUGIN_TARGETS
  // (plugins/CMakeLists.txt), which builds and copies them.
  static const std::vector<PluginLibrary> plugins{
      {"connectivity_plugin", "ConnectivityPlugin"},
      {"tolvo_vpn_kit_plugin", "TolvoVpnKitPluginCApi"},
      {"share_plugin", "SharePluginCApi"},
      {"url_launcher_plugin", "UrlLauncherPlugin"},
  };
  return plugins;
}

bool registerPlugins(engine::ViewController& controller, const QString& directory) {
  // As the system's loader would: all of them are looked for before any runs.
  bool complete = true;
  for (const PluginLibrary& plugin : pluginLibraries()) {
    const QString path = libraryPath(directory, plugin);
    if (!QFileInfo::exists(path)) {
      logError("Plugin library not found: " + path.toStdString());
      complete = false;
    }
  }
  if (!complete) return false;
  for (const PluginLibrary& plugin : pluginLibraries()) {
    if (!controller.registerPluginLibrary(libraryPath(directory, plugin), QString::fromLatin1(plugin.name))) {
      logError("Plugin registration failed: " + controller.errorString().toStdString());
      return false;
    }
  }
  return true;
}

}  // namespace host
