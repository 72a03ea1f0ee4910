// Sending media from the chat room, against the local test service with the
// room page drawn offscreen and a scripted file picker: the room's progress
// overlay, the size limits, images re-compressed or sent as read with their
// thumbnails, videos with the host's thumbnail, files with their types, the
// fields of the messages, files that cannot be read, failures and a stalled
// upload, the size text and the MIME types, and the overlay's pictures.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "app/pages/chat/chat_file_picker.h"
#include "app/pages/chat/chat_media.h"
#include "app/pages/chat/chat_room_page.h"
#include "app/pages/vpn_home_page.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/tests/app_session.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/progress_overlay.h"
#include "app/ui/screenshot.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"
#include "engine/messenger.h"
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
using testing_support::ChatRooms;
using testing_support::spinUntil;
using testing_support::spinUntilSteady;

namespace {

// The room every send and stored message below goes to.
constexpr std::int64_t kRoom = ChatRooms::kSupportRoomId;
// The same device id is given to the API client and registered with the service as alice, so the
// service knows whose sends these are.
const std::string kDevice = "0123456789abcdef";

// Six rounds of processEvents with no wait on a condition; the room timers this file drives move
// only with clock->advance.
void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

// Registered once per process: the reset hands the picker an empty function, as TearDown does, so
// no scripted picker carries over.
const bool kResetRegistered = [] {
  testing_support::addProcessReset([] { app::chat::overrideFilePicker({}); });
  return true;
}();

// Completes at once with the scripted path; an empty path is what the cancelled-pick test answers
// with.
QCoro::Task<QString> scriptedPick(QString path) { co_return path; }

// A gradient rather than one colour: red runs across and green down from 0 to 254, since x * 255 /
// width never reaches 255 (1599 * 255 / 1600 is 254); blue stays at 128.
QByteArray imageBytes(int width, int height, const char* format) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, 128));
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// The decoded width and height, used to check thumbnail bounds and that a re-compressed image kept
// its full size.
QSize sizeOf(const QByteArray& image) { return QImage::fromData(image).size(); }

// Each test runs its own test service and app session; openRoom builds the room page in a 300x585
// window, the file picker is scripted, and the room's timers move only when the fake clock is
// advanced.
class ChatMediaSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kResetRegistered);
    ASSERT_TRUE(files.isValid());
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient(QString::fromStdString(kDevice)));
    clock = std::make_unique<testing_support::FakeClock>();
    // The override counts each call and answers with picked as it stands when the picker is asked,
    // so send sets picked before it taps.
    app::chat::overrideFilePicker([this](QWidget*) {
      ++pickerCalls;
      return scriptedPick(picked);
    });
  }

  // The toast text is cleared so the next test's currentText checks start from nothing; the clock
  // is released only after the last settle.
  void TearDown() override {
    app::chat::overrideFilePicker({});
    scaler.reset();
    app::ToastUtil::clear();
    settle();
    clock.reset();
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
  }

  // TolvoApp gets a start task that does nothing; the room is pushed over the app's first page, so
  // the stack holds two pages with the room on top.
  void openRoom() {
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<WindowsScaler>(root);
    scaler->resize(300, 585);
    scaler->show();
    settle();
    service.chat().registerDevice(kDevice, "alice");
    ChatRegisterResponse registration;
    registration.set_userid("alice");
    registration.set_alreadyregistered(true);
    page = new ChatRoomPage(kRoom, QStringLiteral("TolvoVPN 用户群"), QStringLiteral("group"), registration);
    root->pages()->push(page);
    // The page is the connection's context, so the status list stops growing once the page is
    // gone.
    QObject::connect(&page->state(), &app::chat::ChatRoomState::hudStatusChanged, page,
                     [this](const QString& status) { statuses << status; });
    // The state's reset signal marks the first load of messages; three frames then let the page
    // draw.
    QSignalSpy loaded(&page->state(), &app::chat::ChatRoomState::reset);
    ASSERT_TRUE(spinUntil([&] { return loaded.count() > 0; }));
    frames(3);
  }
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = files.filePath(name);
    QFile file(path);
    // Truncate makes a name reused in a loop hold only the new bytes.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    return path;
  }
  // A file of that size with nothing written in it (sparse where the file system allows).
  QString sized(const QString& name, qint64 size) {
    const QString path = files.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // resize extends the file without writing its bytes, so the 500 MiB cases need no real data.
    EXPECT_TRUE(file.resize(size));
    return path;
  }
  // Taps the attach button with the picker answering `path`, lets the 300 ms
  // pass and waits until the send has ended (its overlay closed).
  void send(const QString& path) {
    picked = path;
    statuses.clear();
    app::ToastUtil::clear();
    const int calls = pickerCalls;
    auto* attach = scaler->findChild<QAbstractButton*>(QStringLiteral("chatAttachButton"));
    ASSERT_NE(attach, nullptr);
    attach->click();
    settle();
    // The pick waits 300 ms on the fake clock, so right after the tap the picker has not been
    // asked yet.
    EXPECT_EQ(pickerCalls, calls);  // not before the 300 ms
    clock->advance(300ms);
    ASSERT_TRUE(spinUntil([&] { return pickerCalls == calls + 1; }));
    // When no overlay was shown this wait ends at once; a full send has up to 60 s to close its
    // overlay.
    ASSERT_TRUE(spinUntil([&] { return !page->state().isHUDShown(); }, 60s));
    settle();
  }
  const ChatSendMessageRequest* lastSend() const {
    // Kept in the mutable sends member because the returned pointer points into it; a later call
    // replaces the vector, so a pointer from an earlier call must not be used after it.
    sends = service.receivedOfType(CHAT_SEND_MESSAGE);
    return sends.empty() ? nullptr : &sends.back().chatsendmessagerequest();
  }
  QStringList uploadNames() const {
    QStringList names;
    // File names of all uploads, in the order the service received them.
    for (const auto& u : service.uploads()) names << u.fileName;
    return names;
  }
  // Each frame moves the fake clock by 16 ms and lets the events that releases run.
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      clock->advance(16ms);
      settle();
    }
  }
  app::OverlayHost* host() const { return app::OverlayHost::of(page); }
  // The overlays of the progress kind still on show (a closed one waits for its deletion).
  int shownProgressOverlays() const {
    int n = 0;
    // Counted by objectName and visibility, since a closed overlay can still be among the children
    // until it is deleted.
    for (QWidget* w : scaler->findChildren<QWidget*>(QStringLiteral("progressOverlay"))) n += w->isVisible() ? 1 : 0;
    return n;
  }
  QString overlayText() const {
    for (QWidget* w : scaler->findChildren<QWidget*>(QStringLiteral("progressOverlay"))) {
      // The text of the first visible overlay only, which after the room's is closed is the other
      // operation's.
      if (w->isVisible()) return w->findChild<QLabel*>(QStringLiteral("progressOverlayText"))->text();
    }
    return {};
  }
  void picture(const char* name) {
    // saveScreenshot gives the saved path; an empty one means nothing was written.
    EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name)).isEmpty());
  }

  QTemporaryDir files;
  QString picked;
  int pickerCalls = 0;
  QStringList statuses;
  // Mutable so the const lastSend can refill it.
  mutable std::vector<PBMessage> sends;
  engine::BinaryMessenger appEnd;
  // Built from appEnd, so it must stay declared after it; host_ is built on platformEnd in turn.
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host_{platformEnd};
  testing_support::TestService service;
  QTcpServer nodeListener;
  // Made in SetUp after the session starts and released last in TearDown.
  std::unique_ptr<testing_support::FakeClock> clock;
  std::unique_ptr<WindowsScaler> scaler;
  // Pointers into the widget tree built by openRoom; the test never deletes them itself.
  app::TolvoApp* root = nullptr;
  ChatRoomPage* page = nullptr;
};

// ---- The progress overlay

TEST_F(ChatMediaSendTest, TheOverlayFollowsItsTextAndProgressAndTheBackKeyLeavesItUp) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  auto& state = page->state();
  // A fresh overlay starts as a spinner, its progress -1 until a value is set.
  state.showProgressHUD(QStringLiteral("Compressing"));
  settle();
  ASSERT_TRUE(state.isHUDShown());
  EXPECT_EQ(shownProgressOverlays(), 1);
  EXPECT_EQ(overlayText(), QStringLiteral("Compressing"));
  EXPECT_EQ(state.hudProgress(), -1);
  state.setHUDStatus(QStringLiteral("Uploading"));
  state.setHUDProgress(42);
  EXPECT_EQ(overlayText(), QStringLiteral("Uploading"));
  EXPECT_EQ(state.hudProgress(), 42);

  // Neither the back key nor a tap on the mask closes it, nor the room under it.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // The key goes to the overlay host; both the overlay and the room under it stay.
  QCoreApplication::sendEvent(host(), &escape);
  settle();
  EXPECT_TRUE(state.isHUDShown());
  EXPECT_EQ(root->pages()->top(), page);

  // Showing again reuses the one overlay, back at the spinner.
  state.showProgressHUD(QStringLiteral("Sending"));
  settle();
  // showProgressHUD on an open overlay changes its text and puts the progress back to -1 instead
  // of opening a second overlay.
  EXPECT_EQ(shownProgressOverlays(), 1);
  EXPECT_EQ(overlayText(), QStringLiteral("Sending"));
  EXPECT_EQ(state.hudProgress(), -1);
}

TEST_F(ChatMediaSendTest, DismissingClosesOnlyTheRoomsOwnOverlayHoweverOftenItIsCalled) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  auto& state = page->state();
  // Nothing shown: nothing happens, the room stays.
  state.dismissHUD();
  state.dismissHUD();
  settle();
  EXPECT_EQ(root->pages()->top(), page);
  EXPECT_EQ(root->pages()->depth(), 2);

  state.showProgressHUD(QStringLiteral("Uploading"));
  // Another operation's overlay above the room's, and a page pushed over the room.
  auto other = app::showProgressOverlay(host(), QStringLiteral("other"));
  // other is an overlay opened by another caller on the same host, above the room's; cover is a
  // page pushed over the room.
  auto* cover = new QWidget;
  root->pages()->push(cover);
  settle();
  EXPECT_EQ(shownProgressOverlays(), 2);

  // Repeated dismissals close only the room's overlay; the other overlay and the page over the
  // room stay, at depth 3.
  for (int i = 0; i < 3; ++i) state.dismissHUD();
  settle();
  EXPECT_FALSE(state.isHUDShown());
  EXPECT_TRUE(other.isShown());
  EXPECT_EQ(overlayText(), QStringLiteral("other"));
  EXPECT_EQ(root->pages()->top(), cover);
  EXPECT_EQ(root->pages()->depth(), 3);
  // The other overlay and cover are removed so the room is back on top.
  other.close();
  root->pages()->pop();
  settle();
  EXPECT_EQ(root->pages()->top(), page);
}

TEST_F(ChatMediaSendTest, AClosedRoomOpensNoOverlayAndClosesItsOwn) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  page->state().showProgressHUD(QStringLiteral("Uploading"));
  settle();
  ASSERT_EQ(shownProgressOverlays(), 1);
  // QPointer because closing may delete the page; the late call is tried only if the page object
  // still exists.
  QPointer<ChatRoomPage> room(page);
  page->close();
  ASSERT_TRUE(spinUntil([&] { return shownProgressOverlays() == 0; }));
  EXPECT_EQ(qobject_cast<app::VpnHomePage*>(root->pages()->top()) != nullptr, true);
  if (room) {
    // A room already closed opens no new overlay when asked.
    room->state().showProgressHUD(QStringLiteral("late"));
    settle();
    EXPECT_EQ(shownProgressOverlays(), 0);
  }
}

// ---- Sending

TEST_F(ChatMediaSendTest, TheSizeLimitsHoldAtTheirEdges) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  // Limits in bytes: 20 MiB (20971520) for images, allowed exactly and refused one byte over, also
  // with an upper-case extension; 500 MiB (524288000) for videos and other files, so a 30 MiB PDF
  // goes through and 524288001 is refused. The toast names the limit in MB.
  const struct {
    const char* name;
    qint64 size;
    const char* refusedWith;  // the max value, or null when it is sent
    const char* type;
  } cases[] = {
      {"exact.jpg", 20971520, nullptr, "image"},
      {"over.jpg", 20971521, "20", nullptr},
      {"over.PNG", 20971521, "20", nullptr},
      {"report.pdf", 30LL * 1024 * 1024, nullptr, "file"},
      {"huge.mp4", 524288001, "500", nullptr},
      {"huge.zip", 524288001, "500", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t uploadsBefore = service.uploads().size();
    const int sendsBefore = service.countReceived(CHAT_SEND_MESSAGE);
    ASSERT_NO_FATAL_FAILURE(send(sized(QString::fromLatin1(c.name), c.size)));
    if (c.refusedWith) {
      EXPECT_EQ(app::ToastUtil::currentText(),
                QStringLiteral("The file is too large (at most %1 MB)").arg(QString::fromLatin1(c.refusedWith)));
      EXPECT_EQ(service.uploads().size(), uploadsBefore);
      EXPECT_EQ(service.countReceived(CHAT_SEND_MESSAGE), sendsBefore);
      // A refused file opens no overlay, so no status was ever set.
      EXPECT_TRUE(statuses.isEmpty());  // no overlay
    } else {
      EXPECT_EQ(app::ToastUtil::currentText(), QString());
      ASSERT_GT(service.uploads().size(), uploadsBefore);
      // The upload carries every byte of the sparse file.
      EXPECT_EQ(service.uploads().back().body.size(), c.size);
      ASSERT_NE(lastSend(), nullptr);
      EXPECT_EQ(lastSend()->messagetype(), c.type);
    }
  }
}

TEST_F(ChatMediaSendTest, ImagesAreRecompressedOrSentAsReadWithTheirThumbnails) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  const QByteArray png = imageBytes(1600, 900, "png");
  const QByteArray jpeg = imageBytes(800, 1200, "jpeg");
  // A short header and filler bytes; the cases expect no thumbnail from them, and the file goes up
  // unchanged.
  const QByteArray heic = QByteArray("\x00\x00\x00\x18" "ftypheic", 12) + QByteArray(3000, 'h');
  // uploadName shows the renames: a re-compressed PNG becomes the name up to its first dot plus
  // .jpg ("holiday.photo.png" to "holiday.jpg"), while a file sent as read keeps its name with the
  // extension lower-cased ("photo.JPG" to "photo.jpg"). The undecodable PNG and the SVG go up as
  // read, without a thumbnail.
  const struct {
    const char* name;
    QByteArray bytes;
    const char* uploadName;
    const char* mimeType;
    bool recompressed;   // else the bytes go up as read
    bool thumbnail;      // a thumbnail went up first
    const char* firstStatus;
  } cases[] = {
      {"A.PNG", png, "A.jpg", "image/jpeg", true, true, "Compressing image…"},
      {"holiday.photo.png", png, "holiday.jpg", "image/jpeg", true, true, "Compressing image…"},
      {"photo.JPG", jpeg, "photo.jpg", "image/jpeg", false, true, "Preparing image…"},
      {"scan.jpeg", jpeg, "scan.jpeg", "image/jpeg", false, true, "Preparing image…"},
      {"IMG_1.HEIC", heic, "IMG_1.heic", "image/heic", false, false, "Preparing image…"},
      {"still.heif", heic, "still.heif", "image/heif", false, false, "Preparing image…"},
      {"broken.png", QByteArray("\x89PNG\r\n\x1a\nnot really", 18), "broken.png", "image/png", false, false,
       "Compressing image…"},
      {"drawing.svg", QByteArray("<svg"), "drawing.svg", "image/svg", false, false, "Compressing image…"},
  };
  // The sender's own pushes (which the room marks read as it does every
  // push) stay away, so that only the sends could mark anything read.
  service.setChatPushSkipsSender(true);
  // A reply prepared before stays prepared after each.
  const std::int64_t answered = service.chat().addMessage(kRoom, "alice", "reply to me");
  // The reply target and the load's own read receipt are set up before the loop; readMarks records
  // the count every send must leave unchanged.
  page->state().loadMessages();
  ASSERT_TRUE(spinUntil([&] { return page->state().indexOf(answered) >= 0; }));
  // Advancing by the quiet time lets the load send its one read receipt.
  clock->advance(app::chat::kReadReceiptQuiet);
  ASSERT_TRUE(spinUntil([&] { return service.countReceived(CHAT_READ_RECEIPT) >= 1; }));  // the load's own
  page->state().setReplyTo(page->state().messages()[static_cast<std::size_t>(page->state().indexOf(answered))]);
  const int readMarks = service.countReceived(CHAT_READ_RECEIPT);
  // Thumbnails go up as thumb_ followed by digits and .jpg; the next checks pin the digits to the
  // fake clock's milliseconds.
  const QRegularExpression thumbName(QStringLiteral("^thumb_\\d+\\.jpg$"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = service.uploads().size();
    ASSERT_NO_FATAL_FAILURE(send(write(QString::fromUtf8(c.name), c.bytes)));
    EXPECT_EQ(app::ToastUtil::currentText(), QString());
    const auto& uploads = service.uploads();
    // Two uploads with a thumbnail, the thumbnail first, otherwise one.
    ASSERT_EQ(uploads.size(), before + (c.thumbnail ? 2 : 1));
    QString thumbnailPath;
    if (c.thumbnail) {
      const auto& thumb = uploads[before];
      EXPECT_TRUE(thumbName.match(thumb.fileName).hasMatch()) << thumb.fileName.toStdString();
      EXPECT_EQ(thumb.fileName, QStringLiteral("thumb_%1.jpg").arg(clock->nowMs()));
      EXPECT_EQ(thumb.mimeType, "image/jpeg");
      const QSize box = sizeOf(thumb.body);
      // The thumbnail fits 600x600 with its long side at 599 or 600: 1600x900 scales to about
      // 600x337 and 800x1200 to 400x600, and 599 allows for rounding.
      EXPECT_TRUE(box.width() <= 600 && box.height() <= 600 && std::max(box.width(), box.height()) >= 599)
          << box.width() << "x" << box.height();
      thumbnailPath = thumb.mediaPath;
    }
    const auto& image = uploads.back();
    EXPECT_EQ(image.fileName, QString::fromUtf8(c.uploadName));
    EXPECT_EQ(image.mimeType, c.mimeType);
    if (c.recompressed) {
      // Re-compressed at its full 1600x900, and the body starts with the JPEG start-of-image
      // marker.
      EXPECT_EQ(sizeOf(image.body), QSize(1600, 900));  // the full size, as a JPEG
      EXPECT_TRUE(image.body.startsWith("\xff\xd8"));
    } else {
      EXPECT_EQ(image.body, c.bytes);
    }
    // Every image send shows compressing first, then its own step, then uploading and sending.
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("Compressing image…"), QString::fromUtf8(c.firstStatus),
                                     QStringLiteral("Uploading image…"), QStringLiteral("Sending…")}));

    const ChatSendMessageRequest* sent = lastSend();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->roomid(), kRoom);
    EXPECT_EQ(sent->messagetype(), "image");
    // An image message carries no text, and no reply id even though a reply is prepared.
    EXPECT_EQ(sent->content(), "");
    EXPECT_EQ(QString::fromStdString(sent->mediapath()), image.mediaPath);
    EXPECT_EQ(QString::fromStdString(sent->mediathumbnailpath()), thumbnailPath);
    EXPECT_EQ(sent->replytomsgid(), 0);
    EXPECT_EQ(sent->mentions_size(), 0);
    // In the list at the newest end; the reply is still prepared.
    ASSERT_FALSE(page->state().messages().empty());
    // front() holds the newest message, and it is this send's.
    EXPECT_EQ(page->state().messages().front().mediapath(), sent->mediapath());
    EXPECT_EQ(page->state().replyToMessageId(), std::optional<std::int64_t>(answered));
  }
  // No read receipt for the media messages, however long the room stays quiet.
  clock->advance(app::chat::kReadReceiptQuiet);
  settle();
  // Even after the quiet time the count stays at readMarks: no media send led to a read receipt.
  EXPECT_EQ(service.countReceived(CHAT_READ_RECEIPT), readMarks);
}

TEST_F(ChatMediaSendTest, AVideoGoesUpAfterTheHostsThumbnail) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  // 12 header bytes plus 300000 filler bytes, 300012 in all.
  const QByteArray clip = QByteArray("\x00\x00\x00\x20" "ftypisom", 12) + QByteArray(300000, 'v');
  const QByteArray preview = imageBytes(300, 169, "jpeg");
  std::vector<std::pair<std::string, int>> asked;
  bool answerThumbnail = true;
  // Each thumbnail call is recorded with maxWidth and quality packed into one number; 300 * 1000 +
  // 70 = 300070 means width 300 and quality 70.
  host_.thumbnail = [&](const std::string& path, int32_t maxWidth, int32_t quality) {
    asked.emplace_back(path, maxWidth * 1000 + quality);
    return answerThumbnail ? std::vector<uint8_t>(preview.begin(), preview.end()) : std::vector<uint8_t>();
  };
  const QString path = write(QStringLiteral("Trip.Final.MP4"), clip);
  ASSERT_NO_FATAL_FAILURE(send(path));
  EXPECT_EQ(app::ToastUtil::currentText(), QString());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(QString::fromStdString(asked[0].first), path);
  EXPECT_EQ(asked[0].second, 300 * 1000 + 70);
  ASSERT_EQ(service.uploads().size(), 2u);
  EXPECT_EQ(service.uploads()[0].fileName, QStringLiteral("thumb_%1.jpg").arg(clock->nowMs()));
  EXPECT_EQ(service.uploads()[0].mimeType, "image/jpeg");
  EXPECT_EQ(service.uploads()[0].body, preview);
  // Unlike images, the video keeps its name as picked, upper-case extension included, while its
  // type is still video/mp4.
  EXPECT_EQ(service.uploads()[1].fileName, QStringLiteral("Trip.Final.MP4"));
  EXPECT_EQ(service.uploads()[1].mimeType, "video/mp4");
  EXPECT_EQ(service.uploads()[1].body, clip);
  // The overlay starts at uploading, switches to extracting the thumbnail and then back.
  EXPECT_EQ(statuses, (QStringList{QStringLiteral("Uploading video…"), QStringLiteral("Extracting thumbnail…"),
                                   QStringLiteral("Uploading video…"), QStringLiteral("Sending…")}));
  const ChatSendMessageRequest* sent = lastSend();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->messagetype(), "video");
  // The text is the size: 300012 / 1024 is 292.98, shown as "293.0 KB".
  EXPECT_EQ(sent->content(), app::chat::formatFileSize(clip.size()).toStdString());
  EXPECT_EQ(sent->content(), "293.0 KB");
  EXPECT_EQ(QString::fromStdString(sent->mediapath()), service.uploads()[1].mediaPath);
  EXPECT_EQ(QString::fromStdString(sent->mediathumbnailpath()), service.uploads()[0].mediaPath);
  EXPECT_EQ(sent->replytomsgid(), 0);

  // No thumbnail from the host: the upload reply's (empty) thumbnail path.
  answerThumbnail = false;
  // With an empty answer from the host no thumbnail goes up, so only one more upload is made,
  // three in all, and the message's thumbnail path is empty.
  ASSERT_NO_FATAL_FAILURE(send(write(QStringLiteral("b.webm"), clip)));
  EXPECT_EQ(app::ToastUtil::currentText(), QString());
  ASSERT_EQ(service.uploads().size(), 3u);
  EXPECT_EQ(service.uploads()[2].mimeType, "video/webm");
  EXPECT_EQ(lastSend()->mediathumbnailpath(), "");
  EXPECT_EQ(page->state().messages().front().mediapath(), lastSend()->mediapath());
}

TEST_F(ChatMediaSendTest, FilesGoUpWithTheirTypeAndSizeText) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  // Content is the file name, a '|' and its size text; 1280 bytes is 1.25 KB shown as 1.3, and
  // 1048575 stays in KB as 1024.0. gz and names without an extension get application/octet-stream,
  // while "Notes.MD" is looked up as md.
  const struct {
    const char* name;
    qint64 size;
    const char* mimeType;
    const char* content;
  } cases[] = {
      {"archive.tar.gz", 2048, "application/octet-stream", "archive.tar.gz|2.0 KB"},
      {"Notes.MD", 1280, "text/markdown", "Notes.MD|1.3 KB"},
      {"empty.txt", 0, "text/plain", "empty.txt|0 B"},
      {"README", 10, "application/octet-stream", "README|10 B"},
      {"app.log", 1048575, "text/plain", "app.log|1024.0 KB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(send(write(QString::fromLatin1(c.name), QByteArray(c.size, 'f'))));
    EXPECT_EQ(app::ToastUtil::currentText(), QString());
    ASSERT_FALSE(service.uploads().empty());
    EXPECT_EQ(service.uploads().back().fileName, QString::fromLatin1(c.name));
    EXPECT_EQ(service.uploads().back().mimeType, c.mimeType);
    EXPECT_EQ(service.uploads().back().body.size(), c.size);
    // Files have no preparing step: the uploading status is set twice, then sending.
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("Uploading file…"), QStringLiteral("Uploading file…"),
                                     QStringLiteral("Sending…")}));
    const ChatSendMessageRequest* sent = lastSend();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->messagetype(), "file");
    EXPECT_EQ(sent->content(), c.content);
    EXPECT_EQ(QString::fromStdString(sent->mediapath()), service.uploads().back().mediaPath);
    // Files carry no thumbnail path.
    EXPECT_EQ(sent->mediathumbnailpath(), "");
  }
}

TEST_F(ChatMediaSendTest, ACancelledPickDoesNothingAndTheFocusLeavesTheInput) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  // The window must be active for the input to hold focus, which is what this test checks.
  scaler->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(scaler.get()));
  page->input()->setFocus();
  settle();
  ASSERT_TRUE(page->input()->hasFocus());
  // An empty path is a cancelled pick.
  ASSERT_NO_FATAL_FAILURE(send(QString()));
  // The input loses focus even though nothing is sent.
  EXPECT_FALSE(page->input()->hasFocus());
  EXPECT_TRUE(statuses.isEmpty());
  EXPECT_EQ(app::ToastUtil::currentText(), QString());
  EXPECT_TRUE(service.uploads().empty());
  EXPECT_EQ(service.countReceived(CHAT_SEND_MESSAGE), 0);
}

TEST_F(ChatMediaSendTest, APickedFileThatCannotBeReadEndsInTheFailureBar) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  // A folder named like an image, a FIFO, a device and a path that does not exist all get the same
  // message, ending with the bare file name.
  QDir(files.path()).mkdir(QStringLiteral("folder.png"));
  const QString fifo = files.filePath(QStringLiteral("pipe.txt"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const struct {
    const char* name;
    QString path;
    const char* failure;
  } cases[] = {
      {"a folder", files.filePath(QStringLiteral("folder.png")), "Sending failed: not a regular file: folder.png"},
      {"a pipe", fifo, "Sending failed: not a regular file: pipe.txt"},
      {"a device", QStringLiteral("/dev/zero"), "Sending failed: not a regular file: zero"},
      {"gone", files.filePath(QStringLiteral("gone.pdf")), "Sending failed: not a regular file: gone.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(send(c.path));
    EXPECT_EQ(app::ToastUtil::currentText(), QString::fromLatin1(c.failure));
  }
  // None of the four reached an upload or a send.
  EXPECT_TRUE(service.uploads().empty());
  EXPECT_EQ(service.countReceived(CHAT_SEND_MESSAGE), 0);
}

TEST_F(ChatMediaSendTest, AFileThatGrowsPastTheLimitAfterTheCheckIsRefused) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  const QString path = write(QStringLiteral("grows.mp4"), QByteArray(1000, 'v'));
  // The host's thumbnail comes while the file grows past 500 MiB.
  host_.thumbnail = [&](const std::string&, int32_t, int32_t) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadWrite));
    EXPECT_TRUE(file.resize(524288001));
    return std::vector<uint8_t>();
  };
  // The thumbnail call grows the file to 524288001 bytes, one over 500 MiB, after the first size
  // check; the refusal shows the size is checked again before the upload.
  ASSERT_NO_FATAL_FAILURE(send(path));
  EXPECT_EQ(app::ToastUtil::currentText(), QStringLiteral("The file is too large (at most 500 MB)"));
  EXPECT_TRUE(service.uploads().empty());
  EXPECT_EQ(service.countReceived(CHAT_SEND_MESSAGE), 0);
}

TEST_F(ChatMediaSendTest, FailuresShowTheirTextAndCloseTheOverlay) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  const QString path = write(QStringLiteral("a.txt"), "hello");
  // A 500 answer with a body: its text ends the failure message.
  service.setUploadAnswer(testing_support::TestService::HttpAnswer{500, "disk full"});
  ASSERT_NO_FATAL_FAILURE(send(path));
  EXPECT_EQ(app::ToastUtil::currentText(), QStringLiteral("Sending failed: Exception: upload failed: disk full"));
  EXPECT_EQ(shownProgressOverlays(), 0);
  EXPECT_EQ(service.countReceived(CHAT_SEND_MESSAGE), 0);

  // A 200 answer that is not JSON fails too; the toast starts with the reason and goes on with
  // more text.
  service.setUploadAnswer(testing_support::TestService::HttpAnswer{200, "<html>"});
  ASSERT_NO_FATAL_FAILURE(send(path));
  EXPECT_TRUE(app::ToastUtil::currentText().startsWith(QStringLiteral("Sending failed: upload answer is not JSON: ")))
      << app::ToastUtil::currentText().toStdString();

  // The upload went up, the send was refused: nothing in the list.
  service.setUploadAnswer(std::nullopt);
  // The upload answers normally again after nullopt; this handler refuses the send itself.
  service.setHandler(CHAT_SEND_MESSAGE, [](const PBMessage&) {
    PBMessage reply;
    reply.set_error("room closed");
    return std::optional<PBMessage>(reply);
  });
  const std::size_t count = page->state().messages().size();
  ASSERT_NO_FATAL_FAILURE(send(path));
  EXPECT_EQ(app::ToastUtil::currentText(), QStringLiteral("Sending failed: Exception: room closed"));
  // The refused send leaves the message list as it was, and its overlay is closed.
  EXPECT_EQ(page->state().messages().size(), count);
  EXPECT_EQ(shownProgressOverlays(), 0);
}

TEST_F(ChatMediaSendTest, AStalledUploadFailsAfter30SecondsOfSilence) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  // The service accepts connections but then stops moving data.
  service.setStallConnections(true);
  picked = write(QStringLiteral("stuck.pdf"), QByteArray(200000, 'p'));
  const int accepted = service.connectionsAccepted();
  // showMediaPicker instead of send(), since send waits for the overlay to close and here it
  // closes only after the clock is advanced.
  page->state().showMediaPicker();
  clock->advance(300ms);
  ASSERT_TRUE(spinUntil([&] { return service.connectionsAccepted() > accepted; }));
  // What the socket takes goes out first; then nothing moves. Each byte sent
  // sets the stall timer again, reported from the network thread, so "nothing
  // moves" is 300 ms without a new timer.
  ASSERT_TRUE(spinUntilSteady([&] { return clock->oneShotDelays().size(); }, 300ms));
  ASSERT_TRUE(page->state().isHUDShown());
  // 29 s of silence keeps the overlay; the 30th second ends the upload.
  clock->advance(29s);
  settle();
  EXPECT_TRUE(page->state().isHUDShown());
  clock->advance(1s);
  ASSERT_TRUE(spinUntil([&] { return !page->state().isHUDShown(); }));
  settle();
  EXPECT_EQ(app::ToastUtil::currentText(),
            QStringLiteral("Sending failed: upload stalled: nothing sent or received for 30 s"));
  EXPECT_EQ(service.countReceived(CHAT_SEND_MESSAGE), 0);
}

TEST_F(ChatMediaSendTest, ARoomClosedDuringASendStillSendsButInsertsNothing) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  // The send request is held at the service, so the room can be closed while its reply is out.
  const auto hold = service.holdNext(CHAT_SEND_MESSAGE);
  picked = write(QStringLiteral("late.txt"), "late");
  page->state().showMediaPicker();
  clock->advance(300ms);
  ASSERT_TRUE(spinUntil([&] { return service.isHeld(hold); }));
  // Closing removes the room's overlay at once, before the reply.
  page->close();
  ASSERT_TRUE(spinUntil([&] { return shownProgressOverlays() == 0; }));
  EXPECT_TRUE(service.release(hold));
  settle();
  // The held send went through after release, stored as "late.txt|4 B", and no failure toast
  // appears.
  EXPECT_EQ(service.chat().messagesOf(kRoom).back().content(), "late.txt|4 B");
  EXPECT_EQ(app::ToastUtil::currentText(), QString());
}

TEST_F(ChatMediaSendTest, Pictures) {
  // A message from bob so the room behind the overlay has content in the pictures.
  service.chat().addMessage(kRoom, "bob", "Could you send the screenshot?");
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRoom());
    // Shown in each locale with its localized texts; four frames let the spinner move before the
    // picture.
    page->state().showProgressHUD(app::tr("chat_compressingImage"));
    frames(4);
    picture("media-overlay-spinner");
    page->state().setHUDStatus(app::tr("chat_uploadingImage"));
    // A fractional progress value, set after the status text.
    page->state().setHUDProgress(42.7);
    frames(2);
    picture("media-overlay-progress");
    page->state().dismissHUD();
    // The window goes at the end of each round, so openRoom builds a new one in the next locale.
    scaler.reset();
    settle();
  }
}

// ---- The size text and the types

TEST(ChatMediaRules, SizeTexts) {
  // Units step by 1024 with one decimal above bytes: 1023 stays "1023 B", 1536 is "1.5 KB",
  // 1048575 is "1024.0 KB" since it is below 1 MiB, and GB is the largest unit, so 5 TiB is
  // "5120.0 GB".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},         {1280, "1.3 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},      {1024 * 1024 * 5 / 2, "2.5 MB"},
      {524288000, "500.0 MB"}, {1073741823, "1024.0 MB"}, {1LL << 30, "1.0 GB"}, {(1LL << 30) * 3 / 2 + 1, "1.5 GB"},
      {5LL << 40, "5120.0 GB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(app::chat::formatFileSize(bytes), QString::fromLatin1(text)) << bytes;
  }
}

TEST(ChatMediaRules, KindsAndMimeTypes) {
  using namespace app::chat;
  // extensionOf lower-cases the part after the last dot, takes the whole name when there is no dot
  // ("README" gives "readme") and gives nothing after a trailing dot.
  EXPECT_EQ(extensionOf(QStringLiteral("A.PNG")), QStringLiteral("png"));
  EXPECT_EQ(extensionOf(QStringLiteral("archive.tar.gz")), QStringLiteral("gz"));
  EXPECT_EQ(extensionOf(QStringLiteral("README")), QStringLiteral("readme"));
  EXPECT_EQ(extensionOf(QStringLiteral("trailing.")), QString());
  for (const char* e : {"jpg", "jpeg", "png", "gif", "webp", "heic", "heif", "bmp", "tiff", "tif", "svg"}) {
    EXPECT_TRUE(isImageExtension(QString::fromLatin1(e))) << e;
    EXPECT_FALSE(isVideoExtension(QString::fromLatin1(e))) << e;
  }
  for (const char* e : {"mp4", "mov", "avi", "webm", "mkv", "3gp", "m4v", "flv", "wmv", "ts"}) {
    EXPECT_TRUE(isVideoExtension(QString::fromLatin1(e))) << e;
    EXPECT_FALSE(isImageExtension(QString::fromLatin1(e))) << e;
  }
  // The sets take the lower-cased extension.
  EXPECT_FALSE(isImageExtension(QStringLiteral("PNG")));
  EXPECT_FALSE(isImageExtension(QStringLiteral("pdf")));
  EXPECT_FALSE(isVideoExtension(QString()));

  // The lookup is exact and case-sensitive: "PDF" and unlisted extensions such as gz give
  // application/octet-stream.
  const std::pair<const char*, const char*> types[] = {
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"zip", "application/zip"},
      {"rar", "application/x-rar-compressed"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"aac", "audio/aac"},
      {"log", "text/plain"},
      {"md", "text/markdown"},
      {"gz", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"PDF", "application/octet-stream"},
  };
  for (const auto& [extension, type] : types) {
    EXPECT_EQ(mimeTypeForExtension(QString::fromLatin1(extension)), QString::fromLatin1(type)) << extension;
  }
}

TEST(ChatMediaRules, OneTestOfTheMediumByMessageTypeAndByExtension) {
  using namespace app::chat;
  // Message types match exactly: another case, a plural or a trailing space is no media.
  const std::pair<const char*, MediaKind> types[] = {
      {"image", MediaKind::image}, {"video", MediaKind::video}, {"file", MediaKind::file},
      {"text", MediaKind::none},   {"system", MediaKind::none}, {"", MediaKind::none},
      {"Image", MediaKind::none},  {"files", MediaKind::none},  {"image ", MediaKind::none},
  };
  for (const auto& [type, kind] : types) {
    EXPECT_EQ(mediaKindOfType(type), kind) << type;
    EXPECT_EQ(isMediaType(type), kind != MediaKind::none) << type;
  }
  // A picked file: a video first, then an image, everything else a file.
  const std::pair<const char*, MediaKind> extensions[] = {
      {"mp4", MediaKind::video}, {"ts", MediaKind::video},    {"png", MediaKind::image}, {"svg", MediaKind::image},
      {"heic", MediaKind::image}, {"pdf", MediaKind::file},   {"", MediaKind::file},     {"MP4", MediaKind::file},
  };
  // An upper-case extension counts as a file, since the extension sets hold lower-case names only.
  for (const auto& [extension, kind] : extensions) {
    EXPECT_EQ(mediaKindOfExtension(QString::fromLatin1(extension)), kind) << extension;
  }
  // Only jpg, jpeg, heic and heif go up as read, and only when lower-cased.
  for (const char* e : {"jpg", "jpeg", "heic", "heif"}) EXPECT_TRUE(isSentAsRead(QString::fromLatin1(e))) << e;
  for (const char* e : {"png", "gif", "JPG", ""}) EXPECT_FALSE(isSentAsRead(QString::fromLatin1(e))) << e;
}

}  // namespace
