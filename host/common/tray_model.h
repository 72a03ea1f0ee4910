#pragma once
// What the tray icon shows, the same on every system: its texts in the tray's
// own locale, the menu's items by the tunnel status, the tooltip's length
// limit, and the steps of making the icon with their host-log lines.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class TrayLocale { simplifiedChinese, traditionalChinese, english };

// The tray locale for a user locale name such as "zh-Hans-CN" or "en-US"
// (ASCII case ignored); no name gives English.
TrayLocale trayLocaleForName(const std::optional<std::string>& localeName);

// A POSIX locale ("zh_CN.UTF-8", "zh_TW.UTF-8@x") in the form Windows names
// them ("zh-CN", "zh-TW"); empty stays empty.
std::string localeNameFromPosix(std::string_view posix);

// Decided once, at the first lookup, from the system's user locale
// (platform::userDefaultLocaleName) and kept for the process.
TrayLocale trayLocale();

// The text of `key` in the tray locale; any other key gives "".
std::u16string GetTrayText(std::string_view key);
std::u16string trayText(TrayLocale locale, std::string_view key);

// Menu item ids.
inline constexpr int kTrayItemShow = 1;
inline constexpr int kTrayItemExit = 2;
inline constexpr int kTrayItemToggle = 3;

// The first item's text key for a tray status: 1 cancels, 2 and 3
// disconnect, anything else connects.
std::string_view trayToggleKey(int32_t status);

struct TrayMenuItem {
  int id = 0;  // 0: a separator
  std::u16string label;
  bool operator==(const TrayMenuItem&) const = default;
};

// Toggle, separator, show, separator, exit; labels in the tray locale.
std::vector<TrayMenuItem> trayMenuModel(int32_t status);

// The icon's tooltip holds 127 UTF-16 units and a terminating zero.
inline constexpr size_t kTrayTooltipUnits = 127;

// The tooltip for a requested text: empty gives app_name; a longer text is
// cut to 127 units, a surrogate pair at the cut going as a whole.
std::u16string trayTooltip(std::u16string_view text);

// What making the icon needs from the system.
class TrayShell {
 public:
  virtual ~TrayShell() = default;
  virtual bool findTaskbar() = 0;
  virtual bool findOverflowWindow() = 0;
  // False: the program's own icon is missing and the system's default is used.
  virtual bool loadProgramIcon() = 0;
  virtual void useDefaultIcon() = 0;
  // Adds the icon with the tooltip; on failure `error` is the system's code (0 when it gave none).
  virtual bool addIcon(const std::u16string& tooltip, uint32_t& error) = 0;
  // Called once the icon is there (the notification behaviour of version 4).
  virtual void iconAdded() = 0;
};

// The code given when an add fails without the system's code: E_FAIL, so the
// application retries instead of taking it for success.
inline constexpr uint32_t kTrayAddFailedWithoutCode = 0x80004005u;

// Makes the icon unless `created` says it is there, logging each step to the
// host log. 0 when it is there, kTrayTaskbarMissing without a taskbar, else
// the failed add's code. `created` becomes whether the icon is there.
int32_t createTrayIconSteps(bool& created, TrayShell& shell);

namespace internal {
// Forgets the decided locale; the next lookup asks `source` (empty: the system).
void resetTrayLocale(std::function<std::optional<std::string>()> source = {});
}  // namespace internal

}  // namespace host
