#pragma once
// Copies of cached media under the names that messages give them, for opening
// with their default application and for the share sheet. The names come from
// other users and the program runs with administrator rights, so a name is
// cleaned before it names anything, the copies lie only in one folder inside
// the media cache, and each copy carries the system's "downloaded from the
// internet" mark where there is one (it never gets an execute bit here).
#include <QString>

namespace app::chat {

// The longest cleaned name, in UTF-16 units.
inline constexpr qsizetype kMaxSavedNameLength = 120;

// The base name of `name` (after its last "/" or "\"), safe as a file name on
// Windows and here: control characters and <>:"/\|?* become "_", trailing
// dots and spaces go, a reserved device name (CON, NUL, COM1, ... also with an
// extension) gets a "_" in front, and the length is capped with the extension
// kept. An empty result, "." or ".." becomes "file".
QString cleanFileName(const QString& name);

// Whether opening a file of this (cleaned) name runs code: its last
// extension, in any case, is one of the shell's program, script, installer
// or shortcut types. Such a file is opened only after the user has said so.
bool isProgramFileName(const QString& cleanedName);

// The folder of the copies: "files" in the media cache folder, made private
// as the cache folder is and checked on every use; throws with the reason
// when it cannot be made or fails the check.
QString savedFilesDirectory();

// Copies the cached file into savedFilesDirectory() under cleanFileName(name),
// replacing an earlier copy of that name, and returns the copy's path. The
// copy is readable and writable by its owner only, never executable, and
// marked as downloaded. Throws std::runtime_error (with the reason) when a
// link stands at the name or the copy fails.
QString saveCopyOf(const QString& cachedFile, const QString& name);

}  // namespace app::chat
