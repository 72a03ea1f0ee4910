#pragma once
// Stand-in for the URL-launcher plugin: on "tolvo/url_launcher"
// it answers whether an address can be opened ("canLaunch") and opens it with
// the user's default application ("launch", external-application mode),
// through QDesktopServices. Both take the map {"url": text} and answer a bool.
//
// Links the engine only: the kit lives once per process, in the application.
#include <QtGlobal>

namespace engine {
class PluginRegistrar;
}

// Registering again (another registrar) moves the channel to the new messenger.
extern "C" Q_DECL_EXPORT void UrlLauncherPluginRegisterWithRegistrar(engine::PluginRegistrar* registrar);
