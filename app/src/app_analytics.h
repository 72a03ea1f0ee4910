#pragma once
// The sink of usage events: one log line each, nothing sent anywhere.
#include <QString>
#include <optional>

#include "engine/value.h"

namespace app {

class AppAnalytics {
 public:
  static AppAnalytics& instance();

  // "EVENT: <name>, params: {key: value, ...}" (insertion order) or
  // "..., params: null", at info level with the tag ANALYTICS.
  void logEvent(const QString& name, const std::optional<engine::Map>& parameters = std::nullopt);

 private:
  AppAnalytics() = default;
};

namespace internal {
// The parameters as the event line shows them.
QString analyticsParametersText(const std::optional<engine::Map>& parameters);
}  // namespace internal

}  // namespace app
