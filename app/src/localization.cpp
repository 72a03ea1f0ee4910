#include "app/src/localization.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace app {
namespace {

struct State {
  QString locale = QStringLiteral("en");
  QHash<QString, QString> table;
};

State& state() {
  static State s;
  return s;
}

struct Parts {
  QString language;
  QString country;
};

// Deprecated codes map to their current forms before comparing.
QString canonicalLanguage(QString language) {
  language = language.toLower();
  static const QHash<QString, QString> map{{"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"},
                                           {"mo", "ro"}, {"tl", "fil"}};
  return map.value(language, language);
}

QString canonicalCountry(QString country) {
  country = country.toUpper();
  static const QHash<QString, QString> map{{"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"},
                                           {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
  return map.value(country, country);
}

// "zh_Hant_HK", "zh-TW", "en" -> language and country; a four-letter middle part is a script.
Parts split(const QString& name) {
  const QStringList pieces = QString(name).replace(QLatin1Char('-'), QLatin1Char('_')).split(QLatin1Char('_'), Qt::SkipEmptyParts);
  Parts p;
  if (pieces.isEmpty()) return p;
  p.language = canonicalLanguage(pieces.front());
  for (qsizetype i = 1; i < pieces.size(); ++i) {
    const QString& piece = pieces[i];
    if (piece.size() == 2 || (piece.size() == 3 && piece.front().isDigit())) {
      p.country = canonicalCountry(piece);
      break;
    }
  }
  return p;
}

QString substitute(QString text, const QVariantMap& named, const QStringList& positional) {
  for (auto it = named.begin(); it != named.end(); ++it)
    text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value().toString());
  for (qsizetype i = 0; i < positional.size(); ++i)
    text.replace(QLatin1Char('{') + QString::number(i) + QLatin1Char('}'), positional[i]);
  return text;
}

}  // namespace

const QStringList& Localization::supportedLocales() {
  static const QStringList locales{QStringLiteral("en"), QStringLiteral("zh-CN"), QStringLiteral("zh-TW")};
  return locales;
}

QString Localization::matchLocale(const QString& systemLocale) {
  const Parts wanted = split(systemLocale);
  for (const QString& entry : supportedLocales()) {
    const Parts e = split(entry);
    if (entry.compare(systemLocale, Qt::CaseInsensitive) == 0) return entry;
    if (e.language == wanted.language && (e.country.isEmpty() || e.country == wanted.country)) return entry;
  }
  for (const QString& entry : supportedLocales()) {
    if (split(entry).language == wanted.language) return entry;
  }
  return fallbackLocale();
}

bool Localization::loadTable(const QString& locale, const QByteArray& json) {
  State& s = state();
  s.locale = locale;
  s.table.clear();
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonObject object = doc.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.value().isString()) s.table.insert(it.key(), it.value().toString());
  }
  return true;
}

bool Localization::initialize(const QString& tablesDir, const QString& systemLocale, const QString& preferred) {
  const QString locale = matchLocale(preferred.isEmpty() ? systemLocale : preferred);
  QFile file(tablesDir + QLatin1Char('/') + locale + QStringLiteral(".json"));
  if (!file.open(QIODevice::ReadOnly)) {
    loadTable(locale, QByteArray());
    return false;
  }
  return loadTable(locale, file.readAll());
}

QString Localization::currentLocale() { return state().locale; }

QString Localization::tr(const QString& key) { return state().table.value(key, key); }

QString Localization::tr(const QString& key, const QVariantMap& named) { return substitute(tr(key), named, {}); }

QString Localization::tr(const QString& key, const QStringList& positional) {
  return substitute(tr(key), {}, positional);
}

}  // namespace app
