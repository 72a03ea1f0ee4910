#pragma once
// The program's start-up, from the message-box language to the end of the
// event loop; gives the process's exit code.
namespace host {

int runHost(int argc, char** argv);

}  // namespace host
