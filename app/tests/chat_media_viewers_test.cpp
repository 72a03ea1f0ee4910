// The media pages over the room: the image page's fetches, zoom and close
// paths, the text page's title and body, the video page's states with the
// real player on clips made by the ffmpeg tool, and their pictures.
#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <qcoro/qcorotimer.h>

#include <QAbstractButton>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMediaDevices>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QAbstractScrollArea>
#include <QClipboard>
#include <QGuiApplication>
#include <QTimeZone>
#include <QWheelEvent>
#include <chrono>
#include <limits>
#include <map>
#include <memory>

#include "app/pages/chat/chat_format.h"
#include "app/pages/chat/chat_media_cache.h"
#include "app/pages/chat/chat_media_viewer_state.h"
#include "app/pages/chat/chat_media_viewers.h"
#include "app/tests/chat_session.h"
#include "app/ui/elided_label.h"
#include "app/ui/icon_button.h"

using namespace std::chrono_literals;
using app::chat::formatDuration;
using app::chat::formatFullScreenTime;
using app::chat::ImageViewerState;
using app::chat::ImageZoom;
using app::chat::MediaFileFetch;
using app::chat::VideoPlayerPageState;
using testing_support::spinUntil;
using testing_support::spinUntilSteady;

namespace {

// A fixed place for the tool; clip() only checks that a file exists here and returns an empty path
// otherwise, which the clip tests turn into a skip.
const QString kFfmpeg = QStringLiteral("/usr/bin/ffmpeg");

// A fetch that answers from a table of media paths to local files ("" for
// none), optionally held until `open` is set, and counts its calls.
struct FakeFetch {
  // A path absent from the table and a path mapped to "" both answer with an empty QString, which
  // the pages treat as no file.
  std::map<QString, QString> files;
  // Counted per path on every call of the returned function, before any answer. Reading an unasked
  // path through operator[] creates it at zero.
  std::map<QString, int> calls;
  // Each pending answer holds its own copy, so a coroutine still polling keeps the flag alive.
  // Setting it false holds back every answer, whether already started or still to come.
  std::shared_ptr<bool> open = std::make_shared<bool>(true);

  // Polls every 5 ms until the flag is set, so an answer completes only while an event loop runs
  // (spinUntil, settle, qWait), and never inside the call that started it.
  static QCoro::Task<QString> answer(QString file, std::shared_ptr<bool> open) {
    while (!*open) co_await QCoro::sleepFor(5ms);
    co_return file;
  }
  // The returned function captures this, so the FakeFetch must outlive every call made through it.
  // The answers themselves keep only the file and the shared flag.
  MediaFileFetch fetch() {
    return [this](const QString& path) {
      ++calls[path];
      // Looks up with find rather than operator[], so an unknown path adds nothing to the table
      // and answers "".
      const auto it = files.find(path);
      return answer(it == files.end() ? QString() : it->second, open);
    };
  }
};

// A picture worth looking at: a sky, a sun and hills.
QImage landscape(QSize size) {
  // Every position is a fraction of the size, so the scene scales to any size. The hill centres
  // lie below the bottom edge (1.1 and 1.2 times the height), so only their tops show.
  QImage image(size, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient sky(0, 0, 0, size.height());
  sky.setColorAt(0, QColor(0x4F, 0x9D, 0xE8));
  sky.setColorAt(1, QColor(0xCF, 0xE8, 0xFF));
  p.fillRect(image.rect(), sky);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0xFF, 0xC1, 0x07));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(size.width() * 0.75, size.height() * 0.3), size.height() * 0.12, size.height() * 0.12);
  p.setBrush(QColor(0x43, 0xA0, 0x47));
  p.drawEllipse(QPointF(size.width() * 0.3, size.height() * 1.1), size.width() * 0.6, size.height() * 0.5);
  p.setBrush(QColor(0x2E, 0x7D, 0x32));
  p.drawEllipse(QPointF(size.width() * 0.9, size.height() * 1.2), size.width() * 0.5, size.height() * 0.55);
  return image;
}

// True only when the file opens and every byte is written. An empty array writes 0 of 0, so this
// also creates an empty file.
bool writeBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A PNG whose header claims width x height, with no pixel data behind it.
QByteArray pngHeaderClaiming(quint32 width, quint32 height) {
  QByteArray ihdr("IHDR");
  // Writes each value big-endian by shifting 24, 16, 8 and 0 bits; 20000 becomes the bytes 0x00
  // 0x00 0x4E 0x20.
  for (quint32 v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.append(static_cast<char>((v >> shift) & 0xFF));
  }
  ihdr.append("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  // The result is the signature, the chunk length, the IHDR chunk and its checksum, with nothing
  // after it, so a decoder that trusted the header would have to allocate for the claimed size
  // before finding there are no pixels.
  QByteArray out("\x89PNG\r\n\x1a\n", 8);
  out.append("\x00\x00\x00\x0d", 4);
  out.append(ihdr);
  const quint32 crc = 0;  // a wrong checksum; the reader must refuse it either way
  for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((crc >> shift) & 0xFF));
  return out;
}

// Each test gets a fresh temporary directory that is removed with the fixture, and a shared
// FakeFetch. The screen helpers (openRoot, find, shown, picture) come from ChatSession.
class MediaViewersTest : public testing_support::ChatSession {
 protected:
  // An ASSERT here ends the test early, because every helper below writes into the directory.
  void SetUp() override {
    ChatSession::SetUp();
    ASSERT_TRUE(dir.isValid());
  }

  // Popped pages go at once, so that looking a name up finds the page on top.
  static void settle() {
    ChatSession::settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A second pass runs whatever the deletions themselves posted.
    ChatSession::settle();
  }

  // Only builds the path inside the temporary directory; the file need not exist.
  QString file(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT cannot return a value. A failed save is
  // recorded, but the path is still returned.
  QString imageFile(const char* name, QSize size) {
    const QString path = file(name);
    EXPECT_TRUE(landscape(size).save(path));
    return path;
  }

  // A clip made by the ffmpeg tool: a test picture of `size` for `seconds`,
  // with a tone when asked; "" when the tool is missing.
  QString clip(const char* name, QSize size, double seconds, bool withSound = false) {
    // Only the file's existence is checked; with no tool the caller gets "" and no failure is
    // recorded.
    if (!QFile::exists(kFfmpeg)) return {};
    const QString path = file(name);
    // "-v error" limits the tool's stderr to errors, so a failure message carries only the cause.
    // "-y" overwrites without asking. The lavfi input draws the test picture at 25 frames a
    // second.
    QStringList arguments = {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                             QStringLiteral("lavfi"), QStringLiteral("-i"),
                             QStringLiteral("testsrc=size=%1x%2:rate=25").arg(size.width()).arg(size.height())};
    if (withSound) {
      // A second lavfi input adds a 440 Hz sine tone encoded as AAC.
      arguments << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
                << QStringLiteral("sine=frequency=440:sample_rate=44100") << QStringLiteral("-c:a")
                << QStringLiteral("aac");
    }
    // "-t" cuts the output to the asked length, and yuv420p is the pixel format written.
    arguments << QStringLiteral("-t") << QString::number(seconds) << QStringLiteral("-pix_fmt")
              << QStringLiteral("yuv420p") << path;
    QProcess ffmpeg;
    ffmpeg.start(kFfmpeg, arguments);
    // A timeout after 30 s and a nonzero exit code both record a failure with the tool's stderr
    // and return "". A caller that skips on "" therefore still reports the failure.
    if (!ffmpeg.waitForFinished(30000) || ffmpeg.exitCode() != 0) {
      ADD_FAILURE() << ffmpeg.readAllStandardError().toStdString();
      return {};
    }
    return path;
  }

  // root is set up by ChatSession's openRoot(), so this is only valid after that call.
  app::PageStack* stack() const { return root->pages(); }

  // Members are destroyed in reverse order, so fetch goes before the directory holding its files.
  QTemporaryDir dir;
  // Tests that need their own tables or counters make a local FakeFetch instead.
  FakeFetch fetch;
};

// ---- Texts

TEST(MediaViewerTexts, DurationsUnderAnHourAreMinutesAndSecondsAndFromAnHourOnGetTheHours) {
  // Each row pairs milliseconds with the expected text; whole seconds are truncated, not rounded,
  // so 59'999 gives "00:59". For example 3'723'000 ms is 3723 s, which is 1 h 2 min 3 s and reads
  // "1:02:03" with the hour unpadded. A negative value reads as zero.
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "00:00"},           {999, "00:00"},           {247'000, "04:07"},        {59'999, "00:59"},
      {3'599'000, "59:59"},   {3'599'999, "59:59"},     {3'600'000, "1:00:00"},    {3'723'000, "1:02:03"},
      {36'000'000, "10:00:00"}, {-5'000, "00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.ms), QString::fromLatin1(c.text)) << c.ms;
}

TEST(MediaViewerTexts, TheTextPagesTimeIsLocalWithTwoDigitFields) {
  // Fixed-offset zones keep the results independent of the machine's zone. At -5 h, epoch 0 falls
  // back to 1969-12-31 19:00.
  const QTimeZone utc8(8 * 3600);
  const QTimeZone utcMinus5(-5 * 3600);
  EXPECT_EQ(formatFullScreenTime(0, utc8), QStringLiteral("1970-01-01 08:00"));
  EXPECT_EQ(formatFullScreenTime(0, QTimeZone::utc()), QStringLiteral("1970-01-01 00:00"));
  EXPECT_EQ(formatFullScreenTime(0, utcMinus5), QStringLiteral("1969-12-31 19:00"));
  const qint64 march = QDateTime(QDate(2024, 3, 7), QTime(9, 5, 59), utc8).toMSecsSinceEpoch();
  EXPECT_EQ(formatFullScreenTime(march, utc8), QStringLiteral("2024-03-07 09:05"));
  // 23:59 UTC on 31 December, plus 8 h, crosses into the next year at 07:59.
  const qint64 evening = QDateTime(QDate(2024, 12, 31), QTime(23, 59), QTimeZone::utc()).toMSecsSinceEpoch();
  EXPECT_EQ(formatFullScreenTime(evening, utc8), QStringLiteral("2025-01-01 07:59"));
  // The largest int64 millisecond count is outside QDateTime's range, so the result is an empty
  // string rather than a wrapped date.
  EXPECT_EQ(formatFullScreenTime(std::numeric_limits<std::int64_t>::max(), utc8), QString());
}

// ---- Zoom and pan

TEST(ImageZoomTest, FitsWithoutCroppingAndKeepsZoomAndPanInBounds) {
  // A 1000x500 image in a 400x400 view scales by 0.4 to 400x200, and is centred vertically with a
  // top of (400-200)/2 = 100.
  ImageZoom zoom;
  zoom.setView({400, 400});
  zoom.setImage({1000, 500});
  EXPECT_EQ(zoom.imageRect(), QRectF(0, 100, 400, 200));

  // Fitted is the least: zooming out stops there, and a fitted image does not pan.
  zoom.zoomBy(0.1, {200, 200});
  EXPECT_DOUBLE_EQ(zoom.zoom(), ImageZoom::kMinZoom);
  zoom.panBy({50, 50});
  EXPECT_EQ(zoom.imageRect(), QRectF(0, 100, 400, 200));

  // Five times is the most.
  zoom.zoomBy(100, {200, 200});
  EXPECT_DOUBLE_EQ(zoom.zoom(), ImageZoom::kMaxZoom);
  EXPECT_EQ(zoom.imageRect().size(), QSizeF(2000, 1000));

  // The edges never come inside the view where the image is larger.
  zoom.panBy({5000, 5000});
  EXPECT_EQ(zoom.imageRect().topLeft(), QPointF(0, 0));
  zoom.panBy({-10000, -10000});
  EXPECT_EQ(zoom.imageRect().bottomRight(), QPointF(400, 400));

  // Zooming about a point keeps the image point under it in place.
  zoom.reset();
  // From the fitted rect (0,100,400,200), doubling about (100,200) gives x = 100-(100-0)*2 = -100
  // and y = 200-(200-100)*2 = 0, with the size doubled to 800x400.
  zoom.zoomBy(2, {100, 200});
  EXPECT_EQ(zoom.imageRect(), QRectF(-100, 0, 800, 400));

  // Nonsense factors change nothing; an empty image has no place.
  const QRectF before = zoom.imageRect();
  // Zero, negative, infinite and NaN factors are each ignored, so the rect stays equal to before.
  zoom.zoomBy(0, {0, 0});
  zoom.zoomBy(-2, {0, 0});
  zoom.zoomBy(std::numeric_limits<double>::infinity(), {0, 0});
  zoom.zoomBy(std::numeric_limits<double>::quiet_NaN(), {0, 0});
  EXPECT_EQ(zoom.imageRect(), before);
  zoom.setImage({});
  EXPECT_TRUE(zoom.imageRect().isEmpty());
}

// ---- Bounded decoding

TEST_F(MediaViewersTest, ImagesDecodeBoundedAndHostileFilesGiveNoImage) {
  const QString wide = imageFile("wide.png", {4000, 100});
  // 4000x100 is bounded by its longer side. The aspect ratio is kept, so the height shrinks by the
  // same factor, within one pixel for rounding.
  const QImage scaled = app::chat::decodeImageBounded(wide);
  EXPECT_EQ(scaled.width(), app::chat::kViewerMaxDecodeSide);
  EXPECT_NEAR(scaled.height(), 77, 1);
  // An image inside the bound keeps its own size.
  EXPECT_EQ(app::chat::decodeImageBounded(imageFile("small.png", {120, 80})).size(), QSize(120, 80));

  // A header claiming 20000x20000, a text file, an empty file, an absent file, an empty path and a
  // directory must each give a null image.
  ASSERT_TRUE(writeBytes(file("huge.png"), pngHeaderClaiming(20000, 20000)));
  ASSERT_TRUE(writeBytes(file("text.jpg"), "this is not an image\n"));
  ASSERT_TRUE(writeBytes(file("empty.png"), {}));
  for (const char* name : {"huge.png", "text.jpg", "empty.png", "missing.png"})
    EXPECT_TRUE(app::chat::decodeImageBounded(file(name)).isNull()) << name;
  EXPECT_TRUE(app::chat::decodeImageBounded(QString()).isNull());
  EXPECT_TRUE(app::chat::decodeImageBounded(dir.path()).isNull());
}

// ---- The image page's fetches

TEST_F(MediaViewersTest, TheImagePageWaitsForTheFullFileAndUsesTheThumbnailOnlyWhenItDoesNotDecode) {
  // The full file decodes at 64x48 and the thumbnail at 32x24, so the resulting size shows which
  // of the two was used. bad.png does not decode.
  const QString good = imageFile("good.png", {64, 48});
  const QString thumb = imageFile("thumb.jpg", {32, 24});
  ASSERT_TRUE(writeBytes(file("bad.png"), "garbage"));
  const QString bad = file("bad.png");
  using Phase = ImageViewerState::Phase;
  // The full path is always "m" and the thumbnail "t". The rows show that the thumbnail is fetched
  // only when the full file arrives but does not decode, and the fallback is non-empty and differs
  // from "m". A full file that never arrives goes straight to broken without trying the thumbnail.
  const struct Case {
    const char* name;
    QString fullFile;   // what the full path's fetch gives ("" none)
    QString fallback;   // the thumbnail's media path
    QString thumbFile;  // what its fetch gives
    Phase phase;
    bool fromFallback;
    int thumbFetches;
  } cases[] = {
      {"full decodes", good, "t", thumb, Phase::image, false, 0},
      {"full missing: no fallback", "", "t", thumb, Phase::broken, false, 0},
      {"full undecodable: thumbnail", bad, "t", thumb, Phase::image, true, 1},
      {"full undecodable, no fallback", bad, "", thumb, Phase::broken, false, 0},
      {"full undecodable, fallback is the same path", bad, "m", thumb, Phase::broken, false, 0},
      {"thumbnail missing", bad, "t", "", Phase::broken, false, 1},
      {"thumbnail undecodable too", bad, "t", bad, Phase::broken, false, 1},
  };
  for (const Case& c : cases) {
    FakeFetch f;
    f.files = {{QStringLiteral("m"), c.fullFile}, {QStringLiteral("t"), c.thumbFile}};
    ImageViewerState state(QStringLiteral("m"), c.fallback, f.fetch());
    EXPECT_EQ(state.phase(), Phase::loading) << c.name;
    state.start();
    state.start();
    // spinUntil runs the event loop, which is what lets the FakeFetch answers complete.
    ASSERT_TRUE(spinUntil([&] { return state.phase() != Phase::loading; })) << c.name;
    // Settling after the phase leaves loading lets a late extra fetch show up in the counts.
    settle();
    EXPECT_EQ(state.phase(), c.phase) << c.name;
    EXPECT_EQ(state.showsFallback(), c.fromFallback) << c.name;
    EXPECT_EQ(f.calls[QStringLiteral("m")], 1) << c.name;
    // With the fallback "m", calls[c.fallback] is the full file's own counter, so one. With an
    // empty fallback, calls[""] is created at zero.
    EXPECT_EQ(f.calls[c.fallback], c.fallback == u"m" ? 1 : c.thumbFetches) << c.name;
    if (c.phase == Phase::image) {
      EXPECT_EQ(state.image().size(), c.fromFallback ? QSize(32, 24) : QSize(64, 48)) << c.name;
    }
  }
}

TEST_F(MediaViewersTest, AClosedImagePageIgnoresAFetchThatEndsLater) {
  // The answer is held, so the state is destroyed while its fetch is still polling. Passing means
  // the late answer reaches nothing and causes no crash.
  fetch.files = {{QStringLiteral("m"), imageFile("good.png", {64, 48})}};
  *fetch.open = false;
  auto state = std::make_unique<ImageViewerState>(QStringLiteral("m"), QString(), fetch.fetch());
  state->start();
  settle();
  state.reset();
  *fetch.open = true;
  // The event loop runs long enough for the 5 ms poll to see the flag and finish.
  QTest::qWait(50);  // the fetch ends with nobody left to tell
  EXPECT_EQ(fetch.calls[QStringLiteral("m")], 1);
}

// ---- The image page on screen

TEST_F(MediaViewersTest, TheImagePageClosesOnATapOrItsButtonButNotOnZoomOrPan) {
  ASSERT_NO_FATAL_FAILURE(openRoot());
  fetch.files = {{QStringLiteral("m"), imageFile("photo.png", {800, 600})}};
  // The depth before any viewer is pushed, so each close can be checked as a return to it.
  const int base = stack()->depth();
  // Pushes a viewer and waits for its spinner to go. A QPointer is returned so the page's later
  // deletion can be seen. EXPECT is used inside because the lambda returns a value.
  auto open = [&] {
    QWidget* page = app::chat::pushImageViewer(stack(), QStringLiteral("m"), QStringLiteral("t"), fetch.fetch());
    EXPECT_NE(page, nullptr);
    EXPECT_TRUE(spinUntil([&] { return !shown("imageViewerSpinner"); }));
    settle();
    return QPointer<QWidget>(page);
  };

  // The close button: 30 units in a box, 16 units in from the top and the right.
  QPointer<QWidget> page = open();
  auto* close = find<QAbstractButton>("imageViewerClose");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->geometry().top(), app::WindowsScaler::px(16));
  // QRect::right() is left+width-1, hence the -1 when measuring the gap to the page's right edge.
  EXPECT_EQ(page->width() - close->geometry().right() - 1, app::WindowsScaler::px(16));
  QTest::mouseClick(close, Qt::LeftButton);
  settle();
  EXPECT_EQ(stack()->depth(), base);

  // Wheel zoom and a drag keep it open; a tap closes it.
  page = open();
  QWidget* canvas = find("imageViewerCanvas");
  const QPoint middle = canvas->rect().center();
  // An angle delta of 240 is two notches of 120 in Qt's units; it zooms about the middle. The
  // press, move and release by (40,30) that follow make a drag. Neither may close the page.
  QWheelEvent wheel(middle, canvas->mapToGlobal(middle), {}, {0, 240}, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(canvas, &wheel);
  QTest::mousePress(canvas, Qt::LeftButton, {}, middle);
  QTest::mouseMove(canvas, middle + QPoint(40, 30));
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, middle + QPoint(40, 30));
  settle();
  EXPECT_EQ(stack()->depth(), base + 1);
  // A click without movement counts as a tap, and closes the page.
  QTest::mouseClick(canvas, Qt::LeftButton, {}, middle);
  settle();
  EXPECT_EQ(stack()->depth(), base);

  // Esc, the back action.
  page = open();
  // closeTop is the path Esc and the back action take; it returns true when it popped a page.
  EXPECT_TRUE(stack()->closeTop());
  settle();
  EXPECT_EQ(stack()->depth(), base);
  // The page is deleted later than it is popped, so this waits for the QPointer to clear.
  EXPECT_TRUE(spinUntil([&] { return page.isNull(); }));

  // No stack, no page.
  EXPECT_EQ(app::chat::pushImageViewer(nullptr, QStringLiteral("m"), {}, fetch.fetch()), nullptr);
}

TEST_F(MediaViewersTest, TheImagePageShowsTheBrokenSymbolWhenTheFullFileIsMissing) {
  ASSERT_NO_FATAL_FAILURE(openRoot());
  // Only the thumbnail exists. The full file is missing, so the page must go broken without asking
  // for "t" (checked by the zero count below).
  fetch.files = {{QStringLiteral("t"), imageFile("thumb.png", {80, 60})}};
  app::chat::pushImageViewer(stack(), QStringLiteral("m"), QStringLiteral("t"), fetch.fetch());
  ASSERT_TRUE(spinUntil([&] { return !shown("imageViewerSpinner"); }));
  settle();
  EXPECT_EQ(fetch.calls[QStringLiteral("t")], 0);
  // The middle of a black page holds the symbol in translucent white.
  const QImage shot = find("imageViewerCanvas")->grab().toImage();
  EXPECT_EQ(shot.pixelColor(2, 2), QColor(Qt::black));
  bool light = false;
  for (int x = shot.width() / 2 - 15; x < shot.width() / 2 + 15 && !light; ++x)
    light = shot.pixelColor(x, shot.height() / 2).lightness() > 60;
  EXPECT_TRUE(light);
}

// ---- The text page

TEST_F(MediaViewersTest, TheTextPageShowsTheSenderTheTimeAndTheMarkdownSubsetOnly) {
  ASSERT_NO_FATAL_FAILURE(openRoot());
  const int base = stack()->depth();
  // Built in the machine's local zone, the same zone the page formats in, so "09:05" holds on any
  // machine.
  const qint64 at = QDateTime(QDate(2024, 3, 7), QTime(9, 5)).toMSecsSinceEpoch();  // local
  QWidget* page = app::chat::pushFullScreenText(stack(), QStringLiteral("**bold** <b>tag</b> [link](x) # h\n- item"),
                                                QStringLiteral("bob"), at);
  ASSERT_NE(page, nullptr);
  settle();
  EXPECT_EQ(find<app::ElidedLabel>("fullScreenTextNickname")->text(), QStringLiteral("bob"));
  EXPECT_EQ(find<app::ElidedLabel>("fullScreenTextTime")->text(), QStringLiteral("2024-03-07 09:05"));
  auto* body = find<QAbstractScrollArea>("fullScreenTextBody");
  ASSERT_NE(body, nullptr);
  // Tags, links and headings stay text; only the subset is styled.
  const QString shown = QStringLiteral("bold <b>tag</b> [link](x) # h\n  • item");
  // Clearing first means stale clipboard text cannot pass. Ctrl+A and Ctrl+C copy exactly what the
  // body shows.
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(body, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(body, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), shown);
  app::chat::MarkdownStyle style;
  style.base.setPixelSize(18);
  // The same source is styled directly so the ranges can be checked. The first range covers "bold"
  // at 0 with length 4, and is bold.
  const app::chat::StyledText styled =
      app::chat::styledMarkdown(QStringLiteral("**bold** <b>tag</b> [link](x) # h\n- item"), style);
  EXPECT_EQ(styled.text, shown);
  ASSERT_FALSE(styled.formats.isEmpty());
  EXPECT_EQ(styled.formats.first().start, 0);
  EXPECT_EQ(styled.formats.first().length, 4);
  EXPECT_EQ(styled.formats.first().format.fontWeight(), QFont::Bold);

  QTest::mouseClick(find("fullScreenTextClose"), Qt::LeftButton);
  settle();
  EXPECT_EQ(stack()->depth(), base);
}

// ---- The video page's states

TEST_F(MediaViewersTest, AVideoWithoutAFileOrThatThePlayerCannotOpenEndsFailed) {
  // The table covers a text file, an empty file, a path to a file never written (gone.mp4), a path
  // answering "", and the empty media path, which is not in the table and so also answers "". Each
  // must go from the loading spinner with its downloading text to failed.
  ASSERT_TRUE(writeBytes(file("notes.mp4"), "These are meeting notes, not a video.\n"));
  ASSERT_TRUE(writeBytes(file("empty.mp4"), {}));
  fetch.files = {{QStringLiteral("text"), file("notes.mp4")},
                 {QStringLiteral("empty"), file("empty.mp4")},
                 {QStringLiteral("gone"), file("gone.mp4")},
                 {QStringLiteral("none"), QString()}};
  for (const char* path : {"text", "empty", "gone", "none", ""}) {
    VideoPlayerPageState state(QString::fromLatin1(path), fetch.fetch());
    EXPECT_TRUE(state.loading());
    EXPECT_EQ(state.centre(), VideoPlayerPageState::Centre::spinner);
    EXPECT_TRUE(state.showsDownloadingText());
    state.downloadAndPlay();
    ASSERT_TRUE(spinUntil([&] { return state.failed(); })) << path;
    EXPECT_FALSE(state.loading()) << path;
    EXPECT_FALSE(state.ready()) << path;
    EXPECT_EQ(state.centre(), VideoPlayerPageState::Centre::failure) << path;
    EXPECT_FALSE(state.showsDownloadingText());
  }
  // A state built without a fetch function must fail too, rather than stay loading.
  VideoPlayerPageState noFetch(QStringLiteral("v"));
  noFetch.downloadAndPlay();
  ASSERT_TRUE(spinUntil([&] { return noFetch.failed(); }));
}

TEST_F(MediaViewersTest, AClipOpensReadyAndPlaysAndTheStateNeverReturnsToLoading) {
  // 320x180 gives the 16:9 ratio checked below. For a 2 s clip, a duration over 1500 ms leaves
  // room for container rounding.
  const QString video = clip("clip.mp4", {320, 180}, 2);
  if (video.isEmpty()) GTEST_SKIP() << "no ffmpeg tool to make a clip";
  fetch.files = {{QStringLiteral("v"), video}};
  VideoPlayerPageState state(QStringLiteral("v"), fetch.fetch());
  int changes = 0;
  QObject::connect(&state, &VideoPlayerPageState::changed, [&] { ++changes; });
  state.downloadAndPlay();
  // Called twice; the count below shows that one fetch was made.
  state.downloadAndPlay();
  ASSERT_TRUE(spinUntil([&] { return state.ready() || state.failed(); }));
  ASSERT_TRUE(state.ready());
  EXPECT_FALSE(state.loading());
  EXPECT_EQ(state.centre(), VideoPlayerPageState::Centre::video);
  EXPECT_EQ(fetch.calls[QStringLiteral("v")], 1);
  ASSERT_NE(state.player(), nullptr);
  EXPECT_TRUE(spinUntil([&] { return state.player()->isPlaying(); }));
  EXPECT_TRUE(spinUntil([&] { return state.player()->durationMs() > 1500; }));
  EXPECT_TRUE(spinUntil([&] { return state.player()->aspectRatio() > 0; }));
  EXPECT_NEAR(state.player()->aspectRatio(), 16.0 / 9.0, 0.01);
  EXPECT_GT(changes, 2);

  // Play and pause reach the player asynchronously, so each toggle is awaited rather than read at
  // once.
  state.togglePlayback();
  EXPECT_TRUE(spinUntil([&] { return !state.player()->isPlaying(); }));
  state.togglePlayback();
  EXPECT_TRUE(spinUntil([&] { return state.player()->isPlaying(); }));

  // The controls start shown and only a tap hides them.
  EXPECT_TRUE(state.controlsShown());
  // Toggling the controls is immediate state, with no wait needed.
  state.toggleControls();
  EXPECT_FALSE(state.controlsShown());
  state.toggleControls();
  EXPECT_TRUE(state.controlsShown());

  // Closing releases the player; nothing changes after.
  QPointer<app::chat::VideoPlayer> player = state.player();
  state.close();
  EXPECT_EQ(state.player(), nullptr);
  EXPECT_TRUE(spinUntil([&] { return player.isNull(); }));
  const int before = changes;
  state.toggleControls();
  state.togglePlayback();
  EXPECT_EQ(changes, before);
  EXPECT_TRUE(state.ready());
  EXPECT_FALSE(state.loading());
}

TEST_F(MediaViewersTest, AClipsSoundGoesToTheDefaultOutputAndPausesWithThePicture) {
  // A 3 s clip with the tone, so hasAudio can become true.
  const QString video = clip("sound.mp4", {160, 90}, 3, true);
  if (video.isEmpty()) GTEST_SKIP() << "no ffmpeg tool to make a clip";
  fetch.files = {{QStringLiteral("v"), video}};
  VideoPlayerPageState state(QStringLiteral("v"), fetch.fetch());
  state.downloadAndPlay();
  ASSERT_TRUE(spinUntil([&] { return state.ready() || state.failed(); }));
  ASSERT_TRUE(state.ready());
  app::chat::VideoPlayer* player = state.player();
  ASSERT_NE(player, nullptr);
  EXPECT_TRUE(spinUntil([&] { return player->hasAudio(); }));
  // With no default output there is no audio output object. With one, the sound goes to that
  // device, unmuted and at a volume above zero.
  if (QMediaDevices::defaultAudioOutput().isNull()) {
    // No output device here (CI): the clip plays silent, without an error.
    EXPECT_EQ(player->audioOutput(), nullptr);
  } else {
    ASSERT_NE(player->audioOutput(), nullptr);
    EXPECT_EQ(player->audioOutput()->device(), QMediaDevices::defaultAudioOutput());
    EXPECT_FALSE(player->audioOutput()->isMuted());
    EXPECT_GT(player->audioOutput()->volume(), 0.0f);
  }
  EXPECT_TRUE(spinUntil([&] { return player->isPlaying() && player->positionMs() > 0; }));
  EXPECT_FALSE(state.failed());

  state.togglePlayback();
  ASSERT_TRUE(spinUntil([&] { return !player->isPlaying(); }));
  // A position update already queued by the decoder may still land after the pause.
  ASSERT_TRUE(spinUntilSteady([&] { return player->positionMs(); }, 100ms));
  // Read only after the position has held for 100 ms. Equal after 300 ms more, it shows the clock
  // stopped.
  const std::int64_t pausedAt = player->positionMs();
  QTest::qWait(300);
  EXPECT_EQ(player->positionMs(), pausedAt);  // picture and sound share the one clock that stopped
  state.togglePlayback();
  // Resuming must move past the paused position, not restart from zero.
  EXPECT_TRUE(spinUntil([&] { return player->isPlaying() && player->positionMs() > pausedAt; }));
  state.close();
}

TEST_F(MediaViewersTest, ClosingWhileTheFileIsFetchedLeavesTheFetchRunningAndChangesNothing) {
  // No skip here: the answer arrives only after close, so whether the path is empty does not
  // change the outcome.
  const QString video = clip("clip.mp4", {160, 90}, 1);
  fetch.files = {{QStringLiteral("v"), video}};
  *fetch.open = false;
  VideoPlayerPageState state(QStringLiteral("v"), fetch.fetch());
  int changes = 0;
  QObject::connect(&state, &VideoPlayerPageState::changed, [&] { ++changes; });
  state.downloadAndPlay();
  settle();
  // Closing while the fetch is held; once it is released, no change is emitted, no player is made
  // and the state stays loading.
  state.close();
  *fetch.open = true;
  QTest::qWait(100);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(state.loading());
  EXPECT_EQ(state.player(), nullptr);
}

// ---- The video page on screen

TEST_F(MediaViewersTest, TheVideoPageShowsEachStateAndItsControlsToggleOnATap) {
  // A 3 s clip, so the time text ends in "/ 00:03".
  const QString video = clip("clip.mp4", {320, 180}, 3);
  if (video.isEmpty()) GTEST_SKIP() << "no ffmpeg tool to make a clip";
  ASSERT_NO_FATAL_FAILURE(openRoot());
  const int base = stack()->depth();
  fetch.files = {{QStringLiteral("v"), video}, {QStringLiteral("bad"), QString()}};

  // Loading: the spinner with its text; only the close button.
  *fetch.open = false;
  QPointer<QWidget> page = app::chat::pushVideoPlayer(stack(), QStringLiteral("v"), fetch.fetch());
  ASSERT_NE(page, nullptr);
  settle();
  EXPECT_TRUE(shown("videoPlayerLoading"));
  EXPECT_TRUE(shown("videoPlayerSpinner"));
  EXPECT_EQ(find<QLabel>("videoPlayerLoadingText")->text(), QStringLiteral("Downloading video…"));
  EXPECT_FALSE(shown("videoPlayerFailure"));
  EXPECT_FALSE(shown("videoPlayerControls"));
  auto* close = find<QAbstractButton>("videoPlayerClose");
  EXPECT_TRUE(close->isVisible());
  EXPECT_EQ(close->geometry().top(), app::WindowsScaler::px(12));
  EXPECT_EQ(page->width() - close->geometry().right() - 1, app::WindowsScaler::px(12));

  // Ready: the video with its controls.
  *fetch.open = true;
  ASSERT_TRUE(spinUntil([&] { return shown("videoPlayerControls"); }));
  EXPECT_FALSE(shown("videoPlayerLoading"));
  EXPECT_TRUE(shown("videoPlayerSurface"));
  ASSERT_TRUE(spinUntil([&] { return find<QLabel>("videoPlayerTime")->text().endsWith(u"/ 00:03"); }));
  auto* playPause = find<app::IconButton>("videoPlayerPlayPause");
  // The button shows pause-fill while playing and play-fill once paused.
  EXPECT_TRUE(spinUntil([&] { return playPause->iconName() == u"pause-fill"; }));
  QTest::mouseClick(playPause, Qt::LeftButton);
  EXPECT_TRUE(spinUntil([&] { return playPause->iconName() == u"play-fill"; }));

  // Seeking: a press on the bar's middle.
  QWidget* bar = find("videoPlayerProgress");
  // A click at half the bar seeks to about 1.5 s. formatDuration truncates 1500 ms to "00:01",
  // hence the prefix.
  QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() / 2));
  EXPECT_TRUE(spinUntil([&] { return find<QLabel>("videoPlayerTime")->text().startsWith(u"00:01 /"); }));

  // A tap on the page hides the controls and the close button, another shows them.
  QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(page->width() / 2, page->height() / 3));
  settle();
  EXPECT_FALSE(shown("videoPlayerControls"));
  EXPECT_FALSE(shown("videoPlayerClose"));
  // After 200 ms the controls are still hidden, which shows no timer brings them back.
  QTest::qWait(200);
  EXPECT_FALSE(shown("videoPlayerControls"));  // never by themselves
  QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(page->width() / 2, page->height() / 3));
  settle();
  EXPECT_TRUE(shown("videoPlayerControls"));

  // The close button pops the page.
  QTest::mouseClick(find("videoPlayerClose"), Qt::LeftButton);
  settle();
  EXPECT_EQ(stack()->depth(), base);
  EXPECT_TRUE(spinUntil([&] { return page.isNull(); }));

  // Failed: the symbol and its text; Esc closes.
  page = app::chat::pushVideoPlayer(stack(), QStringLiteral("bad"), fetch.fetch());
  ASSERT_TRUE(spinUntil([&] { return shown("videoPlayerFailure"); }));
  EXPECT_EQ(find<QLabel>("videoPlayerFailureText")->text(), QStringLiteral("Video failed to load"));
  EXPECT_FALSE(shown("videoPlayerLoading"));
  EXPECT_FALSE(shown("videoPlayerControls"));
  EXPECT_TRUE(stack()->closeTop());
  settle();
  EXPECT_EQ(stack()->depth(), base);
}

TEST_F(MediaViewersTest, AVideoDownloadThatEndsAfterItsPageClosedStillFillsTheCache) {
  using app::chat::MediaCache;
  const QString video = clip("clip.mp4", {160, 90}, 1);
  if (video.isEmpty()) GTEST_SKIP() << "no ffmpeg tool to make a clip";
  // Runs against the test service instead of a FakeFetch: the clip's bytes are stored there, and
  // downloads() counts the download requests naming that stored path.
  ASSERT_NO_FATAL_FAILURE(startClient("alice"));
  QFile source(video);
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray bytes = source.readAll();
  const std::string stored = service.chat().storeMedia(bytes, QStringLiteral("clip.mp4"), "video/mp4");
  const QString media = QString::fromStdString(stored);
  auto downloads = [&] {
    int n = 0;
    for (const auto& request : service.receivedOfType(CHAT_MEDIA_DOWNLOAD))
      n += request.chatmediadownloadrequest().mediapath() == stored ? 1 : 0;
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(openRoot());
  const int base = stack()->depth();

  // The next download reply is held, so the page is still loading when it is closed.
  auto hold = service.holdNext(CHAT_MEDIA_DOWNLOAD);
  // No fetch argument is given, so the page uses its default, which goes through the service held
  // above.
  QPointer<QWidget> page = app::chat::pushVideoPlayer(stack(), media);
  ASSERT_TRUE(spinUntil([&] { return service.isHeld(hold); }));
  settle();
  EXPECT_TRUE(shown("videoPlayerLoading"));
  QTest::mouseClick(find("videoPlayerClose"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(page.isNull());
  EXPECT_EQ(stack()->depth(), base);

  // Once released, the reply still lands in the cache although its page is gone. The cached file's
  // size must match the stored bytes, and no page is pushed by it.
  ASSERT_TRUE(service.release(hold));
  ASSERT_TRUE(spinUntil([&] { return !MediaCache::isDownloading(media); }));
  const QString cached = QDir(MediaCache::cacheDirectory()).filePath(MediaCache::cachedFileName(media));
  EXPECT_EQ(QFileInfo(cached).size(), bytes.size());
  EXPECT_EQ(stack()->depth(), base);

  // A page opened now plays the cached file without asking again.
  page = app::chat::pushVideoPlayer(stack(), media);
  ASSERT_TRUE(spinUntil([&] { return shown("videoPlayerControls") || shown("videoPlayerFailure"); }));
  EXPECT_TRUE(shown("videoPlayerControls"));
  EXPECT_EQ(downloads(), 1);
}

// ---- Pictures

TEST_F(MediaViewersTest, Pictures) {
  // The clip may be "" when the tool is absent. Only the ready and minimum video pictures depend
  // on it; the other pictures still run.
  const QString video = clip("clip.mp4", {640, 360}, 4);
  fetch.files = {{QStringLiteral("photo"), imageFile("photo.jpg", {1200, 800})},
                 {QStringLiteral("v"), video},
                 {QStringLiteral("bad"), QString()}};
  const QString text = QStringLiteral(
      "Open the server list and turn on **fastest mode**:\n- tap `Fastest`\n* wait a *second*\n~~restart the "
      "app~~ not needed.\n服务器列表里选择**最快**节点即可。");
  // Each locale re-initializes the translations and opens a fresh root, since scaler is reset at
  // the end of each pass.
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRoot());

    QWidget* page =
        app::chat::pushImageViewer(stack(), QStringLiteral("photo"), QStringLiteral("t"), fetch.fetch());
    ASSERT_TRUE(spinUntil([&] { return !shown("imageViewerSpinner"); }));
    picture("media-image-page");
    // Each page is also pictured at 300x200, then the size goes back to 300x585 for the next page.
    scaler->resize(300, 200);
    picture("media-image-page-minimum");
    scaler->resize(300, 585);
    stack()->popPage(page);
    settle();

    page = app::chat::pushFullScreenText(stack(), text, QStringLiteral("carol"),
                                         QDateTime(QDate(2024, 3, 7), QTime(9, 5)).toMSecsSinceEpoch());
    picture("media-text-page");
    scaler->resize(300, 200);
    picture("media-text-page-minimum");
    scaler->resize(300, 585);
    stack()->popPage(page);
    settle();

    *fetch.open = false;
    page = app::chat::pushVideoPlayer(stack(), QStringLiteral("v"), fetch.fetch());
    settle();
    picture("media-video-loading");
    stack()->popPage(page);
    *fetch.open = true;
    settle();

    page = app::chat::pushVideoPlayer(stack(), QStringLiteral("bad"), fetch.fetch());
    ASSERT_TRUE(spinUntil([&] { return shown("videoPlayerFailure"); }));
    picture("media-video-failed");
    stack()->popPage(page);
    settle();

    if (!video.isEmpty()) {
      page = app::chat::pushVideoPlayer(stack(), QStringLiteral("v"), fetch.fetch());
      ASSERT_TRUE(spinUntil([&] { return shown("videoPlayerControls"); }));
      auto* playPause = find<app::IconButton>("videoPlayerPlayPause");
      ASSERT_TRUE(spinUntil([&] { return playPause->iconName() == u"pause-fill"; }));
      // Playing for 1200 ms and then pausing leaves a frame and time that hold still for the
      // picture. The short waits let the paused frame and the resized page paint.
      QTest::qWait(1200);
      QTest::mouseClick(playPause, Qt::LeftButton);
      ASSERT_TRUE(spinUntil([&] { return playPause->iconName() == u"play-fill"; }));
      QTest::qWait(100);
      picture("media-video-ready");
      scaler->resize(300, 200);
      QTest::qWait(100);
      picture("media-video-minimum");
      stack()->popPage(page);
    }
    // Dropping the scaler closes this root, so the next locale starts from a new one.
    scaler.reset();
    settle();
  }
}

}  // namespace
