/*
 * Holds one process-wide translation table and the locale it belongs to; initialize and loadTable
 * fill it, and every tr overload reads it. initialize maps a preferred or system locale name to a
 * supported locale through split and matchLocale. It then reads "<locale>.json" from the tables
 * folder and passes the bytes to loadTable. The tr overloads look up a key and fall back to the
 * key itself; the argument forms then pass the text through substitute in one left-to-right scan.
 */
#include "app/src/localization.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <optional>

namespace app {
namespace {

// Starts as "en" with an empty table, so tr before any load returns each key unchanged.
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
  // Hyphens become underscores first, so "zh-TW" and "zh_TW" split alike; empty pieces from
  // doubled separators are dropped.
  const QStringList pieces = QString(name).replace(QLatin1Char('-'), QLatin1Char('_')).split(QLatin1Char('_'), Qt::SkipEmptyParts);
  Parts p;
  if (pieces.isEmpty()) return p;
  p.language = canonicalLanguage(pieces.front());
  for (qsizetype i = 1; i < pieces.size(); ++i) {
    const QString& piece = pieces[i];
    // A country is any two-character piece or a three-character one starting with a digit, e.g.
    // "es_419" gives "419". Four-letter scripts such as "Hant" are passed over, and only the first
    // country-like piece counts.
    if (piece.size() == 2 || (piece.size() == 3 && piece.front().isDigit())) {
      p.country = canonicalCountry(piece);
      break;
    }
  }
  return p;
}

// One pass over the translated text: an argument's value is inserted as it
// is, never searched again for placeholders of its own.
QString substitute(const QString& text, const QVariantMap& named, const QStringList& positional) {
  QString out;
  out.reserve(text.size());
  qsizetype at = 0;
  while (at < text.size()) {
    const qsizetype open = text.indexOf(QLatin1Char('{'), at);
    if (open < 0) break;
    const qsizetype close = text.indexOf(QLatin1Char('}'), open + 1);
    if (close < 0) break;
    out += QStringView(text).mid(at, open - at);
    const QString name = text.mid(open + 1, close - open - 1);
    std::optional<QString> value;
    if (auto it = named.constFind(name); it != named.constEnd()) {
      value = it.value().toString();
    } else if (!name.isEmpty() && std::all_of(name.begin(), name.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
      bool ok = false;
      const qsizetype index = name.toLongLong(&ok);
      if (ok && index < positional.size()) value = positional[index];
    }
    // Example: "{0} of {n}" with positional ["3"] gives "3 of {n}". "{0}" is replaced; "{n}"
    // matches nothing, so only "{" is copied and the scan resumes at "n}".
    if (value) {
      out += *value;
      at = close + 1;
    } else {
      // Not a placeholder: keep the brace and look again just after it.
      out += QLatin1Char('{');
      at = open + 1;
    }
  }
  out += QStringView(text).mid(at);
  return out;
}

}  // namespace

const QStringList& Localization::supportedLocales() {
  static const QStringList locales{QStringLiteral("en"), QStringLiteral("zh-CN"), QStringLiteral("zh-TW")};
  return locales;
}

// Example: "zh_TW" splits to zh/TW, and "en" differs in language and "zh-CN" in country, so
// "zh-TW" is returned. "fr_FR" matches nothing in either loop and gets fallbackLocale().
QString Localization::matchLocale(const QString& systemLocale) {
  const Parts wanted = split(systemLocale);
  for (const QString& entry : supportedLocales()) {
    const Parts e = split(entry);
    if (entry.compare(systemLocale, Qt::CaseInsensitive) == 0) return entry;
    if (e.language == wanted.language && (e.country.isEmpty() || e.country == wanted.country)) return entry;
  }
  // Second pass takes the first entry of the same language, so a Chinese name with an unlisted
  // country, say "zh_SG", gets "zh-CN".
  for (const QString& entry : supportedLocales()) {
    if (split(entry).language == wanted.language) return entry;
  }
  return fallbackLocale();
}

bool Localization::loadTable(const QString& locale, const QByteArray& json) {
  State& s = state();
  // The locale is recorded and the table cleared before parsing, so a failed parse still leaves
  // currentLocale() naming the requested locale, with an empty table.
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
    // Records the locale with an empty table even though the file could not be opened, so tr falls
    // back to keys.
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
