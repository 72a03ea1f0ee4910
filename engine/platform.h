#pragma once
// What the platform supplies to the application module: folders, the package
// identity, the raw system locale and the orderly process exit.
#include <QString>
#include <functional>

namespace engine {

struct PackageInfo {
  QString company;
  QString product;
  QString version;  // e.g. "4.6.4+186"
};

// The build's own package information; never fails.
const PackageInfo& packageInfo();

// Loads the package information as the application reads it at start-up:
// through the loader a test installed, else the build's own. Throws what the
// loader throws.
PackageInfo loadPackageInfo();

// Tests: a loader in place of the build's own (one that throws makes loading
// fail); empty restores it.
void overridePackageInfoLoaderForTests(std::function<PackageInfo()> loader);

// Per-user application-data folder named after company and product
// (%APPDATA%\Company\Product on Windows, ~/.local/share/Company/Product here).
// Created on first use.
QString supportDirectory();
// The same for the per-user cache folder (%LOCALAPPDATA%\cache\Company\Product
// on Windows, ~/.cache/Company/Product here).
QString cacheDirectory();
QString temporaryDirectory();

// The locale as the system reports it, e.g. "zh_Hant_HK", "zh_TW", "en_US":
// language, script and country exactly as set, nothing filled in.
QString systemLocaleName();

// Exit hooks run in registration order, each at most once, before the process ends.
// Returns an id for removeExitHook.
int addExitHook(std::function<void()> hook);
void removeExitHook(int id);
void runExitHooks() noexcept;

// Runs the exit hooks, then ends the process with the code. Returns only
// while a test has installed an exit recorder.
void exitProcess(int code);

// Tests: exitProcess runs the hooks, hands the code to the recorder and
// returns instead of ending the process. Empty restores the real exit.
void setExitRecorder(std::function<void(int code)> recorder);

}  // namespace engine
