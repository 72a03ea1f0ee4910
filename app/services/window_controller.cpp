#include "app/services/window_controller.h"

#include "app/services/host_channels.h"
#include "engine/qt_value.h"

namespace app {

QCoro::Task<void> WindowController::setTitle(QString title) {
  try {
    auto calling = callHost(kWindowControlChannel, "setTitle", engine::Map{{"title", engine::fromQString(title)}});
    co_await std::move(calling);
  } catch (...) {
    // A caption is cosmetic: whatever the host answers, nobody is told.
  }
}

}  // namespace app
