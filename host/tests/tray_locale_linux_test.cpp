// The tray locale's source on Linux: LC_ALL, then LC_MESSAGES, then LANG,
// the first that is set, in the form Windows names locales.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "host/common/tray_model.h"
#include "host/platform/host_platform.h"

namespace host {
namespace {

// An empty LC_ALL counts as unset, so LC_MESSAGES decides the second row, and a set C outranks
// LANG. The name keeps language and region joined by '-' and drops codeset and modifier. C and
// POSIX pass unchanged, none set gives no name, and zh_SG still maps to English.
TEST(TrayLocaleOnLinux, TheFirstSetVariableNamesTheLocale) {
  const struct {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::optional<std::string> name;
    TrayLocale locale;
  } cases[] = {
      {"zh_CN.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "zh-CN", TrayLocale::simplifiedChinese},
      {"", "zh_TW.UTF-8@x", "en_US.UTF-8", "zh-TW", TrayLocale::traditionalChinese},
      {nullptr, nullptr, "zh_HK.UTF-8", "zh-HK", TrayLocale::traditionalChinese},
      {nullptr, nullptr, "zh_SG.UTF-8", "zh-SG", TrayLocale::english},
      {"C", nullptr, "zh_CN.UTF-8", "C", TrayLocale::english},
      {nullptr, "POSIX", nullptr, "POSIX", TrayLocale::english},
      {nullptr, nullptr, nullptr, std::nullopt, TrayLocale::english},
  };
  // Whatever the process had is put back afterwards.
  const auto saved = [](const char* variable) -> std::optional<std::string> {
    const char* value = std::getenv(variable);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  // Read before the loop, since each case overwrites all three.
  const std::optional<std::string> before[] = {saved("LC_ALL"), saved("LC_MESSAGES"), saved("LANG")};
  const auto set = [](const char* variable, const char* value) {
    if (value) {
      ::setenv(variable, value, 1);
    } else {
      ::unsetenv(variable);
    }
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    const std::optional<std::string> name = platform::userDefaultLocaleName();
    EXPECT_EQ(name, c.name) << c.name.value_or("(none)");
    // The tray locale is kept until reset, so without this each case would see the first case's
    // locale.
    internal::resetTrayLocale();
    EXPECT_EQ(trayLocale(), c.locale) << c.name.value_or("(none)");
  }
  set("LC_ALL", before[0] ? before[0]->c_str() : nullptr);
  set("LC_MESSAGES", before[1] ? before[1]->c_str() : nullptr);
  set("LANG", before[2] ? before[2]->c_str() : nullptr);
  // Reset once more so later tests read the restored environment, not the last case.
  internal::resetTrayLocale();
}

}  // namespace
}  // namespace host
