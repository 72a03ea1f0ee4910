#pragma once
// The plugin libraries the host registers on the engine, in this order. Each
// one is part of the program: without it the program does not start.
#include <QString>
#include <vector>

#include "engine/view_controller.h"

namespace host {

struct PluginLibrary {
  const char* library;  // lib<library>.so beside the executable
  const char* name;     // exports <name>RegisterWithRegistrar
};

const std::vector<PluginLibrary>& pluginLibraries();

// Registers every plugin of the list. False, with each missing library or the
// failed registration logged, when any of them is missing or fails; nothing
// is registered when a library is missing.
bool registerPlugins(engine::ViewController& controller, const QString& directory);

}  // namespace host
