#pragma once
// The program's start-up, from the message-box language to the end of the
// event loop; gives the process's exit code. The caller owns the application
// object and keeps it until the process has ended.
namespace engine {
class Application;
}

namespace host {

int runHost(engine::Application& application);

}  // namespace host
