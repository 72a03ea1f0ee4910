// The program TolvoVPN: hosts the application module in its main window.
#include "engine/application.h"
#include "engine/platform.h"
#include "host/host_main.h"

int main(int argc, char** argv) {
  // The thumbnailer's media player: the ffmpeg backend decodes on its own,
  // where the default one crashes without its plugins. A value set outside wins.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
  // The exit hooks (tray icon, logs) run while the application object still
  // exists: the process ends inside exitProcess, before it is destroyed.
  engine::Application application(argc, argv);
  engine::exitProcess(host::runHost(application));
}
