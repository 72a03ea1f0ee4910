// A room's received media against the local test service: the page's shared
// fetches, the images the bubbles draw and their fallback, the prefetch of
// pushed media, opening a received file under a cleaned name and saving
// through the share sheet, with hostile names and broken downloads.
#include "app/pages/chat/chat_room_media.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/pages/chat/chat_media_cache.h"
#include "app/pages/chat/chat_media_files.h"
#include "app/src/localization.h"
#include "app/tests/app_session.h"
#include "engine/messenger.h"
#include "engine/platform.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "testing/process_reset.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

using namespace std::chrono_literals;
using app::chat::CachedImage;
using app::chat::MediaCache;
using app::chat::RoomMedia;
using testing_support::runTask;
using testing_support::spinUntil;

namespace {

// Runs once at static initialisation and adds MediaCache::resetForTests to the process reset list;
// SetUp asserts the flag, so every test depends on this registration having happened.
const bool kResetRegistered = [] {
  testing_support::addProcessReset(&MediaCache::resetForTests);
  return true;
}();

// Six passes of the event loop let queued signals and posted follow-up work run. It is a fixed
// count, not a wait on a condition, so work that needs more passes or a network reply can still be
// pending afterwards.
void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

// Encodes a solid RGB32 image as PNG bytes in memory. Tests compare downloaded content against a
// fresh call such as pngOf(40, 30), so they rely on equal arguments giving equal bytes.
QByteArray pngOf(int width, int height, QColor colour = Qt::red) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Bitwise CRC-32 in the reflected form PNG chunks use. It starts from all ones, folds in each byte
// low bit first, and inverts the result at the end. `0u - (crc & 1u)` is all ones when the low bit
// is set and zero otherwise, so the polynomial is XORed in without a branch.
quint32 crc32Of(const QByteArray& bytes) {
  quint32 crc = 0xffffffffu;
  for (char byte : bytes) {
    crc ^= quint8(byte);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A well-formed PNG whose header claims 20000 x 20000 pixels, with the data
// of a 1 x 1 picture after it.
QByteArray hugeHeaderPng() {
  // Starts from a real 1 x 1 PNG so the signature, chunks and pixel data stay valid and only the
  // declared size is false.
  QByteArray png = pngOf(1, 1);
  const quint32 side = 20000;
  // Writes 20000 big-endian into IHDR's width (bytes 16..19) and height (bytes 20..23), most
  // significant byte first: i = 0..3 shifts by 24, 16, 8, 0.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = char((side >> (24 - 8 * i)) & 0xff);
    png[20 + i] = char((side >> (24 - 8 * i)) & 0xff);
  }
  // IHDR's CRC covers its type and data (bytes 12..28) and follows them.
  const quint32 crc = crc32Of(png.mid(12, 17));
  // After the size edit the old CRC no longer matches IHDR, so the new one is written big-endian
  // at bytes 29..32. TheHugeHeaderIsWhatItClaims checks that a reader then accepts the header.
  for (int i = 0; i < 4; ++i) png[29 + i] = char((crc >> (24 - 8 * i)) & 0xff);
  return png;
}

// Returns an empty array when the file cannot be opened, so a missing copy compares unequal to any
// non-empty expected content.
QByteArray contentOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Collects full paths of every entry below the folder, hidden and system ones included.
// FollowSymlinks is not set, so a linked folder is listed but not entered.
QSet<QString> everythingUnder(const QString& folder) {
  QSet<QString> found;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) found.insert(it.next());
  return found;
}

// What the system would have opened.
struct Opened {
  // The opener installed in SetUp locks this around each record. Tests lock it to read paths or to
  // change answer.
  std::mutex lock;
  std::vector<std::string> paths;
  // Returned for every open request. It starts as a successful open, and tests switch it to make
  // the system refuse.
  kit::platform::OpenResult answer{kit::platform::OpenOutcome::opened, {}};
  // Hands back the recorded paths and empties the list, so each check sees only the opens since
  // the previous take.
  std::vector<std::string> take() {
    std::lock_guard guard(lock);
    return std::exchange(paths, {});
  }
};

// The fixture runs a test service session and the API client, replaces the system document opener
// with a recorder, and builds a RoomMedia whose hooks write overlays, messages, shares and program
// questions into the fields below.
class RoomMediaTest : public ::testing::Test {
 protected:
  // Localisation is loaded as en_US because tests compare the English texts of overlays and
  // messages. The document opener is replaced before any RoomMedia exists, so no file reaches the
  // real system.
  void SetUp() override {
    ASSERT_TRUE(kResetRegistered);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient());
    kit::platform::overrideDocumentOpener([this](const std::string& path) {
      std::lock_guard guard(opened.lock);
      opened.paths.push_back(path);
      return opened.answer;
    });
    media = std::make_unique<RoomMedia>();
    hook(*media);
  }
  // The room is destroyed and the event loop drained before the messengers are unset.
  void TearDown() override {
    media.reset();
    settle();
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
  }

  void hook(RoomMedia& m) {
    RoomMedia::Hooks hooks;
    // showProgress increments overlaysOpen and dismissProgress decrements it, so 0 at the end
    // means every shown overlay was dismissed exactly once. overlays keeps each text in order.
    hooks.showProgress = [this](const QString& text) {
      overlays.push_back(text);
      ++overlaysOpen;
    };
    hooks.dismissProgress = [this] { --overlaysOpen; };
    hooks.showMessage = [this](const QString& text) { messages.push_back(text); };
    // Forwards to shareFile, which records the file and throws when shareFailure is set.
    hooks.share = [this](QString file) -> QCoro::Task<void> { return shareFile(this, std::move(file)); };
    // Records the name asked about. When openPrograms is empty the answer callback is never
    // called, which models a question still on screen.
    hooks.confirmOpenProgram = [this](const QString& name, std::function<void(bool)> answered) {
      askedToOpen.push_back(name);
      if (openPrograms) answered(*openPrograms);
    };
    m.setHooks(std::move(hooks));
  }
  // Because this is a coroutine, the throw is stored in the task and reaches RoomMedia when it
  // awaits the share. SavingHandsACopyToTheShareSheet expects it as "Saving failed: …".
  static QCoro::Task<void> shareFile(RoomMediaTest* self, QString file) {
    self->shared.push_back(file);
    if (!self->shareFailure.isEmpty()) throw std::runtime_error(self->shareFailure.toStdString());
    co_return;
  }

  // Counts the CHAT_MEDIA_DOWNLOAD requests for exactly this media path received since the last
  // clearReceived.
  int downloadsOf(const std::string& path) const {
    int n = 0;
    for (const auto& request : service.receivedOfType(CHAT_MEDIA_DOWNLOAD)) {
      if (request.chatmediadownloadrequest().mediapath() == path) ++n;
    }
    return n;
  }
  // Lists the requested paths in arrival order, duplicates included, so tests can check both which
  // media were fetched and in what sequence.
  std::vector<std::string> downloadOrder() const {
    std::vector<std::string> paths;
    for (const auto& request : service.receivedOfType(CHAT_MEDIA_DOWNLOAD)) {
      paths.push_back(request.chatmediadownloadrequest().mediapath());
    }
    return paths;
  }
  // Asks until the state is no longer loading.
  CachedImage settled(const QString& path, const QString& fallback = {}, QSize box = {200, 150}) {
    CachedImage image = media->buildCachedImage(path, box, fallback);
    spinUntil([&] {
      image = media->buildCachedImage(path, box, fallback);
      return image.state != CachedImage::State::loading;
    });
    return image;
  }
  std::string store(const QByteArray& bytes, const char* name) {
    // Returns the media path the service assigned. Every store uses the generic octet-stream type,
    // so nothing depends on a declared content type.
    return service.chat().storeMedia(bytes, QString::fromLatin1(name), "application/octet-stream");
  }
  static ChatMessageItem fileMessage(const std::string& path, const std::string& content) {
    ChatMessageItem m;
    m.set_messagetype("file");
    m.set_mediapath(path);
    m.set_content(content);
    return m;
  }

  testing_support::TestService service;
  QTcpServer nodeListener;
  engine::BinaryMessenger appEnd;
  // Built from appEnd, which is declared earlier and therefore constructed first; host is declared
  // after platformEnd for the same reason.
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  // A unique_ptr so tests can replace the room between cases and get a fresh RoomMedia with no
  // remembered fetches.
  std::unique_ptr<RoomMedia> media;
  std::vector<QString> overlays;
  int overlaysOpen = 0;
  std::vector<QString> messages;
  std::vector<QString> shared;
  // When empty the share succeeds; otherwise its text becomes the thrown error.
  QString shareFailure;
  Opened opened;
  // The names asked about before opening, and the answer given at once (none: no answer).
  std::vector<QString> askedToOpen;
  std::optional<bool> openPrograms;
};

// Both bubble requests (the plain path, and the same path as a URL with query and fragment) and
// the image page's fetch are made while the one download is held. All three therefore join a
// single request, and downloadsOf ends at 1.
TEST_F(RoomMediaTest, TwoBubblesAndTheImagePageShareOneDownload) {
  const std::string path = store(pngOf(40, 30), "photo.png");
  const QString media1 = QString::fromStdString(path);
  // The service keeps the next download unanswered until release, so the later requests arrive
  // while it is still in flight.
  auto hold = service.holdNext(CHAT_MEDIA_DOWNLOAD);
  EXPECT_EQ(media->buildCachedImage(media1, {200, 150}).state, CachedImage::State::loading);
  EXPECT_EQ(media->buildCachedImage(QStringLiteral("https://cdn.example") + media1 + "?x=1#f", {200, 150}).state,
            CachedImage::State::loading);
  auto pageFetch = media->fileFetch();
  QString viewerFile;
  bool viewerDone = false;
  // The coroutine lambda takes its inputs as parameters rather than captures. Captures would live
  // in the closure object, which is destroyed when the call returns while the detached coroutine
  // keeps running.
  auto viewer = [](std::function<QCoro::Task<QString>(const QString&)> fetch, QString path, QString* out,
                   bool* done) -> QCoro::Task<void> {
    auto task = fetch(path);
    *out = co_await std::move(task);
    *done = true;
  };
  kit::detached(viewer(pageFetch, media1, &viewerFile, &viewerDone));
  // Releases only once the request is really being held; releasing earlier would not prove the
  // three callers shared it.
  ASSERT_TRUE(spinUntil([&] { return service.isHeld(hold); }));
  ASSERT_TRUE(service.release(hold));
  ASSERT_TRUE(spinUntil([&] { return viewerDone; }));
  // After the release the bubble must find the image already cached, and the request count must
  // still be 1.
  const CachedImage shown = settled(media1);
  EXPECT_EQ(shown.state, CachedImage::State::image);
  EXPECT_EQ(downloadsOf(path), 1);
  EXPECT_FALSE(viewerFile.isEmpty());
  EXPECT_EQ(contentOf(viewerFile), pngOf(40, 30));
}

// The first settled call makes the download fail. The second must answer broken from the
// remembered failure without a new request. A fresh RoomMedia asks again, so the count reaches 2.
TEST_F(RoomMediaTest, AFailedFetchIsKeptUntilTheRoomIsReopened) {
  const QString missing = QStringLiteral("/media/77/missing.png");
  EXPECT_EQ(settled(missing).state, CachedImage::State::broken);
  EXPECT_EQ(settled(missing).state, CachedImage::State::broken);
  EXPECT_EQ(downloadsOf(missing.toStdString()), 1);
  RoomMedia reopened;
  auto image = reopened.buildCachedImage(missing, {200, 150});
  ASSERT_TRUE(spinUntil([&] { return downloadsOf(missing.toStdString()) == 2; }));
  (void)image;
}

// Reading the table: a fallback is fetched only when the thumbnail downloaded but did not decode,
// and the oversized header counts as not decoding. A failed or empty download ends broken without
// trying the fallback. A fallback naming the same media path, or no fallback at all, is not
// fetched.
TEST_F(RoomMediaTest, TheFallbackRules) {
  const std::string good = store(pngOf(60, 40, Qt::blue), "full.png");
  const std::string alsoGood = store(pngOf(30, 20, Qt::green), "thumb.png");
  const std::string junk = store("no picture at all", "thumb.png");
  const std::string junk2 = store("\x89PNG broken", "full.png");
  const std::string huge = store(hugeHeaderPng(), "huge.png");
  const std::string emptyData = store({}, "empty.png");
  auto q = [](const std::string& s) { return QString::fromStdString(s); };
  using S = CachedImage::State;
  struct Case {
    const char* what;
    QString path, fallback;
    S state;
    QColor colour;  // of the picture shown
    // Lists the downloads made, in order. colour is unused when the expected state is broken.
    std::vector<std::string> asked;  // downloads made, in order
  };
  const std::vector<Case> cases = {
      {"a decodable thumbnail", q(alsoGood), q(good), S::image, Qt::green, {alsoGood}},
      {"an undecodable thumbnail shows the full medium", q(junk), q(good), S::image, Qt::blue, {junk, good}},
      {"a failed thumbnail download does not try the medium", "/media/404/t.png", q(good), S::broken, {}, {"/media/404/t.png"}},
      {"an empty thumbnail download does not try the medium", q(emptyData), q(good), S::broken, {}, {emptyData}},
      {"no fallback", q(junk), "", S::broken, {}, {junk}},
      {"the fallback is the same path", q(junk), "https://x.example" + q(junk), S::broken, {}, {junk}},
      {"the fallback does not decode either", q(junk), q(junk2), S::broken, {}, {junk, junk2}},
      {"a header that claims 20000 x 20000", q(huge), "", S::broken, {}, {huge}},
      {"a header that claims 20000 x 20000, with a fallback", q(huge), q(good), S::image, Qt::blue, {huge, good}},
      {"an empty path", "", q(good), S::broken, {}, {}},
  };
  // Each case starts empty: received requests cleared, the cache reset on both sides of removing
  // its folder, and a new room built. This way one case's downloads or failures cannot answer
  // another case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.clearReceived();
    MediaCache::resetForTests();
    QDir(MediaCache::cacheDirectory()).removeRecursively();
    MediaCache::resetForTests();
    media = std::make_unique<RoomMedia>();
    const CachedImage shown = settled(c.path, c.fallback);
    EXPECT_EQ(shown.state, c.state);
    // The centre pixel tells which stored picture was decoded, for example green for the thumbnail
    // and blue for the full medium.
    if (c.state == S::image) {
      ASSERT_FALSE(shown.image.isNull());
      EXPECT_EQ(shown.image.pixelColor(shown.image.width() / 2, shown.image.height() / 2), c.colour);
    }
    // Settling first lets a fallback request queued after the state settled still show up in
    // downloadOrder.
    settle();
    EXPECT_EQ(downloadOrder(), c.asked);
  }
}

// Shows that the reader reports 20000 x 20000 from the header alone. The broken result in
// TheFallbackRules therefore comes from the size claim, not from a malformed file.
TEST_F(RoomMediaTest, TheHugeHeaderIsWhatItClaims) {
  QImageReader reader;
  QByteArray bytes = hugeHeaderPng();
  QBuffer buffer(&bytes);
  reader.setDevice(&buffer);
  EXPECT_EQ(reader.size(), QSize(20000, 20000));
}

// A 4000 x 3000 JPEG is shown in a 200 x 150 box. The decoded width must lie between 200 and 400
// and the height be at least 150, so the image is shrunk at decode time but never below the box.
TEST_F(RoomMediaTest, ImagesAreDecodedAtTheSizeShown) {
  QImage big(4000, 3000, QImage::Format_RGB32);
  big.fill(Qt::darkCyan);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  big.save(&buffer, "JPEG", 80);
  const std::string path = store(jpeg, "big.jpg");
  const CachedImage shown = settled(QString::fromStdString(path), {}, {200, 150});
  ASSERT_EQ(shown.state, CachedImage::State::image);
  EXPECT_LE(shown.image.width(), 400);
  EXPECT_GE(shown.image.width(), 200);
  EXPECT_GE(shown.image.height(), 150);
}

// A JPEG of 30 x 40 stored pixels whose EXIF says to turn it a quarter: it shows 40 x 30.
QByteArray turnedJpeg() {
  QImage image(30, 40, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  // APP1 "Exif", a big-endian TIFF header and one entry: Orientation (0x0112) = 6.
  static const char kExif[] = "\xFF\xE1\x00\x22" "Exif\0\0" "MM\0\x2A\0\0\0\x08" "\0\x01"
                              "\x01\x12\0\x03\0\0\0\x01\0\x06\0\0" "\0\0\0\0";
  // Inserted at offset 2, right after the JPEG start-of-image marker, so APP1 is the first
  // segment. The length comes from sizeof minus the literal's closing zero, so the embedded zero
  // bytes are kept.
  bytes.insert(2, QByteArray(kExif, sizeof kExif - 1));
  return bytes;
}

// pictureSize is read before any fetch, where it must be nullopt and leave the room idle, and
// again after settling, where it gives the decoded size with orientation applied. pictureSized
// fires exactly once, carrying the extracted path or the fallback.
TEST_F(RoomMediaTest, APicturesOwnSizeIsKnownOnceItsFileIsRead) {
  auto q = [](const std::string& s) { return QString::fromStdString(s); };
  const std::string portrait = store(pngOf(30, 40), "portrait.png");
  const std::string turned = store(turnedJpeg(), "turned.jpg");
  const std::string full = store(pngOf(60, 20, Qt::blue), "full.png");
  const std::string junk = store("no picture at all", "junk.png");
  const struct {
    const char* what;
    QString path, fallback;
    std::optional<QSize> size;
  } cases[] = {
      {"a portrait", q(portrait), "", QSize(30, 40)},
      {"as a URL", "https://cdn.example" + q(portrait) + "?v=2", "", QSize(30, 40)},
      {"turned by its EXIF", q(turned), "", QSize(40, 30)},
      {"a thumbnail that is no picture gives the fallback's", q(junk), q(full), QSize(60, 20)},
      {"no picture and no fallback", q(junk), "", std::nullopt},
      {"a failed download", "/media/404/gone.png", q(full), std::nullopt},
      {"an empty path", "", q(full), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    media = std::make_unique<RoomMedia>();
    QSignalSpy sized(media.get(), &RoomMedia::pictureSized);
    // Asks for the size before any fetch; the room must report nothing yet and, as isBusy confirms
    // after settling, start no work.
    EXPECT_EQ(media->pictureSize(c.path, c.fallback), std::nullopt);  // asking starts nothing
    settle();
    EXPECT_FALSE(media->isBusy());
    settled(c.path, c.fallback);
    settle();
    EXPECT_EQ(media->pictureSize(c.path, c.fallback), c.size);
    // Told once, for the path whose picture it is.
    if (c.size) {
      ASSERT_EQ(sized.count(), 1);
      const QString told = sized.at(0).at(0).toString();
      EXPECT_TRUE(told == app::chat::extractMediaPath(c.path) || told == c.fallback) << told.toStdString();
    } else {
      EXPECT_EQ(sized.count(), 0);
    }
  }
}

// A parsable URL yields only its path, with host, port, query and fragment gone. Text without a
// scheme, or text that does not parse, comes back unchanged.
TEST_F(RoomMediaTest, ExtractingMediaPaths) {
  using app::chat::extractMediaPath;
  EXPECT_EQ(extractMediaPath(""), "");
  EXPECT_EQ(extractMediaPath("/media/1/a b.png"), "/media/1/a b.png");
  EXPECT_EQ(extractMediaPath("/"), "/");
  EXPECT_EQ(extractMediaPath("https://cdn.example:8443/media/2/c.mp4?sig=1#t=3"), "/media/2/c.mp4");
  EXPECT_EQ(extractMediaPath("media/3/x.png"), "media/3/x.png");
  EXPECT_EQ(extractMediaPath("http://[::1"), "http://[::1");  // no URI
  EXPECT_EQ(extractMediaPath("C:x"), "x");                    // a scheme "c", the path "x"
}

// For an image message the full medium is requested before the thumbnail, and the thumbnail's URL
// form is reduced to its path before the request.
TEST_F(RoomMediaTest, PushedMediaArePrefetchedMediumFirst) {
  const std::string full = store(pngOf(8, 8), "p.png");
  const std::string thumb = store(pngOf(4, 4), "p_thumb.png");
  ChatMessageItem image;
  image.set_messagetype("image");
  image.set_mediapath(full);
  image.set_mediathumbnailpath("https://cdn.example" + thumb);
  media->precacheMedia(image);
  ASSERT_TRUE(spinUntil([&] { return service.countReceived(CHAT_MEDIA_DOWNLOAD) == 2; }));
  EXPECT_EQ(downloadOrder(), (std::vector<std::string>{full, thumb}));

  // Only a thumbnail: that one, once.
  service.clearReceived();
  ChatMessageItem video;
  video.set_messagetype("video");
  video.set_mediathumbnailpath("/media/x/only_thumb.png");
  // A video with only a thumbnail must give exactly one request. The settles around the wait leave
  // room for a second request to appear and fail the order check.
  media->precacheMedia(video);
  settle();
  ASSERT_TRUE(spinUntil([&] { return service.countReceived(CHAT_MEDIA_DOWNLOAD) == 1; }));
  settle();
  EXPECT_EQ(downloadOrder(), (std::vector<std::string>{"/media/x/only_thumb.png"}));
}

// The copy must carry the last component of the given name, sit in savedFilesDirectory, and lie
// under the cache directory. Exactly one overlay is shown and dismissed, and no message is posted.
TEST_F(RoomMediaTest, AReceivedFileOpensUnderItsOwnNameOnlyInsideTheCache) {
  const std::string path = store("%PDF-1.4 report", "report.pdf");
  media->downloadAndOpenFile(QString::fromStdString(path), "a/b/report.pdf");
  ASSERT_TRUE(spinUntil([&] {
    std::lock_guard guard(opened.lock);
    return !opened.paths.empty();
  }));
  settle();
  const std::vector<std::string> paths = opened.take();
  ASSERT_EQ(paths.size(), 1u);
  const QFileInfo copy(QString::fromStdString(paths[0]));
  EXPECT_EQ(copy.fileName(), "report.pdf");
  EXPECT_EQ(copy.absolutePath(), QFileInfo(app::chat::savedFilesDirectory()).absoluteFilePath());
  // The trailing "/" stops a sibling folder whose name merely begins with the cache folder's name
  // from passing.
  EXPECT_TRUE(copy.absoluteFilePath().startsWith(QFileInfo(MediaCache::cacheDirectory()).absoluteFilePath() + "/"));
  EXPECT_EQ(contentOf(copy.absoluteFilePath()), QByteArray("%PDF-1.4 report"));
  EXPECT_EQ(overlays, (std::vector<QString>{"Downloading file…"}));
  EXPECT_EQ(overlaysOpen, 0);
  EXPECT_TRUE(messages.empty());
}

TEST_F(RoomMediaTest, OpeningFailuresAreShownAndTheOverlayClosesOnce) {
  // No file.
  media->downloadAndOpenFile("/media/404/gone.pdf", "gone.pdf");
  ASSERT_TRUE(spinUntil([&] { return !messages.empty(); }));
  EXPECT_EQ(messages.back(), "The file could not be downloaded");
  EXPECT_EQ(overlaysOpen, 0);
  EXPECT_TRUE(opened.take().empty());

  // The system did not open it: its text. A program is asked about first.
  const std::string path = store("bytes", "tool.exe");
  {
    std::lock_guard guard(opened.lock);
    // With noApplication, the system's text is appended to "Download failed: ". The program
    // question comes first because tool.exe is a program type.
    opened.answer = {kit::platform::OpenOutcome::noApplication, "No application is associated"};
  }
  messages.clear();
  openPrograms = true;
  media->downloadAndOpenFile(QString::fromStdString(path), "tool.exe");
  ASSERT_TRUE(spinUntil([&] { return !messages.empty(); }));
  EXPECT_EQ(askedToOpen, (std::vector<QString>{"tool.exe"}));
  EXPECT_EQ(messages.back(), "Download failed: No application is associated");
  EXPECT_EQ(overlaysOpen, 0);
  EXPECT_EQ(overlays.size(), 2u);

  // A link planted at the copy's name is refused, and nothing is opened.
  {
    std::lock_guard guard(opened.lock);
    opened.answer = {kit::platform::OpenOutcome::opened, {}};
  }
  const QString elsewhere = QDir(engine::temporaryDirectory()).filePath("victim.txt");
  // A symlink is planted where the copy of notes.txt would be written, pointing at a file in the
  // temporary folder. victim.txt must still not exist afterwards, showing the write did not follow
  // the link.
  ASSERT_TRUE(QFile::link(elsewhere, QDir(app::chat::savedFilesDirectory()).filePath("notes.txt")));
  messages.clear();
  opened.take();
  media->downloadAndOpenFile(QString::fromStdString(store("secret", "notes.txt")), "notes.txt");
  ASSERT_TRUE(spinUntil([&] { return !messages.empty(); }));
  EXPECT_TRUE(messages.back().startsWith("Download failed: ")) << messages.back().toStdString();
  EXPECT_FALSE(QFileInfo::exists(elsewhere));
  EXPECT_TRUE(opened.take().empty());
  EXPECT_EQ(overlaysOpen, 0);

  // An empty media path does nothing at all.
  messages.clear();
  media->downloadAndOpenFile("", "x.pdf");
  settle();
  EXPECT_TRUE(messages.empty());
  // overlays grew by one for each earlier attempt, reaching 3. Staying at 3 shows the empty path
  // opened no overlay.
  EXPECT_EQ(overlays.size(), 3u);
}

// Every type that runs code, however its name is dressed, and names that only
// look like one.
TEST_F(RoomMediaTest, WhichNamesAreProgramsAfterCleaning) {
  using app::chat::cleanFileName;
  using app::chat::isProgramFileName;
  const QStringList types = {"exe", "com", "scr", "pif", "msi", "msp", "bat", "cmd", "ps1", "psm1", "vbs", "vbe", "js",
                             "jse", "wsf", "wsh", "hta", "cpl", "msc", "lnk", "url", "reg", "jar", "appref-ms",
                             "application"};
  // Mixed case, a trailing dot or space (Windows drops them), and doubled.
  auto mixed = [](const QString& type) {
    QString out = type;
    for (qsizetype i = 0; i < out.size(); i += 2) out[i] = out[i].toUpper();
    return out;
  };
  for (const QString& type : types) {
    // Each type is tried plain, uppercased, mixed, with trailing dots or spaces, after another
    // extension, and behind folder parts with both separators.
    for (const QString& name : {"setup." + type, "SETUP." + type.toUpper(), "setup." + mixed(type),
                                "setup." + type + ".", "setup." + type + " ", "setup." + mixed(type) + " . ",
                                "report.pdf." + type, "dir/sub\\setup." + type}) {
      EXPECT_TRUE(isProgramFileName(cleanFileName(name))) << name.toStdString();
    }
  }
  struct Case {
    QString name;
    bool program;
  };
  const std::vector<Case> cases = {
      // Shown reversed after the override as "photoexe.png"; saved as photo_gnp.exe.
      {QStringLiteral("photo\u202Egnp.exe"), true},
      {QStringLiteral("\u202Efdp.EXE"), true},
      // Closed again after the type: saved as _fdp.EXE_, which nothing runs.
      {QStringLiteral("\u202Efdp.EXE\u202C"), false},
      {"Invoice.lnk", true},
      {"site.URL", true},
      {"report.pdf", false},
      {"notes.txt", false},
      {"exe", false},  // no extension: nothing the shell runs
      {"setup.exe.pdf", false},
      {"setup.exe_", false},
      {"archive.zip", false},
      {"clip.mp4", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isProgramFileName(cleanFileName(c.name)), c.program) << c.name.toStdString();
}

// The question is asked with the cleaned name: the override becomes "_" and the trailing ". " is
// dropped, giving gift_gnp.exe. Because the question comes before the download, a cancel leaves no
// request, overlay or copy.
TEST_F(RoomMediaTest, AProgramIsAskedAboutAndOpensOnlyOnOpen) {
  const std::string path = store("MZ program", "setup.exe");
  const QString media1 = QString::fromStdString(path);

  // Cancel (or closing the question): nothing downloaded, copied or opened.
  openPrograms = false;
  media->downloadAndOpenFile(media1, QStringLiteral("gift\u202Egnp.exe. "));
  settle();
  EXPECT_EQ(askedToOpen, (std::vector<QString>{"gift_gnp.exe"}));
  EXPECT_EQ(downloadsOf(path), 0);
  EXPECT_TRUE(overlays.empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(opened.take().empty());
  EXPECT_FALSE(QFileInfo::exists(QDir(app::chat::savedFilesDirectory()).filePath("gift_gnp.exe")));

  // No answer yet: nothing happens either; and a room without anyone to ask opens nothing.
  openPrograms.reset();
  media->downloadAndOpenFile(media1, "setup.exe");
  // This room never gets hooks, so it has no one to ask and must neither download nor open.
  RoomMedia unasked;
  unasked.downloadAndOpenFile(media1, "setup.exe");
  settle();
  EXPECT_EQ(downloadsOf(path), 0);
  EXPECT_TRUE(opened.take().empty());

  // Open: through the same path as any file, under the name asked about.
  askedToOpen.clear();
  openPrograms = true;
  // Once the answer is yes, the file takes the ordinary download and open path; the uppercase type
  // is kept in the saved name.
  media->downloadAndOpenFile(media1, "report.pdf.EXE");
  ASSERT_TRUE(spinUntil([&] {
    std::lock_guard guard(opened.lock);
    return !opened.paths.empty();
  }));
  settle();
  EXPECT_EQ(askedToOpen, (std::vector<QString>{"report.pdf.EXE"}));
  const std::vector<std::string> paths = opened.take();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(QFileInfo(QString::fromStdString(paths[0])).fileName(), "report.pdf.EXE");
  EXPECT_EQ(overlays, (std::vector<QString>{"Downloading file…"}));
  EXPECT_EQ(overlaysOpen, 0);

  // Other types are not asked about.
  askedToOpen.clear();
  media->downloadAndOpenFile(QString::fromStdString(store("%PDF", "a.pdf")), "a.pdf");
  ASSERT_TRUE(spinUntil([&] {
    std::lock_guard guard(opened.lock);
    return !opened.paths.empty();
  }));
  EXPECT_TRUE(askedToOpen.empty());
}

TEST_F(RoomMediaTest, HostileFileNamesAreCleanedAndStayInTheirFolder) {
  using app::chat::cleanFileName;
  struct Case {
    QString name, cleaned;
  };
  // Expected results: folder parts dropped, drive and stream colons and control or reserved
  // characters replaced by "_", reserved device names prefixed (COM10 is not one), trailing dots
  // trimmed, and names left with nothing usable become "file".
  const std::vector<Case> cases = {
      {"a/b/report.pdf", "report.pdf"},
      {"..\\..\\Windows\\System32\\evil.dll", "evil.dll"},
      {"C:evil.exe", "C_evil.exe"},
      {"file.txt:Zone.Identifier", "file.txt_Zone.Identifier"},
      {QStringLiteral("bad\x01\x1f\x7fname.txt"), "bad___name.txt"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com1 .log", "_com1 .log"},
      {"COM10.txt", "COM10.txt"},
      {"setup.exe. . .", "setup.exe"},
      {"...", "file"},
      {".", "file"},
      {"..", "file"},
      {"", "file"},
      {"a/b/", "file"},
      {"<>|?*\".txt", "______.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanFileName(c.name), c.cleaned) << c.name.toStdString();
  // 300 x's plus ".pdf" is 304 characters. It is cut to kMaxSavedNameLength while keeping the
  // extension.
  const QString longName = QString(300, QLatin1Char('x')) + ".pdf";
  EXPECT_EQ(cleanFileName(longName).size(), app::chat::kMaxSavedNameLength);
  EXPECT_TRUE(cleanFileName(longName).endsWith(".pdf"));

  // Saved for real: each lands directly in the folder, nothing else appears.
  const std::string path = store("payload", "payload.bin");
  const std::optional<QString> cached = runTask(MediaCache::getFile(QString::fromStdString(path)));
  ASSERT_TRUE(cached);
  const QString temp = engine::temporaryDirectory();
  const QString folder = QFileInfo(app::chat::savedFilesDirectory()).absoluteFilePath();
  // The snapshot is taken after the cached file exists, so only entries the copies create count.
  // Several names clean to "file"; made holds whatever paths saveCopyOf returned, and nothing
  // beyond them may appear.
  const QSet<QString> before = everythingUnder(temp);
  QSet<QString> made;
  for (const Case& c : cases) {
    const QString copy = app::chat::saveCopyOf(*cached, c.name);
    EXPECT_EQ(QFileInfo(copy).absolutePath(), folder) << c.name.toStdString();
    EXPECT_EQ(contentOf(copy), QByteArray("payload"));
    made.insert(QFileInfo(copy).absoluteFilePath());
  }
  made.insert(QFileInfo(app::chat::saveCopyOf(*cached, longName)).absoluteFilePath());
  EXPECT_EQ(everythingUnder(temp) - before, made);
}

TEST_F(RoomMediaTest, ASavedProgramNeverGetsAnExecuteBit) {
  const std::string path = store("#!/bin/sh\necho hi\n", "run.sh");
  const std::optional<QString> cached = runTask(MediaCache::getFile(QString::fromStdString(path)));
  ASSERT_TRUE(cached);
  // Even when the cached file and an earlier copy were executable.
  QFile::setPermissions(*cached, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                     QFileDevice::ExeGroup | QFileDevice::ExeOther);
  const QString first = app::chat::saveCopyOf(*cached, "run.sh");
  QFile::setPermissions(first, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QString copy = app::chat::saveCopyOf(*cached, "run.sh");
  const auto exec = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther | QFileDevice::ExeUser;
  // The mask includes ExeUser as well. Read and write for others must be clear too.
  EXPECT_EQ(QFile::permissions(copy) & exec, QFileDevice::Permissions());
  EXPECT_EQ(QFile::permissions(copy) & (QFileDevice::ReadOther | QFileDevice::WriteOther), QFileDevice::Permissions());
}

TEST_F(RoomMediaTest, ALinkInTheSavedFolderPlaceIsRefused) {
  const QString target = QDir(engine::temporaryDirectory()).filePath("target");
  QDir().mkpath(target);
  // The "files" entry of the cache directory is made a symlink to a folder outside it. Opening
  // must then fail and leave that folder empty.
  ASSERT_TRUE(QFile::link(target, QDir(MediaCache::cacheDirectory()).filePath("files")));
  const std::string path = store("x", "x.txt");
  media->downloadAndOpenFile(QString::fromStdString(path), "x.txt");
  ASSERT_TRUE(spinUntil([&] { return !messages.empty(); }));
  EXPECT_TRUE(messages.back().startsWith("Download failed: "));
  EXPECT_EQ(everythingUnder(target), QSet<QString>());
  EXPECT_TRUE(opened.take().empty());
}

// The shared copy keeps the stored name, space included, in savedFilesDirectory. The overlay text
// here differs from the one used when opening a file.
TEST_F(RoomMediaTest, SavingHandsACopyToTheShareSheet) {
  ChatMessageItem image;
  image.set_messagetype("image");
  image.set_mediapath(store(pngOf(5, 5), "holiday photo.png"));
  media->saveMedia(image);
  ASSERT_TRUE(spinUntil([&] { return !shared.empty(); }));
  settle();
  EXPECT_EQ(QFileInfo(shared[0]).fileName(), "holiday photo.png");
  EXPECT_EQ(QFileInfo(shared[0]).absolutePath(), QFileInfo(app::chat::savedFilesDirectory()).absoluteFilePath());
  EXPECT_EQ(contentOf(shared[0]), pngOf(5, 5));
  EXPECT_EQ(overlays, (std::vector<QString>{"Downloading…"}));
  EXPECT_EQ(overlaysOpen, 0);
  EXPECT_TRUE(messages.empty());

  // No file: the failure without a reason.
  image.set_mediapath("/media/404/x.png");
  media->saveMedia(image);
  ASSERT_TRUE(spinUntil([&] { return !messages.empty(); }));
  // A failed download gives the prefix with an empty reason.
  EXPECT_EQ(messages.back(), "Download failed: ");
  EXPECT_EQ(overlaysOpen, 0);

  // The share sheet failed.
  shareFailure = "the dialog broke";
  image.set_mediapath(store("x", "y.png"));
  media->saveMedia(image);
  ASSERT_TRUE(spinUntil([&] { return messages.size() == 2; }));
  // The exception from the share hook supplies the reason. The third overlay shows one was opened
  // per save, and each was closed.
  EXPECT_EQ(messages.back(), "Saving failed: the dialog broke");
  EXPECT_EQ(overlaysOpen, 0);
  EXPECT_EQ(overlays.size(), 3u);
}

TEST_F(RoomMediaTest, NoNoticeOnceTheRoomIsClosed) {
  // With the room inactive, the failing download still shows and dismisses its overlay but posts
  // no message.
  media->setActive(false);
  media->downloadAndOpenFile("/media/404/gone.pdf", "gone.pdf");
  ASSERT_TRUE(spinUntil([&] { return overlaysOpen == 0 && !overlays.empty(); }));
  settle();
  EXPECT_TRUE(messages.empty());
}

}  // namespace
