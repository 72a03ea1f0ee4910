// The registration page: the local check of the typed id, the call and its
// failures, the busy button, and the chat home's registered view after it,
// inside the chat home opened from the home screen.
#include "app/pages/chat/chat_register_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/tests/chat_session.h"
#include "app/tests/keyboard_walk.h"
#include "app/ui/elided_label.h"
#include "app/ui/notice_box.h"

namespace {

using app::chat::checkUserId;
using testing_support::spinUntil;

// Each row pairs typed text with the trimmed id that checkUserId should return and the translation
// key of its error, which is empty when the id passes. Length is counted in QString UTF-16 units
// after trimming, so the bounds are 2 and 20 units: "a" fails, "ab" passes, 20 'x' pass and 21
// fail.
TEST(ChatUserId, CheckedAfterTrimming) {
  struct Row {
    QString typed;
    QString userId;
    const char* errorKey;
  };
  // This emoji lies outside the basic plane, so QString stores it as a surrogate pair of two
  // units. One emoji therefore meets the two-unit minimum, ten reach exactly twenty, and eleven
  // make twenty-two.
  const QString emoji = QStringLiteral("😀");
  const Row rows[] = {
      {"", "", "chat_errorEmptyUserId"},
      {"     ", "", "chat_errorEmptyUserId"},
      {"\t\n \r", "", "chat_errorEmptyUserId"},
      {"a", "a", "chat_errorUserIdLength"},
      {"  a  ", "a", "chat_errorUserIdLength"},
      {"ab", "ab", ""},
      {"  ab\t", "ab", ""},
      {QString(20, u'x'), QString(20, u'x'), ""},
      {QString(21, u'x'), QString(21, u'x'), "chat_errorUserIdLength"},
      {" " + QString(20, u'x') + " ", QString(20, u'x'), ""},  // the spaces do not count
      {QString(20, u'字'), QString(20, u'字'), ""},
      {emoji.repeated(10), emoji.repeated(10), ""},                        // 20 units
      {emoji.repeated(11), emoji.repeated(11), "chat_errorUserIdLength"},  // 22 units
      {emoji, emoji, ""},                                                  // one character, two units
      {"a b", "a b", ""},
  };
  // Every row runs in one loop, so SCOPED_TRACE puts the typed text into any failure message to
  // show which row failed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed.toStdString());
    const app::chat::UserIdCheck check = checkUserId(row.typed);
    EXPECT_EQ(check.userId, row.userId);
    // fromLatin1 of an empty key gives an empty QString, so a passing row expects no error key at
    // all.
    EXPECT_EQ(check.errorKey, QString::fromLatin1(row.errorKey));
  }
}

// SetUp starts the client for every test. Tests then call openRegistration, which opens the chat
// home and waits for its "register" body before looking up the widgets, so input and confirm stay
// null until it has run.
class ChatRegisterPageTest : public testing_support::ChatSession {
 protected:
  void SetUp() override {
    ChatSession::SetUp();
    // A fatal failure in startClient ends SetUp, and gtest then skips the test body.
    ASSERT_NO_FATAL_FAILURE(startClient());
  }
  // The default size of 300 by 585 is the same one the keyboard test uses when it opens the home
  // by hand.
  void openRegistration(QSize size = {300, 585}) {
    ASSERT_NO_FATAL_FAILURE(openChat(size));
    ASSERT_TRUE(waitForBody("register"));
    input = find<QLineEdit>("chatUserIdInput");
    confirm = find<QPushButton>("chatRegisterConfirm");
  }
  // Clearing first makes each call replace the field's text instead of appending to it, so the
  // rows of a table do not run together.
  void type(const QString& text) {
    input->clear();
    QTest::keyClicks(input, text);
  }
  // settle runs after the click, so the page's reaction has happened before the caller checks the
  // error, the button or the sent ids.
  void press() {
    QTest::mouseClick(confirm, Qt::LeftButton);
    settle();
  }
  // Text in a hidden error row counts as no error, so a stale label does not fail a check that
  // expects the error to be gone.
  QString errorText() const {
    return shown("chatRegisterError") ? find<QLabel>("chatRegisterErrorText")->text() : QString();
  }
  // Registration requests that carried an id (the home's check carries none).
  std::vector<std::string> sentIds() const {
    std::vector<std::string> ids;
    for (const PBMessage& m : service.receivedOfType(CHAT_REGISTER)) {
      // Requests with an empty id are skipped, so only the ids typed on this page are collected,
      // in the order the service received them.
      if (!m.chatregisterrequest().userid().empty()) ids.push_back(m.chatregisterrequest().userid());
    }
    return ids;
  }

  QLineEdit* input = nullptr;
  QPushButton* confirm = nullptr;
};

TEST_F(ChatRegisterPageTest, TextsTopToBottom) {
  ASSERT_NO_FATAL_FAILURE(openRegistration());
  EXPECT_EQ(find<QLabel>("chatWelcomeTitle")->text(), "Welcome to support");
  EXPECT_EQ(find<QLabel>("chatWelcomeDesc")->text(), app::tr("chat_welcomeDesc"));
  EXPECT_EQ(find<QLabel>("chatUserIdLabel")->text(), "User ID");
  EXPECT_EQ(input->placeholderText(), "2 to 20 characters");
  EXPECT_EQ(confirm->text(), "Confirm");
  EXPECT_TRUE(confirm->isEnabled());
  EXPECT_FALSE(shown("chatRegisterError"));
  EXPECT_FALSE(shown("chatRegisterSpinner"));
  // std::is_sorted accepts equal neighbours, so this checks that the y positions never decrease,
  // which is weaker than a strict order.
  const int order[] = {find("chatWelcomeTitle")->y(), find("chatWelcomeDesc")->y(), find("chatUserIdLabel")->y(),
                       find("chatUserIdBox")->y(), confirm->y()};
  EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)));
}

TEST_F(ChatRegisterPageTest, TheInputHasTheFocusWhenThePageOpens) {
  // Opened with the pointer on the home's support button, in an active window.
  ASSERT_NO_FATAL_FAILURE(openRoot({300, 585}));
  ASSERT_NO_FATAL_FAILURE(testing_support::activate(scaler.get()));
  QTest::mouseClick(find("supportButton"), Qt::LeftButton);
  settle();
  // The chat home was opened by the support button rather than by openChat, so the test takes it
  // from the top of the page stack and stops here if another page is on top.
  chat = qobject_cast<app::chat::ChatHomePage*>(root->pages()->top());
  ASSERT_NE(chat, nullptr);
  ASSERT_TRUE(waitForBody("register"));
  // The second settle gives the page time to move focus into the input once the register body is
  // shown.
  settle();
  input = find<QLineEdit>("chatUserIdInput");
  EXPECT_EQ(QApplication::focusWidget(), input);
  // Typed at once, without a click into the field.
  QTest::keyClicks(QApplication::focusWidget(), "alice");
  EXPECT_EQ(input->text(), "alice");
  // The keyboard alone confirms: Tab to the button, Enter presses it (the
  // input itself has no submit-on-Enter).
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), find("chatRegisterConfirm"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  // spinUntil polls until exactly one id, "alice", has been sent, which shows that the Return key
  // on the button submitted once.
  ASSERT_TRUE(spinUntil([&] { return sentIds() == std::vector<std::string>{"alice"}; }));
}

// Every row fails the local check. The error text must match, the button stays enabled because no
// request is pending, and the service sees no id at all.
TEST_F(ChatRegisterPageTest, InvalidIdsNeverReachTheService) {
  ASSERT_NO_FATAL_FAILURE(openRegistration());
  const std::pair<QString, QString> rows[] = {
      {"   ", "Please enter a user ID"},
      {" a ", "The user ID must be 2 to 20 characters long"},
      {QString(21, u'x'), "The user ID must be 2 to 20 characters long"},
      {"", "Please enter a user ID"},  // each check replaces the text before
  };
  for (const auto& [typed, error] : rows) {
    type(typed);
    press();
    EXPECT_EQ(errorText(), error) << typed.toStdString();
    EXPECT_TRUE(confirm->isEnabled());
  }
  settle();
  EXPECT_TRUE(sentIds().empty());
  // Enter in the input submits nothing.
  type("valid id");
  QTest::keyClick(input, Qt::Key_Return);
  QTest::keyClick(input, Qt::Key_Enter);
  settle();
  // The short wait gives a late submit time to arrive before the test asserts that none was sent.
  QTest::qWait(50);
  EXPECT_TRUE(sentIds().empty());
  EXPECT_EQ(chat->shownBody(), "register");
}

TEST_F(ChatRegisterPageTest, RegisteringShowsTheRegisteredView) {
  ASSERT_NO_FATAL_FAILURE(openRegistration());
  // An error is shown first so that the busy state below can be checked for clearing it.
  type("x");
  press();
  ASSERT_FALSE(errorText().isEmpty());

  // Holding CHAT_REGISTER keeps the page in its busy state until the held request is answered
  // further down.
  hold(CHAT_REGISTER);
  type("  bob  ");
  press();
  // Busy: no label, a white spinner, no second press; the old error gone.
  EXPECT_FALSE(confirm->isEnabled());
  EXPECT_TRUE(confirm->text().isEmpty());
  EXPECT_TRUE(shown("chatRegisterSpinner"));
  EXPECT_TRUE(errorText().isEmpty());
  // This second press lands on the disabled button. The spin and the settle that follow confirm
  // that only one request was held.
  press();
  ASSERT_TRUE(spinUntil([&] { return held.size() == 1; }));
  settle();
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(sentIds(), std::vector<std::string>{"bob"});  // trimmed

  // Answering the held request ends the busy state and switches the chat home to its registered
  // body for "bob".
  answer(0);
  ASSERT_TRUE(waitForBody("registered"));
  EXPECT_TRUE(shown("chatHomeBar"));
  EXPECT_EQ(find<app::ElidedLabel>("chatProfileUserId")->text(), "bob");
  EXPECT_EQ(chat->state().userId(), "bob");
  // The registration starts a room loading.
  ASSERT_TRUE(spinUntil([&] { return service.countReceived(CHAT_ROOMS) == 1; }));
  ASSERT_TRUE(spinUntil([&] { return !chat->state().rooms().empty(); }));
}

TEST_F(ChatRegisterPageTest, FailuresShowTheirTextAndKeepTheInput) {
  // Another device registers "taken" first, so the service refuses this page's attempt to register
  // the same id.
  service.chat().registerDevice("other-device", "taken");
  ASSERT_NO_FATAL_FAILURE(openRegistration());
  struct Row {
    const char* name;
    std::function<void()> script;
    QString error;
  };
  // The first row adds nothing and relies on the service refusing the taken id. The second row
  // replaces the handler, so the reply itself carries alreadyregistered together with an error
  // message.
  const Row rows[] = {
      {"refused", [] {}, "Registration failed: Exception: user id already taken"},
      {"refused in the payload",
       [this] {
         service.setHandler(CHAT_REGISTER, [](const PBMessage&) {
           PBMessage reply;
           reply.mutable_chatregisterresponse()->set_alreadyregistered(true);
           reply.mutable_chatregisterresponse()->set_errormessage("name not allowed");
           return std::optional<PBMessage>(reply);
         });
       },
       "Registration failed: Exception: name not allowed"},
  };
  // The rows run in order on the same page, and the handler set by a row stays in place for any
  // row after it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.script();
    type("taken");
    press();
    // The button becoming enabled again marks the end of the busy state, which is the point where
    // the error text and the input can be checked.
    ASSERT_TRUE(spinUntil([&] { return confirm->isEnabled(); }));
    EXPECT_EQ(errorText(), row.error);
    EXPECT_EQ(input->text(), "taken");
    EXPECT_EQ(confirm->text(), "Confirm");
    EXPECT_FALSE(shown("chatRegisterSpinner"));
    EXPECT_EQ(chat->shownBody(), "register");
  }
}

TEST_F(ChatRegisterPageTest, Pictures) {
  service.chat().registerDevice("other-device", "taken");
  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    // Localization is set before the page opens, so the page is built with that locale's texts.
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    ASSERT_NO_FATAL_FAILURE(openRegistration());
    type("taken");
    press();
    ASSERT_TRUE(spinUntil([&] { return confirm->isEnabled() && shown("chatRegisterError"); }));
    picture("chat-registration-error");
    // 300 by 200 is the smallest window the pictures cover. It is captured with the error still
    // shown.
    scaler->resize(300, 200);
    picture("chat-registration-minimum");
    // Dropping the scaler closes this window, so the next locale opens a fresh registration page.
    scaler.reset();
  }
}

}  // namespace
