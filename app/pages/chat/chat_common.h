#pragma once
// Small rules every chat page shares: a name's avatar initials and colour,
// the administrator label in the interface language, and the one-line
// preview of a message that the room tiles, the pinned bar and the reply bar
// show; the cleaning of names before they are drawn, and the pages' plain
// text label.
#include <QColor>
#include <QFont>
#include <QString>

#include "TolvoAPI.pb.h"

class QLabel;
class QWidget;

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
// Nickname (as displayName draws it), ": " and the preview, for the room
// tiles' last-message line: on one line (line breaks become spaces) and of
// about kLineUnits at most, however long the message is.
QString lastMessageLine(const ChatMessageItem& message);
inline constexpr qsizetype kLineUnits = 1000;

// A name as it may be drawn (a nickname, a room name, a user id in a title):
// Unicode format characters are dropped (the bidirectional marks, embeddings,
// overrides and isolates, zero-width spaces and joiners, U+FEFF and the rest
// of category Cf), so a name cannot reorder or hide its letters to read as
// another; control characters and line or paragraph separators become
// spaces, so it stays on its line. Message content keeps all of them.
QString cleanName(const QString& name);
// cleanName, and when nothing visible is left of it: `fallback` cleaned the
// same way, or "?" when that is blank too. An empty name stays empty (each
// page has its own rule for a missing name).
QString displayName(const QString& name, const QString& fallback = {});

enum class LabelLines { One, Wrapped };
// A label of plain text (markup from outside stays text) in a font and colour.
QLabel* plainLabel(const QString& objectName, const QString& text, const QFont& font, const QColor& colour,
                   QWidget* parent, LabelLines lines = LabelLines::One);

// Wire text to QString; bad UTF-8 becomes replacement characters.
inline QString fromWire(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
// The same for at most the first `maxBytes` bytes, cut before a character
// rather than inside one.
QString fromWire(const std::string& text, std::size_t maxBytes);

}  // namespace app::chat
