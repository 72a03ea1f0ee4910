#pragma once
// Addresses opened in the user's default browser through the URL-launcher
// plugin's channel (external-application mode, never inside the program).
// Neither call throws: a missing plugin or an error answers false.
#include <qcoro/qcorotask.h>

#include <QString>

namespace app {

inline constexpr char kUrlLauncherChannel[] = "tolvo/url_launcher";

class UrlLauncher {
 public:
  UrlLauncher() = delete;

  static QCoro::Task<bool> canLaunch(QString url);
  // Whether the launch succeeded.
  static QCoro::Task<bool> launchExternal(QString url);
};

}  // namespace app
