/*
 * Process-level services: the package identity taken from package_info.h macros, per-product data
 * and cache folders, the user's locale name, and hooks that run before exit. Exit hooks and the
 * test seams (package-info loader, exit recorder) live in function-local statics. exitProcess runs
 * the hooks, then either hands the code to the recorder or flushes stdio and ends the process
 * without unwinding.
 */
#include "engine/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "engine/errors.h"
#include "package_info.h"

namespace engine {
namespace {

struct ExitHooks {
  std::mutex mutex;
  int nextId = 1;
  std::vector<std::pair<int, std::function<void()>>> hooks;
};

ExitHooks& exitHooks() {
  static ExitHooks h;
  return h;
}

std::function<PackageInfo()>& packageInfoLoader() {
  static std::function<PackageInfo()> loader;
  return loader;
}

std::function<void(int)>& exitRecorder() {
  static std::function<void(int)> recorder;
  return recorder;
}

}  // namespace

const PackageInfo& packageInfo() {
  static const PackageInfo info{QStringLiteral(TOLVO_COMPANY), QStringLiteral(TOLVO_PRODUCT),
                                QStringLiteral(TOLVO_VERSION_TEXT)};
  return info;
}

PackageInfo loadPackageInfo() {
  // A loader set for tests takes precedence; otherwise the compiled-in identity is used.
  if (const auto& loader = packageInfoLoader()) return loader();
  return packageInfo();
}

void overridePackageInfoLoaderForTests(std::function<PackageInfo()> loader) {
  packageInfoLoader() = std::move(loader);
}

namespace {
// The location's Company/Product folder, made with its parents when missing.
QString productFolderIn(QStandardPaths::StandardLocation location) {
  const QString base = QStandardPaths::writableLocation(location);
  const auto& info = packageInfo();
  // For example, a base location B with company C and product P gives B/C/P.
  const QString dir = base + QLatin1Char('/') + info.company + QLatin1Char('/') + info.product;
  QDir().mkpath(dir);
  return dir;
}
}  // namespace

QString supportDirectory() { return productFolderIn(QStandardPaths::GenericDataLocation); }

QString cacheDirectory() { return productFolderIn(QStandardPaths::GenericCacheLocation); }

QString temporaryDirectory() { return QDir::tempPath(); }

QString systemLocaleName() {
  // The environment names the locale as set ("zh_TW.UTF-8", "zh_Hant_HK");
  // QLocale would fill in a script that the user never chose.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    QString value = qEnvironmentVariable(var);
    // "zh_TW.UTF-8" is cut at '.' to "zh_TW", "de_DE@euro" at '@' to "de_DE", and "en-US" becomes
    // "en_US"; an unset variable, "C" or "POSIX" falls through to the next variable.
    const qsizetype cut = value.indexOf(QRegularExpression(QStringLiteral("[.@]")));
    if (cut >= 0) value.truncate(cut);
    value.replace(QLatin1Char('-'), QLatin1Char('_'));
    if (!value.isEmpty() && value != QLatin1String("C") && value != QLatin1String("POSIX")) return value;
  }
  return QStringLiteral("en_US");
}

int addExitHook(std::function<void()> hook) {
  auto& h = exitHooks();
  std::lock_guard lock(h.mutex);
  // Ids start at 1 and are never reused, so removing a stale id cannot drop a newer hook.
  const int id = h.nextId++;
  h.hooks.emplace_back(id, std::move(hook));
  return id;
}

void removeExitHook(int id) {
  auto& h = exitHooks();
  std::lock_guard lock(h.mutex);
  std::erase_if(h.hooks, [id](const auto& entry) { return entry.first == id; });
}

void runExitHooks() noexcept {
  auto& h = exitHooks();
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard lock(h.mutex);
      if (h.hooks.empty()) return;
      // Each hook is taken out under the lock and run without it, in registration order, so a hook
      // may add or remove hooks; a hook added meanwhile still runs in this pass.
      hook = std::move(h.hooks.front().second);
      h.hooks.erase(h.hooks.begin());
    }
    try {
      hook();
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
  }
}

void setExitRecorder(std::function<void(int code)> recorder) { exitRecorder() = std::move(recorder); }

void exitProcess(int code) {
  runExitHooks();
  if (const auto& recorder = exitRecorder()) {
    recorder(code);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips static destructors and atexit handlers, so buffered output is flushed by hand
  // first.
  std::_Exit(code);
}

}  // namespace engine
