/*
 * Supplies the tray icon's localized texts, menu model and tooltip, and runs the steps of creating
 * the icon through an abstract TrayShell. The tray locale is decided once under a process-wide
 * mutex, from a test-given source or the system's user locale, and every GetTrayText call reads
 * that decision. trayMenuModel and trayTooltip build on GetTrayText. createTrayIconSteps logs each
 * step to the host log and reports a result code.
 */
#include "host/common/tray_model.h"

#include <mutex>

#include "host/common/host_log.h"
#include "host/host_services.h"
#include "host/platform/host_platform.h"

namespace host {

namespace {

struct TrayTextRow {
  std::string_view key;
  std::u16string_view simplified;
  std::u16string_view traditional;
  std::u16string_view english;
};

// trayText finds a key by a linear scan; a key missing from this table gives an empty text in
// every locale.
constexpr TrayTextRow kTrayTexts[] = {
    {"show_app", u"显示 澄序VPN", u"顯示 澄序VPN", u"Show TolvoVPN"},
    {"exit", u"退出", u"退出", u"Exit"},
    {"connect", u"连接 VPN", u"連接 VPN", u"Connect VPN"},
    {"disconnect", u"断开 VPN", u"斷開 VPN", u"Disconnect VPN"},
    {"cancel_connection", u"取消连接", u"取消連接", u"Cancel Connection"},
    {"app_name", u"澄序VPN", u"澄序VPN", u"TolvoVPN"},
};

struct LocaleState {
  std::mutex mutex;
  std::optional<TrayLocale> decided;
  std::function<std::optional<std::string>()> source;
};

// The state is created on first use; decided and source are only read or written while its mutex
// is held.
LocaleState& localeState() {
  static LocaleState state;
  return state;
}

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

TrayLocale trayLocaleForName(const std::optional<std::string>& localeName) {
  if (!localeName) return TrayLocale::english;
  const std::string name = asciiLower(*localeName);
  const auto has = [&name](std::string_view part) { return name.find(part) != std::string::npos; };
  // These are substring tests on the lowercased name: "zh-Hans-CN" and "zh-CN" give simplified and
  // "zh-Hant-TW" gives traditional. A bare "zh" must match exactly, and "zh-SG" falls through to
  // English.
  if (has("zh-cn") || has("zh-hans") || name == "zh") return TrayLocale::simplifiedChinese;
  if (has("zh-tw") || has("zh-hk") || has("zh-hant")) return TrayLocale::traditionalChinese;
  return TrayLocale::english;
}

std::string localeNameFromPosix(std::string_view posix) {
  // The codeset and modifier name no language: "zh_TW.UTF-8@x" is "zh_TW".
  const size_t end = posix.find_first_of(".@");
  // With neither character present, end is npos and the whole text is kept, so "C" stays "C" and
  // later maps to English.
  std::string name(posix.substr(0, end));
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

TrayLocale trayLocale() {
  LocaleState& state = localeState();
  std::lock_guard lock(state.mutex);
  if (!state.decided) {
    // The source runs with the mutex held, so it must not call trayLocale or GetTrayText itself.
    // Once the locale is decided, later changes to the system locale are not seen.
    state.decided = trayLocaleForName(state.source ? state.source() : platform::userDefaultLocaleName());
  }
  return *state.decided;
}

std::u16string trayText(TrayLocale locale, std::string_view key) {
  for (const TrayTextRow& row : kTrayTexts) {
    if (row.key != key) continue;
    switch (locale) {
      case TrayLocale::simplifiedChinese:
        return std::u16string(row.simplified);
      case TrayLocale::traditionalChinese:
        return std::u16string(row.traditional);
      case TrayLocale::english:
        return std::u16string(row.english);
    }
  }
  return {};
}

std::u16string GetTrayText(std::string_view key) { return trayText(trayLocale(), key); }

std::string_view trayToggleKey(int32_t status) {
  switch (status) {
    case 1:
      return "cancel_connection";
    case 2:
    case 3:
      return "disconnect";
    default:
      return "connect";
  }
}

std::vector<TrayMenuItem> trayMenuModel(int32_t status) {
  return {{kTrayItemToggle, GetTrayText(trayToggleKey(status))},
          {0, {}},
          {kTrayItemShow, GetTrayText("show_app")},
          {0, {}},
          {kTrayItemExit, GetTrayText("exit")}};
}

std::u16string trayTooltip(std::u16string_view text) {
  if (text.empty()) return GetTrayText("app_name");
  if (text.size() <= kTrayTooltipUnits) return std::u16string(text);
  size_t cut = kTrayTooltipUnits;
  // A high surrogate as the last kept unit would lose its partner.
  if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
  return std::u16string(text.substr(0, cut));
}

int32_t createTrayIconSteps(bool& created, TrayShell& shell) {
  // created stays false when the taskbar is missing or the add fails, so the caller can try again.
  if (created) {
    logInfo("托盘图标已存在，跳过创建");
    return 0;
  }
  logInfo("开始创建系统托盘图标");
  const bool taskbar = shell.findTaskbar();
  const bool overflow = shell.findOverflowWindow();
  logInfo("系统托盘服务检查:");
  logInfo(std::string("Shell_TrayWnd: ") + (taskbar ? "找到" : "未找到"));
  logInfo(std::string("NotifyIconOverflowWindow: ") + (overflow ? "找到" : "未找到"));
  if (!taskbar) {
    logError("系统托盘服务未启动！这通常发生在开机启动时，需要重试");
    return kTrayTaskbarMissing;
  }
  if (shell.loadProgramIcon()) {
    logInfo("成功加载应用图标");
  } else {
    shell.useDefaultIcon();
    logInfo("使用默认系统图标");
  }
  logInfo("尝试添加托盘图标到系统托盘");
  uint32_t error = 0;
  created = shell.addIcon(GetTrayText("app_name"), error);
  if (!created) {
    // A failed add that reports 0 must not come back as 0, which means success. The code is
    // returned as a bit-cast, so E_FAIL arrives as a negative int32.
    if (error == 0) error = kTrayAddFailedWithoutCode;
    std::string line = "托盘图标创建失败！错误代码: " + std::to_string(error);
    if (error == 0x80004005u) line += " (E_FAIL - 系统托盘服务还没完全准备好)";
    logError(line);
    return static_cast<int32_t>(error);
  }
  shell.iconAdded();
  logInfo("✅ 托盘图标创建成功！");
  return 0;
}

namespace internal {

void resetTrayLocale(std::function<std::optional<std::string>()> source) {
  LocaleState& state = localeState();
  std::lock_guard lock(state.mutex);
  // Clearing decided under the same mutex makes the next trayLocale call ask the new source.
  state.decided.reset();
  state.source = std::move(source);
}

}  // namespace internal

}  // namespace host
