/*
 * Shares text helpers across the chat pages: avatar initials and colour, the administrator label,
 * message previews, name cleaning and a plain label factory. Wire strings are decoded through
 * fromWire. Its byte-limited form backs lastMessageLine, so only the start of a huge message is
 * decoded.
 */
#include "app/pages/chat/chat_common.h"

#include <QLabel>
#include <cstdint>

#include "app/src/localization.h"
#include "app/ui/theme.h"

namespace app::chat {

QString avatarInitials(const QString& name) {
  if (name.isEmpty()) return QStringLiteral("?");
  // left(2) counts UTF-16 units, so a character beyond the basic plane yields just its two
  // surrogates, and upper-casing can lengthen the text.
  return name.toUpper().left(2);
}

QColor avatarColor(const QString& name) {
  if (name.isEmpty()) return theme::kAvatarEmpty;
  // DJB2 wrapping in 32 bits over the UTF-16 units, so the same name always picks the same palette
  // entry.
  std::uint32_t h = 5381;
  for (QChar unit : name) h = h * 33u + unit.unicode();
  return QColor::fromRgba(theme::kAvatarPalette[h % theme::kAvatarPalette.size()]);
}

QString localizedAdminFor(const QString& languageCode) {
  if (languageCode == u"zh") return QStringLiteral("管理员");
  if (languageCode == u"ja") return QStringLiteral("管理者");
  if (languageCode == u"ko") return QStringLiteral("관리자");
  return QStringLiteral("Admin");
}

QString localizedAdmin() {
  const QString locale = Localization::currentLocale();
  // Only the language part is used: "zh-Hans" and "zh_CN" both give "zh".
  return localizedAdminFor(locale.section(u'-', 0, 0).section(u'_', 0, 0));
}

QString messagePreview(const ChatMessageItem& message) {
  if (message.messagetype() == "text") return fromWire(message.content());
  return u'[' + fromWire(message.messagetype()) + u']';
}

QString fromWire(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return fromWire(text);
  std::size_t end = maxBytes;
  // Back to the lead byte of the character that would be cut (at most three continuation bytes).
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
  return QString::fromUtf8(text.data(), qsizetype(end));
}

QString lastMessageLine(const ChatMessageItem& message) {
  // UTF-8 takes at most three bytes for one UTF-16 unit.
  constexpr std::size_t kBytes = 3 * kLineUnits;
  const QString preview = message.messagetype() == "text" ? fromWire(message.content(), kBytes)
                                                          : u'[' + fromWire(message.messagetype(), kBytes) + u']';
  QString line = displayName(fromWire(message.sendernickname(), kBytes)) + QStringLiteral(": ") + preview;
  // Truncating after joining bounds the line at kLineUnits even when the nickname and preview each
  // fill their byte budget.
  line.truncate(kLineUnits);
  for (QChar& c : line) {
    const bool breaks = c == u'\n' || c == u'\r' || c == u'\t' || c == QChar::LineSeparator ||
                        c == QChar::ParagraphSeparator;
    if (breaks) c = u' ';
  }
  return line;
}

QString cleanName(const QString& name) {
  QString out;
  out.reserve(name.size());
  for (qsizetype i = 0; i < name.size(); ++i) {
    char32_t code = name[i].unicode();
    qsizetype units = 1;
    // A pair of surrogates is one character (the tag characters of category Cf lie beyond the basic plane).
    if (QChar::isHighSurrogate(code) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
      code = QChar::surrogateToUcs4(name[i], name[i + 1]);
      units = 2;
    }
    // Format characters are dropped; controls and separators become one space each, with a
    // surrogate pair counting once; everything else is copied as it is.
    switch (QChar::category(code)) {
      case QChar::Other_Format:
        break;
      case QChar::Other_Control:
      case QChar::Separator_Line:
      case QChar::Separator_Paragraph:
        out += u' ';
        break;
      default:
        out += QStringView(name).mid(i, units);
        break;
    }
    // Skips the low surrogate already consumed as part of a pair.
    i += units - 1;
  }
  return out;
}

QString displayName(const QString& name, const QString& fallback) {
  // An empty name stays empty without the fallback; a name left with only spaces counts as blank
  // and is replaced.
  if (name.isEmpty()) return name;
  QString shown = cleanName(name);
  if (!shown.trimmed().isEmpty()) return shown;
  shown = cleanName(fallback);
  return shown.trimmed().isEmpty() ? QStringLiteral("?") : shown;
}

QLabel* plainLabel(const QString& objectName, const QString& text, const QFont& font, const QColor& colour,
                   QWidget* parent, LabelLines lines) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  // Plain text format shows markup in the text as literal characters.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(lines == LabelLines::Wrapped);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color:%1;").arg(colour.name(QColor::HexArgb)));
  return label;
}

}  // namespace app::chat
