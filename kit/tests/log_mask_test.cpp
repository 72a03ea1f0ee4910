/*
 * Checks the masking that the log file gets, sanitizeForFile, against written-out expectations and
 * against a reference built from four regular expressions. The reference masks UUIDs, then runs of
 * 32 or more hex digits, then IPv4 addresses with an optional port, then email addresses. Each
 * pattern runs on the text the previous one produced, so the order decides some results. Fixed
 * cases pin the boundaries, and hand-picked near misses plus 5000 random strings check that the
 * scanner agrees with the reference on every input. A last test checks that appendSanitized masks
 * only what it appends.
 */
#include "kit/src/utils/log_mask.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <random>
#include <string>
#include <vector>

namespace {

using kit::internal::sanitizeForFile;

// The four masks written as plain regular expressions, applied one after the
// other: the behaviour the scanner must reproduce exactly.
QString referenceMask(QString text) {
  // Rebuilds the string from the gaps between matches and each match's replacement. globalMatch
  // gives non-overlapping matches, and each search resumes at the end of the previous match.
  const auto replaceAll = [](const QString& in, const QRegularExpression& re, auto replacement) {
    QString out;
    qsizetype copied = 0;
    for (auto it = re.globalMatch(in); it.hasNext();) {
      const auto m = it.next();
      // Copies the untouched text between the end of the previous match and the start of this one.
      out += in.mid(copied, m.capturedStart() - copied);
      out += replacement(m);
      copied = m.capturedEnd();
    }
    // Adds the tail after the last match; with no match at all, the input comes back unchanged.
    return out + in.mid(copied);
  };
  static const QRegularExpression uuid(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  // The lookarounds force a maximal run. A 33-digit run is one match rather than 32 digits plus a
  // leftover, and no match may start or end next to another hex digit.
  static const QRegularExpression hexId("(?<![0-9a-fA-F])[0-9a-fA-F]{32,}(?![0-9a-fA-F])");
  static const QRegularExpression ipv4(R"(\b(\d{1,3})\.\d{1,3}\.\d{1,3}\.\d{1,3}(:\d+)?\b)");
  static const QRegularExpression email(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");

  // Keeps the first eight characters and replaces the other four groups with a fixed mask of the
  // same shape.
  text = replaceAll(text, uuid, [](const auto& m) { return m.captured().left(8) + "-****-****-****-************"; });
  text = replaceAll(text, hexId, [](const auto& m) {
    // Keeps eight digits and stars the rest, so the length is unchanged: 40 digits become 8 digits
    // and 32 stars.
    return m.captured().left(8) + QString(m.capturedLength() - 8, QLatin1Char('*'));
  });
  text = replaceAll(text, ipv4, [](const auto& m) { return m.captured(1) + ".*.*.*" + m.captured(2); });
  // Every address becomes the same fixed text, whatever its length.
  text = replaceAll(text, email, [](const auto&) { return QStringLiteral("***@***.***"); });
  return text;
}

std::string mask(const std::string& s) { return sanitizeForFile(s); }

// A run of n stars, for writing expected outputs.
std::string stars(int n) { return std::string(static_cast<size_t>(n), '*'); }

TEST(LogMaskTest, MasksAsTheFileLineNeeds) {
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, nothing to hide", "plain text, nothing to hide"},
      {"", ""},
      {"token " + hex32 + " from 10.0.0.5:443 by ann@example.com",
       "token 01234567" + stars(24) + " from 10.*.*.*:443 by ***@***.***"},
      {"node 123e4567-e89b-12d3-a456-426614174000 up", "node 123e4567-****-****-****-************ up"},
      {"123e4567e89b12d3a456426614174000", "123e4567" + stars(24)},  // a UUID without hyphens
      {hex32.substr(0, 31), hex32.substr(0, 31)},
      {hex32 + "01234567", "01234567" + stars(32)},  // 40 digits
      {hex32 + "f", "01234567" + stars(25)},         // one run of 33
      {"g" + hex32 + "g", "g01234567" + stars(24) + "g"},
      {"192.168.1.20:8080", "192.*.*.*:8080"},
      {"peer 1.2.3.4 gone", "peer 1.*.*.* gone"},
      {"Windows 10.0.19045.1234", "Windows 10.0.19045.1234"},
      {"1.2.3.4:80a", "1.*.*.*:80a"},  // the port fails its boundary, the address does not
      {"a1.2.3.4 1.2.3.4b _1.2.3.4 1.2.3.4_", "a1.2.3.4 1.2.3.4b _1.2.3.4 1.2.3.4_"},
      {"1234.5.6.7.8", "1234.5.*.*.*"},
      {"用户10.0.0.5登录", "用户10.*.*.*登录"},  // non-ASCII letters are no word characters
      {"a@b.cd", "***@***.***"},
      {"mail first.last+vpn@mail.example.co.uk.", "mail ***@***.***."},
      {"x@localhost and @example.com and a@b.c", "x@localhost and @example.com and a@b.c"},
      {"a@b@c.com", "a@***@***.***"},
      {"ann@10.0.0.5.com", "ann@10.*.*.*.com"},  // the address is masked first
  };
  // The input is printed with each failure, since the expected text alone seldom shows which case
  // broke.
  for (const auto& c : cases) {
    EXPECT_EQ(mask(c.in), c.out) << "input: " << c.in;
  }
}

// Expectations here come from referenceMask, so each input only needs to sit near a pattern's
// edge: ports, octet counts, word boundaries, run lengths of 31 to 33, malformed UUIDs and partial
// emails.
TEST(LogMaskTest, MatchesTheRegularExpressionsOnTrickyInputs) {
  const std::string hex = "0123456789abcdefABCDEF0123456789abcdefABCDEF";
  const std::vector<std::string> inputs = {
      "1.2.3.4:80a", "1.2.3.4:", "1.2.3.4:x", "1.2.3.4:8_", "1.2.3.4:8.", "01.002.003.004",
      "1.2.3.4567", "1.2.3", "9.9.9.9.9.9.9.9", "1.2.3.4:5:6", ":1.2.3.4:", "1..2.3.4",
      "ab12.3.4.5", "12.3.4.5ab", "x 255.255.255.255:65535 y", "1.2.3.4\n5.6.7.8",
      hex.substr(0, 31), hex.substr(0, 32), hex.substr(0, 33), "-" + hex.substr(0, 32) + "-",
      "x" + hex.substr(0, 32), hex.substr(0, 32) + "g",
      "123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-4266141740001",
      "f123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-42661417400",
      "123e4567-e89b-12d3-a456-426614174000-e89b-12d3-a456-426614174000",
      "123e4567e89b12d3a456426614174000", "123E4567-E89B-12D3-A456-426614174000",
      "a@b.cd", "ann@example.com", "start@example.com rest", "rest end@example.com",
      "a@b.c", "a@.co", "a@-.co", "@b.co", "a@b.co.", "a@b..co", "a@b.co1", "a.b@c.d.ef",
      "a@b@c.de", "a@b c@d.ef", "%+-._@x-y.zz", "ä@b.co", "a@b.çom", "a@1.2.3.4.co",
      "1.2.3.4@a.bc", "a@b.cd@e.fg", "x@y.zz.a", "uuid 123e4567-e89b-12d3-a456-426614174000@x.io",
  };
  // Both sides run on the same QString, so any difference comes from the masking alone.
  for (const auto& in : inputs) {
    const QString expected = referenceMask(QString::fromStdString(in));
    EXPECT_EQ(QString::fromStdString(mask(in)), expected) << "input: " << in;
  }
}

// Random concatenations of near-miss pieces find disagreements that no listed case covers.
TEST(LogMaskTest, MatchesTheRegularExpressionsOnRandomStrings) {
  // Pieces that make the patterns nearly match, glued at random.
  const std::vector<std::string> pieces = {
      "0", "1", "9", "25", "255", "1234", "a", "f", "F", "g", "Z", "_", ".", "..", ":", "-", "@",
      "%", "+", " ", "\n", "é", "用", "deadbeef", "0123456789abcdef", "10.0.0.5", ":443", "e89b-",
      "@ex.com", "user", ".co", "uk", "123e4567-e89b-12d3-a456-426614174000"};
  // A fixed seed makes every run draw the same 5000 strings, so a failure reproduces.
  std::mt19937 random(20250307);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  // Up to 24 pieces per string; zero pieces gives the empty string.
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string in;
    for (int n = length(random); n > 0; --n) in += pieces[pick(random)];
    const QString expected = referenceMask(QString::fromStdString(in));
    // ASSERT stops at the first mismatch, so one failing input is reported rather than thousands.
    ASSERT_EQ(QString::fromStdString(mask(in)), expected) << "input: " << in;
  }
}

// Both appends are masked on their own, and the existing prefix is left as it is.
TEST(LogMaskTest, AppendsAfterExistingText) {
  std::string out = "prefix ";
  kit::internal::appendSanitized(out, "at 10.0.0.5");
  kit::internal::appendSanitized(out, " and 8.8.8.8");
  EXPECT_EQ(out, "prefix at 10.*.*.* and 8.*.*.*");
}

}  // namespace
