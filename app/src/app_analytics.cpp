/*
 * Each usage event becomes one info line. mapText and valueText call each other, so nested lists
 * and maps print inline, and any other kind falls back to engine's debug string.
 */
#include "app/src/app_analytics.h"

#include "kit/src/utils/log.h"

namespace app {
namespace {

const QString kTag = QStringLiteral("ANALYTICS");

// Declared ahead because mapText needs it before its definition.
QString valueText(const engine::Value& value);

QString mapText(const engine::Map& map) {
  QString text = QStringLiteral("{");
  bool first = true;
  for (const auto& [key, entry] : map) {
    if (!first) text += QStringLiteral(", ");
    first = false;
    // Keys go through valueText too, so a text key prints unquoted: {"a": 1} shows as {a: 1}.
    text += valueText(key) + QStringLiteral(": ") + valueText(entry);
  }
  return text + QLatin1Char('}');
}

// Texts bare, as a map of texts prints in the event line.
QString valueText(const engine::Value& value) {
  if (const auto* text = value.get_if<std::string>()) return QString::fromStdString(*text);
  if (value.isNull()) return QStringLiteral("null");
  if (value.isBool()) return value.asBool() ? QStringLiteral("true") : QStringLiteral("false");
  if (value.isInt()) return QString::number(value.asInt());
  // QString::number's default keeps six significant digits: 0.1234567 prints as 0.123457.
  if (value.isDouble()) return QString::number(value.asDouble());
  if (const auto* list = value.get_if<engine::List>()) {
    QString text = QStringLiteral("[");
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) text += QStringLiteral(", ");
      text += valueText((*list)[i]);
    }
    return text + QLatin1Char(']');
  }
  if (const auto* map = value.get_if<engine::Map>()) return mapText(*map);
  return QString::fromStdString(engine::toDebugString(value));
}

}  // namespace

namespace internal {

QString analyticsParametersText(const std::optional<engine::Map>& parameters) {
  // Absent parameters print "null"; an empty map prints "{}".
  return parameters ? mapText(*parameters) : QStringLiteral("null");
}

}  // namespace internal

AppAnalytics& AppAnalytics::instance() {
  // A function-local static, built on the first call; C++ makes that first construction
  // thread-safe.
  static AppAnalytics analytics;
  return analytics;
}

void AppAnalytics::logEvent(const QString& name, const std::optional<engine::Map>& parameters) {
  kit::Logger::i(QStringLiteral("EVENT: ") + name + QStringLiteral(", params: ") +
                     internal::analyticsParametersText(parameters),
                 kTag);
}

}  // namespace app
