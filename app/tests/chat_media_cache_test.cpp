// The media cache against the local test service: one download per path at a
// time, what is served from the folder, what is written and what is not, the
// failures it logs, and media paths from the service that never name a file
// outside the folder.
#include "app/pages/chat/chat_media_cache.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/pages/chat/chat_media_files.h"
#include "app/src/localization.h"
#include "app/tests/app_session.h"
#include "engine/messenger.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "testing/process_reset.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

using namespace std::chrono_literals;
using app::chat::MediaCache;
using testing_support::ConsoleCapture;
using testing_support::runTask;
using testing_support::spinUntil;

namespace {

// The lambda runs once during static initialisation and adds MediaCache::resetForTests to the
// process reset list; SetUp asserts the flag so that every test depends on that registration
// having happened before it runs.
const bool kResetRegistered = [] {
  testing_support::addProcessReset(&MediaCache::resetForTests);
  return true;
}();

// Six rounds of processEvents give events posted by earlier handlers a few passes to run; it waits
// on no condition, so anything slower is awaited with spinUntil instead.
void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

// A missing or unreadable file gives an empty array, the same as an empty file, which is why the
// tests that need to tell them apart also check QFileInfo::exists or isDir.
QByteArray contentOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file and link under the folder, recursively, hidden ones too.
int modeOf(const QString& path) {
  // lstat reports a link's own mode, not its target's; the mask keeps the permission, setuid,
  // setgid and sticky bits, so a folder chmodded to 0755 reads back as 0755, and a missing path
  // gives -1.
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Without QDirIterator::FollowSymlinks a link is listed but not descended into, so a planted link
// counts as one entry and whatever it points to is not walked.
QSet<QString> everythingUnder(const QString& folder) {
  QSet<QString> found;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) found.insert(it.next());
  return found;
}

// Each test gets a fresh TestService, node listener and pair of binary messengers, starts an app
// session and an API client on them, and reaches the cache only through MediaCache's static calls
// and savedFilesDirectory.
class MediaCacheTest : public ::testing::Test {
 protected:
  // ASSERT_NO_FATAL_FAILURE stops SetUp at the first failed start, and gtest then skips the test
  // body rather than running it against a half-started session.
  void SetUp() override {
    ASSERT_TRUE(kResetRegistered);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient());
  }
  // Settling before the messengers are cleared lets events still queued run while they are set;
  // clearing both leaves no later test starting with this fixture's messengers in place.
  void TearDown() override {
    settle();
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
  }

  // Every download request is answered with `bytes`, whatever its path.
  void answerEveryPathWith(const QByteArray& bytes) {
    // bytes is captured by value because the service keeps the handler after this call returns;
    // the reply sets only fileData and no error.
    service.setHandler(CHAT_MEDIA_DOWNLOAD, [bytes](const PBMessage&) {
      PBMessage reply;
      reply.mutable_chatmediadownloadresponse()->set_filedata(bytes.toStdString());
      return std::optional<PBMessage>(reply);
    });
  }
  // Counts only the download requests naming this exact media path, so repeated downloads of one
  // path can be told apart from other paths' requests in the same test.
  int downloadsOf(const std::string& path) const {
    int n = 0;
    for (const auto& request : service.receivedOfType(CHAT_MEDIA_DOWNLOAD)) {
      if (request.chatmediadownloadrequest().mediapath() == path) ++n;
    }
    return n;
  }

  testing_support::TestService service;
  QTcpServer nodeListener;
  engine::BinaryMessenger appEnd;
  // Built from appEnd, so it must stay declared after it; host is built on platformEnd in turn,
  // and reordering these fields would construct one from a member not yet initialised.
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
};

TEST_F(MediaCacheTest, OnePathDownloadsOnceAtATimeAndIsThenServedFromTheFolder) {
  const std::string path = service.chat().storeMedia("picture bytes", "photo.png", "image/png");
  const QString media = QString::fromStdString(path);
  // The service keeps the next download's reply back until release, so the first fetch stays in
  // flight while the later fetches are made.
  auto hold = service.holdNext(CHAT_MEDIA_DOWNLOAD);

  auto first = MediaCache::fetch(media);
  auto second = MediaCache::fetch(media);
  // Both calls hand back the same fetch handle: the second joins the download the first started
  // instead of starting its own.
  EXPECT_EQ(first, second);
  EXPECT_TRUE(MediaCache::isDownloading(media));
  // Waiting until the request is actually held at the service means the third fetch joins a
  // request already sent, not one still queued in the client.
  ASSERT_TRUE(spinUntil([&] { return service.isHeld(hold); }));
  auto third = MediaCache::fetch(media);  // asked again while the reply is out
  EXPECT_EQ(third, first);
  ASSERT_TRUE(service.release(hold));
  ASSERT_TRUE(spinUntil([&] { return first->finished(); }));
  EXPECT_FALSE(MediaCache::isDownloading(media));
  // Three fetches of one path made exactly one request.
  EXPECT_EQ(downloadsOf(path), 1);

  ASSERT_TRUE(first->file().has_value());
  const QFileInfo file(*first->file());
  // The file sits directly in the cache folder, with no subfolder per path, and keeps the media
  // path's extension.
  EXPECT_EQ(file.absolutePath(), QFileInfo(MediaCache::cacheDirectory()).absoluteFilePath());
  EXPECT_TRUE(file.fileName().endsWith(QLatin1String(".png"))) << file.fileName().toStdString();
  EXPECT_EQ(contentOf(file.filePath()), QByteArray("picture bytes"));
  EXPECT_EQ(MediaCache::cacheDirectory(), QDir(engine::temporaryDirectory()).filePath("chat_media_cache"));

  // Served from the folder from now on, without asking.
  const std::optional<QString> again = runTask(MediaCache::getFile(media));
  // runTask drove the coroutine to its end; the count staying at 1 shows the stored file was found
  // without asking the service.
  EXPECT_EQ(again, first->file());
  EXPECT_EQ(downloadsOf(path), 1);
}

TEST_F(MediaCacheTest, AnEmptyCachedFileIsDownloadedAgain) {
  const std::string path = service.chat().storeMedia("full", "doc.pdf", "application/pdf");
  const QString media = QString::fromStdString(path);
  // cachedFileName gives the same name getFile will look for, so the empty file is planted exactly
  // where the cache checks.
  const QString target = QDir(MediaCache::cacheDirectory()).filePath(MediaCache::cachedFileName(media));
  {
    QFile empty(target);
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  }
  // A zero-length file at the cached name is not served: one download is made and its bytes
  // replace the empty file at the same path.
  EXPECT_EQ(runTask(MediaCache::getFile(media)), std::optional<QString>(target));
  EXPECT_EQ(downloadsOf(path), 1);
  EXPECT_EQ(contentOf(target), QByteArray("full"));
}

TEST_F(MediaCacheTest, TwoMediaWithTheSameLastSegmentKeepTheirOwnContent) {
  const QString a = QStringLiteral("/rooms/1/photo.jpg");
  const QString b = QStringLiteral("/rooms/2/photo.jpg");
  // The reply echoes the requested path, so each stored file's content shows which request it came
  // from; the asserts need both the names and the contents to differ.
  service.setHandler(CHAT_MEDIA_DOWNLOAD, [](const PBMessage& request) {
    PBMessage reply;
    reply.mutable_chatmediadownloadresponse()->set_filedata("of " + request.chatmediadownloadrequest().mediapath());
    return std::optional<PBMessage>(reply);
  });
  const std::optional<QString> fileA = runTask(MediaCache::getFile(a));
  const std::optional<QString> fileB = runTask(MediaCache::getFile(b));
  ASSERT_TRUE(fileA && fileB);
  EXPECT_NE(*fileA, *fileB);
  EXPECT_EQ(contentOf(*fileA), QByteArray("of /rooms/1/photo.jpg"));
  EXPECT_EQ(contentOf(*fileB), QByteArray("of /rooms/2/photo.jpg"));
}

// Three ways a download can give no file are checked in turn, then a fourth ask that succeeds;
// downloadsOf counts across all of them.
TEST_F(MediaCacheTest, FailedDownloadsGiveNoFileWriteNothingAndAreLogged) {
  ConsoleCapture console;
  // No download handler is set for the first part, so the service answers with its own error for a
  // path it never stored.
  const QString media = QStringLiteral("/media/9/gone.png");
  const QString target = QDir(MediaCache::cacheDirectory()).filePath(MediaCache::cachedFileName(media));

  // The service's error: no such media.
  EXPECT_EQ(runTask(MediaCache::getFile(media)), std::nullopt);
  EXPECT_FALSE(QFileInfo::exists(target));
  // The log line carries the media path followed by an arrow and then the reason, which the next
  // check finds in the same output.
  EXPECT_TRUE(console.contains("媒体下载失败: /media/9/gone.png -> ")) << console.all();
  EXPECT_TRUE(console.contains("media not found")) << console.all();
  // A failed download leaves nothing in flight, so the next ask for this path starts a new
  // request.
  EXPECT_FALSE(MediaCache::isDownloading(media));

  // An empty fileData: no file, nothing written, not a failure.
  console.take();
  // take empties the capture first, so the check at the end of this part sees only what this part
  // logged.
  answerEveryPathWith({});
  EXPECT_EQ(runTask(MediaCache::getFile(media)), std::nullopt);
  EXPECT_FALSE(QFileInfo::exists(target));
  // Not even a temporary or partial file is left in the folder after an empty answer.
  EXPECT_EQ(everythingUnder(MediaCache::cacheDirectory()), QSet<QString>());
  EXPECT_EQ(console.take().find("媒体下载失败"), std::string::npos);

  // No reply at all: the request's time limit (15 s) ends it.
  service.setHandler(CHAT_MEDIA_DOWNLOAD, [](const PBMessage&) { return std::optional<PBMessage>(); });
  // Returning no message makes the service send no reply at all, so only the client's own time
  // limit can end this request.
  auto fetch = MediaCache::fetch(media);
  // The third request for this path: the not-found one, the empty answer, and this one.
  ASSERT_TRUE(spinUntil([&] { return downloadsOf(media.toStdString()) == 3; }));
  settle();
  EXPECT_FALSE(fetch->finished());
  // The 25 s bound leaves room above the 15 s request limit.
  ASSERT_TRUE(spinUntil([&] { return fetch->finished(); }, 25s));
  EXPECT_EQ(fetch->file(), std::nullopt);
  EXPECT_FALSE(QFileInfo::exists(target));
  EXPECT_TRUE(console.contains("媒体下载失败: /media/9/gone.png -> ")) << console.all();

  // Nothing is retried by the cache itself, but the next ask downloads again.
  answerEveryPathWith("now there");
  EXPECT_EQ(runTask(MediaCache::getFile(media)), std::optional<QString>(target));
  // Four requests in all, one per ask: none of the failed asks was retried inside the cache.
  EXPECT_EQ(downloadsOf(media.toStdString()), 4);
}

TEST_F(MediaCacheTest, AnEmptyPathGivesNoneWithoutAsking) {
  EXPECT_EQ(runTask(MediaCache::getFile({})), std::nullopt);
  // The empty path is refused before anything is sent, so not one download request reaches the
  // service.
  EXPECT_EQ(service.countReceived(CHAT_MEDIA_DOWNLOAD), 0);
}

TEST_F(MediaCacheTest, HostileMediaPathsNeverNameAFileOutsideTheFolder) {
  answerEveryPathWith("bytes");
  const QString temp = engine::temporaryDirectory();
  const QString folder = MediaCache::cacheDirectory();
  // Snapshot of the whole temporary folder, taken before any of these paths is fetched.
  const QSet<QString> before = everythingUnder(temp);
  const QString hostile[] = {
      QStringLiteral("/"),
      QStringLiteral(".."),
      QStringLiteral("/x/.."),
      QStringLiteral("a\\..\\..\\b"),
      QStringLiteral("C:x"),
      QStringLiteral("/media/1/../../../etc/passwd"),
      QString(10000, QLatin1Char('a')),
      QString(10000, QLatin1Char('/')) + QStringLiteral("x.") + QString(5000, QLatin1Char('b')),
      QStringLiteral("https://cdn.example/media/3/clip.mp4?sig=../../x#frag/..\\y"),
      QStringLiteral("::not a uri::\\..\\"),
      QStringLiteral("/media/2/name.\x01\x7f:exe"),
  };
  QSet<QString> made;
  for (const QString& path : hostile) {
    const std::optional<QString> file = runTask(MediaCache::getFile(path));
    // No path is refused: each still gets a file, and the checks that follow are about where that
    // file lies.
    ASSERT_TRUE(file.has_value()) << path.left(80).toStdString();
    const QFileInfo info(*file);
    EXPECT_EQ(info.absolutePath(), QFileInfo(folder).absoluteFilePath()) << path.left(80).toStdString();
    // The name is bounded at 81 characters, 64 + 1 + 16, the 16 matching the extension cap checked
    // in ExtensionsAreCleaned, even for the 10000-character paths.
    EXPECT_LE(info.fileName().size(), 64 + 1 + 16);
    EXPECT_EQ(contentOf(*file), QByteArray("bytes"));
    made.insert(info.absoluteFilePath());
  }
  // Eleven distinct paths must give eleven distinct files; two paths sharing a file would shrink
  // the set.
  EXPECT_EQ(made.size(), qsizetype(std::size(hostile)));  // no two share a file
  // The only new things in the temporary folder are the folder and its files.
  QSet<QString> added = everythingUnder(temp) - before;
  // added is everything new in the temporary folder; with the cache folder itself taken out, what
  // is left must be exactly the served files, so nothing landed beside the folder or in a
  // subfolder.
  added.remove(folder);
  EXPECT_EQ(added, made);
}

TEST_F(MediaCacheTest, ExtensionsAreCleaned) {
  // Lower-cased and taken after the last dot: "A.PNG" gives "png" and "archive.tar.gz" gives "gz".
  EXPECT_EQ(MediaCache::cleanExtension("/m/1/A.PNG"), "png");
  EXPECT_EQ(MediaCache::cleanExtension("/m/1/archive.tar.gz"), "gz");
  EXPECT_EQ(MediaCache::cleanExtension("/m/1.d/noext"), "");
  EXPECT_EQ(MediaCache::cleanExtension("a\\b.c\\x"), "");
  EXPECT_EQ(MediaCache::cleanExtension("x.j/p\\g"), "");
  // The ':' and the control byte are dropped, which gives "exe" on the next line, but the trailing
  // / still makes this one empty.
  EXPECT_EQ(MediaCache::cleanExtension("x.e:x\x01" "e/"), "");
  EXPECT_EQ(MediaCache::cleanExtension("x.e:x\x01" "e"), "exe");
  // Forty z's are cut to sixteen characters.
  EXPECT_EQ(MediaCache::cleanExtension(QStringLiteral("x.") + QString(40, QLatin1Char('z'))).size(), 16);
}

TEST_F(MediaCacheTest, ALinkInTheFolderPlaceOrAtAFileNameIsNotFollowed) {
  answerEveryPathWith("fresh");
  const QString temp = engine::temporaryDirectory();
  // A real folder beside the cache's place, which must stay empty if the link is not followed.
  QDir(temp).mkdir("elsewhere");
  const QString elsewhere = QDir(temp).filePath("elsewhere");
  // A symlink at the exact path the cache folder would take, pointing at elsewhere.
  ASSERT_TRUE(QFile::link(elsewhere, QDir(temp).filePath("chat_media_cache")));
  // Left alone: the picture comes from a folder of its own, nothing goes where the link points.
  const std::optional<QString> served = runTask(MediaCache::getFile("/media/1/a.png"));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(contentOf(*served), QByteArray("fresh"));
  // The file comes from a folder other than the linked place, while the link itself stays a link
  // and its target stays empty.
  EXPECT_NE(QFileInfo(*served).absolutePath(), QFileInfo(QDir(temp).filePath("chat_media_cache")).absoluteFilePath());
  EXPECT_TRUE(QFileInfo(QDir(temp).filePath("chat_media_cache")).isSymLink());
  EXPECT_EQ(everythingUnder(elsewhere), QSet<QString>());

  // A real folder; a link planted at a cached file's name is replaced, not written through.
  ASSERT_TRUE(QFile::remove(QDir(temp).filePath("chat_media_cache")));
  // Clears the folder chosen in the first half, so the cache picks its folder again now that the
  // link is gone, and this time makes a real one.
  MediaCache::resetForTests();
  const QString media = QStringLiteral("/media/2/b.png");
  const QString target = QDir(MediaCache::cacheDirectory()).filePath(MediaCache::cachedFileName(media));
  const QString victim = QDir(elsewhere).filePath("victim");
  {
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
  }
  // The link is made at the cached file's own name and points at the empty victim file.
  ASSERT_TRUE(QFile::link(victim, target));
  EXPECT_EQ(runTask(MediaCache::getFile(media)), std::optional<QString>(target));
  // The link was replaced by a regular file holding the download; the victim stays empty, so
  // nothing was written through the link.
  EXPECT_FALSE(QFileInfo(target).isSymLink());
  EXPECT_EQ(contentOf(target), QByteArray("fresh"));
  EXPECT_EQ(contentOf(victim), QByteArray());
}

int ownerOf(const QString& path) {
  struct stat info {};
  // lstat gives the owner of a link itself; -1 when the path does not exist.
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_uid) : -1;
}

// A real, decodable 4x3 PNG, so QImage can load the served file and the test can tell that it
// shows as a picture.
QByteArray pngBytes() {
  QImage image(4, 3, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// What stands in the cache folder's place when another user made it first,
// when others can write to it, or when it is no folder at all: left exactly
// as it is, nothing is written into it and what was planted there is never
// served; the pictures come from the user's own cache folder, kept across runs.
TEST_F(MediaCacheTest, ACacheFolderThatIsNotPrivatelyOursIsLeftAloneAndPicturesStillShow) {
  const QByteArray picture = pngBytes();
  answerEveryPathWith(picture);
  const QString temp = engine::temporaryDirectory();
  const QString folder = QDir(temp).filePath("chat_media_cache");
  const QString media = QStringLiteral("/media/1/a.png");
  // The file that would be served for this media if the refused folder were used; its seven zero
  // bytes differ from the PNG, so being served from it would fail the content check.
  const QString planted = QDir(folder).filePath(MediaCache::cachedFileName(media));
  const QString userCache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  ASSERT_FALSE(userCache.isEmpty());
  // Each returned maker creates the folder, plants the file in it and sets the mode last, so the
  // mode is exact whatever the umask left on mkdir. mode is captured by value because this outer
  // call returns before the maker runs; the rest is captured by reference and outlives the loop.
  auto folderWithMode = [&](int mode) {
    return [&, mode] {
      return QDir(temp).mkdir("chat_media_cache") && QFile(planted).open(QIODevice::WriteOnly) &&
             QFile(planted).resize(7) && ::chmod(QFile::encodeName(folder).constData(), mode) == 0;
    };
  };
  // what names the case in the trace, reason is the text expected in the log for it, and needsRoot
  // marks a case that is skipped unless the effective uid is 0.
  struct Case {
    const char* what;
    std::function<bool()> make;
    const char* reason;
    bool needsRoot = false;
  };
  // Five cases; the first two chown the folder to another uid, which needs root, hence their
  // needsRoot.
  const std::vector<Case> cases = {
      {"made by another user, readable by all",
       [&] { return folderWithMode(0755)() && ::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0; },
       "belongs to another user", true},
      {"made by another user, open to all",
       [&] { return folderWithMode(0777)() && ::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0; },
       "belongs to another user", true},
      {"ours, but open to everyone", folderWithMode(0777), "others can write to the folder"},
      {"ours, but writable by its group", folderWithMode(0770), "others can write to the folder"},
      {"a file in its place",
       [&] {
         // A regular file holding one byte where the folder should be.
         QFile file(folder);
         return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
       },
       "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
    // Each case starts with the cache's folder choice cleared and nothing at the folder's place,
    // whichever of a folder or a file the previous case left there.
    MediaCache::resetForTests();
    QDir(folder).removeRecursively();
    QFile::remove(folder);
    ASSERT_TRUE(c.make());
    // Mode, owner, listing and the planted file's bytes are recorded after the case is made, so
    // the checks below compare against exactly what the case set up.
    const int mode = modeOf(folder);
    const int owner = ownerOf(folder);
    const QSet<QString> before = everythingUnder(folder);
    const QByteArray plantedBefore = contentOf(planted);
    // Clearing the received list makes the count of 1 below count only this case's download.
    service.clearReceived();
    ConsoleCapture console;

    const std::optional<QString> file = runTask(MediaCache::getFile(media));
    ASSERT_TRUE(file.has_value()) << console.all();
    EXPECT_EQ(contentOf(*file), picture);
    EXPECT_FALSE(QImage(*file).isNull()) << "the picture shows";
    const QString used = QFileInfo(*file).absolutePath();
    // cacheDirectory now reports the folder actually used, a chat_media_cache under the user's
    // generic cache location, not the temporary one.
    EXPECT_EQ(used, MediaCache::cacheDirectory());
    EXPECT_EQ(QFileInfo(used).fileName(), QStringLiteral("chat_media_cache"));
    EXPECT_TRUE(used.startsWith(userCache + QLatin1Char('/'))) << used.toStdString();
    EXPECT_EQ(modeOf(used), 0700);
    EXPECT_EQ(ownerOf(used), int(::geteuid()));
    // Exactly one download: the planted file was not taken as cached.
    EXPECT_EQ(service.countReceived(CHAT_MEDIA_DOWNLOAD), 1);
    // The refusal is logged with its reason but not as a download failure.
    EXPECT_TRUE(console.contains(c.reason)) << console.all();
    EXPECT_FALSE(console.contains("媒体下载失败")) << console.all();

    EXPECT_EQ(modeOf(folder), mode) << "left as it was";
    EXPECT_EQ(ownerOf(folder), owner);
    EXPECT_EQ(everythingUnder(folder), before) << "nothing written into it";
    EXPECT_EQ(contentOf(planted), plantedBefore);
    // The copies' folder goes with the cache, not into the refused folder.
    EXPECT_EQ(QFileInfo(app::chat::savedFilesDirectory()).absolutePath(), used);
    EXPECT_EQ(everythingUnder(folder), before);
    // Removing the folder in use keeps its cached file from serving the next case, which would
    // then make no request and fail the count of 1.
    QDir(used).removeRecursively();
  }
  // The same folder in the next run: what was cached there is served without
  // asking again.
  MediaCache::resetForTests();
  // The last case's file still stands at the temporary place, so this fetch again uses the folder
  // under the user cache.
  ASSERT_TRUE(runTask(MediaCache::getFile(media)).has_value());
  const QString first = MediaCache::cacheDirectory();
  // A reset here plays the part of a new run: the folder is chosen again and the same one is
  // found, holding the file from the fetch before.
  MediaCache::resetForTests();
  service.clearReceived();
  const std::optional<QString> again = runTask(MediaCache::getFile(media));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(QFileInfo(*again).absolutePath(), first);
  EXPECT_EQ(contentOf(*again), picture);
  // Zero requests: the file cached before the reset is served from the reused folder.
  EXPECT_EQ(service.countReceived(CHAT_MEDIA_DOWNLOAD), 0);
  // The folder under the user's real cache location is removed here, so the test leaves nothing
  // behind there.
  QDir(first).removeRecursively();
  QDir(folder).removeRecursively();
  QFile::remove(folder);
  MediaCache::resetForTests();
}

// A folder of ours that others may read (as an earlier version left it) is
// closed to them; a new one and its folder of copies are made closed.
TEST_F(MediaCacheTest, TheCacheAndItsCopiesAreClosedToOthers) {
  const QString folder = QDir(engine::temporaryDirectory()).filePath("chat_media_cache");
  ASSERT_TRUE(QDir().mkdir(folder));
  // Our own folder, readable but not writable by others; unlike the 0777 and 0770 cases above it
  // is accepted and tightened in place.
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
  // The first cacheDirectory call both accepts this folder and sets it to 0700.
  EXPECT_EQ(MediaCache::cacheDirectory(), folder);
  EXPECT_EQ(modeOf(folder), 0700);
  const QString files = app::chat::savedFilesDirectory();
  EXPECT_EQ(files, QDir(folder).filePath("files"));
  EXPECT_EQ(modeOf(files), 0700);

  // After a reset with the folder gone, it is made anew at the same place, already 0700, and its
  // files folder too.
  MediaCache::resetForTests();
  QDir(folder).removeRecursively();
  EXPECT_EQ(MediaCache::cacheDirectory(), folder);
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(app::chat::savedFilesDirectory()), 0700);

  // The folder of copies is checked as the cache is.
  ASSERT_EQ(::chmod(QFile::encodeName(files).constData(), 0777), 0);
  // With the files folder open to all, savedFilesDirectory throws instead of falling back, and
  // leaves the mode as it found it.
  EXPECT_THROW(app::chat::savedFilesDirectory(), std::runtime_error);
  EXPECT_EQ(modeOf(files), 0777);
}

// Only a regular file at a cached name counts: a folder there is not served,
// and the download that cannot replace it fails with its warning.
TEST_F(MediaCacheTest, ACachedNameThatIsAFolderIsNotServed) {
  answerEveryPathWith("fresh");
  const QString media = QStringLiteral("/media/3/c.png");
  const QString target = QDir(MediaCache::cacheDirectory()).filePath(MediaCache::cachedFileName(media));
  // mkpath makes the cached name a folder with one entry inside it.
  ASSERT_TRUE(QDir().mkpath(QDir(target).filePath("inside")));
  EXPECT_FALSE(MediaCache::isCachedFile(target));
  ConsoleCapture console;
  // The download is made, since the folder is not taken as cached, but its bytes cannot replace
  // the folder, so getFile gives nothing and the failure is logged.
  EXPECT_EQ(runTask(MediaCache::getFile(media)), std::nullopt);
  EXPECT_EQ(downloadsOf(media.toStdString()), 1);
  EXPECT_TRUE(console.contains("媒体下载失败: /media/3/c.png -> ")) << console.all();
  EXPECT_TRUE(QFileInfo(target).isDir());
  // The folder and its single entry are left exactly as they were.
  EXPECT_EQ(everythingUnder(target), QSet<QString>{QDir(target).filePath("inside")});
}

}  // namespace

namespace {

TEST_F(MediaCacheTest, TheServiceCanDelayDownloads) {
  const std::string path = service.chat().storeMedia("slow", "slow.png", "image/png");
  // The service holds each download reply back for 2 s, so the request arrives well before its
  // answer.
  service.setDownloadDelay(2s);
  auto fetch = MediaCache::fetch(QString::fromStdString(path));
  ASSERT_TRUE(spinUntil([&] { return downloadsOf(path) == 1; }));
  settle();
  EXPECT_FALSE(fetch->finished());  // the reply is on its way, not yet here
  // This wait has to outlast the 2 s delay.
  ASSERT_TRUE(spinUntil([&] { return fetch->finished(); }));
  ASSERT_TRUE(fetch->file().has_value());
  EXPECT_EQ(contentOf(*fetch->file()), QByteArray("slow"));
}

}  // namespace
