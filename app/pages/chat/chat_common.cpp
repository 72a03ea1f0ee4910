#include "app/pages/chat/chat_common.h"

#include <cstdint>

#include "app/src/localization.h"
#include "app/ui/theme.h"

namespace app::chat {

QString avatarInitials(const QString& name) {
  if (name.isEmpty()) return QStringLiteral("?");
  return name.toUpper().left(2);
}

QColor avatarColor(const QString& name) {
  if (name.isEmpty()) return theme::kAvatarEmpty;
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
