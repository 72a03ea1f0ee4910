/*
 * Chooses which of a node's names to show from a locale name. determineLanguageKey reduces that
 * name to "zh-Hans", "zh-Hant" or "en"; the constructor stores the key once and localizedName
 * reads it for every node. instance() builds one localizer lazily from engine::systemLocaleName()
 * and keeps it until resetForTests deletes it.
 */
#include "app/src/node_name_localizer.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

#include "engine/platform.h"

namespace app {
namespace {

const QString kHans = QStringLiteral("zh-Hans");
const QString kHant = QStringLiteral("zh-Hant");
const QString kEnglish = QStringLiteral("en");

// Four letters in any case, as in "Hant" or "Latn".
bool isScript(const QString& part) {
  return part.size() == 4 && std::all_of(part.begin(), part.end(), [](QChar c) { return c.isLetter(); });
}

}  // namespace

namespace {
NodeNameLocalizer* processLocalizer = nullptr;
}  // namespace

NodeNameLocalizer& NodeNameLocalizer::instance() {
  if (!processLocalizer) processLocalizer = new NodeNameLocalizer(engine::systemLocaleName());
  return *processLocalizer;
}

void NodeNameLocalizer::resetForTests() {
  delete processLocalizer;
  processLocalizer = nullptr;
}

NodeNameLocalizer::NodeNameLocalizer(const QString& systemLocaleName)
    : cachedLanguageKey_(determineLanguageKey(systemLocaleName)) {}

QString NodeNameLocalizer::determineLanguageKey(const QString& systemLocaleName) {
  // The raw name, parts as the system gave them: QLocale would add a script
  // of its own (zh_MO becomes Hant) that the user never chose.
  QString name = systemLocaleName;
  // Strips an encoding or modifier suffix, e.g. "zh_TW.UTF-8" becomes "zh_TW".
  if (const qsizetype cut = name.indexOf(QRegularExpression(QStringLiteral("[.@]"))); cut >= 0) name.truncate(cut);
  const QStringList parts = name.split(QRegularExpression(QStringLiteral("[_-]")), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return kEnglish;

  const QString& language = parts[0];
  QString script;
  QString country;
  qsizetype next = 1;
  // A script is recognised only straight after the language; the piece after it, if any, is taken
  // as the country.
  if (next < parts.size() && isScript(parts[next])) script = parts[next++];
  if (next < parts.size()) country = parts[next];

  // A Hant script gives traditional names whatever the language. For "zh" otherwise, "zh_HK" gives
  // "zh-Hant" through the HK/TW test below, while "zh_MO" or plain "zh" give "zh-Hans".
  if (script.compare(QLatin1String("Hant"), Qt::CaseInsensitive) == 0) return kHant;
  if (language.compare(QLatin1String("zh"), Qt::CaseInsensitive) == 0) {
    QStringList codes{language};
    if (!script.isEmpty()) codes << script;
    if (!country.isEmpty()) codes << country;
    const QString full = codes.join(QLatin1Char('_'));
    return full.contains(QLatin1String("HK")) || full.contains(QLatin1String("TW")) ? kHant : kHans;
  }
  return kEnglish;
}

QString NodeNameLocalizer::localizedName(const VpnNode& node) const {
  // An empty localized field falls back to the default name, and so does the "en" key.
  if (cachedLanguageKey_ == kHans && !node.namezhhans().empty()) return QString::fromStdString(node.namezhhans());
  if (cachedLanguageKey_ == kHant && !node.namezhhant().empty()) return QString::fromStdString(node.namezhhant());
  return QString::fromStdString(node.name());
}

}  // namespace app
