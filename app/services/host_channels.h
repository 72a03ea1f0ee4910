#pragma once
// The host's channels as the application reaches them: the messenger that the
// engine handed the module, and one call that never throws for the host's
// doing.
#include <qcoro/qcorotask.h>

#include <QString>

#include "engine/messenger.h"
#include "engine/method_result.h"
#include "engine/value.h"

namespace app {

inline constexpr char kPlatformInfoChannel[] = "com.tolvovpn.app/platform_info";
inline constexpr char kNativePlatformChannel[] = "com.tolvovpn.app/native_platform";

// Set once by the module's entry (tests set their own); null: no host, and
// every call answers not implemented.
void setHostMessenger(engine::BinaryMessenger* messenger);
engine::BinaryMessenger* hostMessenger();

// A method call on a host channel. Only arguments that cannot be encoded
// throw (engine::CodecError).
QCoro::Task<engine::MethodResult> callHost(std::string channel, std::string method, engine::Value arguments = {});

// Texts of the outcomes that are not a success, for log lines.
QString describeHostError(const engine::MethodError& error);
QString describeNotImplemented(const std::string& channel, const std::string& method);

}  // namespace app
