/*
 * Checks how AppVersion splits a package version string into a version and a build number. The
 * build is everything after the first plus sign. It renders them as a display form "version
 * (build)" and a canonical form "version+build". It also checks how AppVersion turns a display
 * form back into canonical and extracts the semver and numeric build parts from either form. Each
 * test walks a table of inputs and expected outputs, and tags every failure with its input.
 */
#include "kit/src/utils/version.h"

#include <gtest/gtest.h>

namespace {

using kit::AppVersion;

TEST(AppVersionTest, TextsFromVersionAndBuildNumber) {
  // Each row holds a package version string and the four texts expected from it. An empty build
  // leaves the version alone in both forms, as the trailing-plus row shows. Only the part before
  // the first plus becomes the version, so "186+x" is kept whole as the build.
  const struct {
    const char* packageVersion;
    const char* version;
    const char* build;
    const char* display;
    const char* canonical;
  } cases[] = {
      {"4.6.4+186", "4.6.4", "186", "4.6.4 (186)", "4.6.4+186"},
      {"4.6.4", "4.6.4", "", "4.6.4", "4.6.4"},
      {"4.6.4+", "4.6.4", "", "4.6.4", "4.6.4"},
      {"4.6.4+186+x", "4.6.4", "186+x", "4.6.4 (186+x)", "4.6.4+186+x"},
  };
  for (const auto& c : cases) {
    // Only the version string varies between rows; the two names are fixed.
    const engine::PackageInfo info{"Quorvane Technology", "TolvoVPN", QString::fromLatin1(c.packageVersion)};
    const AppVersion v = AppVersion::fromPackageInfo(info);
    EXPECT_EQ(v.version(), c.version) << c.packageVersion;
    EXPECT_EQ(v.buildNumber(), c.build) << c.packageVersion;
    EXPECT_EQ(v.display(), c.display) << c.packageVersion;
    EXPECT_EQ(v.canonical(), c.canonical) << c.packageVersion;
    // The static shortcut must give the same canonical text as the built object.
    EXPECT_EQ(AppVersion::canonicalFromPackageInfo(info), c.canonical) << c.packageVersion;
  }
}

TEST(AppVersionTest, PlatformVersionIsTheProgramsVersion) {
  // The expected texts are the program's own version, so they change whenever that version does.
  const AppVersion v = AppVersion::fromPlatform();
  EXPECT_EQ(v.display(), "4.6.4 (186)");
  EXPECT_EQ(v.canonical(), "4.6.4+186");
}

TEST(AppVersionTest, NormalisesDisplayFormToCanonical) {
  // Rows hold the input, its normalised form, its semver part and its numeric build. Only one to
  // three dot-separated number groups followed by a parenthesised all-digit build are rewritten,
  // with the surrounding whitespace dropped. Every other input only loses its outer whitespace.
  const struct {
    const char* in;
    const char* normalized;
    const char* semver;
    std::optional<qint64> build;
  } cases[] = {
      {"4.6.4 (186)", "4.6.4+186", "4.6.4", 186},
      {"4.6.4(186)", "4.6.4+186", "4.6.4", 186},
      {"  4.6.4+186 \t", "4.6.4+186", "4.6.4", 186},
      {" 4.6.4 \t (186) ", "4.6.4+186", "4.6.4", 186},
      {"5 (7)", "5+7", "5", 7},
      {"5.1 (7)", "5.1+7", "5.1", 7},
      {"4.6.4.1 (186)", "4.6.4.1 (186)", "4.6.4.1 (186)", std::nullopt},  // four groups stay as they are
      {"4.6.4 (18a)", "4.6.4 (18a)", "4.6.4 (18a)", std::nullopt},
      {"4.6.4 ()", "4.6.4 ()", "4.6.4 ()", std::nullopt},
      {"4..6 (1)", "4..6 (1)", "4..6 (1)", std::nullopt},
      {"v4.6.4 (186)", "v4.6.4 (186)", "v4.6.4 (186)", std::nullopt},
      {"4.6.4", "4.6.4", "4.6.4", std::nullopt},
      {"4.6.4+", "4.6.4+", "4.6.4", std::nullopt},
      {"4.6.4+abc", "4.6.4+abc", "4.6.4", std::nullopt},
      {"4.6.4+ 12", "4.6.4+ 12", "4.6.4", std::nullopt},
      {"4.6.4+99999999999999999999", "4.6.4+99999999999999999999", "4.6.4", std::nullopt},
      {"4.6.4+186+2", "4.6.4+186+2", "4.6.4", std::nullopt},
      {"", "", "", std::nullopt},
      {"   ", "", "", std::nullopt},
  };
  // semverPart cuts at the plus even when the build is unusable, so "4.6.4+abc" gives "4.6.4".
  // buildPart gives a number only for an all-digit build that fits qint64; twenty nines overflow
  // and give nullopt.
  for (const auto& c : cases) {
    EXPECT_EQ(AppVersion::normalizeForComparison(c.in), c.normalized) << "'" << c.in << "'";
    EXPECT_EQ(AppVersion::semverPart(c.in), c.semver) << "'" << c.in << "'";
    EXPECT_EQ(AppVersion::buildPart(c.in), c.build) << "'" << c.in << "'";
  }
}

}  // namespace
