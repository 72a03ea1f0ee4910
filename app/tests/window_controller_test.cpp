// The window caption over the window-control channel, and the home screen
// setting it after its frames.
#include "app/services/window_controller.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QDir>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/pages/vpn_home_state.h"
#include "app/services/host_channels.h"
#include "app/src/localization.h"
#include "app/src/user.h"
#include "engine/platform.h"
#include "kit/src/utils/storage.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"

namespace {

using testing_support::ConsoleCapture;
using testing_support::PendingTask;

// Returns the "title" argument of each setTitle call the host received, in the order the calls
// arrived.
std::vector<std::string> titlesSent(const testing_support::ScriptedHost& host) {
  std::vector<std::string> titles;
  for (const auto& arguments : host.argumentsOf("setTitle")) titles.push_back(arguments.asMap().find("title")->asString());
  return titles;
}

// Whatever the host answers, the call ends quietly.
TEST(WindowController, SetTitleDropsEveryFailure) {
  // A caption of "old" means the host kept its earlier title, so the call had no visible effect.
  struct Case {
    const char* name;
    std::function<void(testing_support::ScriptedHost&)> arrange;
    std::string caption;  // as the host shows it afterwards
  };
  const Case cases[] = {
      {"Answered", [](testing_support::ScriptedHost&) {}, "TolvoVPN 测试 🚀"},
      {"ErrorAnswer",
       [](testing_support::ScriptedHost& host) {
         host.script("setTitle", engine::MethodResult::error("INVALID_ARGUMENT", "Title must be a string"));
       },
       "old"},
      {"NotImplemented",
       [](testing_support::ScriptedHost& host) { host.script("setTitle", engine::MethodResult::notImplemented()); },
       "old"},
      {"NoHandler", [](testing_support::ScriptedHost& host) { host.removeWindowControl(); }, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh messenger pair and host, so scripted answers don't leak into later
    // cases.
    engine::BinaryMessenger appEnd;
    engine::BinaryMessenger platformEnd{appEnd};
    testing_support::ScriptedHost host(platformEnd);
    host.title = "old";
    c.arrange(host);
    // Cleared at the end of each case; the final check below runs with no host messenger set.
    app::setHostMessenger(&appEnd);
    ConsoleCapture console;
    PendingTask<void> setting(app::WindowController::setTitle(QStringLiteral("TolvoVPN 测试 🚀")));
    ASSERT_TRUE(setting.wait());
    EXPECT_FALSE(setting.failed());
    EXPECT_EQ(host.title, c.caption);
    // None of these outcomes may print anything that mentions setTitle.
    EXPECT_EQ(console.all().find("setTitle"), std::string::npos);  // without a trace
    app::setHostMessenger(nullptr);
  }
  // No host at all.
  PendingTask<void> setting(app::WindowController::setTitle(QStringLiteral("x")));
  ASSERT_TRUE(setting.wait());
  EXPECT_FALSE(setting.failed());
}

TEST(WindowController, HomeScreenSetsTheTranslatedTitleAfterTheNextFrame) {
  // Storage, the kit and the user are brought up before the page is opened.
  QCoro::waitFor(kit::GlobalStorage::init(QDir(engine::supportDirectory()).filePath("TolvoVPN")));
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host(platformEnd);
  app::setHostMessenger(&appEnd);
  kit::TolvoVpnKit::setMessenger(&appEnd);
  QCoro::waitFor(kit::TolvoVpnKit::initialize());
  PendingTask<void> init(app::User::initialize());
  ASSERT_TRUE(init.wait());
  app::Localization::loadTable(QStringLiteral("zh-CN"), R"({"appTitle": "途乐 VPN"})");

  std::vector<std::function<void()>> frames;
  // Callbacks are moved out before they run, so one queued during this frame waits for the next.
  // Settling the loop then lets the resulting setTitle reach the host.
  auto drawFrame = [&] {
    auto pending = std::move(frames);
    frames.clear();
    for (auto& callback : pending) callback();
    testing_support::settleEventLoop();
  };
  app::VpnHomeState state;
  app::VpnHomeState::PageHooks hooks;
  hooks.afterNextFrame = [&](std::function<void()> callback) { frames.push_back(std::move(callback)); };
  state.setHooks(std::move(hooks));
  state.open();
  testing_support::settleEventLoop();
  // Opening the page alone sends nothing; the title waits for the first frame.
  EXPECT_TRUE(titlesSent(host).empty());
  drawFrame();
  EXPECT_EQ(titlesSent(host), std::vector<std::string>{"途乐 VPN"});
  EXPECT_EQ(host.title, "途乐 VPN");

  // A change of language sets it again, after the next frame.
  app::Localization::loadTable(QStringLiteral("en"), R"({"appTitle": "Tolvo VPN"})");
  state.settingsChanged();
  // A settings change alone sends nothing new; the count stays at one until the frame is drawn.
  EXPECT_EQ(titlesSent(host).size(), 1u);
  drawFrame();
  EXPECT_EQ(host.title, "Tolvo VPN");

  // A missing key shows the key.
  app::Localization::loadTable(QStringLiteral("en"), "{}");
  state.settingsChanged();
  drawFrame();
  // With the key absent from the table, the key's own name becomes the title.
  EXPECT_EQ(host.title, "appTitle");
  state.close();
  app::setHostMessenger(nullptr);
}

}  // namespace
