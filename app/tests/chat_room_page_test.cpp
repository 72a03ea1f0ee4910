// The chat room as drawn, pushed over the home page inside the root and the
// scaler against the local test service: the list with its newest end at the
// bottom, paging that keeps what is shown in place, the scroll to a pushed
// message, the pinned bar, the highlight's fade, the long press and its sheet,
// the reply bar, the input's key rule and growth, closing, and the pictures.
#include "app/pages/chat/chat_room_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTcpServer>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <memory>
#include <optional>
#include <string>

#include "app/pages/chat/chat_message_model.h"
#include "app/pages/chat/chat_message_row.h"
#include "app/pages/vpn_home_page.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/tests/app_session.h"
#include "app/ui/action_sheet.h"
#include "app/ui/elided_label.h"
#include "app/ui/icon_button.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/screenshot.h"
#include "app/ui/tap_area.h"
#include "app/ui/theme.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"
#include "engine/messenger.h"
#include "kit/src/tolvo_api.h"
#include "testing/fake_clock.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

using namespace std::chrono_literals;
using app::WindowsScaler;
using app::chat::ChatRoomPage;
using app::chat::RowHit;
using testing_support::ChatRooms;
using testing_support::spinUntil;

namespace {

constexpr std::int64_t kRoom = ChatRooms::kSupportRoomId;
const std::string kDevice = "0123456789abcdef";
const std::string kBobDevice = "fedcba9876543210";
const std::string kCarolDevice = "00aa11bb22cc33dd";

void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

class ChatRoomPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient(QString::fromStdString(kDevice)));
    service.chat().registerDevice(kBobDevice, "bob");
    service.chat().registerDevice(kCarolDevice, "carol", /*admin=*/true);
    clock = std::make_unique<testing_support::FakeClock>();
  }

  void TearDown() override {
    scaler.reset();
    app::ToastUtil::clear();
    settle();
    clock.reset();
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
  }

  // A message sent by a device, as the service stores and pushes it.
  std::int64_t post(const std::string& device, const std::string& content, std::int64_t replyTo = 0,
                    const std::string& type = "text") {
    PBMessage request;
    request.set_type(CHAT_SEND_MESSAGE);
    auto* ask = request.mutable_chatsendmessagerequest();
    ask->set_roomid(kRoom);
    ask->set_deviceid(device);
    ask->set_messagetype(type);
    ask->set_content(content);
    ask->set_replytomsgid(replyTo);
    const auto answer = service.chat().handle(request);
    return answer ? answer->chatsendmessageresponse().message().messageid() : 0;
  }
  std::vector<std::int64_t> fill(int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(service.chat().addMessage(kRoom, "bob", "message " + std::to_string(i)));
    return ids;
  }

  void openRoot(QSize size = {300, 585}) {
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<WindowsScaler>(root);
    scaler->resize(size);
    scaler->show();
    settle();
    home = root->pages()->top();
    ASSERT_NE(qobject_cast<app::VpnHomePage*>(home), nullptr);
  }
  // Opens the room over the home page and waits for its first page.
  void openRoom(bool admin = false, const QString& type = QStringLiteral("group"), QSize size = {300, 585}) {
    if (!scaler) {
      ASSERT_NO_FATAL_FAILURE(openRoot(size));
    }
    service.chat().registerDevice(kDevice, "alice", admin);
    ChatRegisterResponse registration;
    registration.set_userid("alice");
    registration.set_isadmin(admin);
    registration.set_alreadyregistered(true);
    page = new ChatRoomPage(kRoom, QStringLiteral("TolvoVPN 用户群"), type, registration, [this] { ++closedCalls; });
    root->pages()->push(page);
    QSignalSpy loaded(&page->state(), &app::chat::ChatRoomState::reset);
    ASSERT_TRUE(spinUntil([&] { return loaded.count() > 0; }));
    settle();
    frames(3);
  }
  // Moves the fake clock in frame steps, letting the loop draw.
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      clock->advance(16ms);
      settle();
    }
  }
  void advance(std::chrono::milliseconds span) { frames(static_cast<int>(span / 16ms) + 1); }

  template <class T = QWidget>
  T* find(const char* name) const {
    return scaler->findChild<T*>(QString::fromLatin1(name));
  }
  QScrollBar* bar() const { return page->list()->verticalScrollBar(); }
  QRect rowRect(std::int64_t id) const {
    const int row = page->model()->rowOfMessage(id);
    return row < 0 ? QRect() : page->list()->visualRect(page->model()->index(row));
  }
  // A point of a message's row (viewport coordinates) over the given part, if the row has one.
  std::optional<QPoint> pointOver(std::int64_t id, RowHit hit) const {
    const QRect rect = rowRect(id);
    const ChatMessageItem* message = page->model()->messageOfRow(page->model()->rowOfMessage(id));
    if (!message || rect.isEmpty()) return std::nullopt;
    for (int y = 1; y < rect.height(); y += 2) {
      for (int x = 1; x < rect.width(); x += 2) {
        if (page->rowDelegate()->hitTest(*message, rect.width(), QPoint(x, y)) == hit)
          return rect.topLeft() + QPoint(x, y);
      }
    }
    return std::nullopt;
  }
  void longPress(QPoint at) {
    QWidget* viewport = page->list()->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, at);
    clock->advance(std::chrono::milliseconds(QGuiApplication::styleHints()->mousePressAndHoldInterval()));
    settle();
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
    settle();
  }
  // The sheet on show (a dismissed one waits for its deletion).
  app::ActionSheet* sheet() const {
    app::ActionSheet* shown = nullptr;
    for (auto* s : scaler->findChildren<app::ActionSheet*>(QStringLiteral("chatMessageActions"))) {
      if (!s->isDismissed()) shown = s;
    }
    return shown;
  }
  QStringList sheetTexts() const {
    QStringList texts;
    if (app::ActionSheet* s = sheet()) {
      for (int i = 0; i < s->rowCount(); ++i) texts << s->row(i)->text();
    }
    return texts;
  }
  void picture(const char* name) {
    EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name)).isEmpty());
  }

  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  testing_support::TestService service;
  QTcpServer nodeListener;
  std::unique_ptr<testing_support::FakeClock> clock;
  std::unique_ptr<WindowsScaler> scaler;
  app::TolvoApp* root = nullptr;
  QWidget* home = nullptr;
  ChatRoomPage* page = nullptr;
  int closedCalls = 0;
};

// ---- Opening and closing

TEST_F(ChatRoomPageTest, OpensOverTheHomePageAndRunsClosedOnceWhenPopped) {
  fill(3);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  EXPECT_EQ(root->pages()->top(), page);
  EXPECT_EQ(page->objectName(), QStringLiteral("chatRoomPage"));
  EXPECT_EQ(find<app::ElidedLabel>("chatRoomTitle")->text(), QStringLiteral("TolvoVPN 用户群"));
  EXPECT_EQ(find("chatRoomSendLog"), nullptr) << "a group room has no send-log action";
  advance(app::chat::kReadReceiptQuiet);  // the first page's receipt goes out
  QTest::mouseClick(find<QToolButton>("chatRoomPageClose"), Qt::LeftButton);
  settle();
  EXPECT_EQ(root->pages()->top(), home);
  EXPECT_EQ(closedCalls, 1);
  // Closing marked the room read up to its newest message.
  const auto receipts = service.receivedOfType(CHAT_READ_RECEIPT);
  ASSERT_GE(receipts.size(), 2u);
  EXPECT_EQ(receipts.back().chatreadreceiptrequest().lastreadmsgid(),
            service.chat().messagesOf(kRoom).back().messageid());
  settle();
  EXPECT_EQ(closedCalls, 1);

  // Esc closes it the same way; a pop from elsewhere counts too, once.
  ASSERT_NO_FATAL_FAILURE(openRoom());
  QTest::keyClick(page->input(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(root->pages()->top(), home);
  EXPECT_EQ(closedCalls, 2);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  root->pages()->popPage(page);
  settle();
  EXPECT_EQ(closedCalls, 3);
}

TEST_F(ChatRoomPageTest, AnEmptyRoomShowsItsTextAndAPrivateRoomItsSendLogAction) {
  ASSERT_NO_FATAL_FAILURE(openRoom(false, QStringLiteral("private")));
  auto* empty = find<QLabel>("chatRoomEmpty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->text(), QStringLiteral("No messages yet"));
  EXPECT_FALSE(page->list()->isVisible());
  auto* sendLog = find<app::IconButton>("chatRoomSendLog");
  ASSERT_NE(sendLog, nullptr);
  EXPECT_EQ(sendLog->toolTip(), QStringLiteral("Send diagnostic log"));
  EXPECT_TRUE(sendLog->isEnabled());
  // A pushed message replaces the empty text with the list.
  post(kBobDevice, "first");
  ASSERT_TRUE(spinUntil([&] { return page->list()->isVisible(); }));
  EXPECT_FALSE(empty->isVisible());
}

// ---- The list

TEST_F(ChatRoomPageTest, TheNewestMessageSitsAtTheBottomAndPagingKeepsTheViewInPlace) {
  const auto ids = fill(120);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  ASSERT_GT(page->maxScrollOffset(), 0);
  EXPECT_EQ(page->scrollOffset(), 0);
  const QRect newest = rowRect(ids.back());
  EXPECT_LE(newest.bottom(), page->list()->viewport()->height());
  EXPECT_GT(newest.bottom(), page->list()->viewport()->height() - newest.height() - 2);

  // Up to 100 units short of the oldest end: the page before is fetched and
  // what is shown stays where it was.
  bar()->setValue(WindowsScaler::px(120));
  settle();
  EXPECT_EQ(service.countReceived(CHAT_MESSAGES), 1);
  const QModelIndex topBefore = page->list()->indexAt(QPoint(2, 2));
  const std::int64_t shown = page->model()->messageOfRow(topBefore.row())->messageid();
  const int shownTop = page->list()->visualRect(topBefore).top();
  bar()->setValue(WindowsScaler::px(60));
  ASSERT_TRUE(spinUntil([&] { return page->state().messages().size() == 100u; }));
  settle();
  EXPECT_EQ(service.countReceived(CHAT_MESSAGES), 2);
  const int shownAfter = rowRect(shown).top();
  // The scroll itself moved it down; the rows added above did not.
  EXPECT_EQ(shownAfter, shownTop + (WindowsScaler::px(120) - WindowsScaler::px(60)));
}

TEST_F(ChatRoomPageTest, APushedMessageScrollsToTheNewestEndEvenFromOlderOnes) {
  fill(60);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  bar()->setValue(bar()->maximum() / 2);
  settle();
  const int reading = page->scrollOffset();
  ASSERT_GT(reading, 0);
  const std::int64_t id = post(kBobDevice, "look here");
  ASSERT_TRUE(spinUntil([&] { return page->state().messages().front().messageid() == id; }));
  settle();
  // In place until the next frame, then over 200 ms to the newest end.
  EXPECT_GE(page->scrollOffset(), reading);
  frames(1);
  EXPECT_TRUE(page->isAnimatingScroll());
  advance(100ms);
  EXPECT_GT(page->scrollOffset(), 0);
  advance(120ms);
  EXPECT_EQ(page->scrollOffset(), 0);
  EXPECT_FALSE(page->isAnimatingScroll());
  EXPECT_TRUE(rowRect(id).intersects(page->list()->viewport()->rect()));
}

TEST_F(ChatRoomPageTest, TheListBuildsOnlyTheRowsInView) {
  fill(200);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  page->rowDelegate()->takeLayoutCount();
  // A scroll step lays out nothing new.
  bar()->setValue(bar()->value() - WindowsScaler::px(60));
  settle();
  frames(1);
  EXPECT_EQ(page->rowDelegate()->takeLayoutCount(), 0);
  // One pushed message: its own layout and at most the view's own measures
  // of its first row, not the whole list's.
  post(kBobDevice, "one more");
  ASSERT_TRUE(spinUntil([&] { return page->state().messages().size() == 51u; }));
  settle();
  frames(1);
  EXPECT_LE(page->rowDelegate()->takeLayoutCount(), 3);
}

TEST_F(ChatRoomPageTest, TimeTextsAreLaidOutAgainWhenTheDayTurns) {
  fill(3);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  frames(1);
  const auto untilMidnight = [&] {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock->nowMs());
    return std::chrono::milliseconds(now.msecsTo(QDateTime(now.date().addDays(1), QTime(0, 0))));
  };
  // Three minutes before midnight, a minute passes: the same day, nothing laid out again.
  clock->jumpWall(untilMidnight() - 3min);
  page->rowDelegate()->takeLayoutCount();
  clock->advance(61s);
  settle();
  frames(1);
  EXPECT_EQ(page->rowDelegate()->takeLayoutCount(), 0);
  // Past midnight the rows are laid out again: "yesterday" is a time text too.
  clock->jumpWall(untilMidnight() - 10s);
  clock->advance(61s);
  settle();
  frames(1);
  EXPECT_GT(page->rowDelegate()->takeLayoutCount(), 0);
}

// ---- Pinned bar and highlight

TEST_F(ChatRoomPageTest, TappingAPinnedRowCentresItsMessageAndFadesTheHighlightInAndOut) {
  const auto ids = fill(50);
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  auto* pinnedBar = find("chatPinnedBar");
  EXPECT_FALSE(pinnedBar->isVisible());
  for (std::int64_t id : {ids[15], ids[48]}) {
    page->state().runAction(app::chat::MessageAction::Kind::pin, *service.chat().message(id));
  }
  ASSERT_TRUE(spinUntil([&] { return page->state().pinnedMessages().size() == 2u; }));
  settle();
  EXPECT_TRUE(pinnedBar->isVisible());
  // Newest first.
  const auto rows = find("chatPinnedRows")->findChildren<app::TapArea*>();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->objectName(), QStringLiteral("chatPinnedRow-%1").arg(ids[48]));
  EXPECT_EQ(rows[1]->objectName(), QStringLiteral("chatPinnedRow-%1").arg(ids[15]));

  // On screen: brought to the middle over 300 ms, then highlighted.
  QTest::mouseClick(rows[0], Qt::LeftButton);
  EXPECT_TRUE(page->isAnimatingScroll());
  advance(280ms);
  EXPECT_FALSE(page->state().highlightedMessageId().has_value());
  advance(40ms);
  EXPECT_EQ(page->state().highlightedMessageId(), ids[48]);
  advance(2000ms);

  // Far above: the proportional offset, then centred and highlighted.
  QTest::mouseClick(rows[1], Qt::LeftButton);
  ASSERT_TRUE(page->isAnimatingScroll());
  for (int i = 0; i < 100 && !page->state().highlightedMessageId(); ++i) frames(1);
  ASSERT_EQ(page->state().highlightedMessageId(), ids[15]);
  const QRect centred = rowRect(ids[15]);
  EXPECT_NEAR(centred.center().y(), page->list()->viewport()->height() / 2, WindowsScaler::px(4));
  // The fade: in over 500 ms, out after 1500 ms.
  EXPECT_LT(page->highlightLevel(ids[15]), 0.2);
  advance(250ms);
  EXPECT_GT(page->highlightLevel(ids[15]), 0.2);
  EXPECT_LT(page->highlightLevel(ids[15]), 1.0);
  advance(250ms);
  EXPECT_DOUBLE_EQ(page->highlightLevel(ids[15]), 1.0);
  advance(1000ms);
  EXPECT_FALSE(page->state().highlightedMessageId().has_value());
  EXPECT_GT(page->highlightLevel(ids[15]), 0.0);
  advance(500ms);
  EXPECT_DOUBLE_EQ(page->highlightLevel(ids[15]), 0.0);
}

TEST_F(ChatRoomPageTest, TappingAReplyQuoteScrollsToTheAnsweredMessage) {
  const auto ids = fill(30);
  const std::int64_t reply = post(kBobDevice, "answer", ids[2]);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  const auto quote = pointOver(reply, RowHit::Quote);
  ASSERT_TRUE(quote.has_value());
  QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, *quote);
  advance(300ms);
  frames(2);
  advance(200ms);
  EXPECT_EQ(page->state().highlightedMessageId(), ids[2]);
}

// ---- The sheet and the reply bar

TEST_F(ChatRoomPageTest, ALongPressOpensTheSheetAndReplyShowsTheReplyBar) {
  const auto ids = fill(3);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  const auto content = pointOver(ids[2], RowHit::Content);
  ASSERT_TRUE(content.has_value());
  // A short press is no long press.
  QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, *content);
  settle();
  EXPECT_EQ(sheet(), nullptr);
  longPress(*content);
  ASSERT_NE(sheet(), nullptr);
  EXPECT_EQ(sheetTexts(), QStringList{QStringLiteral("Reply")});
  QTest::mouseClick(sheet()->row(0), Qt::LeftButton);
  settle();
  auto* replyBar = find("chatReplyBar");
  ASSERT_TRUE(replyBar->isVisible());
  EXPECT_EQ(find<QLabel>("chatReplyTitle")->text(), QStringLiteral("Reply to bob"));
  EXPECT_EQ(find<app::ElidedLabel>("chatReplyPreview")->text(), QStringLiteral("message 2"));
  advance(300ms);
  EXPECT_EQ(scaler->window()->focusWidget(), page->input());
  QTest::mouseClick(find<QToolButton>("chatReplyBarClose"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(replyBar->isVisible());
  EXPECT_FALSE(page->state().replyToMessageId().has_value());
}

TEST_F(ChatRoomPageTest, AnAdministratorsSheetPinsAndDeletes) {
  const auto ids = fill(3);
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  longPress(*pointOver(ids[1], RowHit::Content));
  EXPECT_EQ(sheetTexts(), (QStringList{"Reply", "Pin", "Delete message"}));
  QTest::mouseClick(sheet()->row(1), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return page->state().pinnedMessages().size() == 1u; }));
  settle();
  frames(2);
  longPress(*pointOver(ids[1], RowHit::Content));
  EXPECT_EQ(sheetTexts(), (QStringList{"Reply", "Unpin", "Delete message"}));
  QTest::mouseClick(sheet()->row(2), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return page->state().messages().size() == 2u; }));
  EXPECT_EQ(page->model()->rowOfMessage(ids[1]), -1);
}

// ---- The input

TEST_F(ChatRoomPageTest, MetaEnterSendsWhileEnterAndTheKeypadsEnterBreakTheLine) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  QTextEdit* input = page->input();
  input->setFocus();
  QTest::keyClicks(input, "hello");
  QTest::keyClick(input, Qt::Key_Return);
  QTest::keyClick(input, Qt::Key_Enter, Qt::KeypadModifier);
  QTest::keyClick(input, Qt::Key_Enter, Qt::MetaModifier | Qt::KeypadModifier);
  QTest::keyClicks(input, "world");
  EXPECT_EQ(input->toPlainText(), QStringLiteral("hello\n\nworld"));
  EXPECT_EQ(service.countReceived(CHAT_SEND_MESSAGE), 0);

  // A repeat of a held Meta+Enter is not a key-down.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::MetaModifier, QStringLiteral("\r"), /*autorep=*/true);
  QApplication::sendEvent(input, &repeat);
  settle();
  EXPECT_EQ(service.countReceived(CHAT_SEND_MESSAGE), 0);

  service.setReplyMode(testing_support::TestService::ReplyMode::Hold);
  QTest::keyClick(input, Qt::Key_Return, Qt::MetaModifier);
  EXPECT_TRUE(input->toPlainText().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return service.countReceived(CHAT_SEND_MESSAGE) == 1; }));
  EXPECT_EQ(service.receivedOfType(CHAT_SEND_MESSAGE)[0].chatsendmessagerequest().content(), "hello\n\nworld");
  // While it is on its way the button is grey and Meta+Enter neither sends nor types.
  auto* send = find<app::IconButton>("chatSendButton");
  EXPECT_FALSE(send->isEnabled());
  EXPECT_EQ(send->iconColour(), app::theme::kInactiveGrey);
  QTest::keyClicks(input, "next");
  QTest::keyClick(input, Qt::Key_Return, Qt::MetaModifier);
  EXPECT_EQ(input->toPlainText(), QStringLiteral("next"));
  settle();
  EXPECT_EQ(service.countReceived(CHAT_SEND_MESSAGE), 1);
  service.setReplyMode(testing_support::TestService::ReplyMode::Answer);
  service.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return send->isEnabled(); }));
  EXPECT_EQ(send->iconColour(), app::theme::kAccent);
  EXPECT_EQ(page->state().messages().size(), 1u);
}

TEST_F(ChatRoomPageTest, AFailedSendPutsTheTextBackAndShowsAMessageBar) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  service.setHandler(CHAT_SEND_MESSAGE, [](const PBMessage&) -> std::optional<PBMessage> {
    PBMessage reply;
    reply.set_error("no room for you");
    return reply;
  });
  QTest::keyClicks(page->input(), "keep me");
  QTest::mouseClick(find<QToolButton>("chatSendButton"), Qt::LeftButton);
  EXPECT_TRUE(page->input()->toPlainText().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return !page->state().isSending(); }));
  settle();
  EXPECT_EQ(page->input()->toPlainText(), QStringLiteral("keep me"));
  EXPECT_EQ(app::ToastUtil::currentText(), QStringLiteral("Sending failed: Exception: no room for you"));
}

TEST_F(ChatRoomPageTest, TheInputGrowsWithItsTextUpTo120Units) {
  ASSERT_NO_FATAL_FAILURE(openRoom());
  QTextEdit* input = page->input();
  const int oneLine = input->height();
  QTest::keyClicks(input, "a");
  QTest::keyClick(input, Qt::Key_Return);
  QTest::keyClicks(input, "b");
  settle();
  const int twoLines = input->height();
  EXPECT_GT(twoLines, oneLine);
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(input, Qt::Key_Return);
    QTest::keyClicks(input, "c");
  }
  settle();
  EXPECT_EQ(input->height(), WindowsScaler::px(120));
  input->clear();
  settle();
  EXPECT_EQ(input->height(), oneLine);
}

// ---- Pictures

TEST_F(ChatRoomPageTest, Pictures) {
  // Every markdown style, a system row, own and others' messages, an
  // administrator's label and a reply quote.
  service.chat().registerDevice(kDevice, "alice");
  service.chat().addMessage(kRoom, "system", "Carol joined the support room", "system");
  const std::int64_t question = post(kBobDevice, "How do I switch to the **fastest** node?");
  post(kCarolDevice,
       "Open the server list and turn on *fastest mode*:\n- tap `Fastest`\n* wait a second\n~~restart the app~~ not "
       "needed");
  post(kDevice, "Thanks, that works!");
  post(kCarolDevice, "Glad to help.", question);
  const std::int64_t notice = post(kCarolDevice, "Maintenance tonight 23:00-23:30, the nodes in Tokyo restart.");
  // Pinned before the first picture, so that both languages show the bar.
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  page->state().runAction(app::chat::MessageAction::Kind::pin, *service.chat().message(notice));
  ASSERT_TRUE(spinUntil([&] { return !page->state().pinnedMessages().empty(); }));
  scaler.reset();
  settle();
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/false));
    picture("chat-room-markdown");

    page->state().setReplyTo(page->state().messages()[1]);
    page->input()->insertPlainText(QStringLiteral("@carol 好的"));
    advance(320ms);
    picture("chat-room-reply");
    page->state().cancelReply();
    page->input()->clear();

    scaler.reset();
    settle();
    ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
    if (page->state().pinnedMessages().empty()) {
      page->state().runAction(app::chat::MessageAction::Kind::pin, *service.chat().message(notice));
      ASSERT_TRUE(spinUntil([&] { return !page->state().pinnedMessages().empty(); }));
    }
    settle();
    frames(2);
    page->state().scrollToMessage(question);
    advance(520ms);
    picture("chat-room-pinned");
    advance(1500ms);

    longPress(*pointOver(question, RowHit::Content));
    ASSERT_NE(sheet(), nullptr);
    frames(2);
    picture("chat-admin-sheet");
    sheet()->dismiss();
    settle();

    page->state().setReplyTo(page->state().messages()[0]);
    scaler->resize(300, 200);
    settle();
    frames(2);
    picture("chat-room-minimum");
    scaler.reset();
    app::ToastUtil::clear();
    settle();
  }
}

}  // namespace
