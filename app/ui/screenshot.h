#pragma once
// Pictures of screens: `<name>-<language>.png` in the build tree's
// `screenshots/` folder (TOLVO_SCREENSHOT_DIR in the environment overrides it).
#include <QString>

class QWidget;

namespace app {

QString screenshotDirectory();
// The file a picture of that name gets in the current language.
QString screenshotPath(const QString& name);
// Grabs the widget and saves it; returns the file written, empty on failure.
QString saveScreenshot(QWidget* widget, const QString& name);

}  // namespace app
