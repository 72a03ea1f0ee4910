#pragma once
// Stand-in for the system share sheet: on "com.tolvovpn.app/share" it takes a
// file the application already holds and offers to save a copy of it through
// the system's save dialog, starting in the user's Pictures folder for a
// picture and in Downloads for anything else.
//
//   shareFile {path: text, name: text (optional), mimeType: text (optional)}
//     success "saved"      the copy is in the place the user chose
//     success "dismissed"  the user closed the dialog
//     error INVALID_ARGS   the argument is not a map, or `path` is not text
//     error FILE_NOT_FOUND `path` is not an absolute path to a regular file
//     error SAVE_FAILED    the copy could not be written (message: why)
//
// Links the engine only, never the kit.
#include <QString>
#include <QtGlobal>

namespace engine {
class PluginRegistrar;
}

extern "C" Q_DECL_EXPORT void SharePluginCApiRegisterWithRegistrar(engine::PluginRegistrar* registrar);

// Tests only: stands in for the save dialog. It gets the path the dialog
// would propose (the suggested file name in the user's Pictures or Downloads
// folder) and the MIME type, and answers the chosen path, or an empty text
// for a dismissed dialog. Null restores the system's dialog.
using SharePluginSaveDialog = QString (*)(const QString& proposedPath, const QString& mimeType);
extern "C" Q_DECL_EXPORT void SharePluginSetSaveDialogForTests(SharePluginSaveDialog dialog);
