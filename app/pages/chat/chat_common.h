#pragma once
// Small rules every chat page shares: a name's avatar initials and colour,
// the administrator label in the interface language, and the one-line
// preview of a message that the room tiles, the pinned bar and the reply bar
// show.
#include <QColor>
#include <QString>

#include "TolvoAPI.pb.h"

namespace app::chat {

// "?" for an empty name; else the first two UTF-16 units of the upper-cased name.
QString avatarInitials(const QString& name);
// Blue-grey for an empty name; else DJB2 over the UTF-16 units picks one of
// twelve Material colours.
QColor avatarColor(const QString& name);
// The administrator label for the current interface language.
QString localizedAdmin();
// The same for a language code ("zh", "ja", "ko", anything else).
QString localizedAdminFor(const QString& languageCode);

// The content for a text message, else "[" type "]".
QString messagePreview(const ChatMessageItem& message);
// Nickname, ": " and the preview; for the room tiles' last-message line.
QString lastMessageLine(const ChatMessageItem& message);

// Wire text to QString; bad UTF-8 becomes replacement characters.
inline QString fromWire(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace app::chat
