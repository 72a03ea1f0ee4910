#include "app/pages/chat/chat_common.h"

#include <array>
#include <cstdint>

#include "app/src/localization.h"

namespace app::chat {

QString avatarInitials(const QString& name) {
  if (name.isEmpty()) return QStringLiteral("?");
  return name.toUpper().left(2);
}

QColor avatarColor(const QString& name) {
  static constexpr std::array<QRgb, 12> kPalette = {
      0xFF2196F3, 0xFF9C27B0, 0xFF009688, 0xFFFF9800, 0xFFE91E63, 0xFF3F51B5,
      0xFF4CAF50, 0xFFF44336, 0xFFFF5722, 0xFF00BCD4, 0xFFFFC107, 0xFF03A9F4,
  };
  if (name.isEmpty()) return QColor::fromRgba(0xFF607D8B);
  std::uint32_t h = 5381;
  for (QChar unit : name) h = h * 33u + unit.unicode();
  return QColor::fromRgba(kPalette[h % kPalette.size()]);
}

QString localizedAdminFor(const QString& languageCode) {
  if (languageCode == u"zh") return QStringLiteral("管理员");
  if (languageCode == u"ja") return QStringLiteral("管理者");
  if (languageCode == u"ko") return QStringLiteral("관리자");
  return QStringLiteral("Admin");
}

QString localizedAdmin() {
  const QString locale = Localization::currentLocale();
  return localizedAdminFor(locale.section(u'-', 0, 0).section(u'_', 0, 0));
}

QString messagePreview(const ChatMessageItem& message) {
  if (message.messagetype() == "text") return fromWire(message.content());
  return u'[' + fromWire(message.messagetype()) + u']';
}

QString lastMessageLine(const ChatMessageItem& message) {
  return fromWire(message.sendernickname()) + QStringLiteral(": ") + messagePreview(message);
}

}  // namespace app::chat
