// Which name of a node is shown, by the system's own locale.
#include "app/src/node_name_localizer.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

using app::NodeNameLocalizer;

// The second and third names are the ones the zh-Hans and zh-Hant keys pick, as the cases below
// show.
VpnNode nodeNamed(const char* name, const char* hans, const char* hant) {
  VpnNode node;
  node.set_name(name);
  node.set_namezhhans(hans);
  node.set_namezhhant(hant);
  return node;
}

// The key comes from the raw text of the locale. zh_MO stays Hans, and zh_Hans_HK becomes Hant
// because "HK" appears in it. Dashes and a ".UTF-8" suffix are accepted, and en_HK is still en.
TEST(NodeNameLocalizer, KeyAndNameFromTheRawSystemLocale) {
  const VpnNode node = nodeNamed("Tokyo 1", "东京 1", "東京 1");
  const struct {
    const char* locale;
    const char* key;
    const char* shown;
  } cases[] = {
      {"zh_CN", "zh-Hans", "东京 1"},
      {"zh", "zh-Hans", "东京 1"},
      {"zh_SG", "zh-Hans", "东京 1"},
      // QLocale would call this Hant; the system did not.
      {"zh_MO", "zh-Hans", "东京 1"},
      {"zh_TW", "zh-Hant", "東京 1"},
      {"zh_HK", "zh-Hant", "東京 1"},
      {"zh_Hant_MO", "zh-Hant", "東京 1"},
      {"zh_Hant", "zh-Hant", "東京 1"},
      {"zh_Hans_HK", "zh-Hant", "東京 1"},  // its text contains "HK"
      {"zh_Hans_CN", "zh-Hans", "东京 1"},
      {"zh-TW", "zh-Hant", "東京 1"},
      {"zh_TW.UTF-8", "zh-Hant", "東京 1"},
      {"en_US", "en", "Tokyo 1"},
      {"ja_JP", "en", "Tokyo 1"},
      {"en_HK", "en", "Tokyo 1"},
      {"", "en", "Tokyo 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const NodeNameLocalizer localizer(QString::fromLatin1(c.locale));
    EXPECT_EQ(localizer.languageKey(), QString::fromLatin1(c.key));
    // The name shown is the one for the key, or the default name for en.
    EXPECT_EQ(localizer.localizedName(node), QString::fromUtf8(c.shown));
  }
}

TEST(NodeNameLocalizer, DefaultNameWhenTheKeysNameIsEmpty) {
  const NodeNameLocalizer hans(QStringLiteral("zh_CN"));
  const NodeNameLocalizer hant(QStringLiteral("zh_TW"));
  // An empty name for the chosen script falls back to the default name, even when the other script
  // has one.
  EXPECT_EQ(hans.localizedName(nodeNamed("Seoul", "", "首爾")), QStringLiteral("Seoul"));
  EXPECT_EQ(hant.localizedName(nodeNamed("Seoul", "首尔", "")), QStringLiteral("Seoul"));
  // With every name empty, the result is an empty string.
  EXPECT_EQ(hant.localizedName(nodeNamed("", "", "")), QString());
}

// The key is taken once, at first use, and kept while the program runs.
TEST(NodeNameLocalizer, InstanceKeepsTheLocaleOfItsFirstUse) {
  // The check only holds if nothing in this process has called instance() before, since the first
  // call fixes the key.
  qputenv("LC_ALL", "zh_HK.UTF-8");
  NodeNameLocalizer& first = NodeNameLocalizer::instance();
  EXPECT_EQ(first.languageKey(), QStringLiteral("zh-Hant"));
  // Changing LC_ALL afterwards changes neither the object nor its key.
  qputenv("LC_ALL", "en_US.UTF-8");
  EXPECT_EQ(&NodeNameLocalizer::instance(), &first);
  EXPECT_EQ(NodeNameLocalizer::instance().languageKey(), QStringLiteral("zh-Hant"));
}

}  // namespace
