/*
 * Checks the static Localization interface: how matchLocale maps system locale names onto the
 * bundled locales, how tr looks up keys and fills placeholders from tables loaded as JSON text,
 * and how loadTable and initialize behave with bad input, resource folders and a preferred locale.
 * The tests share the loaded table and the current locale, because both are static. So a later
 * test sees whatever an earlier one left: after a failed load, for example, "hello" must come back
 * as the key, even though the test before it loaded a table that had "hello".
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "app/src/localization.h"

namespace {

// A system locale name as the platform reports it, and the supported locale it should map to.
struct LocaleCase {
  const char* system;
  const char* expected;
};

class LocaleMatch : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleMatch, PicksSupportedLocale) {
  EXPECT_EQ(app::Localization::matchLocale(QString::fromLatin1(GetParam().system)),
            QString::fromLatin1(GetParam().expected));
}

// Taiwan forms, including zh_Hant_TW, map to zh-TW. Hong Kong, even zh_Hant_HK, Singapore and bare
// zh map to zh-CN. Every other name, the empty one included, falls back to en.
INSTANTIATE_TEST_SUITE_P(Table, LocaleMatch,
                         ::testing::Values(LocaleCase{"zh_TW", "zh-TW"}, LocaleCase{"zh-TW", "zh-TW"},
                                           LocaleCase{"zh_Hant_TW", "zh-TW"}, LocaleCase{"zh_CN", "zh-CN"},
                                           LocaleCase{"zh_HK", "zh-CN"}, LocaleCase{"zh_Hant_HK", "zh-CN"},
                                           LocaleCase{"zh_SG", "zh-CN"}, LocaleCase{"zh", "zh-CN"},
                                           LocaleCase{"en_US", "en"}, LocaleCase{"en_GB", "en"},
                                           LocaleCase{"fr_FR", "en"}, LocaleCase{"ja_JP", "en"},
                                           LocaleCase{"", "en"}));

TEST(Localization, MissingKeyShowsKeyAndArgumentsAreSubstituted) {
  // {name} is filled from a map and {0}/{1} from a list by position. The number under "n" is not
  // text.
  ASSERT_TRUE(app::Localization::loadTable("en", R"({"hello": "Hello {name}", "pos": "{0} of {1}", "n": 3})"));
  EXPECT_EQ(app::Localization::tr("hello", QVariantMap{{"name", "Ann"}}), "Hello Ann");
  EXPECT_EQ(app::Localization::tr("pos", QStringList{"1", "5"}), "1 of 5");
  EXPECT_EQ(app::Localization::tr(QStringLiteral("absent_key")), "absent_key");
  // Non-text values are ignored rather than shown as something odd.
  EXPECT_EQ(app::Localization::tr(QStringLiteral("n")), "n");
}

// Substitution is a single pass. An inserted value is never scanned again, so the swapped values
// in the second call come out literally instead of replacing each other.
TEST(Localization, ArgumentsAreInsertedOnceAsTheyAre) {
  ASSERT_TRUE(app::Localization::loadTable(
      "en", R"({"failed": "Failed ({errorType}): {errorDetail}", "pos": "{0}/{1} {2} {x} {} {{0}}", "odd": "{a{b}"})"));
  // A detail that looks like a placeholder, markup or a format stays literal.
  EXPECT_EQ(app::Localization::tr("failed", QVariantMap{{"errorType", "Unknown"}, {"errorDetail", "{errorType} %1 <b>"}}),
            "Failed (Unknown): {errorType} %1 <b>");
  EXPECT_EQ(app::Localization::tr("failed", QVariantMap{{"errorDetail", "{errorType}"}, {"errorType", "{errorDetail}"}}),
            "Failed ({errorDetail}): {errorType}");
  // {0} becomes "{1}" and is left as is, and {1} becomes "b". {2} has no argument, and {x} and {}
  // match nothing, so they stay. In {{0}} only the inner pair is replaced, which gives {{1}}.
  EXPECT_EQ(app::Localization::tr("pos", QStringList{"{1}", "b"}), "{1}/b {2} {x} {} {{1}}");
  // The placeholder is the innermost brace pair: in "{a{b}" only {b} is filled, and with no value
  // for b the text stays whole.
  EXPECT_EQ(app::Localization::tr("odd", QVariantMap{{"b", "B"}}), "{aB");
  EXPECT_EQ(app::Localization::tr("odd", QVariantMap{}), "{a{b}");
}

TEST(Localization, BrokenOrMissingTableLeavesKeys) {
  // Broken JSON makes loading fail, and the table loaded by the previous test no longer answers.
  EXPECT_FALSE(app::Localization::loadTable("en", "[1,2"));
  EXPECT_EQ(app::Localization::tr(QStringLiteral("hello")), "hello");
  // Valid JSON is still rejected when it is an array rather than an object.
  EXPECT_FALSE(app::Localization::loadTable("en", "[\"array\"]"));

  QTemporaryDir dir;
  // An empty folder has no table, so initialize fails, yet the locale is still chosen from the
  // system name.
  EXPECT_FALSE(app::Localization::initialize(dir.path(), "zh_TW"));
  EXPECT_EQ(app::Localization::currentLocale(), "zh-TW");
  EXPECT_EQ(app::Localization::tr(QStringLiteral("hello")), "hello");
}

// Every bundled table must contain only string values and exactly the keys of the English one.
// QJsonObject keys come back sorted, so the comparison does not depend on file order.
TEST(Localization, BundledTablesHaveTheSameKeys) {
  const auto keysOf = [](const QString& locale) {
    QFile file(":/assets/langs/" + locale + ".json");
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << locale.toStdString();
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = object.begin(); it != object.end(); ++it) EXPECT_TRUE(it.value().isString());
    return object.keys();
  };
  const QStringList english = keysOf("en");
  EXPECT_FALSE(english.isEmpty());
  for (const QString& locale : app::Localization::supportedLocales()) {
    EXPECT_EQ(keysOf(locale), english) << locale.toStdString();
    // An empty system locale with the locale passed as the preference must select that locale.
    ASSERT_TRUE(app::Localization::initialize(":/assets/langs", "", locale));
    EXPECT_EQ(app::Localization::currentLocale(), locale);
  }
}

TEST(Localization, PreferenceOverridesSystemLocale) {
  // The third argument, the preference, wins over the system's en_US.
  app::Localization::initialize(":/assets/langs", "en_US", "zh-TW");
  EXPECT_EQ(app::Localization::currentLocale(), "zh-TW");
}

}  // namespace
