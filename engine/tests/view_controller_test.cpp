// The view controller with a real module: engine/tests/test_module, loaded
// from its shared library, and a plugin library from engine/tests/test_plugin.
#include "engine/view_controller.h"

#include <gtest/gtest.h>

#include <QLibrary>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "engine/method_channel.h"
#include "testing/task_runner.h"

namespace {

using engine::List;
using engine::Map;
using engine::MethodCall;
using engine::MethodChannel;
using engine::MethodReply;
using engine::MethodResult;
using engine::Value;

// Reads the module's accumulated event log through an exported function of the module library.
// When the symbol cannot be found, it returns a placeholder text, so assertions fail with readable
// output instead of a null call.
std::string moduleLog() {
  using LogFunction = const char* (*)();
  const auto log = reinterpret_cast<LogFunction>(QLibrary::resolve(ENGINE_TEST_MODULE_PATH, "engine_test_module_log"));
  return log ? log() : "(module not loaded)";
}

size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  // The search resumes one past each match start, so overlapping matches count too: "aaa" holds
  // "aa" twice.
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

bool endsWith(const std::string& text, const std::string& tail) {
  // The size check keeps text.size() - tail.size() from wrapping around for short text.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A host window, hidden at first as the real host keeps it, with the view
// filling it.
class ViewControllerTest : public ::testing::Test {
 protected:
  // The zero layout margins make the view fill the 300x585 window exactly, which the geometry test
  // relies on.
  void SetUp() override {
    window = std::make_unique<QWidget>();
    window->resize(300, 585);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The assets path and entry arguments given here are what the "context" call must echo back.
    controller = std::make_unique<engine::ViewController>(
        engine::Project{QStringLiteral("/opt/tolvo/data/app_assets"), QStringLiteral(ENGINE_TEST_MODULE_PATH),
                        {QStringLiteral("--debug-console")}},
        window.get());
    layout->addWidget(controller->view());
    // The test's channel to the module sits on the controller's public messenger, the host's end.
    moduleChannel = std::make_unique<MethodChannel>(controller->messenger(), "engine.test/module");
  }

  void TearDown() override {
    // The channel is built on the controller's messenger, so it goes first. The controller then
    // goes while the window still exists, so it is not torn down by the window's deletion.
    moduleChannel.reset();
    controller.reset();
    window.reset();
  }

  MethodResult callModule(std::string method, Value arguments = {}) {
    // Drives the invocation task to completion and hands back its result.
    return testing_support::runTask(moduleChannel->invokeMethod(std::move(method), std::move(arguments)));
  }

  // What the module logged since the last call.
  std::string newEvents() {
    // The log only grows, and seen marks how much was already returned. The leading space
    // separating events is dropped, so a result reads like "inactive resumed"; an unchanged log
    // gives an empty string.
    const std::string log = moduleLog();
    std::string fresh = log.size() > seen ? log.substr(seen) : std::string();
    seen = log.size();
    if (!fresh.empty() && fresh.front() == ' ') fresh.erase(0, 1);
    return fresh;
  }

  bool waitForLogEnding(const std::string& tail) {
    // Polls for up to 20 seconds while processing events, so window-state changes can reach the
    // controller.
    return QTest::qWaitFor([&] { return endsWith(moduleLog(), tail); }, 20000);
  }

  std::unique_ptr<QWidget> window;
  std::unique_ptr<engine::ViewController> controller;
  std::unique_ptr<MethodChannel> moduleChannel;
  size_t seen = 0;
};

TEST_F(ViewControllerTest, RunsTheModuleWithItsContext) {
  ASSERT_TRUE(controller->run()) << controller->errorString().toStdString();
  // rfind at position 0 checks that the new events begin with "entry".
  EXPECT_EQ(newEvents().rfind("entry", 0), 0u);
  EXPECT_EQ(callModule("context"), MethodResult::success(Value(Map{
                                       {"assets", "/opt/tolvo/data/app_assets"},
                                       {"arguments", List{Value("--debug-console")}},
                                   })));
}

TEST_F(ViewControllerTest, ChannelRoundTripsInBothDirections) {
  std::optional<MethodCall> hostSaw;
  MethodChannel host(controller->messenger(), "engine.test/host");
  // The handler is set before run, so the module can reach the host as soon as it starts.
  host.setMethodCallHandler([&](const MethodCall& call, MethodReply reply) {
    hostSaw = call;
    reply.success(Value(Map{{"device_id", "d-1"}, {"first_install", int64_t{1700000000000}}}));
  });
  ASSERT_TRUE(controller->run());

  // Mixes both integer kinds, a double, bytes and non-ASCII text, so the echo proves each kind
  // survives both directions.
  const Value nested(Map{{"list", List{Value(1), Value(int64_t{2}), Value(2.5), Value(engine::Bytes{7})}},
                         {"text", "托盘"}});
  EXPECT_EQ(callModule("echo", nested), MethodResult::success(nested));

  // "askHost" makes the module call the host's "hello" with the same argument and wrap the host's
  // reply under "host said".
  EXPECT_EQ(callModule("askHost", "hi"),
            MethodResult::success(Value(Map{
                {"host said", Map{{"device_id", "d-1"}, {"first_install", int64_t{1700000000000}}}}})));
  ASSERT_TRUE(hostSaw);
  EXPECT_EQ(*hostSaw, (MethodCall{"hello", Value("hi")}));

  EXPECT_TRUE(callModule("no such method").isNotImplemented());
}

TEST_F(ViewControllerTest, FirstFrameIsReportedOnceAfterTheModuleHasPainted) {
  int calls = 0;
  std::string logAtCallback;
  bool visibleAtCallback = true;
  controller->setFirstFrameCallback([&] {
    ++calls;
    logAtCallback = moduleLog();
    visibleAtCallback = window->isVisible();
  });
  ASSERT_TRUE(controller->run());
  // run only queues the first frame, so no callback can have happened yet.
  EXPECT_EQ(calls, 0) << "called before the loop drew anything";
  ASSERT_TRUE(QTest::qWaitFor([&] { return calls > 0; }, 20000));
  EXPECT_NE(logAtCallback.find("painted"), std::string::npos) << logAtCallback;
  EXPECT_FALSE(visibleAtCallback) << "the frame must not wait for the window to be shown";

  window->show();
  QTest::qWait(50);
  // The callback is used up after one call; showing the window does not repeat it.
  EXPECT_EQ(calls, 1);

  int lateCalls = 0;
  // The frame is already drawn, so the setter queues the call instead of running it in place; it
  // arrives from the event loop.
  controller->setFirstFrameCallback([&] { ++lateCalls; });
  EXPECT_EQ(lateCalls, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return lateCalls == 1; }, 20000));
}

TEST_F(ViewControllerTest, RootViewContentFillsTheView) {
  ASSERT_TRUE(controller->run());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  auto* content = controller->view()->findChild<QWidget*>(QStringLiteral("testModuleContent"));
  ASSERT_NE(content, nullptr);
  // EngineView sizes its direct children to its own rect; a window resize then reaches the content
  // through the layout and the view's resize handling.
  EXPECT_EQ(content->geometry(), controller->view()->rect());
  EXPECT_EQ(controller->view()->size(), window->size());
  window->resize(320, 400);
  EXPECT_TRUE(QTest::qWaitFor([&] { return content->size() == QSize(320, 400); }, 20000));
}

TEST_F(ViewControllerTest, RunFailsWithAReason) {
  const struct {
    const char* name;
    QString modulePath;
    const char* reason;
  } cases[] = {
      {"missing_library", QStringLiteral("/nonexistent/app.so"), "cannot load /nonexistent/app.so"},
      {"library_without_entry", QStringLiteral(ENGINE_TEST_PLUGIN_PATH), "has no tolvo_app_entry"},
  };
  for (const auto& c : cases) {
    // A controller without a parent window, given only a module path.
    engine::ViewController failing(engine::Project{QString(), c.modulePath, {}});
    EXPECT_FALSE(failing.run()) << c.name;
    EXPECT_NE(failing.errorString().toStdString().find(c.reason), std::string::npos)
        << c.name << ": " << failing.errorString().toStdString();
  }
  ASSERT_TRUE(controller->run());
  // The entry may run only once per controller.
  EXPECT_FALSE(controller->run()) << "ran the entry twice";
}

TEST_F(ViewControllerTest, PluginLibraryRegistersOnTheViewsMessenger) {
  ASSERT_TRUE(controller->registerPluginLibrary(QStringLiteral(ENGINE_TEST_PLUGIN_PATH),
                                                QStringLiteral("EngineTestPlugin")))
      << controller->errorString().toStdString();
  // QCoro::waitFor blocks until the invocation coroutine finishes.
  engine::BinaryMessenger appEnd(controller->messenger());  // calls reach the plugin from the other end only
  MethodChannel plugin(appEnd, "engine.test/plugin");
  EXPECT_EQ(QCoro::waitFor(plugin.invokeMethod("name")), MethodResult::success("EngineTestPlugin"));

  engine::PluginRegistrar* registrar = controller->registrarForPlugin(QStringLiteral("EngineTestPlugin"));
  // Registrars are kept per name, so the same name gives the same object.
  EXPECT_EQ(registrar, controller->registrarForPlugin(QStringLiteral("EngineTestPlugin")));
  EXPECT_EQ(&registrar->messenger(), &controller->messenger());

  const struct {
    const char* name;
    const char* reason;
  } failures[] = {{"OtherPlugin", "has no OtherPluginRegisterWithRegistrar"}, {"../evil", "bad plugin name"}};
  for (const auto& f : failures) {
    EXPECT_FALSE(controller->registerPluginLibrary(QStringLiteral(ENGINE_TEST_PLUGIN_PATH), QString::fromUtf8(f.name)));
    EXPECT_NE(controller->errorString().toStdString().find(f.reason), std::string::npos)
        << controller->errorString().toStdString();
  }
}

TEST_F(ViewControllerTest, LifecycleFollowsTheWindow) {
  ASSERT_TRUE(controller->run());
  EXPECT_EQ(newEvents(), "entry");
  // The short wait lets the queued first frame render, and that is its only event.
  QTest::qWait(20);
  EXPECT_EQ(newEvents(), "painted") << "the first frame, drawn offscreen, must not change the lifecycle";

  window->show();
  window->activateWindow();
  ASSERT_TRUE(waitForLogEnding("resumed"));
  EXPECT_EQ(newEvents(), "inactive resumed");  // shown first, activated after

  // Minimizing makes the module log three events, in the order "inactive", "hidden", "paused".
  window->showMinimized();
  ASSERT_TRUE(waitForLogEnding("paused"));
  EXPECT_EQ(newEvents(), "inactive hidden paused");

  window->showNormal();
  window->activateWindow();
  ASSERT_TRUE(waitForLogEnding("resumed"));
  EXPECT_EQ(newEvents(), "hidden inactive resumed");

  window->hide();  // closing the host window hides it
  ASSERT_TRUE(waitForLogEnding("paused"));
  EXPECT_EQ(newEvents(), "inactive hidden paused");
  // Hiding the window pauses but never detaches.
  EXPECT_EQ(count(moduleLog(), "detached"), 0u);

  controller.reset();
  // Destroying the controller shuts it down, and the module logs its detach at once.
  EXPECT_EQ(newEvents(), "detached");
}

TEST_F(ViewControllerTest, DetachedOnceWhenTheHostWindowTakesTheViewDown) {
  ASSERT_TRUE(controller->run());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  // Deleting the window deletes the view with it. The destroyed handler then shuts the controller
  // down, so view() is null.
  window.reset();
  EXPECT_EQ(controller->view(), nullptr);
  EXPECT_TRUE(endsWith(moduleLog(), "detached"));
  controller.reset();
  // The later controller destruction finds shutdown already done and does not detach again.
  EXPECT_EQ(count(moduleLog(), "detached"), 1u);
}

}  // namespace
