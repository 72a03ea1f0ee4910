/*
 * Builds the test bed for the host window tests. Fake tray, autostart-task and thumbnail services
 * record every call and answer from settable fields. SetUp wires these fakes, together with
 * secure-id and install-time callbacks, into services_ and routes platform debug output into
 * trace_. start() must come after SetUp, because the window receives services_ when it is built;
 * it then waits up to 20 seconds for the window to be visible. call() goes through script(), which
 * invokes a method on the "host.test/script" channel and blocks on the reply. success(), error()
 * and notImplemented() build the maps the module reports back.
 */
#pragma once
// The real main window with the scripted application module in it, fakes
// behind the host's services, and a way to make the module call the host.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "engine/method_channel.h"
#include "engine/value.h"
#include "host/host_services.h"
#include "host/host_window.h"
#include "host/platform/host_platform.h"

namespace testing_support {

struct FakeTray final : host::TrayIcon {
  int32_t CreateTrayIcon() override {
    ++creates;
    return createResult;
  }
  void UpdateTrayTooltip(const std::string& tooltip) override { tooltips.push_back(tooltip); }
  void RemoveTrayIcon() override { ++removes; }
  int32_t createResult = 0;
  int creates = 0;
  int removes = 0;
  std::vector<std::string> tooltips;
};

struct FakeTasks final : host::AutoStartTasks {
  bool CreateAdminTask(const std::string& name, const std::string& path, const std::string& arguments,
                       const std::string& description, std::string& failure) override {
    created.push_back({name, path, arguments, description});
    failure = failureMessage;
    return succeed;
  }
  bool DeleteAdminTask(const std::string& name, std::string& failure) override {
    deleted.push_back(name);
    failure = failureMessage;
    return succeed;
  }
  bool succeed = true;
  std::string failureMessage;
  std::vector<std::vector<std::string>> created;
  std::vector<std::string> deleted;
};

struct FakeThumbnails final : host::VideoThumbnails {
  std::vector<uint8_t> GenerateVideoThumbnail(const std::string& path, int32_t edge, int32_t quality) override {
    requests.push_back({path, std::to_string(edge), std::to_string(quality)});
    return jpeg;
  }
  std::vector<uint8_t> jpeg{0xff, 0xd8, 0xff, 0xd9};
  std::vector<std::vector<std::string>> requests;
};

class HostWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.tray = tray_;
    services_.autoStart = tasks_;
    services_.thumbnails = thumbnails_;
    // The callbacks capture this, so a test that changes secureId_ or firstInstall_ after start
    // sees the new value on its next call.
    services_.secureIdBinary = [this] { return secureId_; };
    services_.firstInstallTimestamp = [this] { return firstInstall_; };
    host::platform::setDebugOutputHandler([this](std::string_view line) { trace_.emplace_back(line); });
  }
  void TearDown() override {
    // The window is destroyed while the handler still writes into this fixture's trace_. Only then
    // is the handler removed.
    window_.reset();
    host::platform::setDebugOutputHandler(nullptr);
  }

  // Starts the window and waits for the first frame to show it.
  void start() {
    window_ = std::make_unique<host::HostWindow>(
        engine::Project{QStringLiteral(HOST_SCRIPTED_APP).section('/', 0, -2), QStringLiteral(HOST_SCRIPTED_APP), {}},
        services_);
    ASSERT_TRUE(window_->createAt("TolvoVPN", host::WindowRect{10, 10, 300, 585}));
    ASSERT_TRUE(QTest::qWaitFor([this] { return window_->isVisible(); }, 20000));
  }

  engine::BinaryMessenger& messenger() { return window_->viewController()->messenger(); }

  // Asks the module to call the host; what came back, as the module saw it.
  engine::Map call(const std::string& channel, const std::string& method, engine::Value arguments = {}) {
    engine::Map request{{"channel", channel}, {"method", method}};
    // A null argument is sent as no "arguments" entry at all, rather than as an explicit null.
    if (!arguments.isNull()) request["arguments"] = std::move(arguments);
    return script("call", std::move(request)).asMap();
  }

  engine::Value script(const std::string& method, engine::Value arguments = {}) {
    engine::MethodChannel channel(messenger(), "host.test/script");
    // Blocks until the module replies. A failed invocation fails the test and yields a null Value.
    const engine::MethodResult result = QCoro::waitFor(channel.invokeMethod(method, std::move(arguments)));
    EXPECT_TRUE(result.isSuccess()) << result;
    return result.isSuccess() ? result.value() : engine::Value();
  }

  static engine::Map success(engine::Value value = {}) { return engine::Map{{"kind", "success"}, {"value", value}}; }
  static engine::Map error(const std::string& code, const std::string& message) {
    // Error replies always carry a null details entry, so it is part of every expected error map.
    return engine::Map{{"kind", "error"}, {"code", code}, {"message", message}, {"details", nullptr}};
  }
  static engine::Map notImplemented() { return engine::Map{{"kind", "notImplemented"}}; }

  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
  std::shared_ptr<FakeTasks> tasks_ = std::make_shared<FakeTasks>();
  std::shared_ptr<FakeThumbnails> thumbnails_ = std::make_shared<FakeThumbnails>();
  std::vector<uint8_t> secureId_ = std::vector<uint8_t>(16, 0x5a);
  int64_t firstInstall_ = 1'750'000'000'123;
  host::HostServices services_;
  std::vector<std::string> trace_;
  std::unique_ptr<host::HostWindow> window_;
};

}  // namespace testing_support
