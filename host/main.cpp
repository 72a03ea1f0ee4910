// The program TolvoVPN: hosts the application module in its main window.
#include "engine/application.h"
#include "engine/platform.h"
#include "host/host_main.h"

int main(int argc, char** argv) {
  // The exit hooks (tray icon, logs) run while the application object still
  // exists: the process ends inside exitProcess, before it is destroyed.
  engine::Application application(argc, argv);
  engine::exitProcess(host::runHost(application));
}
