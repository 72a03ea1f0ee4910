/*
 * Waits at most `timeout` on `clock` for a task without a value: true when it ended in time, its
 * exception rethrown.
 */
#include "kit/src/utils/async.h"

namespace kit {

QCoro::Task<bool> withTimeout(QCoro::Task<void> task, std::chrono::milliseconds timeout, Clock& clock) {
  auto race = internal::startRace(std::move(task));
  co_await internal::FirstOf<void>{race.get(), &clock, timeout};
  if (!race->finished) co_return false;
  if (race->error) std::rethrow_exception(race->error);
  co_return true;
}

}  // namespace kit
