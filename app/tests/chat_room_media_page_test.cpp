// Received media in the room page, offscreen against the local test service:
// the bubbles draw their pictures from the shared fetches (only the rows in
// view ask), pictures take their own shape without moving what is in view, a
// file bubble's tap opens the file (a program only after its question), an
// image's tap asks for its viewer, and the pictures of the media bubbles and
// the question in both languages.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/pages/chat/chat_media_cache.h"
#include "app/pages/chat/chat_message_model.h"
#include "app/pages/chat/chat_message_row.h"
#include "app/pages/chat/chat_room_page.h"
#include "app/pages/vpn_home_page.h"
#include "app/services/share_sheet.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/tests/app_session.h"
#include "app/ui/app_dialog.h"
#include "app/ui/page_stack.h"
#include "app/ui/progress_overlay.h"
#include "app/ui/overlay_host.h"
#include "app/ui/screenshot.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"
#include "engine/messenger.h"
#include "kit/src/platform/system_tools.h"
#include "kit/src/tolvo_api.h"
#include "testing/fake_clock.h"
#include "testing/process_reset.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

using namespace std::chrono_literals;
using app::WindowsScaler;
using app::chat::ChatRoomPage;
using app::chat::MediaCache;
using app::chat::RowHit;
using testing_support::ChatRooms;
using testing_support::spinUntil;

namespace {

// Every message is posted to the support room, which is the room that openRoom shows.
constexpr std::int64_t kRoom = ChatRooms::kSupportRoomId;
// The client runs as this device, which SetUp registers as alice, while messages are posted as bob
// so they come from another member.
const std::string kDevice = "0123456789abcdef";

// Registers MediaCache::resetForTests as a process reset once, at static initialisation. SetUp
// asserts the flag, so every test depends on that registration having run.
const bool kResetRegistered = [] {
  testing_support::addProcessReset(&MediaCache::resetForTests);
  return true;
}();

// Six rounds of processEvents let events posted by the handlers of earlier events run as well.
// This is a fixed count, not a wait until the queue is idle.
void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

// A picture with something in it: a band across a light ground.
QByteArray picture(int width, int height, QColor band, const char* format = "PNG") {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(0xF4, 0xF1, 0xE8));
  QPainter p(&image);
  p.setPen(Qt::NoPen);
  p.setBrush(band);
  p.drawEllipse(QRectF(width * 0.15, height * 0.2, width * 0.5, height * 0.6));
  // The bottom quarter is band.darker(140). For teal 0x08CFBB this divides the strongest channel
  // by 1.4, so green goes from 207 to about 148, 0x94, which is the value the first test looks for
  // in each bubble.
  p.fillRect(QRectF(0, height * 0.75, width, height * 0.25), band.darker(140));
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

class ChatRoomMediaPageTest : public ::testing::Test {
 public:  // the shared checks below drive it too
  void SetUp() override {
    ASSERT_TRUE(kResetRegistered);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    // startAppSession connects the app end to the test service and node listener, and the API
    // client then runs as kDevice.
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient(QString::fromStdString(kDevice)));
    service.chat().registerDevice(kDevice, "alice");
    service.chat().registerDevice("bob-device", "bob");
    // The override records each path instead of opening it and reports the open as successful.
    // openedLock guards the list, and the tests read it only while holding that lock.
    kit::platform::overrideDocumentOpener([this](const std::string& path) {
      std::lock_guard guard(openedLock);
      opened.push_back(path);
      return kit::platform::OpenResult{kit::platform::OpenOutcome::opened, {}};
    });
  }
  void TearDown() override {
    scaler.reset();
    app::ToastUtil::clear();
    settle();
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
  }

  // Returns the media path that the service stored the bytes under, and posted messages refer to
  // that path.
  std::string store(const QByteArray& bytes, const char* name, const char* mime = "image/png") {
    return service.chat().storeMedia(bytes, QString::fromLatin1(name), mime);
  }
  // Posts a message from bob of the given type and returns its id. An empty path or thumbnail
  // leaves that field empty on the message.
  std::int64_t post(const char* type, const std::string& content, const std::string& path,
                    const std::string& thumbnail = {}) {
    ChatMessageItem m;
    m.set_senderid("bob");
    m.set_sendernickname("Bob");
    m.set_messagetype(type);
    m.set_content(content);
    m.set_mediapath(path);
    m.set_mediathumbnailpath(thumbnail);
    return service.chat().postMessage(kRoom, m);
  }
  void openRoom(QSize size = {300, 585}) {
    // The app's start task returns at once. The test asserts that the home page is on top before
    // pushing the room over it.
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<WindowsScaler>(root);
    scaler->resize(size);
    scaler->show();
    settle();
    ASSERT_NE(qobject_cast<app::VpnHomePage*>(root->pages()->top()), nullptr);
    ChatRegisterResponse registration;
    registration.set_userid("alice");
    registration.set_alreadyregistered(true);
    // The registration handed to the page says alice is already registered.
    page = new ChatRoomPage(kRoom, QStringLiteral("TolvoVPN 用户群"), QStringLiteral("group"), registration);
    root->pages()->push(page);
    // The state's reset signal is taken as the sign that the room's messages have loaded.
    QSignalSpy loaded(&page->state(), &app::chat::ChatRoomState::reset);
    ASSERT_TRUE(spinUntil([&] { return loaded.count() > 0; }));
    settle();
  }
  // Waits until every fetch and decoding the drawn rows started has ended and
  // a few frames in a row start nothing more: a finished fetch can grow its row,
  // and the next frame then asks for the picture at its new size.
  void waitForMedia() {
    settle();
    int quietFrames = 0;
    ASSERT_TRUE(spinUntil([&] {
      QCoreApplication::processEvents();
      page->list()->viewport()->repaint();
      // quietFrames counts consecutive frames in which the cache is idle, and any busy frame
      // starts the count again. The sequence busy, idle, idle, idle returns on the fourth frame.
      quietFrames = page->state().media().isBusy() ? 0 : quietFrames + 1;
      return quietFrames >= 3;
    }));
    page->list()->viewport()->repaint();
    settle();
  }
  // Counts only the download requests for this exact path among everything the service received.
  int downloadsOf(const std::string& path) const {
    int n = 0;
    for (const auto& r : service.receivedOfType(CHAT_MEDIA_DOWNLOAD)) n += r.chatmediadownloadrequest().mediapath() == path;
    return n;
  }
  QRect rowRect(std::int64_t id) const {
    const int row = page->model()->rowOfMessage(id);
    // rowRect returns an empty rect when the message is not in the model, and callers treat that
    // as not laid out.
    return row < 0 ? QRect() : page->list()->visualRect(page->model()->index(row));
  }
  std::optional<QPoint> contentPoint(std::int64_t id) const {
    const QRect rect = rowRect(id);
    const ChatMessageItem* message = page->model()->messageOfRow(page->model()->rowOfMessage(id));
    if (!message || rect.isEmpty()) return std::nullopt;
    // geometry at the row's width gives the content rect relative to the row, so adding the row's
    // top-left gives the bubble's centre in viewport coordinates.
    const QRect content = page->rowDelegate()->geometry(*message, rect.width()).content;
    return rect.topLeft() + content.center();
  }
  void tap(QPoint at) {
    QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, at);
    settle();
  }
  app::AppDialog* dialog() const {
    // The dialog returned is the last one shown on the page's overlay host, or null when none is
    // shown.
    const auto shown = app::shownDialogs(app::OverlayHost::of(page));
    return shown.isEmpty() ? nullptr : shown.last();
  }
  std::vector<std::string> takeOpened() {
    std::lock_guard guard(openedLock);
    // The list is swapped out under the lock, so each call returns only the paths opened since the
    // previous call.
    return std::exchange(opened, {});
  }
  void shoot(const char* name) {
    EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name)).isEmpty()) << name;
  }

  // Members are built in the order they are declared: platformEnd is made from appEnd and host
  // from platformEnd, so these three must keep this order.
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  testing_support::TestService service;
  QTcpServer nodeListener;
  std::unique_ptr<WindowsScaler> scaler;
  app::TolvoApp* root = nullptr;
  ChatRoomPage* page = nullptr;
  std::mutex openedLock;
  std::vector<std::string> opened;
};

TEST_F(ChatRoomMediaPageTest, TwoBubblesOfOnePathDownloadItOnceAndDrawIt) {
  const std::string path = store(picture(120, 90, QColor(0x08, 0xCF, 0xBB)), "same.png");
  const std::int64_t first = post("image", "", path);
  // Both messages point to one stored path, so the cache must serve the second bubble from the
  // first one's fetch.
  const std::int64_t second = post("image", "", path);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  ASSERT_NO_FATAL_FAILURE(waitForMedia());
  EXPECT_EQ(downloadsOf(path), 1);
  // Both bubbles show the picture: the accent band's colour is in each.
  const QImage shot = page->list()->viewport()->grab().toImage();
  for (std::int64_t id : {first, second}) {
    const QRect rect = rowRect(id);
    ASSERT_FALSE(rect.isEmpty());
    const ChatMessageItem* m = page->model()->messageOfRow(page->model()->rowOfMessage(id));
    const QRect content = page->rowDelegate()->geometry(*m, rect.width()).content.translated(rect.topLeft());
    const qreal dpr = shot.devicePixelRatio();
    // The pixel is read six device pixels above the content's bottom edge, inside the darker
    // strip. Coordinates are scaled by the grab's device pixel ratio, and the green channel should
    // be near 0x94.
    const QColor centre = shot.pixelColor(QPoint(int(content.center().x() * dpr), int(content.bottom() * dpr) - 6));
    EXPECT_LT(std::abs(centre.green() - 0x94), 40) << id << " " << centre.name().toStdString();
  }
}

TEST_F(ChatRoomMediaPageTest, OnlyTheRowsInViewFetchTheirPictures) {
  std::vector<std::string> paths;
  // Thirty small pictures, one per message, make the list much taller than the view, so the oldest
  // rows are not drawn when the room opens.
  for (int i = 0; i < 30; ++i) {
    paths.push_back(store(picture(40, 30, Qt::red), ("p" + std::to_string(i) + ".png").c_str()));
    post("image", "", paths.back());
  }
  ASSERT_NO_FATAL_FAILURE(openRoom());
  ASSERT_NO_FATAL_FAILURE(waitForMedia());
  const int asked = service.countReceived(CHAT_MEDIA_DOWNLOAD);
  EXPECT_GT(asked, 0);
  EXPECT_LT(asked, 10);
  EXPECT_EQ(downloadsOf(paths.back()), 1);  // the newest sits in view
  EXPECT_EQ(downloadsOf(paths.front()), 0);
}

TEST_F(ChatRoomMediaPageTest, TappingAFileOpensItAndAnImageAsksForItsViewer) {
  // The PDF is only a header and the clip is not a real video, because the taps here only open the
  // file or push a viewer page.
  const std::string pdf = store("%PDF-1.4", "report.pdf", "application/pdf");
  const std::string full = store(picture(80, 60, Qt::blue), "full.png");
  const std::string thumb = store(picture(40, 30, Qt::blue), "thumb.png");
  const std::string clip = store("not really a video", "clip.mp4", "video/mp4");
  const std::int64_t video = post("video", "18 B", clip, thumb);
  const std::int64_t image = post("image", "", full, thumb);
  // The file's content holds a name with directories, then a bar, then a size. The opened path
  // ends in files/report.pdf, so the directories are dropped from the saved name.
  const std::int64_t file = post("file", "a/b/report.pdf|8 B", pdf);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  ASSERT_NO_FATAL_FAILURE(waitForMedia());

  tap(*contentPoint(file));
  ASSERT_TRUE(spinUntil([&] {
    std::lock_guard guard(openedLock);
    return !opened.empty();
  }));
  settle();
  {
    std::lock_guard guard(openedLock);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(QString::fromStdString(opened[0]).endsWith("/chat_media_cache/files/report.pdf")) << opened[0];
  }
  // No progress overlay may remain once the file has opened.
  EXPECT_FALSE(app::isProgressOverlayShown(app::OverlayHost::of(page)));

  app::PageStack* stack = root->pages();
  // An image tap pushes the viewer page and a video tap pushes the player page. Popping each one
  // must bring the room back to the top.
  tap(*contentPoint(image));
  ASSERT_NE(stack->top(), page);
  EXPECT_EQ(stack->top()->objectName(), QStringLiteral("imageViewerPage"));
  ASSERT_TRUE(stack->pop());
  settle();
  ASSERT_EQ(stack->top(), page);

  const std::optional<QPoint> videoPoint = contentPoint(video);
  ASSERT_TRUE(videoPoint);
  tap(*videoPoint);
  ASSERT_NE(stack->top(), page);
  EXPECT_EQ(stack->top()->objectName(), QStringLiteral("videoPlayerPage"));
  ASSERT_TRUE(stack->pop());
  settle();
  EXPECT_EQ(stack->top(), page);
}

// A program from another member: its question comes first, with the name it
// is saved under; Cancel is the default (Enter, Esc, a tap outside), and only
// Open downloads and opens it.
TEST_F(ChatRoomMediaPageTest, AProgramIsAskedAboutBeforeItOpens) {
  const std::string exe = store("MZ not really", "setup.exe", "application/octet-stream");
  // The name in the content ends in a dot and a space before the bar. The dialog and the opened
  // path both expect plain setup.exe, so those trailing characters are dropped.
  const std::int64_t file = post("file", "setup.exe. |1 MB", exe);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  ASSERT_NO_FATAL_FAILURE(waitForMedia());
  const std::optional<QPoint> at = contentPoint(file);
  ASSERT_TRUE(at);

  tap(*at);
  app::AppDialog* asked = dialog();
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->objectName(), QStringLiteral("chatOpenProgramDialog"));
  EXPECT_EQ(asked->titleLabel()->text(), QStringLiteral("Open a program?"));
  auto* name = asked->findChild<QLabel*>(QStringLiteral("chatOpenProgramName"));
  auto* warning = asked->findChild<QLabel*>(QStringLiteral("chatOpenProgramWarning"));
  ASSERT_NE(name, nullptr);
  ASSERT_NE(warning, nullptr);
  // Zero-width spaces are removed from the label's text before comparing, so they are not part of
  // the expected name.
  EXPECT_EQ(name->text().remove(QChar(0x200B)), QStringLiteral("setup.exe"));
  EXPECT_TRUE(warning->text().contains(QStringLiteral("administrator rights"))) << warning->text().toStdString();
  EXPECT_EQ(asked->button(0)->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(asked->button(1)->text(), QStringLiteral("Open"));
  // Cancel is the primary button, so Enter inside the dialog chooses Cancel.
  EXPECT_EQ(asked->primaryButton(), asked->button(0));

  // Enter, then Esc, then a tap outside: each leaves it closed.
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    // The first pass uses the dialog opened above, and later passes tap the bubble again to reopen
    // it.
    if (way > 0) tap(*at);
    ASSERT_NE(dialog(), nullptr);
    if (way == 0) QTest::keyClick(dialog(), Qt::Key_Return);
    if (way == 1) QTest::keyClick(dialog(), Qt::Key_Escape);
    // Clicking the Barrier child at (4, 4) stands for a tap outside the dialog's box.
    if (way == 2) QTest::mouseClick(dialog()->findChild<app::Barrier*>(), Qt::LeftButton, {}, QPoint(4, 4));
    settle();
    EXPECT_EQ(dialog(), nullptr);
  }
  // The wait gives a download that should not happen time to be requested before the count is
  // checked.
  QTest::qWait(50);
  settle();
  EXPECT_EQ(downloadsOf(exe), 0);
  EXPECT_TRUE(takeOpened().empty());
  EXPECT_FALSE(app::isProgressOverlayShown(app::OverlayHost::of(page)));

  tap(*at);
  ASSERT_NE(dialog(), nullptr);
  QTest::mouseClick(dialog()->button(1), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] {
    std::lock_guard guard(openedLock);
    return !opened.empty();
  }));
  settle();
  const std::vector<std::string> paths = takeOpened();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(QString::fromStdString(paths[0]).endsWith("/chat_media_cache/files/setup.exe")) << paths[0];
  // Only choosing Open downloaded the program, and it did so exactly once.
  EXPECT_EQ(downloadsOf(exe), 1);
}

TEST_F(ChatRoomMediaPageTest, SavingHandsTheCopyToTheShareSheet) {
  std::vector<app::ShareRequest> asked;
  // The override records each request and reports success, so nothing real is shown.
  app::overrideShareSheet([&](const app::ShareRequest& request) {
    asked.push_back(request);
    return app::ShareResult{true, {}};
  });
  const std::string path = store(picture(30, 20, Qt::blue), "holiday photo.png");
  post("image", "", path);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  // The save action runs directly on the only message instead of through a menu.
  page->state().runAction(app::chat::MessageAction::Kind::save, page->state().messages()[0]);
  ASSERT_TRUE(spinUntil([&] { return !asked.empty(); }));
  settle();
  app::overrideShareSheet({});
  // The suggested name keeps the stored file's name with its space, and the cached copy is saved
  // under the same name.
  EXPECT_EQ(asked[0].suggestedName, "holiday photo.png");
  EXPECT_EQ(asked[0].mimeType, "image/png");
  EXPECT_TRUE(asked[0].path.endsWith("/chat_media_cache/files/holiday photo.png")) << asked[0].path.toStdString();
  EXPECT_FALSE(app::isProgressOverlayShown(app::OverlayHost::of(page)));
}

const QColor kTeal(0x08, 0xCF, 0xBB), kAmber(0xFF, 0xAB, 0x00), kBlue(0x42, 0x7A, 0xE0);

// ---- Pictures in their shape

TEST_F(ChatRoomMediaPageTest, PicturesTakeTheirShapeAndOnlyTheirRowIsLaidOutAgain) {
  struct Shape {
    const char* what;
    QSize picture;
    std::int64_t id = 0;
  };
  std::vector<Shape> shapes = {
      {"a portrait", {300, 400}}, {"a landscape", {400, 300}}, {"a tall strip", {20, 2000}}, {"a thin line", {2000, 20}}};
  for (Shape& shape : shapes) {
    shape.id = post("image", "", store(picture(shape.picture.width(), shape.picture.height(), Qt::red),
                                       (std::string(shape.what) + ".png").c_str()));
  }
  // The video's path has no stored file, but its thumbnail is 400 by 100. Its box stays at 200 by
  // 150 units, so a video box does not follow its thumbnail's shape.
  const std::int64_t video = post("video", "1 MB", "/media/none/clip.mp4", store(picture(400, 100, kBlue), "v.png"));
  // The tall window keeps these rows in view, and only rows in view fetch their pictures.
  ASSERT_NO_FATAL_FAILURE(openRoom({300, 1400}));
  const auto contentOf = [&](std::int64_t id) {
    const ChatMessageItem* m = page->model()->messageOfRow(page->model()->rowOfMessage(id));
    return m ? page->rowDelegate()->geometry(*m, rowRect(id).width()).content : QRect();
  };
  // Each turn repaints because drawing is what starts the fetches. The loop ends once every image
  // box has its shape.
  ASSERT_TRUE(spinUntil([&] {
    page->list()->viewport()->repaint();
    QCoreApplication::processEvents();
    return std::all_of(shapes.begin(), shapes.end(), [&](const Shape& shape) {
      return contentOf(shape.id).size() == WindowsScaler::px(app::chat::imageBoxUnits(shape.picture));
    });
  }));
  settle();
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    EXPECT_EQ(contentOf(shape.id).size(), WindowsScaler::px(app::chat::imageBoxUnits(shape.picture)));
    // The view laid the row out at that height.
    EXPECT_EQ(rowRect(shape.id).height(), page->rowDelegate()->geometry(
                                              *page->model()->messageOfRow(page->model()->rowOfMessage(shape.id)),
                                              rowRect(shape.id).width()).height);
  }
  EXPECT_EQ(contentOf(video).size(), WindowsScaler::px(QSizeF(200, 150)));

  // A pushed picture, still coming: the placeholder box, then its shape, and
  // only its row is laid out again for it.
  auto hold = service.holdNext(CHAT_MEDIA_DOWNLOAD);
  const std::int64_t last = post("image", "", store(picture(300, 600, Qt::green), "last.png"));
  // The size is checked only after the scroll animation to the new message has ended.
  ASSERT_TRUE(spinUntil([&] { return service.isHeld(hold) && !page->isAnimatingScroll(); }));
  page->list()->viewport()->repaint();
  settle();
  EXPECT_EQ(contentOf(last).size(), WindowsScaler::px(QSizeF(200, 100)));
  // Taking the count resets it, so the count read after the release covers only the growth of this
  // one picture.
  page->rowDelegate()->takeLayoutCount();
  ASSERT_TRUE(service.release(hold));
  ASSERT_NO_FATAL_FAILURE(waitForMedia());
  // The picture's size is read off the loop: wait for it, not for a turn.
  ASSERT_TRUE(spinUntil([&] {
    page->list()->viewport()->repaint();
    QCoreApplication::processEvents();
    return contentOf(last).size() == WindowsScaler::px(QSizeF(200, 400));
  }));
  settle();
  EXPECT_EQ(page->rowDelegate()->takeLayoutCount(), 1);
  // At the newest end the list stays there: the grown picture is in view whole.
  EXPECT_EQ(page->scrollOffset(), 0);
  EXPECT_LE(rowRect(last).bottom(), page->list()->viewport()->height());
}

// A row that grows out of view moves nothing in view: above it, or below it
// with the list scrolled back, also while the window is hidden or another
// page covers the room.
enum class Where { above, below };
enum class Cover { none, hidden, page };

// Posts the picture either before or after twenty texts, holds its download, scrolls it out of
// view and records the tops of the rows in view. It then releases the download under the given
// cover and checks that the picture's row grew and that no recorded top moved.
void checkGrowingOutOfView(ChatRoomMediaPageTest& t, Where where, Cover cover) {
  const std::string path = t.store(picture(300, 600, Qt::red), "grows.png");
  const auto texts = [&] {
    // Two-line texts give enough height for the picture's row to be scrolled fully out of view.
    for (int i = 0; i < 20; ++i) t.post("text", "message " + std::to_string(i) + "\nwith a second line", "");
  };
  if (where == Where::below) texts();
  const std::int64_t grows = t.post("image", "", path);
  if (where == Where::above) texts();
  auto hold = t.service.holdNext(CHAT_MEDIA_DOWNLOAD);
  ASSERT_NO_FATAL_FAILURE(t.openRoom());
  QScrollBar* bar = t.page->list()->verticalScrollBar();
  // The picture's row is drawn (its download asked for), then scrolled out of view.
  if (where == Where::above) bar->setValue(0);
  t.page->list()->viewport()->repaint();
  ASSERT_TRUE(spinUntil([&] { return t.service.isHeld(hold); }));
  // For below, the list moves up from the newest end by twice the row's height plus 40 pixels, so
  // the row sits under the viewport. For a 100-pixel row that is the maximum minus 240.
  bar->setValue(where == Where::above ? bar->maximum() / 2 : bar->maximum() - 2 * t.rowRect(grows).height() - 40);
  settle();
  const QRect viewport = t.page->list()->viewport()->rect();
  ASSERT_FALSE(t.rowRect(grows).intersects(viewport));
  // A positive offset means the list is not at its newest end, so the row's growth has to be
  // absorbed without keeping the end in view.
  ASSERT_GT(t.page->scrollOffset(), 0);
  std::map<std::int64_t, int> before;
  for (const ChatMessageItem& m : t.page->state().messages()) {
    if (t.rowRect(m.messageid()).intersects(viewport)) before[m.messageid()] = t.rowRect(m.messageid()).top();
  }
  ASSERT_GT(before.size(), 2u);
  const int grownFrom = t.rowRect(grows).height();

  if (cover == Cover::hidden) t.scaler->hide();
  if (cover == Cover::page) t.root->pages()->push(new QWidget);
  settle();
  ASSERT_TRUE(t.service.release(hold));
  // The cache must finish the download while the cover is still in place.
  ASSERT_TRUE(spinUntil([&] { return !MediaCache::isDownloading(QString::fromStdString(path)); }));
  settle();
  // The cover is lifted before waitForMedia, so the next frames draw the grown row.
  if (cover == Cover::hidden) t.scaler->show();
  if (cover == Cover::page) {
    ASSERT_TRUE(t.root->pages()->pop());
  }
  ASSERT_NO_FATAL_FAILURE(t.waitForMedia());

  EXPECT_GT(t.rowRect(grows).height(), grownFrom);
  for (const auto& [id, top] : before) EXPECT_EQ(t.rowRect(id).top(), top) << id;
}

TEST_F(ChatRoomMediaPageTest, ARowGrowingAboveTheViewMovesNothingInView) {
  checkGrowingOutOfView(*this, Where::above, Cover::none);
}

TEST_F(ChatRoomMediaPageTest, ARowGrowingBelowTheViewMovesNothingInView) {
  checkGrowingOutOfView(*this, Where::below, Cover::none);
}

TEST_F(ChatRoomMediaPageTest, ARowGrowingWhileTheWindowIsHiddenMovesNothingInView) {
  checkGrowingOutOfView(*this, Where::below, Cover::hidden);
}

TEST_F(ChatRoomMediaPageTest, ARowGrowingUnderAnotherPageMovesNothingInView) {
  checkGrowingOutOfView(*this, Where::below, Cover::page);
}


TEST_F(ChatRoomMediaPageTest, PictureWithThumbnails) {
  post("image", "", store(picture(640, 480, kTeal), "beach.png"), store(picture(200, 150, kTeal), "beach_t.png"));
  post("video", "3.4 MB", "/media/none/clip.mp4", store(picture(200, 150, kAmber), "clip_t.png"));
  // The file's content is a name and a size separated by a bar, with no thumbnail.
  post("file", "report.pdf|1.2 MB", store("%PDF-1.4", "report.pdf", "application/pdf"));
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRoom());
    ASSERT_NO_FATAL_FAILURE(waitForMedia());
    shoot("media-bubbles");
    // Dropping the scaler closes the room, so the next locale opens a fresh one built in that
    // language.
    scaler.reset();
    settle();
  }
}

TEST_F(ChatRoomMediaPageTest, PictureWithoutThumbnails) {
  // The full picture in the image bubble; only the grey box in the video's.
  post("image", "", store(picture(300, 400, kBlue, "JPEG"), "portrait.jpg", "image/jpeg"));
  post("video", "", "/media/none/clip2.mp4");
  post("file", "notes.txt", store("hello", "notes.txt", "text/plain"));
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRoom());
    ASSERT_NO_FATAL_FAILURE(waitForMedia());
    shoot("media-bubbles-no-thumbnail");
    scaler.reset();
    settle();
  }
}

TEST_F(ChatRoomMediaPageTest, PictureOfBrokenAndComingImages) {
  // No paths, a failed download, bytes that are no picture, and one still coming.
  post("image", "", "");
  post("image", "", "/media/404/gone.png");
  post("image", "", store("not a picture", "junk.png"));
  post("image", "", "/media/slow/coming.png");
  // That one gets no answer while the pictures are taken.
  service.setHandler(CHAT_MEDIA_DOWNLOAD, [this](const PBMessage& request) -> std::optional<PBMessage> {
    // Returning nullopt leaves this one request without a reply, and every other request goes to
    // the chat service's normal handler.
    if (request.chatmediadownloadrequest().mediapath() == "/media/slow/coming.png") return std::nullopt;
    return service.chat().handle(request);
  });
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRoom());
    // The picture is taken only after the slow download has been asked for and the failed one has
    // finished.
    ASSERT_TRUE(spinUntil([&] {
      page->list()->viewport()->repaint();
      QCoreApplication::processEvents();
      return downloadsOf("/media/slow/coming.png") >= 1 && !MediaCache::isDownloading("/media/404/gone.png") &&
             downloadsOf("/media/404/gone.png") >= 1;
    }));
    QTest::qWait(200);  // the undecodable one settles
    page->list()->viewport()->repaint();
    settle();
    shoot("media-broken");
    scaler.reset();
    settle();
  }
}

// A portrait, a landscape and a very tall picture in one room, each in its
// own shape, at the normal and the smallest height.
TEST_F(ChatRoomMediaPageTest, PictureOfPicturesInTheirShapes) {
  // A 60 by 3000 picture is far taller than any bubble. The shot after scrolling back shows it cut
  // off.
  post("image", "", store(picture(60, 3000, kAmber), "tall.png"));
  post("image", "", store(picture(300, 400, kBlue, "JPEG"), "portrait.jpg", "image/jpeg"));
  post("image", "", store(picture(640, 360, kTeal), "landscape.png"));
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRoom());
    ASSERT_NO_FATAL_FAILURE(waitForMedia());
    shoot("chat-picture-shapes");
    // Scrolled back: the tall one whole, cut at twice its width.
    page->list()->verticalScrollBar()->setValue(0);
    ASSERT_NO_FATAL_FAILURE(waitForMedia());
    shoot("chat-picture-shapes-2");
    // The list returns to its newest end before the window shrinks to 300 by 200.
    page->list()->verticalScrollBar()->setValue(page->list()->verticalScrollBar()->maximum());
    scaler->resize(300, 200);
    ASSERT_NO_FATAL_FAILURE(waitForMedia());
    shoot("chat-picture-shapes-minimum");
    scaler.reset();
    settle();
  }
}

// The question for a program, at the normal and the smallest height.
TEST_F(ChatRoomMediaPageTest, PictureOfTheQuestionBeforeAProgramOpens) {
  // The content has a plain name with no trailing characters, and a tap on the bubble opens the
  // question for the pictures.
  const std::int64_t file = post("file", "setup.exe|1 MB", store("MZ", "setup.exe", "application/octet-stream"));
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRoom());
    ASSERT_NO_FATAL_FAILURE(waitForMedia());
    const std::optional<QPoint> at = contentPoint(file);
    ASSERT_TRUE(at);
    tap(*at);
    ASSERT_NE(dialog(), nullptr);
    shoot("open-program-dialog");
    // The dialog stays open while the window shrinks, so the second picture shows it at the
    // smallest height.
    scaler->resize(300, 200);
    settle();
    shoot("open-program-dialog-minimum");
    scaler.reset();
    settle();
  }
}

}  // namespace
