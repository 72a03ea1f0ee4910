#include "app/services/window_controller.h"

#include <chrono>
#include <string>

#include "app/services/host_channels.h"
#include "engine/qt_value.h"
#include "kit/src/utils/clock.h"

namespace app {

namespace {

// Window control is cosmetic for the caller: whatever the host answers,
// nobody is told.
QCoro::Task<void> callQuietly(std::string method, engine::Value arguments) {
  try {
    auto calling = callHost(kWindowControlChannel, method, std::move(arguments));
    co_await std::move(calling);
  } catch (...) {
  }
}

constexpr int kTrayAttempts = 10;
constexpr std::chrono::milliseconds kTrayRetryDelay{500};

}  // namespace

// Each call's task is built in a statement of its own: GCC 12 mishandles
// temporaries inside a co_await expression.
QCoro::Task<void> WindowController::show() {
  auto calling = callQuietly("show", {});
  co_await std::move(calling);
}

QCoro::Task<void> WindowController::hide() {
  auto calling = callQuietly("hide", {});
  co_await std::move(calling);
}

QCoro::Task<void> WindowController::setTitle(QString title) {
  engine::Value arguments = engine::Map{{"title", engine::fromQString(title)}};
  auto calling = callQuietly("setTitle", std::move(arguments));
  co_await std::move(calling);
}

QCoro::Task<void> WindowController::updateTrayTooltip(QString tooltip) {
  engine::Value arguments = engine::Map{{"tooltip", engine::fromQString(tooltip)}};
  auto calling = callQuietly("updateTrayTooltip", std::move(arguments));
  co_await std::move(calling);
}

QCoro::Task<void> WindowController::updateVpnStatus(int32_t status) {
  auto calling = callQuietly("updateVpnStatus", engine::Value(status));
  co_await std::move(calling);
}

QCoro::Task<bool> WindowController::createTrayIcon() {
  for (int attempt = 1; attempt <= kTrayAttempts; ++attempt) {
    int64_t code = -1;  // no answer counts as -1
    try {
      auto calling = callHost(kWindowControlChannel, "createTrayIcon");
      const engine::MethodResult result = co_await std::move(calling);
      // The host answers a 32-bit code; anything else is no answer.
      if (result.isSuccess() && result.value().is<int32_t>()) code = result.value().asInt();
    } catch (...) {
    }
    if (code == 0) co_return true;
    if (attempt < kTrayAttempts) co_await kit::clock().sleep(kTrayRetryDelay);
  }
  co_return false;
}

}  // namespace app
