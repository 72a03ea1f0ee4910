#pragma once
// The stand-in tunnel plugin, loaded as the host loads it and registered on
// the platform's end of a messenger. Test modes reach the plugin through
// TOLVO_PLUGIN_TEST_MODES, which it reads only while it registers.
#include <QByteArray>
#include <QString>
#include <memory>

#include "engine/messenger.h"
#include "engine/plugin_registrar.h"

namespace testing_support {

class StandInPlugin {
 public:
  // Throws std::runtime_error when the library or its entry is missing.
  // `testModes`: comma-separated, e.g. "stop-never-ends"; empty for none.
  StandInPlugin(engine::BinaryMessenger& platformEnd, const QString& libraryPath, const QByteArray& testModes = {});
  ~StandInPlugin();
  StandInPlugin(const StandInPlugin&) = delete;
  StandInPlugin& operator=(const StandInPlugin&) = delete;

  engine::PluginRegistrar& registrar() { return *registrar_; }

 private:
  std::unique_ptr<engine::PluginRegistrar> registrar_;
};

#ifdef TOLVO_VPN_KIT_PLUGIN_PATH
// The library the build made beside the tests.
inline std::unique_ptr<StandInPlugin> loadStandInPlugin(engine::BinaryMessenger& platformEnd,
                                                        const QByteArray& testModes = {}) {
  return std::make_unique<StandInPlugin>(platformEnd, QStringLiteral(TOLVO_VPN_KIT_PLUGIN_PATH), testModes);
}
#endif

}  // namespace testing_support
