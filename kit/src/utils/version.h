#pragma once
// The application's version and build number, the texts built from them, and the
// helpers with which the update check compares version texts.
#include <QString>
#include <optional>

#include "engine/platform.h"

namespace kit {

class AppVersion {
 public:
  AppVersion(QString version, QString buildNumber);

  // From the package information's version text "version+build".
  static AppVersion fromPlatform();
  static AppVersion fromPackageInfo(const engine::PackageInfo& info);
  static QString canonicalFromPackageInfo(const engine::PackageInfo& info);

  const QString& version() const { return version_; }
  const QString& buildNumber() const { return buildNumber_; }

  QString display() const;    // "4.6.4 (186)", or "4.6.4" without a build number
  QString canonical() const;  // "4.6.4+186", or "4.6.4" without a build number

  // Trimmed; "4.6.4 (186)" and "4.6.4(186)" become "4.6.4+186" (one to three
  // numeric groups); anything else stays as it is.
  static QString normalizeForComparison(const QString& text);
  // The normalised text before its first "+".
  static QString semverPart(const QString& text);
  // The integer after the first "+" of the normalised text; none when there is
  // no "+", nothing after it or no integer.
  static std::optional<qint64> buildPart(const QString& text);

 private:
  QString version_;
  QString buildNumber_;
};

}  // namespace kit
