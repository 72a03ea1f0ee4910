#pragma once
// Translation tables by key. Only the current locale's table is loaded; a key
// missing from it shows the key itself.
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace app {

class Localization {
 public:
  static const QStringList& supportedLocales();  // "en", "zh-CN", "zh-TW"
  static QString fallbackLocale() { return QStringLiteral("en"); }

  // Matches a system locale name ("zh_Hant_HK", "zh-TW", "fr_FR") against the
  // supported locales: equal, or same language and (when the entry has one)
  // same country, else the first entry of the same language, else "en".
  static QString matchLocale(const QString& systemLocale);

  // Picks the locale (the stored preference, else the system's) and loads its
  // table from `tablesDir` (a folder or resource path holding <locale>.json).
  // Never fails: a missing or broken table leaves an empty one.
  static bool initialize(const QString& tablesDir, const QString& systemLocale, const QString& preferred = {});

  static QString currentLocale();
  static QString tr(const QString& key);
  // Replaces "{name}" by the named arguments and "{0}", "{1}" by the positional ones.
  static QString tr(const QString& key, const QVariantMap& named);
  static QString tr(const QString& key, const QStringList& positional);

  // Loads a table from JSON text; returns false (and an empty table) when it is not an object of strings.
  static bool loadTable(const QString& locale, const QByteArray& json);
};

inline QString tr(const char* key) { return Localization::tr(QString::fromUtf8(key)); }

}  // namespace app
