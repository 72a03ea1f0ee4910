/*
 * Tests the startup helpers: the choice of message language from a packed language id and the
 * texts for each language. It also covers the administrator check, which shows a warning box, the
 * session banner written to the log, and the search for the debug console switch. Message boxes
 * are caught by a handler that CapturedBoxes installs for its lifetime. Administrator membership
 * is overridden for a test and reset afterwards.
 */
#include "host/common/startup_steps.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/platform/host_platform.h"
#include "host/tests/common/test_names.h"

namespace host {
namespace {

struct Box {
  std::string title;
  std::string text;
  platform::MessageIcon icon;
};

// The constructor installs a handler that records each box and the destructor removes it, so boxes
// are collected only while the object lives.
class CapturedBoxes {
 public:
  CapturedBoxes() {
    platform::setMessageBoxHandler([this](const std::string& title, const std::string& text, platform::MessageIcon icon) {
      boxes.push_back({title, text, icon});
    });
  }
  ~CapturedBoxes() { platform::setMessageBoxHandler(nullptr); }
  std::vector<Box> boxes;
};

// Packs the primary language into the low 10 bits and the sublanguage above them, as in a Windows
// LANGID. For example, primary 0x04 with sublanguage 2 gives 0x0804.
uint16_t langId(uint16_t primary, uint16_t sub) { return static_cast<uint16_t>(primary | (sub << 10)); }

TEST(MessageLanguage, FollowsChineseSublanguagesAndFallsBackToEnglish) {
  const struct {
    uint16_t id;
    MessageLanguage language;
  } cases[] = {
      {langId(0x04, 2), MessageLanguage::simplifiedChinese},   // PRC
      {langId(0x04, 4), MessageLanguage::simplifiedChinese},   // Singapore
      {langId(0x04, 1), MessageLanguage::traditionalChinese},  // Taiwan
      {langId(0x04, 3), MessageLanguage::traditionalChinese},  // Hong Kong
      {langId(0x04, 5), MessageLanguage::traditionalChinese},  // Macau
      {langId(0x04, 0), MessageLanguage::english},             // neutral
      {langId(0x04, 6), MessageLanguage::english},
      {langId(0x09, 1), MessageLanguage::english},
      {langId(0x11, 1), MessageLanguage::english},  // Japanese
  };
  // Within primary 0x04, sublanguages 2 and 4 give simplified Chinese; 1, 3 and 5 give traditional
  // Chinese; 0 and 6 give English, as do the other primaries listed.
  for (const auto& c : cases) EXPECT_EQ(messageLanguageFor(c.id), c.language) << std::hex << c.id;
}

TEST(MessageLanguage, TextsOfEachLanguage) {
  const MessageTexts& en = messageTextsFor(MessageLanguage::english);
  EXPECT_EQ(en.administratorTitle, "Administrator Required");
  EXPECT_EQ(en.administratorText,
            "TolvoVPN requires administrator privileges to function properly.\n"
            "Please right-click the program icon and select \"Run as administrator\".");
  EXPECT_EQ(en.productName, "TolvoVPN");
  EXPECT_EQ(en.alreadyRunningText, "TolvoVPN is already running.");

  const MessageTexts& hans = messageTextsFor(MessageLanguage::simplifiedChinese);
  EXPECT_EQ(hans.administratorTitle, "需要管理员权限");
  EXPECT_EQ(hans.administratorText, "澄序VPN 需要以管理员模式运行才能正常工作。\n请右键点击程序图标，选择\"以管理员身份运行\"。");
  EXPECT_EQ(hans.alreadyRunningText, "TolvoVPN已经有实例在运行。");

  const MessageTexts& hant = messageTextsFor(MessageLanguage::traditionalChinese);
  EXPECT_EQ(hant.administratorTitle, "需要管理員權限");
  EXPECT_EQ(hant.administratorText, "澄序VPN 需要以管理員模式運行才能正常工作。\n請右鍵點擊程序圖標，選擇\"以管理員身份運行\"。");
  EXPECT_EQ(hant.alreadyRunningText, "TolvoVPN已經有實例在運行。");
}

TEST(StartupSteps, WithoutAdministratorRightsShowsTheWarningBoxAndLogsNothing) {
  CapturedBoxes captured;
  testing_support::HostLogCapture log;
  platform::overrideAdministratorMembership(false);
  EXPECT_FALSE(checkAdministrator(messageTextsFor(MessageLanguage::traditionalChinese)));
  // The reset comes before the ASSERT below, which can return early, so the override is always
  // cleared.
  platform::overrideAdministratorMembership(std::nullopt);

  ASSERT_EQ(captured.boxes.size(), 1u);
  EXPECT_EQ(captured.boxes[0].title, "需要管理員權限");
  EXPECT_EQ(captured.boxes[0].text, messageTextsFor(MessageLanguage::traditionalChinese).administratorText);
  EXPECT_EQ(captured.boxes[0].icon, platform::MessageIcon::warning);
  // The refusal is shown only as a box; the log stays empty.
  EXPECT_TRUE(log.lines().empty());
}

TEST(StartupSteps, AdministratorGoesOnWithoutABox) {
  CapturedBoxes captured;
  platform::overrideAdministratorMembership(true);
  EXPECT_TRUE(checkAdministrator(messageTextsFor(MessageLanguage::english)));
  platform::overrideAdministratorMembership(std::nullopt);
  EXPECT_TRUE(captured.boxes.empty());
}

TEST(StartupSteps, BannerLines) {
  testing_support::HostLogCapture log;
  logStartBanner();
  // The banner has exactly five lines, with the current process id filled in and a final rule of
  // 46 equals signs.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info [NATIVE] ========== TolvoVPN Session Started ==========",
                             "info [NATIVE] Process ID: " + std::to_string(platform::currentProcessId()),
                             "info [NATIVE] Architecture: x64",
                             "info [NATIVE] Administrator privileges: CONFIRMED",
                             "info [NATIVE] " + std::string(46, '='),
                         }));
}

TEST(StartupSteps, DebugConsoleSwitchAnywhereInTheArguments) {
  // The switch matches as a substring of any single argument, so x--debug-consolex counts. A
  // switch split over two arguments does not count, and an empty list gives false.
  EXPECT_TRUE(hasDebugConsoleSwitch({"--debug-console"}));
  EXPECT_TRUE(hasDebugConsoleSwitch({"a", "x--debug-consolex"}));
  EXPECT_FALSE(hasDebugConsoleSwitch({"--debug", "-console"}));
  EXPECT_FALSE(hasDebugConsoleSwitch({}));
}

}  // namespace
}  // namespace host
