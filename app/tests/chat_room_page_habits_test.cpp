// The room page where other participants and the desktop test it: a scroll
// to a message past rows of any height, system rows as no target, the right
// click and the keyboard focus, the pinned bar after each change, bars with a
// huge message, and the full-screen text of a long message.
#include <QClipboard>

#include "app/ui/context_menu.h"

#include "app/tests/chat_room_page_fixture.h"

#include <QFile>
#include <QTemporaryDir>

using namespace chat_room_page_testing;

namespace {

// ---- Landing on a message, whatever lies between

TEST_F(ChatRoomPageTest, AScrollToAMessageLandsOnItPastTallRowsAndSkipsSystemRows) {
  // The older half are tall, the newer half short: the share of the index
  // is thousands of pixels away from the row.
  std::string tall;
  for (int line = 0; line < 30; ++line) tall += "line " + std::to_string(line) + "\n";
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(service.chat().addMessage(kRoom, "bob", tall + std::to_string(i)));
  const std::int64_t notice = service.chat().addMessage(kRoom, "system", "Carol joined", "system");
  for (int i = 0; i < 23; ++i) ids.push_back(service.chat().addMessage(kRoom, "bob", "short " + std::to_string(i)));
  const std::int64_t target = ids[12];
  const std::int64_t toTarget = post(kBobDevice, "see above", target);
  const std::int64_t toNotice = post(kBobDevice, "as it says", notice);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  const int index = page->state().indexOf(target);
  const double share = static_cast<double>(index) / page->state().messages().size() * page->maxScrollOffset();
  const int viewHeight = page->list()->viewport()->height();
  const int targetY = bar()->value() + rowRect(target).center().y();
  ASSERT_GT(std::abs(page->maxScrollOffset() - share + viewHeight / 2.0 - targetY), 3.0 * viewHeight)
      << "the fixture must put the proportional offset far from the row";

  QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, *pointOver(toTarget, RowHit::Quote));
  for (int i = 0; i < 100 && !page->state().highlightedMessageId(); ++i) frames(1);
  ASSERT_EQ(page->state().highlightedMessageId(), target);
  advance(250ms);
  EXPECT_NEAR(rowRect(target).center().y(), page->list()->viewport()->height() / 2, WindowsScaler::px(4));
  EXPECT_GT(page->highlightLevel(target), 0.2);
  advance(2000ms);

  // A system row is no target: painted, it still has no key, and its quote moves nothing.
  bar()->setValue(bar()->maximum());
  settle();
  frames(2);
  const int offset = page->scrollOffset();
  page->state().scrollToMessage(notice);
  QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, *pointOver(toNotice, RowHit::Quote));
  advance(600ms);
  EXPECT_FALSE(page->isAnimatingScroll());
  EXPECT_EQ(page->scrollOffset(), offset);
  EXPECT_FALSE(page->state().highlightedMessageId().has_value());
  page->state().flashHighlight(notice);
  EXPECT_FALSE(page->state().highlightedMessageId().has_value());
  bar()->setValue(bar()->value() + rowRect(notice).center().y() - viewHeight / 2);
  settle();
  frames(2);
  ASSERT_TRUE(rowRect(notice).intersects(page->list()->viewport()->rect()));
  EXPECT_FALSE(page->state().hasKey(notice));
  EXPECT_EQ(page->state().keyForMessage(notice), 0u);
}

// ---- Desktop habits

TEST_F(ChatRoomPageTest, ARightClickOpensTheSameSheetAsALongPress) {
  const auto ids = fill(3);
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  QTest::mouseClick(page->list()->viewport(), Qt::RightButton, {}, *pointOver(ids[1], RowHit::Content));
  settle();
  ASSERT_NE(sheet(), nullptr);
  EXPECT_EQ(sheetTexts(), (QStringList{"Reply", "Pin", "Delete message"}));
  sheet()->dismiss();
  settle();
  // Not on the gaps beside a row, as a long press is not.
  const auto gap = pointOver(ids[1], RowHit::None);
  ASSERT_TRUE(gap.has_value());
  QTest::mouseClick(page->list()->viewport(), Qt::RightButton, {}, *gap);
  settle();
  EXPECT_EQ(sheet(), nullptr);
}

TEST_F(ChatRoomPageTest, ADragOverABubbleSelectsItsTextAndTheCopyKeyCopiesIt) {
  const std::int64_t id = service.chat().addMessage(kRoom, "bob", "Your device id is TV-7F3A-22C9 today");
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  QWidget* viewport = page->list()->viewport();
  const auto from = pointOver(id, RowHit::Content);
  ASSERT_TRUE(from.has_value());
  const QRect content = [&] {
    QRect r;
    const QRect row = rowRect(id);
    const ChatMessageItem* message = page->model()->messageOfRow(page->model()->rowOfMessage(id));
    for (int y = 0; y < row.height(); ++y)
      for (int x = 0; x < row.width(); ++x)
        if (page->rowDelegate()->hitTest(*message, row.width(), QPoint(x, y)) == RowHit::Content)
          r |= QRect(row.topLeft() + QPoint(x, y), QSize(1, 1));
    return r;
  }();
  const QPoint start(content.left() + 2, content.center().y());
  const QPoint end(content.right() - 2, content.center().y());

  // A press and a drag: a selection, and neither the sheet nor a tap's page.
  QTest::mousePress(viewport, Qt::LeftButton, {}, start);
  for (int step = 1; step <= 8; ++step) {
    QTest::mouseMove(viewport, start + (end - start) * step / 8);
    settle();
  }
  clock->advance(std::chrono::milliseconds(QGuiApplication::styleHints()->mousePressAndHoldInterval()));
  settle();
  QTest::mouseRelease(viewport, Qt::LeftButton, {}, end);
  settle();
  EXPECT_EQ(sheet(), nullptr);
  ASSERT_TRUE(page->rowDelegate()->hasSelection());
  const QString selected = page->rowDelegate()->selectedText();
  EXPECT_GE(selected.size(), 4);
  EXPECT_TRUE(QStringLiteral("Your device id is TV-7F3A-22C9 today").contains(selected)) << selected.toStdString();

  // The copy key in the input copies it as plain text.
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(page->input(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), selected);

  // A click elsewhere clears it; a plain long press still opens the sheet.
  QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(2, 2));
  settle();
  EXPECT_FALSE(page->rowDelegate()->hasSelection());
  longPress(*from);
  EXPECT_NE(sheet(), nullptr);
}

// The bubble's box of a message, in viewport coordinates.
QRect contentOf(ChatRoomPage* page, std::int64_t id) {
  QRect r;
  const int row = page->model()->rowOfMessage(id);
  const QRect rowRect = page->list()->visualRect(page->model()->index(row));
  const ChatMessageItem* message = page->model()->messageOfRow(row);
  for (int y = 0; y < rowRect.height(); ++y)
    for (int x = 0; x < rowRect.width(); ++x)
      if (page->rowDelegate()->hitTest(*message, rowRect.width(), QPoint(x, y)) == RowHit::Content)
        r |= QRect(rowRect.topLeft() + QPoint(x, y), QSize(1, 1));
  return r;
}

// A press, a drag in steps and the release, as a user selects text.
void dragSelect(QWidget* viewport, QPoint start, QPoint end) {
  QTest::mousePress(viewport, Qt::LeftButton, {}, start);
  for (int step = 1; step <= 8; ++step) {
    QTest::mouseMove(viewport, start + (end - start) * step / 8);
    settle();
  }
  QTest::mouseRelease(viewport, Qt::LeftButton, {}, end);
  settle();
}

TEST_F(ChatRoomPageTest, TheCopyKeyCopiesTheSelectionWhereverTheFocusIsInTheRoom) {
  const QString text = QStringLiteral("Your device id is TV-7F3A-22C9 today");
  const std::int64_t id = service.chat().addMessage(kRoom, "bob", text.toStdString());
  ASSERT_NO_FATAL_FAILURE(openRoom());
  scaler->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(scaler.get()));
  const QRect content = contentOf(page, id);
  dragSelect(page->list()->viewport(), QPoint(content.left() + 2, content.center().y()),
             QPoint(content.right() - 2, content.center().y()));
  ASSERT_TRUE(page->rowDelegate()->hasSelection());
  const QString selected = page->rowDelegate()->selectedText();
  ASSERT_GE(selected.size(), 4);

  // The drag left the keys with the input, and so does every other place the focus can be in the room.
  EXPECT_EQ(QApplication::focusWidget(), page->input());
  QWidget* places[] = {page->input(), find("chatSendButton"), find("chatAttachButton"), find("chatRoomPageClose"),
                       find("overlayHost")};
  for (QWidget* place : places) {
    ASSERT_NE(place, nullptr);
    place->setFocus(Qt::TabFocusReason);
    settle();
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), selected) << place->objectName().toStdString();
  }

  // The input's own selection, made after it, is the one copied.
  QTest::keyClicks(page->input(), "draft");
  page->input()->selectAll();
  settle();
  EXPECT_FALSE(page->rowDelegate()->hasSelection());
  QTest::keyClick(page->input(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("draft"));
}

TEST_F(ChatRoomPageTest, ARightClickOnSelectedTextOffersCopyAndElsewhereTheSheet) {
  const QString text = QStringLiteral("Your device id is TV-7F3A-22C9 today, write it down please");
  const std::int64_t id = service.chat().addMessage(kRoom, "bob", text.toStdString());
  ASSERT_NO_FATAL_FAILURE(openRoom());
  QWidget* viewport = page->list()->viewport();
  const QRect content = contentOf(page, id);
  // The first line's left half selected.
  const int y = content.top() + WindowsScaler::px(16);
  dragSelect(viewport, QPoint(content.left() + 2, y), QPoint(content.center().x(), y));
  ASSERT_TRUE(page->rowDelegate()->hasSelection());
  const QString selected = page->rowDelegate()->selectedText();

  // The menu on show (a dismissed one waits for its deletion).
  const auto menu = [&]() -> app::ContextMenu* {
    for (auto* m : scaler->findChildren<app::ContextMenu*>(QStringLiteral("chatCopyMenu"))) {
      if (!m->isDismissed()) return m;
    }
    return nullptr;
  };
  QTest::mouseClick(viewport, Qt::RightButton, {}, QPoint(content.left() + WindowsScaler::px(20), y));
  settle();
  ASSERT_NE(menu(), nullptr);
  EXPECT_EQ(sheet(), nullptr);
  ASSERT_EQ(menu()->itemCount(), 1);
  EXPECT_EQ(menu()->item(0)->text(), QStringLiteral("Copy"));
  EXPECT_TRUE(page->rowDelegate()->hasSelection()) << "the right click keeps the selection";
  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(menu()->item(0), Qt::LeftButton);
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), selected);
  EXPECT_EQ(menu(), nullptr);

  // Beside the selection, in the same bubble or on the header, the sheet as before.
  for (const QPoint at : {QPoint(content.right() - WindowsScaler::px(12), content.bottom() - WindowsScaler::px(12)),
                          *pointOver(id, RowHit::Column)}) {
    QTest::mouseClick(viewport, Qt::RightButton, {}, at);
    settle();
    EXPECT_EQ(menu(), nullptr);
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(sheetTexts(), QStringList{"Reply"});
    sheet()->dismiss();
    settle();
  }
}

TEST_F(ChatRoomPageTest, AfterASendTheInputHasTheKeysHoweverItWasMade) {
  const auto ids = fill(3);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  scaler->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(scaler.get()));
  QWidget* viewport = page->list()->viewport();
  const auto typed = [&](const char* text) {
    QTest::keyClicks(QApplication::focusWidget(), text);
    settle();
    return page->input()->toPlainText();
  };
  const auto sent = [&](int count) {
    return spinUntil([&] { return service.countReceived(CHAT_SEND_MESSAGE) == count && !page->state().isSending(); });
  };

  // A click on the list first, then typing: the keys went to the input all along.
  QTest::mouseClick(viewport, Qt::LeftButton, {}, *pointOver(ids[1], RowHit::Content));
  settle();
  EXPECT_EQ(typed("one"), QStringLiteral("one"));
  // A click on the send button.
  QTest::mouseClick(find("chatSendButton"), Qt::LeftButton);
  ASSERT_TRUE(sent(1));
  settle();
  EXPECT_EQ(typed("two"), QStringLiteral("two"));
  // The Windows key with Enter, after a click on the list.
  QTest::mouseClick(viewport, Qt::LeftButton, {}, *pointOver(ids[2], RowHit::Column));
  settle();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return, Qt::MetaModifier);
  ASSERT_TRUE(sent(2));
  settle();
  EXPECT_EQ(typed("three"), QStringLiteral("three"));
  // A click on the list while the send goes on, then the button.
  QTest::mouseClick(find("chatSendButton"), Qt::LeftButton);
  QTest::mouseClick(viewport, Qt::LeftButton, {}, *pointOver(ids[0], RowHit::Content));
  ASSERT_TRUE(sent(3));
  settle();
  EXPECT_EQ(QApplication::focusWidget(), page->input());
  EXPECT_EQ(typed("four"), QStringLiteral("four"));
}

TEST_F(ChatRoomPageTest, TheInputHasTheKeyboardAgainAfterTheSheetASendAndAnAttachment) {
  const auto ids = fill(3);
  ASSERT_NO_FATAL_FAILURE(openRoom());
  scaler->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(scaler.get()));
  const auto focusedInput = [&] { return QApplication::focusWidget() == page->input(); };
  ASSERT_TRUE(focusedInput());

  // The sheet, closed without a choice (a tap outside, Esc).
  longPress(*pointOver(ids[2], RowHit::Content));
  ASSERT_NE(sheet(), nullptr);
  sheet()->setFocus();
  QTest::keyClick(sheet(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(sheet(), nullptr);
  EXPECT_TRUE(focusedInput());

  // The send button takes the press, and gives the keyboard back.
  QTest::keyClicks(page->input(), "hello");
  auto* send = find<app::IconButton>("chatSendButton");
  send->setFocus();
  QTest::mouseClick(send, Qt::LeftButton);
  settle();
  EXPECT_TRUE(focusedInput());
  ASSERT_TRUE(spinUntil([&] { return !page->state().isSending(); }));
  settle();
  EXPECT_TRUE(focusedInput());

  // An attachment, sent under its overlay; the picking itself takes the
  // focus from the input, and the overlay's going gives it back.
  QTemporaryDir files;
  ASSERT_TRUE(files.isValid());
  const QString path = files.filePath(QStringLiteral("notes.txt"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("node names");
  }
  int picks = 0;
  app::chat::overrideFilePicker([&picks, path](QWidget*) -> QCoro::Task<QString> {
    ++picks;
    co_return path;
  });
  auto* attach = find<app::IconButton>("chatAttachButton");
  attach->setFocus();
  QTest::mouseClick(attach, Qt::LeftButton);
  advance(400ms);
  ASSERT_TRUE(spinUntil([&] { return service.countReceived(CHAT_SEND_MESSAGE) == 2; }));
  ASSERT_TRUE(spinUntil([&] { return !page->state().isHUDShown(); }));
  settle();
  EXPECT_EQ(picks, 1);
  EXPECT_TRUE(focusedInput());
  app::chat::overrideFilePicker({});
}

// ---- The bars

TEST_F(ChatRoomPageTest, ThePinnedBarShowsEveryPinnedMessageAfterEachChange) {
  const auto ids = fill(6);
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  auto* pinnedBar = find<QScrollArea>("chatPinnedBar");
  const auto shownRows = [&] {
    // Rows drawn whole inside the bar's viewport.
    int shown = 0;
    const QRect view = pinnedBar->viewport()->rect();
    for (auto* row : find("chatPinnedRows")->findChildren<app::TapArea*>()) {
      const QRect at(row->mapTo(pinnedBar->viewport(), QPoint(0, 0)), row->size());
      if (row->isVisible() && row->height() > WindowsScaler::px(20) && view.contains(at)) ++shown;
    }
    return shown;
  };
  const auto pin = [&](std::int64_t id, bool on, std::size_t expected) {
    const ChatMessageItem message = *service.chat().message(id);
    page->state().runAction(on ? app::chat::MessageAction::Kind::pin : app::chat::MessageAction::Kind::unpin,
                            message);
    ASSERT_TRUE(spinUntil([&] { return page->state().pinnedMessages().size() == expected; }));
    settle();
  };
  ASSERT_NO_FATAL_FAILURE(pin(ids[1], true, 1));
  EXPECT_TRUE(pinnedBar->isVisible());
  EXPECT_EQ(shownRows(), 1);
  // The second pin, while the bar is on show.
  ASSERT_NO_FATAL_FAILURE(pin(ids[4], true, 2));
  EXPECT_TRUE(pinnedBar->isVisible());
  EXPECT_EQ(shownRows(), 2);
  // One of two unpinned.
  ASSERT_NO_FATAL_FAILURE(pin(ids[1], false, 1));
  EXPECT_EQ(shownRows(), 1);
  ASSERT_NO_FATAL_FAILURE(pin(ids[4], false, 0));
  EXPECT_FALSE(pinnedBar->isVisible());
}

TEST_F(ChatRoomPageTest, TheBarsShowABoundedPieceOfAHugeMessage) {
  // As cut: short texts whole, a long one to the limit and "…", a surrogate pair never halved.
  using app::chat::internal::barText;
  using app::chat::internal::kBarTextLimit;
  const QString longText(kBarTextLimit * 200, u'x');
  QString pairAtCut = QString(kBarTextLimit - 1, u'a') + QString::fromUtf8("😀") + QStringLiteral("tail");
  struct Case {
    QString text;
    qsizetype size;
  } cases[] = {{QStringLiteral("short"), 5},
               {QString(kBarTextLimit, u'y'), kBarTextLimit},
               {longText, kBarTextLimit + 1},
               {pairAtCut, kBarTextLimit}};
  for (const Case& c : cases) {
    const QString cut = barText(c.text);
    EXPECT_EQ(cut.size(), c.size);
    if (cut.size() != c.text.size()) {
      EXPECT_EQ(cut.back(), QChar(0x2026));
    }
    EXPECT_FALSE(cut.at(cut.size() - 1).isHighSurrogate());
  }

  const std::string huge(200000, 'z');
  const std::int64_t id = service.chat().addMessage(kRoom, "bob", huge);
  ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true));
  page->state().setReplyTo(*service.chat().message(id));
  settle();
  EXPECT_EQ(find<app::ElidedLabel>("chatReplyPreview")->text().size(), kBarTextLimit + 1);
  EXPECT_EQ(page->state().replyToMessage()->content().size(), huge.size()) << "the message keeps its text";
}

// ---- The full-screen text

TEST_F(ChatRoomPageTest, ADoubleTapOpensTheWholeTextAtItsStartBelowADivider) {
  QString text;
  for (int line = 0; line < 400; ++line) text += QStringLiteral("line %1 of a long text\n").arg(line);
  text += QStringLiteral("the end");
  const std::int64_t id = service.chat().addMessage(kRoom, "bob", text.toStdString());
  ASSERT_NO_FATAL_FAILURE(openRoom());
  QTest::mouseDClick(page->list()->viewport(), Qt::LeftButton, {}, *pointOver(id, RowHit::Content));
  settle();
  QWidget* fullText = root->pages()->top();
  ASSERT_EQ(fullText->objectName(), QStringLiteral("fullScreenTextPage"));
  frames(3);
  auto* body = fullText->findChild<QAbstractScrollArea*>(QStringLiteral("fullScreenTextBody"));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(fullText->focusWidget(), body) << "the keys are for the text";
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(body, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(body, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), text) << "the whole text";
  EXPECT_GT(body->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(body->verticalScrollBar()->value(), 0) << "opened at its start";
  // The header ends in its divider line and the text starts below it.
  auto* header = fullText->findChild<QWidget*>(QStringLiteral("fullScreenTextBar"));
  ASSERT_NE(header, nullptr);
  EXPECT_LE(header->geometry().bottom(), body->geometry().top());
  const QImage shot = header->grab().toImage();
  EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() - 1).rgb(), app::theme::kBorderGrey.rgb());
  EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() - 3).rgb(), app::theme::kPageBackground.rgb());
}

TEST_F(ChatRoomPageTest, TheFullTextOfAHugeMessageOpensLaidOutAsFarAsShownAndItsKeysWork) {
  // One line without a break, the shape that took seconds to lay out whole.
  QString text;
  while (text.size() < 240'000) text += QStringLiteral("a long pasted log line that goes on, ");
  text.truncate(240'000);
  text += QStringLiteral("THE END");
  const std::int64_t id = service.chat().addMessage(kRoom, "bob", text.toStdString());
  ASSERT_NO_FATAL_FAILURE(openRoom());
  scaler->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(scaler.get()));
  page->state().onContentDoubleTapped(*service.chat().message(id));
  settle();
  frames(3);
  QWidget* fullText = root->pages()->top();
  ASSERT_EQ(fullText->objectName(), QStringLiteral("fullScreenTextPage"));
  auto* body = fullText->findChild<QAbstractScrollArea*>(QStringLiteral("fullScreenTextBody"));
  ASSERT_NE(body, nullptr);
  QScrollBar* bar = body->verticalScrollBar();
  const int laidOut = body->property("laidOutCharacters").toInt();
  EXPECT_GT(laidOut, 0);
  EXPECT_LT(laidOut, 20'000) << "only what is on screen and a little more";
  EXPECT_GT(bar->maximum(), 100 * body->viewport()->height()) << "the bar counts the whole text";
  EXPECT_EQ(bar->value(), 0);

  // Ctrl+A and the copy key: everything, without laying it out.
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), text);

  // End goes to the very end, in steps that each lay out a bounded piece.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
  settle();
  EXPECT_FALSE(body->property("laidOutWhole").toBool()) << "one key press does not lay out everything at once";
  for (int i = 0; i < 400 && !(body->property("laidOutWhole").toBool() && bar->value() == bar->maximum()); ++i) {
    frames(1);
  }
  EXPECT_TRUE(body->property("laidOutWhole").toBool());
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_GT(bar->value(), 0);
  // Home goes back to the start.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Home);
  frames(1);
  EXPECT_EQ(bar->value(), 0);
  // Esc still closes the page.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(root->pages()->top(), page);
}

TEST_F(ChatRoomPageTest, FullTextPictures) {
  QString text = QStringLiteral("**Steps** to reset the connection:\n");
  for (int line = 1; line <= 60; ++line) text += QStringLiteral("- step %1: check `node-%1` and retry\n").arg(line);
  const std::int64_t id = service.chat().addMessage(kRoom, "carol", text.toStdString());
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    for (QSize size : {QSize(300, 585), QSize(300, 200)}) {
      ASSERT_NO_FATAL_FAILURE(openRoom(false, QStringLiteral("group"), size));
      page->state().onContentDoubleTapped(*service.chat().message(id));
      settle();
      frames(3);
      // The smallest window has a picture of its own name.
      picture(size.height() < 300 ? "chat-fulltext-start-minimum" : "chat-fulltext-start");
      scaler.reset();
      settle();
    }
  }
}

TEST_F(ChatRoomPageTest, PinnedTwoPictures) {
  const auto ids = fill(8);
  post(kCarolDevice, "Maintenance tonight 23:00-23:30, the nodes in Tokyo restart.");
  const auto pin = [&](std::int64_t id, bool on, std::size_t expected) {
    const ChatMessageItem message = *service.chat().message(id);
    page->state().runAction(on ? app::chat::MessageAction::Kind::pin : app::chat::MessageAction::Kind::unpin,
                            message);
    ASSERT_TRUE(spinUntil([&] { return page->state().pinnedMessages().size() == expected; }));
    settle();
  };
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    for (QSize size : {QSize(300, 585), QSize(300, 200)}) {
      ASSERT_NO_FATAL_FAILURE(openRoom(/*admin=*/true, QStringLiteral("group"), size));
      // Each picture after its own second pin.
      if (!page->state().pinnedMessages().empty()) {
        ASSERT_NO_FATAL_FAILURE(pin(ids[2], false, 1));
        ASSERT_NO_FATAL_FAILURE(pin(ids[6], false, 0));
      }
      ASSERT_NO_FATAL_FAILURE(pin(ids[2], true, 1));
      ASSERT_NO_FATAL_FAILURE(pin(ids[6], true, 2));
      frames(2);
      // The smallest window has a picture of its own name.
      picture(size.height() < 300 ? "chat-pinned-two-minimum" : "chat-pinned-two");
      scaler.reset();
      settle();
    }
  }
}

}  // namespace

