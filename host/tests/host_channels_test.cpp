// The host's channels as the application sees them: the scripted module calls
// each method over the real channels, with arguments of every wrong kind.
#include <gtest/gtest.h>

#include <QTest>
#include <cstdint>
#include <limits>

#include "host/host_channels.h"
#include "host/tests/host_fixture.h"

namespace host {
namespace {

using engine::Bytes;
using engine::List;
using engine::Map;
using engine::Value;

// Starts the window in SetUp, after the base fixture has installed the fakes and trace handler. It
// then clears trace_ so lines written during start-up do not count in the trace tests.
class HostChannelsTest : public testing_support::HostWindowFixture {
 protected:
  void SetUp() override {
    HostWindowFixture::SetUp();
    start();
    trace_.clear();
  }

  struct Case {
    const char* what;
    const char* method;
    Value arguments;
    Map expected;
  };
  // Compares the whole reply map, so kind, value, code and message must all match; each case's
  // what labels a failure.
  void run(const char* channel, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(Value(call(channel, c.method, c.arguments)), Value(c.expected)) << c.what;
    }
  }
};

// createAdminTask and deleteTask refuse anything but a map, and refuse a taskName or
// executablePath that is not a string, before any task is touched. Empty strings still pass.
// Wrong-typed optional arguments or description are not errors. getSecureIdBinary ignores its
// argument, getSecureId always answers DEPRECATED, and unknown methods answer notImplemented.
TEST_F(HostChannelsTest, PlatformInformation) {
  const Map notAMap = error("InvalidArgument", "Argument type not a map");
  const Map missing = error("InvalidArgument", "Missing or invalid taskName or executablePath");
  const Map deleteNotAMap = error("InvalidArgument", "Argument type not a map for deleteTask");
  const Map deleteMissing = error("InvalidArgument", "Missing or invalid taskName for deleteTask");
  const Map deprecated = error("DEPRECATED", "getSecureId is deprecated on Windows. Use getSecureIdBinary instead.");
  run(kPlatformInfoChannel,
      {
          {"identity", "getSecureIdBinary", nullptr, success(Bytes(16, 0x5a))},
          {"identity ignores its argument", "getSecureIdBinary", Map{{"x", 1}}, success(Bytes(16, 0x5a))},
          {"install time is 64-bit", "getFirstInstallTime", nullptr, success(int64_t{1'750'000'000'123})},
          {"task", "createAdminTask", Map{{"taskName", "T"}, {"executablePath", "C:\\p.exe"}}, success(true)},
          {"task, null", "createAdminTask", nullptr, notAMap},
          {"task, list", "createAdminTask", List{"T"}, notAMap},
          {"task, text", "createAdminTask", "T", notAMap},
          {"task, no path", "createAdminTask", Map{{"taskName", "T"}}, missing},
          {"task, path a number", "createAdminTask", Map{{"taskName", "T"}, {"executablePath", 5}}, missing},
          {"task, name bytes", "createAdminTask", Map{{"taskName", Bytes{65}}, {"executablePath", "p"}}, missing},
          {"task, empty texts count", "createAdminTask", Map{{"taskName", ""}, {"executablePath", ""}}, success(true)},
          {"task, wrong optionals", "createAdminTask",
           Map{{"taskName", "T"}, {"executablePath", "p"}, {"arguments", 7}, {"description", false}}, success(true)},
          {"delete", "deleteTask", Map{{"taskName", "T"}}, success(true)},
          {"delete, null", "deleteTask", nullptr, deleteNotAMap},
          {"delete, bool", "deleteTask", true, deleteNotAMap},
          {"delete, name a number", "deleteTask", Map{{"taskName", int64_t{1}}}, deleteMissing},
          {"deprecated", "getSecureId", nullptr, deprecated},
          {"deprecated with anything", "getSecureId", Map{{"a", 1}}, deprecated},
          {"unknown", "getSecureIdText", nullptr, notImplemented()},
      });
  // Only three creates reach the fake: the valid one, the empty-strings one and the
  // wrong-optionals one. Missing or wrong-typed arguments arrive as "", and a missing description
  // as the default task text.
  ASSERT_EQ(tasks_->created.size(), 3u);
  EXPECT_EQ(tasks_->created[0], (std::vector<std::string>{"T", "C:\\p.exe", "", "TolvoVPN Auto Start Task"}));
  EXPECT_EQ(tasks_->created[1], (std::vector<std::string>{"", "", "", "TolvoVPN Auto Start Task"}));
  EXPECT_EQ(tasks_->created[2], (std::vector<std::string>{"T", "p", "", "TolvoVPN Auto Start Task"}));
  EXPECT_EQ(tasks_->deleted, (std::vector<std::string>{"T"}));
}

// Given arguments and description reach the task service unchanged. When the service fails, its
// failure text becomes the error message, under TaskCreationError or TaskDeletionError.
TEST_F(HostChannelsTest, TaskArgumentsAndFailuresReachTheCaller) {
  EXPECT_EQ(call(kPlatformInfoChannel, "createAdminTask",
                 Map{{"taskName", "TolvoVPNAutoStart"},
                     {"executablePath", "C:\\TolvoVPN\\TolvoVPN.exe"},
                     {"arguments", "--minimized"},
                     {"description", "澄序VPN 开机自动启动任务"}}),
            success(true));
  EXPECT_EQ(tasks_->created.back(), (std::vector<std::string>{"TolvoVPNAutoStart", "C:\\TolvoVPN\\TolvoVPN.exe",
                                                              "--minimized", "澄序VPN 开机自动启动任务"}));
  tasks_->succeed = false;
  tasks_->failureMessage = "Failed to register task: Access denied.";
  EXPECT_EQ(call(kPlatformInfoChannel, "createAdminTask", Map{{"taskName", "T"}, {"executablePath", "p"}}),
            error("TaskCreationError", "Failed to register task: Access denied."));
  tasks_->failureMessage = "Failed to delete task or task not found: x";
  EXPECT_EQ(call(kPlatformInfoChannel, "deleteTask", Map{{"taskName", "T"}}),
            error("TaskDeletionError", "Failed to delete task or task not found: x"));
}

// An empty secure id answers UNAVAILABLE. Install times of zero or below, down to INT64_MIN, do
// too; 1 is accepted and passed back as is.
TEST_F(HostChannelsTest, IdentityThatCannotBeHadIsUnavailable) {
  const Map noTime =
      error("UNAVAILABLE", "Failed to get first install time from native code (or time was zero/negative).");
  secureId_.clear();
  EXPECT_EQ(call(kPlatformInfoChannel, "getSecureIdBinary"),
            error("UNAVAILABLE", "Failed to get binary secure ID from native code."));
  for (const int64_t time : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    firstInstall_ = time;
    EXPECT_EQ(call(kPlatformInfoChannel, "getFirstInstallTime"), noTime) << time;
  }
  firstInstall_ = 1;
  EXPECT_EQ(call(kPlatformInfoChannel, "getFirstInstallTime"), success(int64_t{1}));
}

// Each platform_info call traces a received line naming the channel. Only an unknown method adds a
// second, not-implemented line; the deprecated getSecureId adds nothing beyond the received line.
TEST_F(HostChannelsTest, PlatformInformationTraceLines) {
  call(kPlatformInfoChannel, "getSecureId");
  call(kPlatformInfoChannel, "noSuchMethod");
  EXPECT_EQ(trace_, (std::vector<std::string>{
                        "Windows Runner: Received method call 'getSecureId' on channel com.tolvovpn.app/platform_info\n",
                        "Windows Runner: Received method call 'noSuchMethod' on channel com.tolvovpn.app/platform_info\n",
                        "Windows Runner: Method 'noSuchMethod' not implemented on com.tolvovpn.app/platform_info\n",
                    }));
}

// Title and tooltip must be strings under their key in a map. The status must be a bare 32-bit
// integer: an int64 holding 3, 2^31, a double 3.0, text or a map are all refused. createTrayIcon
// passes back the fake's createResult as int32.
TEST_F(HostChannelsTest, WindowControl) {
  const Map badTitle = error("INVALID_ARGUMENT", "Title must be a string");
  const Map badTooltip = error("INVALID_ARGUMENT", "Tooltip must be a string");
  const Map badStatus = error("INVALID_ARGUMENT", "Status must be an integer");
  run(kWindowControlChannel,
      {
          {"title", "setTitle", Map{{"title", "澄序VPN"}}, success()},
          {"title, null", "setTitle", nullptr, badTitle},
          {"title, text not in a map", "setTitle", "x", badTitle},
          {"title, number", "setTitle", Map{{"title", 1}}, badTitle},
          {"title, missing", "setTitle", Map{{"name", "x"}}, badTitle},
          {"tooltip", "updateTrayTooltip", Map{{"tooltip", "澄序VPN - 已连接"}}, success()},
          {"tooltip, null", "updateTrayTooltip", nullptr, badTooltip},
          {"tooltip, bytes", "updateTrayTooltip", Map{{"tooltip", Bytes{1}}}, badTooltip},
          {"status", "updateVpnStatus", 3, success()},
          {"status, 64-bit", "updateVpnStatus", int64_t{3}, badStatus},
          {"status, too large for 32 bits", "updateVpnStatus", Value::integer(int64_t{1} << 31), badStatus},
          {"status, null", "updateVpnStatus", nullptr, badStatus},
          {"status, text", "updateVpnStatus", "3", badStatus},
          {"status, double", "updateVpnStatus", 3.0, badStatus},
          {"status, in a map", "updateVpnStatus", Map{{"status", 3}}, badStatus},
          {"tray icon", "createTrayIcon", nullptr, success(int32_t{0})},
          {"unknown", "maximize", nullptr, notImplemented()},
      });
  // Only accepted calls leave a mark: the last good title, the single accepted tooltip, and status
  // 3 from the one valid updateVpnStatus.
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("澄序VPN"));
  EXPECT_EQ(tray_->tooltips, (std::vector<std::string>{"澄序VPN - 已连接"}));
  EXPECT_EQ(window_->trayStatus(), 3) << "refused values leave the status as it was";

  // An empty title is accepted and clears the window title.
  EXPECT_EQ(call(kWindowControlChannel, "setTitle", Map{{"title", ""}}), success());
  EXPECT_EQ(window_->windowTitle(), QString());
}

// kTrayTaskbarMissing crosses the channel as the signed 32-bit value -2147467263. The default
// services' tray gives that same code when run offscreen.
TEST_F(HostChannelsTest, TrayIconResultsCrossAsSigned32BitValues) {
  tray_->createResult = kTrayTaskbarMissing;
  EXPECT_EQ(call(kWindowControlChannel, "createTrayIcon"), success(int32_t{-2147467263}));
  services_ = defaultHostServices();
  EXPECT_EQ(services_.tray->CreateTrayIcon(), kTrayTaskbarMissing) << "offscreen there is no system tray";
}

// The reply comes before the window changes, so visibility is polled for up to 20 seconds after
// each call.
TEST_F(HostChannelsTest, ShowAndHideAnswerFirstAndActAfterwards) {
  EXPECT_EQ(call(kWindowControlChannel, "hide"), success());
  EXPECT_TRUE(QTest::qWaitFor([this] { return !window_->isVisible(); }, 20000));
  EXPECT_EQ(call(kWindowControlChannel, "show"), success());
  EXPECT_TRUE(QTest::qWaitFor([this] { return window_->isVisible(); }, 20000));
}

// Unlike platform_info, window control traces only the received line, even for an unknown method.
TEST_F(HostChannelsTest, WindowControlTraceLine) {
  call(kWindowControlChannel, "noSuchMethod");
  EXPECT_EQ(trace_, (std::vector<std::string>{"Windows Runner: Received window control method 'noSuchMethod'\n"}));
}

// videoThumbnail needs a map with a string path. When maxWidth or quality is missing, or is not a
// 32-bit integer (int64 120, text "90"), 300 and 70 are used, as the third recorded request shows.
TEST_F(HostChannelsTest, NativePlatform) {
  const Map notAMap = error("INVALID_ARGS", "Expected map arguments");
  const Map noPath = error("INVALID_ARGS", "Expected path string");
  const Bytes jpeg{0xff, 0xd8, 0xff, 0xd9};
  run(kNativePlatformChannel,
      {
          {"defaults", "videoThumbnail", Map{{"path", "/v/a.mp4"}}, success(jpeg)},
          {"given", "videoThumbnail", Map{{"path", "/v/b.mp4"}, {"maxWidth", 120}, {"quality", 90}}, success(jpeg)},
          {"64-bit and text sizes", "videoThumbnail",
           Map{{"path", "/v/c.mp4"}, {"maxWidth", int64_t{120}}, {"quality", "90"}}, success(jpeg)},
          {"null", "videoThumbnail", nullptr, notAMap},
          {"text", "videoThumbnail", "/v/a.mp4", notAMap},
          {"no path", "videoThumbnail", Map{{"maxWidth", 300}}, noPath},
          {"path a number", "videoThumbnail", Map{{"path", 1}}, noPath},
          {"unknown", "thumbnail", Map{{"path", "/v/a.mp4"}}, notImplemented()},
      });
  // Refused calls never reach the thumbnail service, so only the three valid paths are recorded.
  EXPECT_EQ(thumbnails_->requests, (std::vector<std::vector<std::string>>{{"/v/a.mp4", "300", "70"},
                                                                          {"/v/b.mp4", "120", "90"},
                                                                          {"/v/c.mp4", "300", "70"}}));
  // An empty JPEG from the service is reported as THUMBNAIL_ERROR.
  thumbnails_->jpeg.clear();
  EXPECT_EQ(call(kNativePlatformChannel, "videoThumbnail", Map{{"path", "/missing.mp4"}}),
            error("THUMBNAIL_ERROR", "Failed to generate video thumbnail"));
  EXPECT_TRUE(trace_.empty()) << "the native-platform channel writes no trace lines";
}

// Uses the real default services instead of fakes. The secure id is 16 bytes and the same on a
// second call, and the install time is a 64-bit integer. The tray reports no taskbar, an empty
// executable path is refused with a message, deleting task "T" fails with a not-found message, and
// the thumbnail call fails.
TEST_F(HostChannelsTest, TheDefaultServicesAnswerWithTheStoredIdentityOrTheirFailure) {
  // Drops the window started in SetUp so the one start() builds is given the default services.
  window_.reset();
  services_ = defaultHostServices();
  start();
  const Map first = call(kPlatformInfoChannel, "getSecureIdBinary");
  ASSERT_EQ(first.find("kind")->asString(), "success");
  EXPECT_EQ(first.find("value")->asBytes().size(), 16u);
  EXPECT_EQ(call(kPlatformInfoChannel, "getSecureIdBinary"), first);
  const Map time = call(kPlatformInfoChannel, "getFirstInstallTime");
  EXPECT_TRUE(time.find("value")->is<int64_t>());

  EXPECT_EQ(call(kWindowControlChannel, "createTrayIcon"), success(int32_t{-2147467263}));
  EXPECT_EQ(call(kPlatformInfoChannel, "createAdminTask", Map{{"taskName", "T"}, {"executablePath", ""}}),
            error("TaskCreationError", "Invalid task definition: the executable path is empty"));
  EXPECT_EQ(call(kPlatformInfoChannel, "deleteTask", Map{{"taskName", "T"}}),
            error("TaskDeletionError",
                  "Failed to delete task or task not found: The system cannot find the file specified."));
  EXPECT_EQ(call(kNativePlatformChannel, "videoThumbnail", Map{{"path", "/v.mp4"}}),
            error("THUMBNAIL_ERROR", "Failed to generate video thumbnail"));
}

}  // namespace
}  // namespace host
