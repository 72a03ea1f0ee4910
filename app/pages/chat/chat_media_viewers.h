#pragma once
// The full pages a message opens over the room: its image, its text and its
// video. Each push returns the page it pushed, or nullptr when there is no
// stack to push on.
#include <qcoro/qcorotask.h>

#include <QString>
#include <cstdint>
#include <functional>

class QWidget;

namespace app {
class PageStack;
}

namespace app::chat {

// A fetch of a media path's cached file, shared the way the room shares its
// fetches: the local file's path, or "" when there is no file. Each call
// gives a task of its own.
using MediaFileFetch = std::function<QCoro::Task<QString>(const QString& mediaPath)>;

// The image page for an image message: the full file first, the thumbnail
// only when the full file does not decode. Both paths already extracted;
// `fetch` is the room's.
QWidget* pushImageViewer(PageStack* stack, const QString& mediaPath, const QString& thumbnailPath,
                         MediaFileFetch fetch);

// The full-screen text page: the sender, the time (local) and the text.
QWidget* pushFullScreenText(PageStack* stack, const QString& content, const QString& senderNickname,
                            std::int64_t createdAtMs);

// The video page for a video message's extracted media path; it fetches the
// file from the media cache itself.
QWidget* pushVideoPlayer(PageStack* stack, const QString& mediaPath);
// The same with another fetch of the file in place of the media cache's.
QWidget* pushVideoPlayer(PageStack* stack, const QString& mediaPath, MediaFileFetch fetch);

}  // namespace app::chat
