#pragma once
// The plugin libraries the host registers on the engine, in this order: the
// network connectivity, the tunnel, the share sheet and the URL launcher.
#include <QString>
#include <vector>

#include "engine/view_controller.h"

namespace host {

struct PluginLibrary {
  const char* library;  // lib<library>.so beside the executable
  const char* name;     // exports <name>RegisterWithRegistrar
};

const std::vector<PluginLibrary>& pluginLibraries();

// Registers each plugin that is there; a missing or failing one is logged.
void registerPlugins(engine::ViewController& controller, const QString& directory);

}  // namespace host
