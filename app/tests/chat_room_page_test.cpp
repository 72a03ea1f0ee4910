// The chat room as drawn, pushed over the home page inside the root and the
// scaler against the local test service: the list with its newest end at the
// bottom, paging that keeps what is shown in place, the scroll to a pushed
// message, the pinned bar, the highlight's fade, the long press and its sheet,
// the reply bar, the input's key rule and growth, closing, and the pictures.
#include "app/tests/chat_room_page_fixture.h"

using namespace chat_room_page_testing;

namespace {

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
