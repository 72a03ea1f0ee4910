/*
 * Connects three engine method channels to host services: platform info, window control and a
 * native video-thumbnail call. The constructor registers one handler per channel. Each handler
 * dispatches on the method name, reads typed map entries and answers through the MethodReply, with
 * an error when a needed service in HostServices is absent. Thumbnails are answered later through
 * a shared PendingThumbnail. sendTrayAction calls the other way, into the engine, without waiting
 * for the answer.
 */
#include "host/host_channels.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/value.h"
#include "host/platform/host_platform.h"

namespace host {

namespace {

using engine::Value;

// An entry counts only when it is there with the wanted type.
template <typename T>
const T* entry(const engine::Map& map, std::string_view key) {
  // A missing key and a value held as another type both give null, so callers treat the two cases
  // alike.
  const Value* value = map.find(key);
  return value ? value->get_if<T>() : nullptr;
}

// Each line goes to the debugger's output with its own line break.
void trace(const std::string& line) { platform::debugOutput(line + "\n"); }

// Nobody awaits it: a failure goes to the uncaught-error handler. The frame
// outlives the dropped task handle until the call is done.
QCoro::Task<void> ignoreAnswer(QCoro::Task<engine::MethodResult> call) {
  try {
    co_await std::move(call);
  } catch (...) {
    engine::reportUncaughtError(std::current_exception());
  }
}

inline constexpr int32_t kMaxThumbnailEdge = 4096;

// The one answer of a thumbnail call: the bytes, or THUMBNAIL_ERROR when there
// are none, when the thumbnailer answers again (ignored), or when it drops the
// call unanswered (this object goes with its last holder).
class PendingThumbnail {
 public:
  explicit PendingThumbnail(engine::MethodReply reply) : reply_(std::move(reply)) {}
  PendingThumbnail(const PendingThumbnail&) = delete;
  PendingThumbnail& operator=(const PendingThumbnail&) = delete;
  ~PendingThumbnail() { answer({}); }

  void answer(std::vector<uint8_t> jpeg) {
    if (!reply_) return;
    // The reply is moved out and the slot cleared before answering, so a second answer, or the
    // destructor after a success, finds nothing and returns.
    engine::MethodReply reply = std::move(*reply_);
    reply_.reset();
    // Empty bytes are the failure signal and become THUMBNAIL_ERROR instead of an empty success.
    if (jpeg.empty()) return reply.error("THUMBNAIL_ERROR", "Failed to generate video thumbnail");
    reply.success(engine::Bytes(std::move(jpeg)));
  }

 private:
  std::optional<engine::MethodReply> reply_;
};

}  // namespace

HostChannels::HostChannels(engine::BinaryMessenger& messenger, WindowControl& window, HostServices services)
    : window_(window),
      services_(std::move(services)),
      platformInfo_(messenger, kPlatformInfoChannel),
      windowControl_(messenger, kWindowControlChannel),
      nativePlatform_(messenger, kNativePlatformChannel) {
  // The handlers capture this; they are registered only after every member, including the three
  // channels, is constructed.
  platformInfo_.setMethodCallHandler(
      [this](const engine::MethodCall& call, engine::MethodReply reply) { handlePlatformInfo(call, reply); });
  windowControl_.setMethodCallHandler(
      [this](const engine::MethodCall& call, engine::MethodReply reply) { handleWindowControl(call, reply); });
  nativePlatform_.setMethodCallHandler(
      [this](const engine::MethodCall& call, engine::MethodReply reply) { handleNativePlatform(call, reply); });
}

void HostChannels::handlePlatformInfo(const engine::MethodCall& call, engine::MethodReply& reply) {
  trace("Windows Runner: Received method call '" + call.method + "' on channel " + kPlatformInfoChannel);
  const std::string& method = call.method;

  if (method == "getSecureIdBinary") {
    // With no service, the id is empty and the call fails with UNAVAILABLE, the same answer as an
    // empty id from the service.
    std::vector<uint8_t> id = services_.secureIdBinary ? services_.secureIdBinary() : std::vector<uint8_t>{};
    if (id.empty()) {
      reply.error("UNAVAILABLE", "Failed to get binary secure ID from native code.");
    } else {
      reply.success(engine::Bytes(std::move(id)));
    }
  } else if (method == "getFirstInstallTime") {
    const int64_t time = services_.firstInstallTimestamp ? services_.firstInstallTimestamp() : 0;
    // Times below 1 are refused, so a missing service (0) and a negative value both answer
    // UNAVAILABLE.
    if (time < 1) {
      reply.error("UNAVAILABLE", "Failed to get first install time from native code (or time was zero/negative).");
    } else {
      reply.success(Value(time));
    }
  } else if (method == "createAdminTask") {
    const engine::Map* args = call.arguments.get_if<engine::Map>();
    if (!args) return reply.error("InvalidArgument", "Argument type not a map");
    const std::string* taskName = entry<std::string>(*args, "taskName");
    const std::string* executablePath = entry<std::string>(*args, "executablePath");
    if (!taskName || !executablePath) {
      return reply.error("InvalidArgument", "Missing or invalid taskName or executablePath");
    }
    const std::string* arguments = entry<std::string>(*args, "arguments");
    const std::string* description = entry<std::string>(*args, "description");
    // The service fills failure. When no autoStart service is set, failure stays empty and the
    // error carries an empty message. A missing or non-text arguments entry is passed as an empty
    // text.
    std::string failure;
    if (services_.autoStart &&
        services_.autoStart->CreateAdminTask(*taskName, *executablePath, arguments ? *arguments : std::string(),
                                             description ? *description : std::string("TolvoVPN Auto Start Task"),
                                             failure)) {
      reply.success(true);
    } else {
      reply.error("TaskCreationError", failure);
    }
  } else if (method == "deleteTask") {
    const engine::Map* args = call.arguments.get_if<engine::Map>();
    if (!args) return reply.error("InvalidArgument", "Argument type not a map for deleteTask");
    const std::string* taskName = entry<std::string>(*args, "taskName");
    if (!taskName) return reply.error("InvalidArgument", "Missing or invalid taskName for deleteTask");
    std::string failure;
    if (services_.autoStart && services_.autoStart->DeleteAdminTask(*taskName, failure)) {
      reply.success(true);
    } else {
      reply.error("TaskDeletionError", failure);
    }
  } else if (method == "getSecureId") {
    reply.error("DEPRECATED", "getSecureId is deprecated on Windows. Use getSecureIdBinary instead.");
  } else {
    trace("Windows Runner: Method '" + method + "' not implemented on " + kPlatformInfoChannel);
    reply.notImplemented();
  }
}

void HostChannels::handleWindowControl(const engine::MethodCall& call, engine::MethodReply& reply) {
  trace("Windows Runner: Received window control method '" + call.method + "'");
  const std::string& method = call.method;
  // args is null for arguments that are not a map; only setTitle and updateTrayTooltip need it,
  // and they answer INVALID_ARGUMENT in that case.
  const engine::Map* args = call.arguments.get_if<engine::Map>();

  if (method == "show") {
    window_.postShow();
    reply.success();
  } else if (method == "hide") {
    window_.postHide();
    reply.success();
  } else if (method == "setTitle") {
    const std::string* title = args ? entry<std::string>(*args, "title") : nullptr;
    if (!title) return reply.error("INVALID_ARGUMENT", "Title must be a string");
    window_.setTitle(*title);
    reply.success();
  } else if (method == "updateTrayTooltip") {
    const std::string* tooltip = args ? entry<std::string>(*args, "tooltip") : nullptr;
    if (!tooltip) return reply.error("INVALID_ARGUMENT", "Tooltip must be a string");
    // Without a tray service the tooltip is dropped, but the call still succeeds.
    if (services_.tray) services_.tray->UpdateTrayTooltip(*tooltip);
    reply.success();
  } else if (method == "updateVpnStatus") {
    // 32-bit only: a 64-bit integer is not a status.
    const int32_t* status = call.arguments.get_if<int32_t>();
    if (!status) return reply.error("INVALID_ARGUMENT", "Status must be an integer");
    window_.setTrayStatus(*status);
    reply.success();
  } else if (method == "exitApp") {
    window_.requestExit();
    reply.success();
  } else if (method == "createTrayIcon") {
    // With no tray service, the answer is kTrayTaskbarMissing, the same code the icon steps give
    // for a missing taskbar.
    reply.success(Value(services_.tray ? services_.tray->CreateTrayIcon() : kTrayTaskbarMissing));
  } else {
    reply.notImplemented();
  }
}

void HostChannels::handleNativePlatform(const engine::MethodCall& call, engine::MethodReply& reply) {
  if (call.method != "videoThumbnail") return reply.notImplemented();
  const engine::Map* args = call.arguments.get_if<engine::Map>();
  if (!args) return reply.error("INVALID_ARGS", "Expected map arguments");
  const std::string* path = entry<std::string>(*args, "path");
  if (!path) return reply.error("INVALID_ARGS", "Expected path string");
  const int32_t* maxWidth = entry<int32_t>(*args, "maxWidth");
  const int32_t* quality = entry<int32_t>(*args, "quality");
  // Out-of-range values are brought into range rather than refused: the box
  // bounds the image made in memory, the quality is the encoder's scale.
  const int32_t edge = std::clamp<int32_t>(maxWidth ? *maxWidth : 300, 1, kMaxThumbnailEdge);
  // For example, maxWidth 10000 becomes 4096, maxWidth 0 becomes 1 and quality 150 becomes 100.
  // Missing entries give 300 and 70.
  const int32_t jpegQuality = std::clamp<int32_t>(quality ? *quality : 70, 0, 100);
  // reply is moved into the shared holder here and must not be used in this handler afterwards.
  auto pending = std::make_shared<PendingThumbnail>(std::move(reply));
  // Returning drops the only owner, so the destructor sends THUMBNAIL_ERROR right away.
  if (!services_.thumbnails) return;  // the pending answer fails
  // The callback keeps its own copy of pending, so the answer can come after this handler has
  // returned.
  services_.thumbnails->generateVideoThumbnailLater(
      *path, edge, jpegQuality, [pending](std::vector<uint8_t> jpeg) { pending->answer(std::move(jpeg)); });
}

void sendTrayAction(engine::BinaryMessenger& messenger, const std::string& method) {
  engine::MethodChannel channel(messenger, kTrayActionsChannel);
  // The returned task is not awaited; an error from the engine is passed to reportUncaughtError
  // inside ignoreAnswer.
  ignoreAnswer(channel.invokeMethod(method));
}

}  // namespace host
