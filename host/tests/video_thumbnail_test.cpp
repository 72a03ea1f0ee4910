// Video thumbnails through the host's real native-platform channel, made by
// the Linux thumbnailer from small clips that ffmpeg makes at test time, and
// the channel's one answer whatever a thumbnailer does.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtGlobal>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/host_channels.h"
#include "host/platform/linux/video_thumbnails_linux.h"
#include "host/tests/common/test_names.h"
#include "host/tests/host_fixture.h"

namespace host {
namespace {

using engine::Map;
using engine::Value;

// A fixed path; SetUp stops each test when it is missing.
constexpr char kFfmpeg[] = "/usr/bin/ffmpeg";

// Warnings of the channel layer: a second reply, or none at all.
QStringList* g_channelWarnings = nullptr;
// Only warnings about a second reply or a missing one are kept. Every other message is dropped
// here, not passed to the previous handler.
void recordChannelWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (g_channelWarnings && type == QtWarningMsg &&
      (text.contains(QStringLiteral("second reply")) || text.contains(QStringLiteral("never answered")))) {
    g_channelWarnings->append(text);
  }
}

// Each test puts its thumbnailer into services_ before start(). SetUp installs the Linux one and
// the warning recorder.
class VideoThumbnailChannel : public testing_support::HostWindowFixture {
 protected:
  // As the program does; ctest sets it already.
  static void SetUpTestSuite() {
    // Set only when empty, so a value from the environment stands.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
  }

  void SetUp() override {
    HostWindowFixture::SetUp();
    ASSERT_TRUE(QFile::exists(QString::fromLatin1(kFfmpeg))) << "ffmpeg makes the clips (scripts/install-deps)";
    ASSERT_TRUE(clips_.isValid());
    services_.thumbnails = std::make_shared<platform::LinuxVideoThumbnails>(std::chrono::seconds(60));  // a loaded machine decodes slowly
    // The pointer is set before the handler goes in, and TearDown undoes both in reverse order, so
    // the handler never writes to a finished fixture's member.
    g_channelWarnings = &warnings_;
    previousHandler_ = qInstallMessageHandler(recordChannelWarnings);
  }
  void TearDown() override {
    qInstallMessageHandler(previousHandler_);
    g_channelWarnings = nullptr;
    HostWindowFixture::TearDown();
  }

  // A clip of ffmpeg's test pattern; `input` is a lavfi source.
  QString makeClip(const QString& name, const QString& input, const QStringList& extra = {}) {
    const QString path = clips_.filePath(name);
    QProcess ffmpeg;
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                     QStringLiteral("lavfi"), QStringLiteral("-i"), input};
    // -y overwrites a clip of the same name. The path comes back even when ffmpeg failed, and the
    // expectations report why.
    args << extra << path;
    ffmpeg.start(QString::fromLatin1(kFfmpeg), args);
    EXPECT_TRUE(ffmpeg.waitForFinished(60000)) << name.toStdString();
    EXPECT_EQ(ffmpeg.exitCode(), 0) << name.toStdString() << ": " << ffmpeg.readAllStandardError().toStdString();
    return path;
  }
  QString makeVideo(const QString& name, int width, int height) {
    // 0.6 s at 5 frames a second is three frames of the moving test pattern, in MPEG-4 with 4:2:0
    // chroma.
    return makeClip(name, QStringLiteral("testsrc=size=%1x%2:rate=5").arg(width).arg(height),
                    {QStringLiteral("-t"), QStringLiteral("0.6"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
                     QStringLiteral("-c:v"), QStringLiteral("mpeg4")});
  }

  // A null Value leaves the argument out, so the channel's own default applies.
  Map thumbnail(const QString& path, Value maxWidth = {}, Value quality = {}) {
    Map arguments{{"path", path.toStdString()}};
    if (!maxWidth.isNull()) arguments["maxWidth"] = maxWidth;
    if (!quality.isNull()) arguments["quality"] = quality;
    return call(kNativePlatformChannel, "videoThumbnail", arguments);
  }

  // The JPEG of a successful answer; a null image otherwise.
  static QImage jpegOf(const Map& answer, QByteArray* bytes = nullptr) {
    const Value* kind = answer.find("kind");
    // Error answers, and success answers that are not JPEG, give a null image; bytes still gets
    // the raw data of any success.
    if (!kind || kind->asString() != "success") return {};
    const engine::Bytes& data = answer.find("value")->asBytes();
    const QByteArray raw(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
    if (bytes) *bytes = raw;
    // FF D8 is the JPEG start-of-image marker.
    if (!raw.startsWith("\xff\xd8")) return {};
    return QImage::fromData(raw, "JPEG");
  }

  // The one error answer these tests expect from every failing path.
  const Map failed_ = error("THUMBNAIL_ERROR", "Failed to generate video thumbnail");
  QTemporaryDir clips_;
  QStringList warnings_;
  QtMessageHandler previousHandler_ = nullptr;
};

::testing::AssertionResult near(QSize actual, QSize expected) {
  // One pixel either way allows for rounding: 1080 × 300 / 1920 is 168.75, shown as 169.
  if (std::abs(actual.width() - expected.width()) <= 1 && std::abs(actual.height() - expected.height()) <= 1) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << actual.width() << "x" << actual.height() << ", not about "
                                       << expected.width() << "x" << expected.height();
}

TEST_F(VideoThumbnailChannel, TheFirstFrameFitsIntoTheBox) {
  const QString landscape = makeVideo(QStringLiteral("landscape.mp4"), 1920, 1080);
  const QString portrait = makeVideo(QStringLiteral("portrait.mp4"), 1080, 1920);
  const QString small = makeVideo(QStringLiteral("small.mp4"), 160, 90);
  start();
  // Listed before any call, to show afterwards that no file was left in the temporary folder.
  const QStringList tempBefore = QDir::temp().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  testing_support::HostLogCapture log;

  // The box bounds the longer side, 300 by default. Portrait 1920 to 300 takes 1080 to 169, and a
  // 64 box gives 64×36 from 1920×1080. A 160×90 clip keeps its size.
  const struct {
    const char* what;
    QString path;
    Value maxWidth;
    QSize expected;
  } cases[] = {
      {"landscape, the default box", landscape, {}, {300, 169}},
      {"landscape, 300", landscape, 300, {300, 169}},
      {"portrait", portrait, 300, {169, 300}},
      {"a smaller box", landscape, 64, {64, 36}},
      {"a clip smaller than the box is not enlarged", small, 300, {160, 90}},
  };
  for (const auto& c : cases) {
    const Map answer = thumbnail(c.path, c.maxWidth);
    const QImage image = jpegOf(answer);
    ASSERT_FALSE(image.isNull()) << c.what << ": " << engine::toDebugString(Value(answer));
    EXPECT_TRUE(near(image.size(), c.expected)) << c.what;
  }
  // The test pattern's frame, not a blank picture.
  const QImage frame = jpegOf(thumbnail(landscape));
  // Four points of the pattern; at least two colours means a real frame.
  EXPECT_GT(QSet<QRgb>({frame.pixel(20, 20), frame.pixel(150, 20), frame.pixel(280, 20), frame.pixel(150, 150)}).size(),
            1);

  // A successful thumbnail writes nothing to the host log.
  EXPECT_TRUE(log.lines().empty()) << log.text();
  EXPECT_EQ(QDir::temp().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), tempBefore)
      << "no temporary file";
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join('\n').toStdString();
}

// An audio clip and a text file with a video name both still get a picture no larger than the
// default box.
TEST_F(VideoThumbnailChannel, AFileWithoutAPictureGivesItsTypesIcon) {
  const QString audio = makeClip(QStringLiteral("tone.wav"), QStringLiteral("sine=frequency=440:duration=0.5"));
  const QString text = clips_.filePath(QStringLiteral("really-text.mp4"));
  {
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not a video, only a few words of text\n");
  }
  start();
  for (const QString& path : {audio, text}) {
    const Map answer = thumbnail(path);
    const QImage icon = jpegOf(answer);
    ASSERT_FALSE(icon.isNull()) << path.toStdString() << ": " << engine::toDebugString(Value(answer));
    EXPECT_LE(icon.width(), 300) << path.toStdString();
    EXPECT_LE(icon.height(), 300) << path.toStdString();
  }
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join('\n').toStdString();
}

TEST_F(VideoThumbnailChannel, WhatIsNotAFileOnDiskGivesTheThumbnailError) {
  const QString landscape = makeVideo(QStringLiteral("landscape.mp4"), 320, 180);
  ASSERT_TRUE(QDir().mkpath(clips_.filePath(QStringLiteral("a-folder.mp4"))));
  ASSERT_TRUE(QFile::link(clips_.filePath(QStringLiteral("nowhere.mp4")), clips_.filePath(QStringLiteral("dangling.mp4"))));
  start();
  // The std::string keeps the NUL and what follows it, so the whole path reaches the channel.
  const std::string nul = landscape.toStdString() + std::string(1, '\0') + ".txt";
  // Each path gets the same error: a relative name even though landscape.mp4 exists in the clips
  // folder, a URL to a real clip, and a path that only a reader stopping at the NUL would take for
  // the clip.
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing", clips_.filePath(QStringLiteral("missing.mp4")).toStdString()},
      {"empty", ""},
      {"relative", "landscape.mp4"},
      {"a folder", clips_.filePath(QStringLiteral("a-folder.mp4")).toStdString()},
      {"a dangling link", clips_.filePath(QStringLiteral("dangling.mp4")).toStdString()},
      {"a device", "/dev/zero"},
      {"a URL", "file://" + landscape.toStdString()},
      {"cut short by a NUL", nul},
      {"10,000 characters", "/" + std::string(10000, 'a') + ".mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(kNativePlatformChannel, "videoThumbnail", Map{{"path", c.path}}), failed_) << c.what;
  }
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join('\n').toStdString();
}

TEST_F(VideoThumbnailChannel, OutOfRangeSizesAndQualitiesAreBroughtIntoRange) {
  const QString landscape = makeVideo(QStringLiteral("landscape.mp4"), 1920, 1080);
  start();
  // A box of zero or less, down to INT32_MIN, gives a 1×1 picture, and INT32_MAX leaves the
  // 1920×1080 frame unscaled. A 64-bit or text box is ignored, so the 300 default applies.
  // Qualities outside 0..100, or 64-bit ones, still give the default-box image.
  const struct {
    const char* what;
    Value maxWidth;
    Value quality;
    QSize expected;
  } cases[] = {
      {"no box", 0, 70, {1, 1}},
      {"a negative box", -300, 70, {1, 1}},
      {"the smallest box", std::numeric_limits<int32_t>::min(), 70, {1, 1}},
      {"a box beyond the limit is the limit: the frame as it is", std::numeric_limits<int32_t>::max(), 70, {1920, 1080}},
      {"a 64-bit box is the default", int64_t{5000}, 70, {300, 169}},
      {"a text box is the default", "4000", 70, {300, 169}},
      {"a negative quality", 300, -1, {300, 169}},
      {"a quality beyond 100", 300, 1000, {300, 169}},
      {"a 64-bit quality", 300, int64_t{50}, {300, 169}},
  };
  for (const auto& c : cases) {
    const Map answer = thumbnail(landscape, c.maxWidth, c.quality);
    const QImage image = jpegOf(answer);
    ASSERT_FALSE(image.isNull()) << c.what << ": " << engine::toDebugString(Value(answer));
    EXPECT_TRUE(near(image.size(), c.expected)) << c.what;
  }
  // The clamped qualities are the ends of the scale.
  QByteArray lowest;
  QByteArray zero;
  QByteArray highest;
  QByteArray hundred;
  jpegOf(thumbnail(landscape, 300, -50), &lowest);
  jpegOf(thumbnail(landscape, 300, 0), &zero);
  jpegOf(thumbnail(landscape, 300, 1000), &highest);
  jpegOf(thumbnail(landscape, 300, 100), &hundred);
  EXPECT_EQ(lowest.size(), zero.size());
  EXPECT_EQ(highest.size(), hundred.size());
  EXPECT_LT(zero.size(), hundred.size());
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join('\n').toStdString();
}

TEST_F(VideoThumbnailChannel, NoFrameInTimeGivesTheThumbnailError) {
  const QString landscape = makeVideo(QStringLiteral("landscape.mp4"), 320, 180);
  // A zero timeout leaves no time for a frame, so even a good clip gets the error.
  services_.thumbnails = std::make_shared<platform::LinuxVideoThumbnails>(std::chrono::milliseconds(0));
  start();
  EXPECT_EQ(thumbnail(landscape), failed_);
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join('\n').toStdString();
}

// A thumbnailer that answers twice, or drops the call.
struct ScriptedLater final : VideoThumbnails {
  enum class Mode { twice, never };
  explicit ScriptedLater(Mode m) : mode(m) {}
  std::vector<uint8_t> GenerateVideoThumbnail(const std::string&, int32_t, int32_t) override { return {}; }
  void generateVideoThumbnailLater(const std::string&, int32_t, int32_t, ThumbnailDone done) override {
    switch (mode) {
      case Mode::twice:
        // The second reply differs in its bytes, so the answer shows which one the channel passed
        // on.
        done({0xff, 0xd8, 0xff, 0xd9});
        done({0xff, 0xd8, 0x00, 0xff, 0xd9});
        break;
      case Mode::never:
        break;  // the callback goes with this call
    }
  }
  Mode mode;
};

TEST_F(VideoThumbnailChannel, TheChannelAnswersExactlyOnceWhateverTheThumbnailerDoes) {
  auto twice = std::make_shared<ScriptedLater>(ScriptedLater::Mode::twice);
  services_.thumbnails = twice;
  start();
  const QString any = QStringLiteral("/v/a.mp4");
  EXPECT_EQ(thumbnail(any), success(engine::Bytes{0xff, 0xd8, 0xff, 0xd9})) << "the first answer holds";

  auto never = std::make_shared<ScriptedLater>(ScriptedLater::Mode::never);
  // The window goes first, so that start() builds a new one with the thumbnailer set here.
  window_.reset();
  services_.thumbnails = never;
  start();
  EXPECT_EQ(thumbnail(any), failed_) << "a dropped call is the thumbnail error, not a missing reply";

  // The channel drops the extra reply, and answers the dropped call, without either warning.
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join('\n').toStdString();
}

}  // namespace
}  // namespace host
