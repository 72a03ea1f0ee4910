// The tray's texts, locale rule, menu, tooltip limit and the steps of making
// the icon with their log lines: plain C++, run on both systems.
#include "host/common/tray_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "host/tests/common/test_names.h"

namespace host {
namespace {

using testing_support::HostLogCapture;

// Fixture for the tray tests. The tray locale is cached after the first lookup, so TearDown resets
// it; otherwise a locale chosen in one test would carry into the next.
class TrayModel : public ::testing::Test {
 protected:
  void TearDown() override { internal::resetTrayLocale(); }
  // Installs a locale source that returns the given name every time it is asked. The name is
  // captured by value, so it stays valid after the caller's argument is gone.
  static void useLocale(std::optional<std::string> name) {
    internal::resetTrayLocale([name] { return name; });
  }
};

// Matching ignores case ("ZH-cn"). zh-Hans and a bare "zh" count as simplified, while zh-TW, zh-HK
// and the Hant script count as traditional. zh-SG and zh-MO fall back to English. "zhx" is not
// taken as Chinese, and an empty name, C, POSIX or no name at all give English.
TEST_F(TrayModel, LocaleNamesPickTheTrayLocale) {
  const struct {
    std::optional<std::string> name;
    TrayLocale locale;
  } cases[] = {
      {"zh-CN", TrayLocale::simplifiedChinese},      {"ZH-cn", TrayLocale::simplifiedChinese},
      {"zh-Hans-CN", TrayLocale::simplifiedChinese}, {"zh-Hans", TrayLocale::simplifiedChinese},
      {"zh", TrayLocale::simplifiedChinese},         {"zh-TW", TrayLocale::traditionalChinese},
      {"zh-HK", TrayLocale::traditionalChinese},     {"zh-Hant-MO", TrayLocale::traditionalChinese},
      {"zh-SG", TrayLocale::english},                {"zh-MO", TrayLocale::english},
      {"en-US", TrayLocale::english},                {"", TrayLocale::english},
      {"C", TrayLocale::english},                    {"POSIX", TrayLocale::english},
      {"zhx", TrayLocale::english},                  {std::nullopt, TrayLocale::english},
  };
  // value_or("(none)") labels the nullopt case in failure messages.
  for (const auto& c : cases) EXPECT_EQ(trayLocaleForName(c.name), c.locale) << c.name.value_or("(none)");
}

// The underscore becomes a hyphen, and anything from '.' (codeset) or '@' (modifier) onward is
// dropped. So "C.UTF-8" becomes "C", and "@euro" leaves an empty name.
TEST_F(TrayModel, PosixLocaleNamesBecomeWindowsNames) {
  const struct {
    const char* posix;
    const char* name;
  } cases[] = {{"zh_CN.UTF-8", "zh-CN"}, {"zh_TW.UTF-8@x", "zh-TW"}, {"zh_HK", "zh-HK"}, {"en_US.utf8", "en-US"},
               {"C", "C"},               {"POSIX", "POSIX"},          {"C.UTF-8", "C"},     {"", ""},
               {"@euro", ""}};
  for (const auto& c : cases) EXPECT_EQ(localeNameFromPosix(c.posix), c.name) << c.posix;
}

// Keys must match exactly. A near miss such as "appTitle", a trailing space ("exit "), or the
// empty key gives empty text in every locale rather than a fallback.
TEST_F(TrayModel, TextsByKeyAndLocaleAndUnknownKeysEmpty) {
  const struct {
    const char* key;
    std::u16string simplified, traditional, english;
  } cases[] = {
      {"show_app", u"显示 澄序VPN", u"顯示 澄序VPN", u"Show TolvoVPN"},
      {"exit", u"退出", u"退出", u"Exit"},
      {"connect", u"连接 VPN", u"連接 VPN", u"Connect VPN"},
      {"disconnect", u"断开 VPN", u"斷開 VPN", u"Disconnect VPN"},
      {"cancel_connection", u"取消连接", u"取消連接", u"Cancel Connection"},
      {"app_name", u"澄序VPN", u"澄序VPN", u"TolvoVPN"},
      {"appTitle", u"", u"", u""},
      {"", u"", u"", u""},
      {"exit ", u"", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(trayText(TrayLocale::simplifiedChinese, c.key), c.simplified);
    EXPECT_EQ(trayText(TrayLocale::traditionalChinese, c.key), c.traditional);
    EXPECT_EQ(trayText(TrayLocale::english, c.key), c.english);
  }
}

// The counting source shows the locale is asked for only once, at the first text lookup. After
// "zh-TW" has been chosen, changing the name to "en-US" is not seen, so later texts stay
// traditional and asked stays 1.
TEST_F(TrayModel, TheLocaleIsDecidedOnceAtTheFirstLookup) {
  int asked = 0;
  std::string name = "zh-TW";
  internal::resetTrayLocale([&] {
    ++asked;
    return std::optional<std::string>(name);
  });
  EXPECT_EQ(asked, 0) << "nothing is asked before a lookup";
  EXPECT_EQ(GetTrayText("exit"), u"退出");
  name = "en-US";
  EXPECT_EQ(GetTrayText("connect"), u"連接 VPN");
  EXPECT_EQ(trayLocale(), TrayLocale::traditionalChinese);
  EXPECT_EQ(asked, 1);
}

// The menu is always five entries: toggle, separator (id 0, empty text), show, separator, exit.
// The toggle's label depends only on status: 1 gives cancel, 2 and 3 give disconnect, and every
// other value gives connect, including negatives and the int32 extremes.
TEST_F(TrayModel, FirstItemFollowsTheStatusAndTheMenuHasItsOrder) {
  useLocale("zh-CN");
  const struct {
    int32_t status;
    std::u16string label;
  } cases[] = {{0, u"连接 VPN"},     {1, u"取消连接"},     {2, u"断开 VPN"}, {3, u"断开 VPN"},
               {4, u"连接 VPN"},     {7, u"连接 VPN"},     {-1, u"连接 VPN"},
               {INT32_MIN, u"连接 VPN"}, {INT32_MAX, u"连接 VPN"}};
  for (const auto& c : cases) {
    const std::vector<TrayMenuItem> expected{{kTrayItemToggle, c.label},
                                             {0, u""},
                                             {kTrayItemShow, u"显示 澄序VPN"},
                                             {0, u""},
                                             {kTrayItemExit, u"退出"}};
    EXPECT_EQ(trayMenuModel(c.status), expected) << "status " << c.status;
  }
  EXPECT_EQ(kTrayItemShow, 1);
  EXPECT_EQ(kTrayItemExit, 2);
  EXPECT_EQ(kTrayItemToggle, 3);
}

// Tooltips are cut at 127 UTF-16 units and never end on half a surrogate pair. For example, 125
// units plus a pair is exactly 127 and is kept. With 126 units, the pair would straddle the cut,
// so the whole pair is dropped, leaving 126. Empty input is replaced by the app name in the
// current locale.
TEST_F(TrayModel, TooltipsAreCutTo127UnitsWithoutSplittingAPair) {
  useLocale("en-US");
  const std::u16string pair = u"\U0001F680";  // two units
  const auto text = [](size_t n) { return std::u16string(n, u'a'); };
  const struct {
    const char* name;
    std::u16string in, out;
  } cases[] = {
      {"empty", u"", u"TolvoVPN"},
      {"short", u"澄序VPN - 已连接", u"澄序VPN - 已连接"},
      {"127", text(127), text(127)},
      {"128", text(128), text(127)},
      {"200", text(200), text(127)},
      {"pair ends at 127", text(125) + pair, text(125) + pair},
      {"pair across the cut", text(126) + pair + u"b", text(126)},
      {"pair right after the cut", text(127) + pair, text(127)},
      {"200 with a pair at the cut", text(126) + pair + text(72), text(126)},
  };
  for (const auto& c : cases) {
    const std::u16string cut = trayTooltip(c.in);
    EXPECT_EQ(cut, c.out) << c.name;
    EXPECT_LE(cut.size(), kTrayTooltipUnits) << c.name;
  }
}

// Shell double: it appends each call's name to calls in order and answers from the settable flags.
// addIcon also records the tooltip it was given and writes addError into the caller's error.
struct FakeShell final : TrayShell {
  bool findTaskbar() override {
    calls.push_back("findTaskbar");
    return taskbar;
  }
  bool findOverflowWindow() override {
    calls.push_back("findOverflowWindow");
    return overflow;
  }
  bool loadProgramIcon() override {
    calls.push_back("loadProgramIcon");
    return programIcon;
  }
  void useDefaultIcon() override { calls.push_back("useDefaultIcon"); }
  bool addIcon(const std::u16string& tooltip, uint32_t& error) override {
    calls.push_back("addIcon");
    tooltips.push_back(tooltip);
    error = addError;
    return addSucceeds;
  }
  void iconAdded() override { calls.push_back("iconAdded"); }

  bool taskbar = true;
  bool overflow = true;
  bool programIcon = true;
  bool addSucceeds = true;
  uint32_t addError = 0;
  std::vector<std::string> calls;
  std::vector<std::u16string> tooltips;
};

// Each case expects the two fixed check lines, then one line for each of the taskbar and
// overflow-window lookups. Without a taskbar, the result is kTrayTaskbarMissing and no icon or add
// lines follow. A failed add returns the shell's error reinterpreted as int32 and logs it as
// unsigned decimal (0x80070005 as 2147942405). An error of 0 is answered as 0x80004005 with the
// E_FAIL explanation.
TEST_F(TrayModel, MakingTheIconLogsEachStepAndAnswersItsCode) {
  useLocale("zh-CN");
  const std::vector<std::string> checks{"info [NATIVE] 开始创建系统托盘图标", "info [NATIVE] 系统托盘服务检查:"};
  struct Case {
    const char* name;
    bool taskbar, overflow, programIcon, addSucceeds;
    uint32_t addError;
    int32_t result;
    bool created;
    std::vector<std::string> lines;  // after the check's first two lines
  };
  const Case cases[] = {
      {"made",
       true,
       true,
       true,
       true,
       0,
       0,
       true,
       {"info [NATIVE] Shell_TrayWnd: 找到", "info [NATIVE] NotifyIconOverflowWindow: 找到",
        "info [NATIVE] 成功加载应用图标", "info [NATIVE] 尝试添加托盘图标到系统托盘",
        "info [NATIVE] ✅ 托盘图标创建成功！"}},
      {"no overflow window, default icon",
       true,
       false,
       false,
       true,
       0,
       0,
       true,
       {"info [NATIVE] Shell_TrayWnd: 找到", "info [NATIVE] NotifyIconOverflowWindow: 未找到",
        "info [NATIVE] 使用默认系统图标", "info [NATIVE] 尝试添加托盘图标到系统托盘",
        "info [NATIVE] ✅ 托盘图标创建成功！"}},
      {"no taskbar",
       false,
       true,
       true,
       true,
       0,
       kTrayTaskbarMissing,
       false,
       {"info [NATIVE] Shell_TrayWnd: 未找到", "info [NATIVE] NotifyIconOverflowWindow: 找到",
        "error [NATIVE] 系统托盘服务未启动！这通常发生在开机启动时，需要重试"}},
      {"add fails with a code",
       true,
       true,
       true,
       false,
       0x80070005u,
       static_cast<int32_t>(0x80070005u),
       false,
       {"info [NATIVE] Shell_TrayWnd: 找到", "info [NATIVE] NotifyIconOverflowWindow: 找到",
        "info [NATIVE] 成功加载应用图标", "info [NATIVE] 尝试添加托盘图标到系统托盘",
        "error [NATIVE] 托盘图标创建失败！错误代码: 2147942405"}},
      {"add fails with E_FAIL",
       true,
       true,
       true,
       false,
       0x80004005u,
       static_cast<int32_t>(0x80004005u),
       false,
       {"info [NATIVE] Shell_TrayWnd: 找到", "info [NATIVE] NotifyIconOverflowWindow: 找到",
        "info [NATIVE] 成功加载应用图标", "info [NATIVE] 尝试添加托盘图标到系统托盘",
        "error [NATIVE] 托盘图标创建失败！错误代码: 2147500037 (E_FAIL - 系统托盘服务还没完全准备好)"}},
      {"add fails without a code answers E_FAIL",
       true,
       true,
       true,
       false,
       0,
       static_cast<int32_t>(0x80004005u),
       false,
       {"info [NATIVE] Shell_TrayWnd: 找到", "info [NATIVE] NotifyIconOverflowWindow: 找到",
        "info [NATIVE] 成功加载应用图标", "info [NATIVE] 尝试添加托盘图标到系统托盘",
        "error [NATIVE] 托盘图标创建失败！错误代码: 2147500037 (E_FAIL - 系统托盘服务还没完全准备好)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.taskbar = c.taskbar;
    shell.overflow = c.overflow;
    shell.programIcon = c.programIcon;
    shell.addSucceeds = c.addSucceeds;
    shell.addError = c.addError;
    HostLogCapture log;
    bool created = false;
    EXPECT_EQ(createTrayIconSteps(created, shell), c.result);
    EXPECT_EQ(created, c.created);
    std::vector<std::string> expected = checks;
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(log.lines(), expected);
    // Only cases with a taskbar check the tooltip, which is the app name in the zh-CN locale.
    if (c.taskbar) {
      EXPECT_EQ(shell.tooltips, (std::vector<std::u16string>{u"澄序VPN"}));
    }
    // iconAdded must appear in the shell's calls exactly when the icon was created.
    const bool versioned = std::find(shell.calls.begin(), shell.calls.end(), "iconAdded") != shell.calls.end();
    EXPECT_EQ(versioned, c.created) << "the version is set only on an added icon";
  }
}

// The capture starts after the first create, so only the second call's output is checked. Once
// created is true, the second call makes no shell calls at all and logs only the skip line, even
// though this test sets no locale.
TEST_F(TrayModel, ASecondCreateAddsNothing) {
  FakeShell shell;
  bool created = false;
  // ASSERT because the second half relies on the first create having set created.
  ASSERT_EQ(createTrayIconSteps(created, shell), 0);
  HostLogCapture log;
  shell.calls.clear();
  EXPECT_EQ(createTrayIconSteps(created, shell), 0);
  EXPECT_TRUE(created);
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info [NATIVE] 托盘图标已存在，跳过创建"}));
}

}  // namespace
}  // namespace host
