// An administrator's actions on a user, from a tap on a message's avatar in
// the room page against the local test service: who gets the sheet, the
// profile with its devices, and moving a user's messages into the private
// room, with the dialog, the overlay and the pages that open.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>

#include "app/pages/chat/chat_message_model.h"
#include "app/pages/chat/chat_message_row.h"
#include "app/pages/chat/chat_room_page.h"
#include "app/pages/chat/chat_user_detail.h"
#include "app/tests/chat_session.h"
#include "app/ui/action_sheet.h"
#include "app/ui/app_dialog.h"
#include "app/ui/overlay_host.h"
#include "app/ui/progress_overlay.h"
#include "app/ui/theme.h"

using app::chat::ChatRoomPage;
using app::chat::RowHit;
using app::chat::internal::UserDetailPage;
using testing_support::ChatRooms;
using testing_support::spinUntil;

namespace {

constexpr std::int64_t kRoom = ChatRooms::kSupportRoomId;
// The two other users' device ids. SetUp registers carol's as an administrator, so her avatar must
// bring no sheet, while bob stays a plain user whose avatar does.
const std::string kBobDevice = "fedcba9876543210";
const std::string kCarolDevice = "00aa11bb22cc33dd";

// Each test starts with a client already connected to the local test service. Bob and carol are
// registered here. Alice is the viewer, and openRoom registers her because her administrator flag
// changes from test to test.
class UserActionsTest : public testing_support::ChatSession {
 protected:
  void SetUp() override {
    ChatSession::SetUp();
    // ASSERT_NO_FATAL_FAILURE ends SetUp at the first fatal failure inside startClient, so no
    // device is registered after a failed start.
    ASSERT_NO_FATAL_FAILURE(startClient());
    service.chat().registerDevice(kBobDevice, "bob");
    service.chat().registerDevice(kCarolDevice, "carol", /*admin=*/true);
  }

  // Opens a room as alice over the home page and waits for its first page.
  void openRoom(bool admin, const QString& type = QStringLiteral("group"), std::int64_t roomId = kRoom) {
    // A root is built only while none exists. Tests that reset scaler get a fresh root on the next
    // call, but a second call without a reset pushes the new room over the old one.
    if (!scaler) {
      ASSERT_NO_FATAL_FAILURE(openRoot());
    }
    // Alice's device is registered again with the wanted flag, and the registration handed to the
    // page carries the same flag. The service's view of her rights and the page's view therefore
    // agree.
    service.chat().registerDevice(testing_support::kChatDevice, "alice", admin);
    ChatRegisterResponse registration;
    registration.set_userid("alice");
    registration.set_isadmin(admin);
    registration.set_alreadyregistered(true);
    // The close callback only counts. The move test uses that count to prove the source room was
    // never closed by it.
    page = new ChatRoomPage(roomId, QStringLiteral("TolvoVPN 用户群"), type, registration, [this] { ++closedCalls; });
    root->pages()->push(page);
    // The state's reset signal is taken as the sign that the first page of messages has arrived.
    // spinUntil fails the assertion if it never comes.
    QSignalSpy loaded(&page->state(), &app::chat::ChatRoomState::reset);
    ASSERT_TRUE(spinUntil([&] { return loaded.count() > 0; }));
    settle();
  }
  // Taps the avatar of a loaded message.
  void tapAvatar(std::int64_t messageId) {
    // rowOfMessage returns a negative row when the message is not among the loaded rows, and the
    // assertion stops the helper there.
    const int row = page->model()->rowOfMessage(messageId);
    ASSERT_GE(row, 0);
    const QRect rect = page->list()->visualRect(page->model()->index(row));
    const ChatMessageItem* message = page->model()->messageOfRow(row);
    // The test does not know where the avatar is drawn, so it scans the row in steps of 2 pixels
    // from (1, 1), away from the edge. It asks the delegate's own hitTest at each point and clicks
    // the first point that hits the avatar. For example, a 300×60 row is probed at up to 150×30
    // points.
    for (int y = 1; y < rect.height(); y += 2) {
      for (int x = 1; x < rect.width(); x += 2) {
        if (page->rowDelegate()->hitTest(*message, rect.width(), QPoint(x, y)) != RowHit::Avatar) continue;
        // The hit point is relative to the row, so the row's top-left is added to turn it into a
        // viewport coordinate.
        QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, rect.topLeft() + QPoint(x, y));
        settle();
        return;
      }
    }
    // Reached only when no probed point hits the avatar.
    FAIL() << "no avatar on message " << messageId;
  }
  // Several sheets with this name can be children at once. The last one in findChildren order that
  // is not dismissed counts as shown, and nullptr means no sheet is open.
  app::ActionSheet* sheet() const {
    app::ActionSheet* shown = nullptr;
    for (auto* s : scaler->findChildren<app::ActionSheet*>(QStringLiteral("chatUserActions"))) {
      if (!s->isDismissed()) shown = s;
    }
    return shown;
  }
  // An empty list when no sheet is shown, so comparisons fail with a readable difference instead
  // of dereferencing null.
  QStringList sheetTexts() const {
    QStringList texts;
    if (app::ActionSheet* s = sheet()) {
      for (int i = 0; i < s->rowCount(); ++i) texts << s->row(i)->text();
    }
    return texts;
  }
  app::AppDialog* dialog() const {
    // Dialogs are looked up on the room page's overlay host, and the last one in the list is the
    // one returned.
    const auto shown = app::shownDialogs(app::OverlayHost::of(page));
    return shown.isEmpty() ? nullptr : shown.last();
  }
  // The progress overlay is checked on the root's host, not the page's.
  bool overlayShown() const { return app::isProgressOverlayShown(app::OverlayHost::of(root)); }
  QString overlayText() const {
    // Labels with this name that are not visible are skipped. An empty string means no overlay
    // text is showing.
    for (auto* text : scaler->findChildren<QLabel*>(QStringLiteral("progressOverlayText"))) {
      if (text->isVisible()) return text->text();
    }
    return {};
  }
  // Opens the sheet on bob's message and chooses the move, up to the dialog.
  void askTransfer(std::int64_t bobMessage) {
    ASSERT_NO_FATAL_FAILURE(tapAvatar(bobMessage));
    ASSERT_NE(sheet(), nullptr);
    // Row 1 is the move action. This holds only in rooms whose sheet has two rows, which the first
    // test shows is the group room.
    QTest::mouseClick(sheet()->row(1), Qt::LeftButton);
    settle();
    ASSERT_NE(dialog(), nullptr);
  }
  // Counts the CHAT_MESSAGES requests the service has received for one room. Comparing the count
  // before and after an action proves the room was not reloaded.
  int loadsOfRoom(std::int64_t roomId) const {
    int n = 0;
    // The comparison adds 1 for each matching request and 0 otherwise.
    for (const PBMessage& m : service.receivedOfType(CHAT_MESSAGES)) n += m.chatmessagesrequest().roomid() == roomId;
    return n;
  }

  // Set by openRoom to the latest room page. After scaler.reset it still holds the old root's page
  // until openRoom runs again.
  ChatRoomPage* page = nullptr;
  int closedCalls = 0;
};

// Three taps cover the rule. A plain user's tap does nothing, an administrator's tap on another
// administrator does nothing, and only an administrator's tap on a plain user opens the two-row
// sheet.
TEST_F(UserActionsTest, OnlyAnAdministratorTappingAUserGetsTheSheet) {
  const std::int64_t bobs = service.chat().addMessage(kRoom, "bob", "hello");
  const std::int64_t carols = service.chat().addMessage(kRoom, "carol", "welcome");
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/false));
  ASSERT_NO_FATAL_FAILURE(tapAvatar(bobs));
  EXPECT_EQ(sheet(), nullptr) << "a user's tap does nothing";
  // Resetting the scaler drops the whole root, so the next openRoom builds a fresh root with alice
  // as administrator.
  scaler.reset();
  settle();

  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  ASSERT_NO_FATAL_FAILURE(tapAvatar(carols));
  EXPECT_EQ(sheet(), nullptr) << "nor an administrator's tap on an administrator";
  ASSERT_NO_FATAL_FAILURE(tapAvatar(bobs));
  ASSERT_NE(sheet(), nullptr);
  EXPECT_EQ(sheetTexts(), (QStringList{"View profile", "Move to private chat"}));
  EXPECT_EQ(sheet()->row(0)->objectName(), QStringLiteral("chatUserActionProfile"));
  EXPECT_EQ(sheet()->row(1)->objectName(), QStringLiteral("chatUserActionTransfer"));

  // The sheet's rows by room type, from the state's own rule.
  const auto group = app::chat::userActionsFor(QStringLiteral("group"));
  // userActionsFor is checked directly, without widgets. The group list holds the person entry
  // first and the accented inbox entry second, matching the sheet's profile and move rows; private
  // and support rooms get a single entry.
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[1].icon, QStringLiteral("inbox"));
  EXPECT_TRUE(group[1].accent);
  EXPECT_EQ(group[0].icon, QStringLiteral("person"));
  EXPECT_EQ(app::chat::userActionsFor(QStringLiteral("private")).size(), 1u);
  EXPECT_EQ(app::chat::userActionsFor(QStringLiteral("support")).size(), 1u);
}

TEST_F(UserActionsTest, InAPrivateRoomTheSheetOffersOnlyTheProfile) {
  const std::int64_t room = privateRoomOf("bob");
  ChatMessageItem message;
  message.set_senderid("bob");
  message.set_messagetype("text");
  message.set_content("my connection drops");
  const std::int64_t bobs = service.chat().postMessage(room, message);
  // The page is opened on bob's private room with the private type, so the sheet is built from the
  // private room's rule.
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true, QStringLiteral("private"), room));
  ASSERT_NO_FATAL_FAILURE(tapAvatar(bobs));
  EXPECT_EQ(sheetTexts(), QStringList{"View profile"});
}

TEST_F(UserActionsTest, ViewingAProfileOpensTheDetailWithTheDevicesRecords) {
  ChatDeviceInfo device;
  device.set_deviceid(kBobDevice);
  device.set_devicemodel("ThinkPad X1");
  device.set_ostype("Windows");
  device.set_isvpnconnected(true);
  device.set_connectednodename("Tokyo 2");
  device.set_connectednodecountry("JP");
  // The device record is set before the tap so that the profile reply already carries it.
  service.chat().setDeviceInfo("bob", device);
  const std::int64_t bobs = service.chat().addMessage(kRoom, "bob", "hello");
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  ASSERT_NO_FATAL_FAILURE(tapAvatar(bobs));
  QTest::mouseClick(sheet()->row(0), Qt::LeftButton);
  // The profile request goes out on the tap, and the detail page is pushed only once the reply is
  // in. The test therefore spins until that page is on top.
  ASSERT_TRUE(spinUntil([&] { return qobject_cast<UserDetailPage*>(root->pages()->top()) != nullptr; }));
  const auto asked = service.receivedOfType(CHAT_USER_INFO);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].chatuserinforequest().targetuserid(), "bob");
  // The request carries the viewer's own device id, not bob's.
  EXPECT_EQ(asked[0].chatuserinforequest().deviceid(), testing_support::kChatDevice);
  auto* detail = qobject_cast<UserDetailPage*>(root->pages()->top());
  ASSERT_EQ(detail->info().devices_size(), 1);
  EXPECT_EQ(detail->info().devices(0).devicemodel(), "ThinkPad X1");
  // The tunnel line joins the node name and country in the same way as the format tests in the
  // detail tests.
  EXPECT_EQ(find<QLabel>("deviceTunnelText")->text(), QStringLiteral("VPN: Tokyo 2 (JP)"));
  // Back to the room.
  QTest::keyClick(detail, Qt::Key_Escape);
  // Escape on the detail returns to the same room page object, not a new one.
  settle();
  EXPECT_EQ(root->pages()->top(), page);
}

TEST_F(UserActionsTest, AFailedProfileShowsItsTextAndAClosedRoomOpensNothing) {
  const std::int64_t bobs = service.chat().addMessage(kRoom, "bob", "hello");
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  // The handler replaces the service's profile reply with an error.
  service.setHandler(CHAT_USER_INFO, [](const PBMessage&) {
    PBMessage reply;
    reply.set_error("user not found");
    return std::optional<PBMessage>(reply);
  });
  // Called on the state directly, skipping the sheet, because only the reply handling is under
  // test.
  page->state().showUserInfo(QStringLiteral("bob"));
  ASSERT_TRUE(spinUntil([] { return !app::ToastUtil::currentText().isEmpty(); }));
  // The toast wraps the service's error text after the "Exception: " prefix.
  EXPECT_EQ(app::ToastUtil::currentText(), QStringLiteral("Could not load the profile: Exception: user not found"));
  EXPECT_EQ(root->pages()->top(), page);
  // Cleared so the second half can assert that the late reply shows no toast.
  app::ToastUtil::clear();

  // The reply comes after the room has closed: no page, no message.
  hold(CHAT_USER_INFO);
  page->state().showUserInfo(QStringLiteral("bob"));
  ASSERT_TRUE(spinUntil([&] { return held.size() == 1u; }));
  // Closing before the answer is the case under test. The late reply must push no detail page and
  // show no toast.
  page->close();
  settle();
  answer(0);
  settle();
  // A short real wait lets any late queued work run before the checks.
  QTest::qWait(50);
  EXPECT_EQ(qobject_cast<UserDetailPage*>(root->pages()->top()), nullptr);
  EXPECT_TRUE(app::ToastUtil::currentText().isEmpty());
  (void)bobs;
}

TEST_F(UserActionsTest, CancellingOrClosingTheDialogMovesNothing) {
  const std::int64_t bobs = service.chat().addMessage(kRoom, "bob", "hello");
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  ASSERT_NO_FATAL_FAILURE(askTransfer(bobs));
  EXPECT_EQ(dialog()->titleLabel()->text(), QStringLiteral("Move to private chat"));
  EXPECT_EQ(dialog()->bodyLabel()->text(),
            QStringLiteral("Move the messages of bob in this room to a private chat with support?"));
  EXPECT_EQ(dialog()->button(0)->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(dialog()->button(1)->text(), QStringLiteral("Move"));
  // Move is the dialog's primary button, and Cancel is button 0.
  EXPECT_EQ(dialog()->primaryButton(), dialog()->button(1));
  QTest::mouseClick(dialog()->button(0), Qt::LeftButton);
  settle();
  // Closed without a button (Esc).
  ASSERT_NO_FATAL_FAILURE(askTransfer(bobs));
  // Escape closes the dialog without either button, and this must move nothing just as Cancel
  // does.
  QTest::keyClick(dialog(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(dialog(), nullptr);
  // The wait goes beyond settle so that a delayed request would have reached the service before
  // the count is read.
  QTest::qWait(20);
  settle();
  EXPECT_EQ(service.countReceived(CHAT_TRANSFER_TO_PRIVATE), 0);
  EXPECT_FALSE(overlayShown());
}

TEST_F(UserActionsTest, AMoveOfSevenOpensThePrivateRoomAndLeavesThisOneAlone) {
  std::int64_t bobs = 0;
  // After the loop, bobs holds the id of bob's seventh and last message. With carol's answer the
  // room holds eight messages.
  for (int i = 0; i < 7; ++i) bobs = service.chat().addMessage(kRoom, "bob", "question " + std::to_string(i));
  service.chat().addMessage(kRoom, "carol", "an answer");
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  // Loads of this room so far, compared again after the private room closes.
  const int loads = loadsOfRoom(kRoom);
  // Holding the reply keeps the move in flight, so the overlay and its text can be checked.
  hold(CHAT_TRANSFER_TO_PRIVATE);
  ASSERT_NO_FATAL_FAILURE(askTransfer(bobs));
  QTest::mouseClick(dialog()->button(1), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return held.size() == 1u; }));
  EXPECT_TRUE(overlayShown());
  EXPECT_EQ(overlayText(), QStringLiteral("Moving messages…"));
  // The request names the source room, the user whose messages move and the viewer's device.
  const auto& ask = held[0].request.chattransfertoprivaterequest();
  EXPECT_EQ(ask.sourceroomid(), kRoom);
  EXPECT_EQ(ask.targetuserid(), "bob");
  EXPECT_EQ(ask.deviceid(), testing_support::kChatDevice);
  answer(0);
  // Once the reply is released, the private room page is pushed over this one and the overlay is
  // gone.
  ASSERT_TRUE(spinUntil([&] { return root->pages()->top() != page; }));
  EXPECT_FALSE(overlayShown());
  EXPECT_EQ(app::ToastUtil::currentText(), QStringLiteral("7 messages moved to the private chat"));
  auto* privateRoom = qobject_cast<ChatRoomPage*>(root->pages()->top());
  ASSERT_NE(privateRoom, nullptr);
  EXPECT_EQ(privateRoom->state().roomId(), *service.chat().privateRoomOf("bob"));
  EXPECT_EQ(privateRoom->state().roomType(), QStringLiteral("private"));
  EXPECT_EQ(privateRoom->state().registration().userid(), "alice");
  EXPECT_TRUE(privateRoom->state().viewerIsAdmin());
  EXPECT_EQ(privateRoom->state().title(), QStringLiteral("bob"));  // the service names it after the user
  // The private room loads its messages separately, so the test spins until all seven bob messages
  // are there.
  ASSERT_TRUE(spinUntil([&] { return privateRoom->state().messages().size() == 7u; }));
  // Closing it: this room is not reloaded, now or then.
  privateRoom->close();
  // Closing the private room brings this page back to the top.
  settle();
  QTest::qWait(50);
  EXPECT_EQ(root->pages()->top(), page);
  // No new CHAT_MESSAGES request for this room was sent, so the moved messages remain in its list.
  EXPECT_EQ(loadsOfRoom(kRoom), loads);
  EXPECT_EQ(page->state().messages().size(), 8u) << "the moved messages stay shown until the next load";
  // The private room's close did not call this room's close callback.
  EXPECT_EQ(closedCalls, 0);
}

TEST_F(UserActionsTest, RepliesWithoutARoomAndFailuresEachShowTheirBar) {
  const std::int64_t bobs = service.chat().addMessage(kRoom, "bob", "hello");
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  // A case holds the handler's reply, the toast text expected and whether a room page must open.
  struct Case {
    const char* name;
    std::function<std::optional<PBMessage>(const PBMessage&)> reply;
    QString bar;
    bool opensRoom;
  };
  // Builds a handler that answers with a transfer response of 7 messages and the given success
  // flag. When withRoom is set, the response also carries a private room with id 77 and the given
  // name.
  const auto transfer = [](bool success, bool withRoom, const std::string& name) {
    return [=](const PBMessage&) {
      PBMessage reply;
      auto* answer = reply.mutable_chattransfertoprivateresponse();
      answer->set_success(success);
      answer->set_transferredcount(7);
      if (withRoom) {
        answer->mutable_privateroom()->set_roomid(77);
        answer->mutable_privateroom()->set_roomtype("private");
        answer->mutable_privateroom()->set_name(name);
      }
      return std::optional<PBMessage>(reply);
    };
  };
  // Success without a room shows the count and stays. Success with a nameless room opens it. A
  // refusal despite a room, an error reply and an empty reply all show the same failure text and
  // open nothing.
  const Case cases[] = {
      {"seven without a room", transfer(true, false, ""), QStringLiteral("7 messages moved to the private chat"), false},
      {"a room without a name", transfer(true, true, ""), QStringLiteral("7 messages moved to the private chat"), true},
      {"refused", transfer(false, true, "x"), QStringLiteral("Could not move the messages"), false},
      {"failed",
       [](const PBMessage&) {
         PBMessage reply;
         reply.set_error("permission denied");
         return std::optional<PBMessage>(reply);
       },
       QStringLiteral("Could not move the messages"), false},
      {"no payload", [](const PBMessage&) { return std::optional<PBMessage>(PBMessage()); },
       QStringLiteral("Could not move the messages"), false},
  };
  // Every case starts from the same room page. A room opened by a case is closed again so the next
  // case begins from this page.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.setHandler(CHAT_TRANSFER_TO_PRIVATE, c.reply);
    // Cleared first so spinUntil waits for this case's toast, not the one left by the previous
    // case.
    app::ToastUtil::clear();
    ASSERT_NO_FATAL_FAILURE(askTransfer(bobs));
    QTest::mouseClick(dialog()->button(1), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([] { return !app::ToastUtil::currentText().isEmpty(); }));
    EXPECT_EQ(app::ToastUtil::currentText(), c.bar);
    EXPECT_FALSE(overlayShown());
    auto* top = qobject_cast<ChatRoomPage*>(root->pages()->top());
    if (c.opensRoom) {
      ASSERT_NE(top, page);
      EXPECT_EQ(top->state().roomId(), 77);
      // The nameless room takes the moved user's id as its title.
      EXPECT_EQ(top->state().title(), QStringLiteral("bob"));
      top->close();
      settle();
    } else {
      EXPECT_EQ(top, page);
    }
  }
}

// Takes pictures, in both locales, of the group sheet, the move dialog and the private room's
// one-row sheet.
TEST_F(UserActionsTest, Pictures) {
  const std::int64_t bobs = service.chat().addMessage(kRoom, "bob", "How do I turn on fastest mode?");
  service.chat().addMessage(kRoom, "carol", "Open the server list.");
  const std::int64_t room = privateRoomOf("bob");
  ChatMessageItem message;
  message.set_senderid("bob");
  message.set_messagetype("text");
  message.set_content("My connection drops every hour.");
  const std::int64_t privateBobs = service.chat().postMessage(room, message);
  for (const char* locale : {"zh_CN", "en_US"}) {
    // Localization is set before openRoom, so each new root is built in that locale.
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
    ASSERT_NO_FATAL_FAILURE(tapAvatar(bobs));
    ASSERT_NE(sheet(), nullptr);
    picture("user-actions-group");
    QTest::mouseClick(sheet()->row(1), Qt::LeftButton);
    settle();
    ASSERT_NE(dialog(), nullptr);
    picture("transfer-dialog");
    QTest::mouseClick(dialog()->button(0), Qt::LeftButton);
    // Cancel is clicked before the reset, so the second picture set starts with no dialog left
    // over.
    scaler.reset();
    settle();

    ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true, QStringLiteral("private"), room));
    ASSERT_NO_FATAL_FAILURE(tapAvatar(privateBobs));
    ASSERT_NE(sheet(), nullptr);
    picture("user-actions-private");
    // Reset again so the next locale starts from a new root.
    scaler.reset();
    settle();
  }
}

}  // namespace
