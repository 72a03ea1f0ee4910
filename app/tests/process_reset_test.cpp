// The application module's process-wide objects, reset after every test (see
// testing/process_reset.h).
#include "app/config/vpn_config_generator.h"
#include "app/services/host_channels.h"
#include "app/services/task_scheduler_service.h"
#include "app/src/startup_manager.h"
#include "app/src/user.h"
#include "app/src/node_name_localizer.h"
#include "testing/process_reset.h"

namespace {

// Registers, during static initialisation, a hook that the testing support runs after each test.
// The hook puts the app module's process-wide objects back in their starting state: user, name
// localizer, host messenger and resolver, start-up manager and the scheduler's program path.
[[maybe_unused]] const bool registered = [] {
  testing_support::addProcessReset([] {
    app::User::resetForTests();
    app::NodeNameLocalizer::resetForTests();
    app::setHostMessenger(nullptr);
    app::internal::setHostResolver({});
    app::StartupManager::resetForTests();
    app::TaskSchedulerService::overrideProgramPathForTests(std::nullopt);
  });
  // The lambda runs at once, and the bool only gives that call a place to happen at load time.
  return true;
}();

}  // namespace
