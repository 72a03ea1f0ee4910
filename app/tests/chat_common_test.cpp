// The rules every chat page shares: avatar initials and colours, the
// administrator label per language, the one-line message previews, the
// cleaning of names and the plain label.
#include "app/pages/chat/chat_common.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "app/src/localization.h"
#include "app/ui/theme.h"

namespace {

using app::chat::avatarColor;
using app::chat::avatarInitials;

ChatMessageItem message(const std::string& nickname, const std::string& type, const std::string& content) {
  ChatMessageItem m;
  m.set_sendernickname(nickname);
  m.set_messagetype(type);
  m.set_content(content);
  return m;
}

TEST(ChatCommon, AvatarInitialsAndColours) {
  struct Row {
    QString name;
    QString initials;
    QRgb colour;
  };
  const Row rows[] = {
      {"abc", "AB", 0xFFFF9800},         // DJB2 193485963, index 3: orange
      {"ab", "AB", 0xFFFF5722},          // 5863208, index 8: deep orange
      {"x", "X", 0xFF00BCD4},            // one unit: itself, upper-cased; cyan
      {"Li", "LI", 0xFF4CAF50},          // green
      {"alice", "AL", 0xFFF44336},       // red
      {"a", "A", 0xFFFFC107},            // amber
      {"用户 #42", "用户", 0xFF00BCD4},  // the fallback title of a private room
      {"😀", "😀", 0xFF4CAF50},            // one character outside the basic plane is two units
      {"", "?", 0xFF607D8B},             // blue-grey
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.toStdString());
    EXPECT_EQ(avatarInitials(row.name), row.initials);
    EXPECT_EQ(avatarColor(row.name).rgba(), row.colour);
  }
  // The colour comes from the name as given, the initials from its upper case.
  EXPECT_NE(avatarColor("ABC"), avatarColor("abc"));
  EXPECT_EQ(avatarInitials("ABC"), avatarInitials("abc"));
  // Every unit counts, and the hash wraps at 32 bits without trouble.
  const QString longName(10000, u'z');
  EXPECT_TRUE(avatarColor(longName).isValid());
  EXPECT_EQ(avatarColor(longName).alpha(), 255);
}

TEST(ChatCommon, AdministratorLabelFollowsTheLanguage) {
  const std::pair<const char*, const char*> codes[] = {{"zh", "管理员"}, {"ja", "管理者"}, {"ko", "관리자"},
                                                       {"en", "Admin"},  {"fr", "Admin"},  {"", "Admin"}};
  for (const auto& [code, label] : codes) EXPECT_EQ(app::chat::localizedAdminFor(code), QString::fromUtf8(label));

  const std::pair<const char*, const char*> locales[] = {
      {"zh_CN", "管理员"}, {"zh_TW", "管理员"}, {"en_US", "Admin"}, {"ja_JP", "Admin"}};  // ja has no table: en
  for (const auto& [system, label] : locales) {
    SCOPED_TRACE(system);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(system));
    EXPECT_EQ(app::chat::localizedAdmin(), QString::fromUtf8(label));
  }
}

TEST(ChatCommon, LastMessageLines) {
  struct Row {
    ChatMessageItem message;
    QString line;
  };
  const Row rows[] = {
      {message("Li", "text", "hi"), "Li: hi"},
      {message("Li", "video", "12 MB"), "Li: [video]"},
      {message("Li", "image", ""), "Li: [image]"},
      {message("Li", "file", "a.pdf|1 KB"), "Li: [file]"},
      // Types are compared exactly; anything else shows its name.
      {message("Li", "Text", "hi"), "Li: [Text]"},
      {message("Li", "", "hi"), "Li: []"},
      {message("", "text", "hi"), ": hi"},
      // Markup stays text.
      {message("<b>x</b>", "text", "<img src=a>"), "<b>x</b>: <img src=a>"},
  };
  for (const Row& row : rows) EXPECT_EQ(app::chat::lastMessageLine(row.message), row.line);
  // Bad UTF-8 from the wire becomes replacement characters, never a crash.
  EXPECT_EQ(app::chat::lastMessageLine(message("\xff", "text", "a\xc3")), QStringLiteral("\uFFFD: a\uFFFD"));
}

TEST(ChatCommon, LastMessageLinesStayOneShortLine) {
  // Line breaks of the content become spaces; a huge message gives a short line.
  EXPECT_EQ(app::chat::lastMessageLine(message("Li", "text", "a\nb\r\nc\td\u2028e")), "Li: a b  c d e");
  const QString huge = app::chat::lastMessageLine(message("Li", "text", std::string(200'000, 'x')));
  EXPECT_LE(huge.size(), app::chat::kLineUnits);
  EXPECT_TRUE(huge.startsWith("Li: xxxx"));
  // Names are cleaned in the line, content is not.
  EXPECT_EQ(app::chat::lastMessageLine(message("\u202Etroppus", "text", "\u202Eabc")), "troppus: \u202Eabc");
}

TEST(ChatCommon, NamesCannotPoseAsOthers) {
  struct Row {
    const char* why;
    QString name;
    QString shown;
  };
  const Row rows[] = {
      {"plain", "Anna", "Anna"},
      {"right-to-left override", "\u202Etroppus", "troppus"},
      {"override, embedding and pop", "a\u202Db\u202Ac\u202B\u202C", "abc"},
      {"isolates", "\u2066Tolvo\u2069 \u2067x\u2068y\u2069", "Tolvo xy"},
      {"marks", "\u200Ea\u200Fb\u061Cc", "abc"},
      {"zero-width joiner and space, BOM, word joiner", "A\u200DB\u200BC\uFEFFD\u2060E", "ABCDE"},
      {"soft hyphen and invisible times", "ad\u00ADmin\u2062", "admin"},
      {"a tag character beyond the basic plane", QString::fromUcs4(U"x\U000E0041y"), "xy"},
      {"line breaks and controls become spaces", "a\nb\tc\x1b" "d\u2028e", "a b c d e"},
      {"markup stays text", "<b>Eve</b>", "<b>Eve</b>"},
      {"right-to-left letters themselves stay", "\u05E9\u05DC\u05D5\u05DD", "\u05E9\u05DC\u05D5\u05DD"},
      {"emoji outside the basic plane stay", "\U0001F600", "\U0001F600"},
      {"Chinese stays", "王小明", "王小明"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(app::chat::cleanName(row.name), row.shown);
    EXPECT_EQ(app::chat::displayName(row.name, "fallback"), row.shown);
  }
  // A name of nothing visible shows its fallback, cleaned, else "?"; an empty name stays empty.
  EXPECT_EQ(app::chat::displayName("\u202E\u2066\u200D\u2069", "u-\u202E42"), "u-42");
  EXPECT_EQ(app::chat::displayName("\u200B \n", ""), "?");
  EXPECT_EQ(app::chat::displayName("\u200B", "\u200B"), "?");
  EXPECT_EQ(app::chat::displayName("", "fallback"), "");
  // Ten thousand controls are no trouble.
  EXPECT_EQ(app::chat::cleanName(QString(10'000, QChar(0x202E)) + "x"), "x");
}

TEST(ChatCommon, PlainLabelsShowMarkupAsText) {
  QWidget parent;
  QLabel* label = app::chat::plainLabel("someLabel", "<b>bold</b>", QFont(), app::theme::kSecondaryText, &parent);
  EXPECT_EQ(label->parent(), &parent);
  EXPECT_EQ(label->objectName(), "someLabel");
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_FALSE(label->wordWrap());
  EXPECT_TRUE(app::chat::plainLabel("w", "t", QFont(), app::theme::kText, &parent, app::chat::LabelLines::Wrapped)
                  ->wordWrap());
}

}  // namespace
