/*
 * Finds where screenshots go and saves a widget's picture there under a file name carrying the
 * current locale. The directory comes from the environment, then a build-time setting, then the
 * working directory.
 */
#include "app/ui/screenshot.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>

#include "app/src/localization.h"

namespace app {

QString screenshotDirectory() {
  const QString fromEnv = qEnvironmentVariable("TOLVO_SCREENSHOT_DIR");
  if (!fromEnv.isEmpty()) return fromEnv;
#ifdef TOLVO_SCREENSHOT_DIR
  return QStringLiteral(TOLVO_SCREENSHOT_DIR);
#else
  // Relative to the process's working directory at the time of the call.
  return QDir::current().filePath(QStringLiteral("screenshots"));
#endif
}

QString screenshotPath(const QString& name) {
  // For a name "home" and locale "en" the file is home-en.png in that directory.
  return QDir(screenshotDirectory()).filePath(name + QLatin1Char('-') + Localization::currentLocale() +
                                              QStringLiteral(".png"));
}

QString saveScreenshot(QWidget* widget, const QString& name) {
  if (!widget) return {};
  const QString path = screenshotPath(name);
  // Creates any missing folders; if that fails nothing is grabbed.
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return {};
  return widget->grab().save(path, "PNG") ? path : QString();
}

}  // namespace app
