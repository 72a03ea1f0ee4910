/*
 * Builds the application's version texts from a "version+build" package string. It also normalises
 * version texts written in display form, so the update check can compare them by their part before
 * "+" and their build integer. Parsing scans characters by hand over ASCII digits. The
 * display-form splitter accepts only "groups (build)" with nothing after the closing parenthesis,
 * and any other text passes through normalisation unchanged.
 */
#include "kit/src/utils/version.h"

namespace kit {
namespace {

// Accepts ASCII digits only, unlike QChar::isDigit, which also accepts digits of other scripts.
bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

qsizetype skipDigits(const QString& text, qsizetype at) {
  while (at < text.size() && isDigit(text[at])) ++at;
  return at;
}

// "1.2.3 (45)": the groups and the number in parentheses, or none.
std::optional<std::pair<QString, QString>> splitDisplayForm(const QString& text) {
  // Worked example "1.2.3 (45)": the groups end at index 5, the space is skipped to "(" at 6, the
  // build digits run from 7 to 9, and the ")" at 9 is the last character, giving ("1.2.3", "45").
  qsizetype p = 0;
  for (int group = 0; group < 3; ++group) {
    const qsizetype end = skipDigits(text, p);
    if (end == p) return std::nullopt;
    p = end;
    if (group < 2 && p + 1 < text.size() && text[p] == QLatin1Char('.') && isDigit(text[p + 1])) {
      ++p;
    } else {
      break;
    }
  }
  const QString groups = text.left(p);
  while (p < text.size() && text[p].isSpace()) ++p;
  if (p >= text.size() || text[p] != QLatin1Char('(')) return std::nullopt;
  const qsizetype buildStart = p + 1;
  const qsizetype buildEnd = skipDigits(text, buildStart);
  // Text after the ")" is rejected, so "1.2 (3) beta" gives none.
  if (buildEnd == buildStart || buildEnd + 1 != text.size() || text[buildEnd] != QLatin1Char(')')) {
    return std::nullopt;
  }
  return std::make_pair(groups, text.mid(buildStart, buildEnd - buildStart));
}

}  // namespace

AppVersion::AppVersion(QString version, QString buildNumber)
    : version_(std::move(version)), buildNumber_(std::move(buildNumber)) {}

AppVersion AppVersion::fromPlatform() { return fromPackageInfo(engine::packageInfo()); }

AppVersion AppVersion::fromPackageInfo(const engine::PackageInfo& info) {
  // Splits at the first "+". "4.6.4+186" gives ("4.6.4", "186"), "1+2+3" gives ("1", "2+3"), and
  // "4.6.4" gives an empty build number.
  const qsizetype plus = info.version.indexOf(QLatin1Char('+'));
  if (plus < 0) return AppVersion(info.version, QString());
  return AppVersion(info.version.left(plus), info.version.mid(plus + 1));
}

QString AppVersion::canonicalFromPackageInfo(const engine::PackageInfo& info) {
  return fromPackageInfo(info).canonical();
}

QString AppVersion::display() const {
  if (buildNumber_.isEmpty()) return version_;
  return version_ + QStringLiteral(" (") + buildNumber_ + QLatin1Char(')');
}

QString AppVersion::canonical() const {
  if (buildNumber_.isEmpty()) return version_;
  return version_ + QLatin1Char('+') + buildNumber_;
}

QString AppVersion::normalizeForComparison(const QString& text) {
  const QString trimmed = text.trimmed();
  // For example, " 4.6.4 (186) " becomes "4.6.4+186".
  if (const auto parts = splitDisplayForm(trimmed)) return parts->first + QLatin1Char('+') + parts->second;
  return trimmed;
}

QString AppVersion::semverPart(const QString& text) {
  const QString normalized = normalizeForComparison(text);
  const qsizetype plus = normalized.indexOf(QLatin1Char('+'));
  return plus < 0 ? normalized : normalized.left(plus);
}

std::optional<qint64> AppVersion::buildPart(const QString& text) {
  const QString normalized = normalizeForComparison(text);
  const qsizetype plus = normalized.indexOf(QLatin1Char('+'));
  if (plus < 0) return std::nullopt;
  const QString build = normalized.mid(plus + 1);
  // An optional sign and decimal digits only; toLongLong alone would also take
  // blanks around the number.
  qsizetype p = 0;
  // "+12" gives 12 and "-3" gives -3. " 12" is rejected, and so is a lone sign or an empty text.
  if (p < build.size() && (build[p] == QLatin1Char('+') || build[p] == QLatin1Char('-'))) ++p;
  if (p == build.size() || skipDigits(build, p) != build.size()) return std::nullopt;
  bool ok = false;
  const qint64 value = build.toLongLong(&ok);
  // Digits beyond the qint64 range make toLongLong fail, which gives none.
  if (!ok) return std::nullopt;
  return value;
}

}  // namespace kit
