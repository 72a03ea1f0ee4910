// The program TolvoVPN: hosts the application module in its main window.
#include "engine/platform.h"
#include "host/host_main.h"

int main(int argc, char** argv) { engine::exitProcess(host::runHost(argc, argv)); }
