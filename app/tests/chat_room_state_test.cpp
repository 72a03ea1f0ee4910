// A chat room's behaviour without widgets, against the local test service:
// paging, pushes, overtaken replies, sending with its reply target, the key
// rule, the action sheet's rows and what they send, scrolling to a message
// with its highlight, and closing.
#include "app/pages/chat/chat_room_state.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QEvent>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/pages/chat/chat_message_model.h"
#include "app/src/localization.h"
#include "app/tests/app_session.h"
#include "engine/errors.h"
#include "engine/messenger.h"
#include "kit/src/tolvo_api.h"
#include "testing/fake_clock.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

using namespace std::chrono_literals;
using app::chat::ChatMessageModel;
using app::chat::ChatRoomState;
using app::chat::MessageAction;
using testing_support::ChatRooms;
using testing_support::spinUntil;

namespace {

// Every test that passes no room uses this id; the "another room" pushes use kRoom + 7 so that
// they differ from it.
constexpr std::int64_t kRoom = ChatRooms::kSupportRoomId;
// The API client is started with this device in SetUp and it is registered as alice there, so
// lastRead lookups and the service's own admin check go by it.
const std::string kDevice = "0123456789abcdef";
// Registered as bob in SetUp; fill() sends its messages under the sender "bob".
const std::string kOtherDevice = "fedcba9876543210";

// A fixed six rounds instead of a wait on a condition, used where a test must assert that
// something did not happen: queued replies, signals and follow-up work get their turn before the
// check.
void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

// The registration the state is built with. Its admin flag decides which rows the sheet offers and
// whether the state sends pin or delete at all; the service keeps its own admin list, set by
// registerDevice.
ChatRegisterResponse registrationOf(const std::string& userId, bool admin) {
  ChatRegisterResponse r;
  r.set_userid(userId);
  r.set_isadmin(admin);
  r.set_alreadyregistered(true);
  return r;
}

// Keeps the deque's order, newest first, so a result can be compared with a vector or checked for
// strict descent.
std::vector<std::int64_t> idsOf(const std::deque<ChatMessageItem>& messages) {
  std::vector<std::int64_t> ids;
  for (const auto& m : messages) ids.push_back(m.messageid());
  return ids;
}

// An empty optional leaves the event's message unset, which is how the "no message" push is built.
ChatPushEvent pushOf(const std::string& type, std::int64_t roomId, std::optional<ChatMessageItem> message) {
  ChatPushEvent event;
  event.set_eventtype(type);
  event.set_roomid(roomId);
  if (message) *event.mutable_message() = *message;
  return event;
}

// What the state asked of its page.
struct HookLog {
  // Each text the state passed to showMessage, the page's message bar, in order.
  std::vector<QString> messages;
  // The offset and span of each scrollTo call; the first stage of scrolling to a message and the
  // scroll to the newest end both land here.
  std::vector<std::pair<double, std::chrono::milliseconds>> scrolls;
  // The message id and span of each centre call, the second stage of scrolling to a message.
  std::vector<std::pair<std::int64_t, std::chrono::milliseconds>> centred;
  // The action kinds of each sheet the state asked for, one entry per showActions call.
  std::vector<std::vector<MessageAction::Kind>> sheets;
  // Counts focusInput calls, which the state makes 300 ms after a reply target is set.
  int focused = 0;
};

// Runs each ChatRoomState against the local test service through a real app session, with the page
// replaced by hooks that log what they were asked and answer scroll and centre at once.
class ChatRoomStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // English, so that texts such as "Sending failed: ..." handed to showMessage can be compared
    // as written.
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    ASSERT_NO_FATAL_FAILURE(testing_support::startAppSession(service, nodeListener, appEnd));
    ASSERT_NO_FATAL_FAILURE(testing_support::startApiClient(QString::fromStdString(kDevice)));
    service.chat().registerDevice(kDevice, "alice");
    service.chat().registerDevice(kOtherDevice, "bob");
    // Errors that escape the state's asynchronous work are collected here as their descriptions;
    // failed pin or delete and a throwing hook are checked through this list.
    engine::setUncaughtErrorHandler([this](std::exception_ptr e) { uncaught.emplace_back(engine::describe(e)); });
  }

  void TearDown() override {
    // The state goes first and its queued work is run while the error handler and the messengers
    // are still set; only then are they cleared.
    state.reset();
    settle();
    engine::setUncaughtErrorHandler({});
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
  }

  // Messages from bob, oldest first; returns their ids.
  std::vector<std::int64_t> fill(int n, std::int64_t room = kRoom) {
    // Added in order, so ids[0] is the oldest and ids[n - 1] the newest; contents are "m0", "m1"
    // and so on.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(service.chat().addMessage(room, "bob", "m" + std::to_string(i)));
    return ids;
  }

  // Opens the room and waits for its first page.
  void open(bool admin = false, std::int64_t room = kRoom, const QString& type = QStringLiteral("group")) {
    // A fresh state each call replaces any earlier one, which lets one test open the room once per
    // case.
    state = std::make_unique<ChatRoomState>(room, QStringLiteral("Room"), type, registrationOf("alice", admin));
    ChatRoomState::PageHooks hooks;
    hooks.showMessage = [this](const QString& text) { log.messages.push_back(text); };
    // Stands in for the list: it logs the request, marks as built the rows the list would build
    // after scrolling, and calls done at once, so the state's next stage runs inside the same
    // call.
    hooks.scrollTo = [this](double offset, std::chrono::milliseconds span, std::function<void()> done) {
      log.scrolls.emplace_back(offset, span);
      built.insert(builtAfterScroll.begin(), builtAfterScroll.end());
      if (done) done();
    };
    // Also completes at once, so the highlight that follows centring is set before scrollToMessage
    // returns.
    hooks.centre = [this](std::int64_t id, std::chrono::milliseconds span, std::function<void()> done) {
      log.centred.emplace_back(id, span);
      if (done) done();
    };
    hooks.showActions = [this](const ChatMessageItem&, std::vector<MessageAction> actions) {
      std::vector<MessageAction::Kind> kinds;
      for (const auto& a : actions) kinds.push_back(a.kind);
      log.sheets.push_back(kinds);
    };
    hooks.focusInput = [this] { ++log.focused; };
    // Whether the row for an id exists in the view; tests set this through built and
    // builtAfterScroll.
    hooks.isBuilt = [this](std::int64_t id) { return built.count(id) != 0; };
    // Zero unless a test sets maxExtent; scrollToMessage multiplies it by the message's share of
    // the list to get its first-stage offset.
    hooks.maxScrollExtent = [this] { return maxExtent; };
    state->setHooks(std::move(hooks));
    // Made before open() so that a reset raised by the first page is not missed.
    QSignalSpy resets(state.get(), &ChatRoomState::reset);
    const int before = service.countReceived(CHAT_MESSAGES);
    state->open();
    // Ends once the first page has reset the list or the count of message requests has grown by
    // two past what it was before open().
    ASSERT_TRUE(spinUntil([&] { return resets.count() > 0 || service.countReceived(CHAT_MESSAGES) > before + 1; }));
    // Lets the work that follows the first page run before the test goes on.
    settle();
  }

  // Holds the next answers to CHAT_MESSAGES, computed when asked; release() sends the oldest.
  void holdMessages() {
    // While holding is above zero, the answer is built from the service's messages at the moment
    // of the request, tagged with the request's type and id so it still pairs with it when sent
    // later, and kept back by returning nothing. Example: a held page of three stays three even if
    // a fourth message is added before release().
    service.setHandler(CHAT_MESSAGES, [this](const PBMessage& request) -> std::optional<PBMessage> {
      if (holding == 0) return service.chat().handle(request);
      --holding;
      PBMessage answer = *service.chat().handle(request);
      answer.set_type(request.type());
      answer.set_requestid(request.requestid());
      held.push_back(answer);
      return std::nullopt;
    });
  }
  // First in, first out: the oldest held answer is sent, then events are settled so that the state
  // has handled it.
  void release() {
    ASSERT_FALSE(held.empty());
    service.sendEnvelope(held.front());
    held.erase(held.begin());
    settle();
  }
  // Counts every request of that type since the service started, not since the last call.
  bool waitForRequests(MessageType type, int count) {
    return spinUntil([&] { return service.countReceived(type) >= count; });
  }

  engine::BinaryMessenger appEnd;
  // Built from appEnd, so appEnd must be declared first: members are constructed in declaration
  // order.
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  testing_support::TestService service;
  QTcpServer nodeListener;
  std::unique_ptr<ChatRoomState> state;
  HookLog log;
  std::set<std::int64_t> built;
  std::set<std::int64_t> builtAfterScroll;  // rows the list builds once it has scrolled
  // What maxScrollExtent reports; it is set to 2000 for the proportional offset in the scroll
  // test.
  double maxExtent = 0;
  // How many of the next CHAT_MESSAGES requests to hold; each held one takes one off, and at zero
  // requests are answered at once.
  int holding = 0;
  // Held answers in the order their requests came.
  std::vector<PBMessage> held;
  // Filled by the uncaught error handler set in SetUp.
  std::vector<std::string> uncaught;
};

// ---- Loading and paging

TEST_F(ChatRoomStateTest, PagesInFiftyAtATimeUntilTheServiceHasNoMore) {
  // Pages are 50: the first holds ids[119] down to ids[70], so ids[70] is the oldest loaded and
  // the next page is asked for before it.
  const auto ids = fill(120);
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_EQ(state->messages().size(), 50u);
  EXPECT_EQ(state->messages().front().messageid(), ids.back());
  EXPECT_TRUE(state->hasMore());
  // Read up to the newest message of the page.
  EXPECT_TRUE(spinUntil([&] { return service.chat().lastRead(kRoom, kDevice) == ids.back(); }));

  // Far from the oldest end: nothing; within 100 units of it: the page before the oldest.
  state->onScroll(0, 3000);
  // 2899 of 3000 is 101 units from the end, one too far; 2900 below is exactly 100 and starts a
  // load, so the bound is inclusive.
  state->onScroll(2899, 3000);
  settle();
  EXPECT_EQ(service.countReceived(CHAT_MESSAGES), 1);
  state->onScroll(2900, 3000);
  state->onScroll(2950, 3000);  // one at a time
  // True from the request until its page has been applied.
  EXPECT_TRUE(state->isLoadingMore());
  ASSERT_TRUE(spinUntil([&] { return state->messages().size() == 100u; }));
  EXPECT_FALSE(state->isLoadingMore());
  const auto requests = service.receivedOfType(CHAT_MESSAGES);
  ASSERT_EQ(requests.size(), 2u);
  // A beforemsgid of 0 asks for the newest page.
  EXPECT_EQ(requests[0].chatmessagesrequest().beforemsgid(), 0);
  EXPECT_EQ(requests[0].chatmessagesrequest().limit(), 50);
  EXPECT_EQ(requests[1].chatmessagesrequest().beforemsgid(), ids[70]);
  // Older messages are appended after the newest, in the service's order.
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(state->messages()[i].messageid(), ids[119 - i]);

  // The third page has only the 20 left, ids[19] to ids[0], and the service reports no more; after
  // that neither loadMore nor a scroll to the very end sends a request, so the count stays 3.
  state->loadMore();
  ASSERT_TRUE(spinUntil([&] { return state->messages().size() == 120u; }));
  EXPECT_FALSE(state->hasMore());
  state->loadMore();
  state->onScroll(5000, 5000);
  settle();
  EXPECT_EQ(service.countReceived(CHAT_MESSAGES), 3);
}

TEST_F(ChatRoomStateTest, AnEmptyRoomShowsNothingAndNeverPagesOrMarksRead) {
  // The service even says there is more: only the empty list keeps the room from paging.
  service.setHandler(CHAT_MESSAGES, [this](const PBMessage& request) -> std::optional<PBMessage> {
    std::optional<PBMessage> answer = service.chat().handle(request);
    if (answer) answer->mutable_chatmessagesresponse()->set_hasmore(true);
    return answer;
  });
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_TRUE(state->messages().empty());
  EXPECT_TRUE(state->hasMore());
  // None of these three sends anything: no page request past the first and no read receipt, even
  // from close().
  state->loadMore();
  state->onScroll(0, 0);
  state->close();
  settle();
  EXPECT_EQ(service.countReceived(CHAT_MESSAGES), 1);
  EXPECT_EQ(service.countReceived(CHAT_READ_RECEIPT), 0);
}

TEST_F(ChatRoomStateTest, AReplyWithoutPayloadIsAnEmptyPage) {
  fill(3);
  // An empty PBMessage carries neither a response nor an error; it is taken as a page with no
  // messages, and hasMore reads as false since the response's default is false.
  service.setHandler(CHAT_MESSAGES, [](const PBMessage&) -> std::optional<PBMessage> { return PBMessage{}; });
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_TRUE(state->messages().empty());
  EXPECT_FALSE(state->hasMore());
}

TEST_F(ChatRoomStateTest, FailedLoadsAreLoggedAndLeaveTheListAsItWas) {
  fill(60);
  ASSERT_NO_FATAL_FAILURE(open());
  service.setHandler(CHAT_MESSAGES, [](const PBMessage&) -> std::optional<PBMessage> {
    PBMessage reply;
    reply.set_error("boom");
    return reply;
  });
  // Captures console lines while it is alive, so that the warnings both failed loads log can be
  // checked.
  testing_support::ConsoleCapture console;
  state->loadMessages();
  ASSERT_TRUE(waitForRequests(CHAT_MESSAGES, 2));
  state->loadMore();
  ASSERT_TRUE(waitForRequests(CHAT_MESSAGES, 3));
  ASSERT_TRUE(spinUntil([&] { return !state->isLoadingMore(); }));
  settle();
  EXPECT_TRUE(console.contains("[WARN] [APP] [Chat] 加载消息失败: Exception: boom"));
  EXPECT_TRUE(console.contains("[WARN] [APP] [Chat] 加载更多消息失败: Exception: boom"));
  // Both failures keep the 50 loaded messages and the earlier hasMore.
  EXPECT_EQ(state->messages().size(), 50u);
  EXPECT_TRUE(state->hasMore());
}

// ---- Overtaken replies

TEST_F(ChatRoomStateTest, ANewestPageOvertakenByALaterReloadIsDropped) {
  fill(3);
  ASSERT_NO_FATAL_FAILURE(open());
  holdMessages();
  // Only the next request is held; the reload after it is answered at once.
  holding = 1;
  state->loadMessages();  // answered with three messages, held
  ASSERT_TRUE(waitForRequests(CHAT_MESSAGES, 2));
  const std::int64_t fourth = service.chat().addMessage(kRoom, "bob", "four");
  state->loadMessages();  // answered at once with four
  ASSERT_TRUE(spinUntil([&] { return state->messages().size() == 4u; }));
  // Made after the four-message page is in, so it counts only what the late, held page does.
  QSignalSpy resets(state.get(), &ChatRoomState::reset);
  ASSERT_NO_FATAL_FAILURE(release());
  settle();
  // The three-message page answered the earlier request and comes in last; it raises no reset and
  // the list stays at the newer four.
  EXPECT_EQ(resets.count(), 0);
  ASSERT_EQ(state->messages().size(), 4u);
  EXPECT_EQ(state->messages().front().messageid(), fourth);
}

TEST_F(ChatRoomStateTest, AnOlderPageIsNotAppendedToAListReplacedMeanwhile) {
  const auto ids = fill(120);
  ASSERT_NO_FATAL_FAILURE(open());
  holdMessages();
  holding = 1;
  // The held answer is built now: the 50 before ids[70], that is ids[69] down to ids[20].
  state->loadMore();  // held: the page before ids[70]
  ASSERT_TRUE(waitForRequests(CHAT_MESSAGES, 2));
  service.chat().addMessage(kRoom, "bob", "newer");
  state->loadMessages();  // the list is replaced by the newest 50, which now start one later
  ASSERT_TRUE(spinUntil([&] { return state->messages().front().content() == "newer"; }));
  // The older page belongs to the list that was replaced, so it is not appended: the size stays 50
  // and the loading flag is cleared.
  ASSERT_NO_FATAL_FAILURE(release());
  EXPECT_EQ(state->messages().size(), 50u);
  EXPECT_FALSE(state->isLoadingMore());
  // Paging goes on from the new oldest message.
  state->loadMore();
  ASSERT_TRUE(spinUntil([&] { return state->messages().size() == 100u; }));
  const auto ordered = idsOf(state->messages());
  // less_equal finds the first pair where an entry is not above the next; finding none means the
  // ids fall strictly.
  EXPECT_TRUE(std::adjacent_find(ordered.begin(), ordered.end(), std::less_equal<>()) == ordered.end())
      << "newest first, no repeats";
  // After the reload the newest 50 are "newer" plus ids[119] down to ids[71], so paging goes on
  // before ids[71].
  EXPECT_EQ(service.receivedOfType(CHAT_MESSAGES).back().chatmessagesrequest().beforemsgid(), ids[71]);
}

TEST_F(ChatRoomStateTest, AnOlderPageStillAppendsAfterAPushedMessage) {
  fill(60);
  ASSERT_NO_FATAL_FAILURE(open());
  holdMessages();
  holding = 1;
  state->loadMore();
  ASSERT_TRUE(waitForRequests(CHAT_MESSAGES, 2));
  // A push does not replace the list, unlike a reload, so the held older page still belongs to it.
  ChatMessageItem pushed = *service.chat().message(service.chat().addMessage(kRoom, "bob", "pushed"));
  service.pushChat(pushOf("new_message", kRoom, pushed));
  ASSERT_TRUE(spinUntil([&] { return state->messages().size() == 51u; }));
  ASSERT_NO_FATAL_FAILURE(release());
  // 50 loaded, plus the pushed one, plus the last 10 of the original 60 from the released page.
  EXPECT_EQ(state->messages().size(), 61u);
  EXPECT_FALSE(state->hasMore());
}

// ---- Pushes

TEST_F(ChatRoomStateTest, PushesOfThisRoomOnlyAndOfKnownKindsOnly) {
  fill(3);
  ASSERT_NO_FATAL_FAILURE(open());
  ChatMessageItem message;
  message.set_messageid(900);
  message.set_roomid(kRoom);
  message.set_messagetype("text");
  message.set_content("<b>not markup</b>");
  struct Case {
    const char* name;
    ChatPushEvent event;
  } ignored[] = {
      {"another room", pushOf("new_message", kRoom + 7, message)},
      {"no message", pushOf("new_message", kRoom, std::nullopt)},
      {"unknown type", pushOf("message_edited", kRoom, message)},
      {"empty type", pushOf("", kRoom, message)},
      {"reload of another room", pushOf("message_pinned", kRoom + 7, message)},
  };
  // Each push is answered or not before the next, so each case is checked on its own.
  for (const Case& c : ignored) {
    service.pushChat(c.event);
    settle();
    EXPECT_EQ(state->messages().size(), 3u) << c.name;
  }
  // The pinned-kind push of another room reloaded nothing: the only page request is the first.
  EXPECT_EQ(service.countReceived(CHAT_MESSAGES), 1);
  EXPECT_TRUE(log.scrolls.empty());
}

TEST_F(ChatRoomStateTest, ANewMessageGoesInAtTheNewestEndIsReadAndScrolledTo) {
  fill(3);
  ASSERT_NO_FATAL_FAILURE(open());
  const std::int64_t id = service.chat().addMessage(kRoom, "bob", "fresh");
  service.pushChat(pushOf("new_message", kRoom, *service.chat().message(id)));
  ASSERT_TRUE(spinUntil([&] { return state->messages().size() == 4u; }));
  EXPECT_EQ(state->messages().front().messageid(), id);
  EXPECT_TRUE(spinUntil([&] { return service.chat().lastRead(kRoom, kDevice) == id; }));
  ASSERT_TRUE(spinUntil([&] { return !log.scrolls.empty(); }));
  // A pushed message scrolls to offset 0, the newest end, over 200 ms.
  EXPECT_EQ(log.scrolls.back(), std::make_pair(0.0, 200ms));
}

TEST_F(ChatRoomStateTest, PinDeleteAndUnpinPushesReloadTheNewestPage) {
  const auto ids = fill(120);
  ASSERT_NO_FATAL_FAILURE(open());
  for (const char* type : {"message_pinned", "message_unpinned", "message_deleted"}) {
    // Each round first pages the list up to 100, so that the reload back to the newest 50 can be
    // seen.
    state->loadMore();
    ASSERT_TRUE(spinUntil([&] { return state->messages().size() == 100u; })) << type;
    const int before = service.countReceived(CHAT_MESSAGES);
    service.pushChat(pushOf(type, kRoom, *service.chat().message(ids[119])));
    ASSERT_TRUE(spinUntil([&] { return state->messages().size() == 50u; })) << type;
    // One request per push, whichever of the three kinds.
    EXPECT_EQ(service.countReceived(CHAT_MESSAGES), before + 1) << type;
  }
}

// ---- Reloads applied as a difference

ChatMessageItem itemOf(std::int64_t id, const std::string& content = {}, bool pinned = false) {
  ChatMessageItem m;
  m.set_messageid(id);
  m.set_roomid(kRoom);
  m.set_senderid("bob");
  m.set_messagetype("text");
  m.set_content(content.empty() ? "m" + std::to_string(id) : content);
  m.set_ispinned(pinned);
  return m;
}

std::vector<ChatMessageItem> itemsOf(std::initializer_list<std::int64_t> ids) {
  std::vector<ChatMessageItem> items;
  for (const std::int64_t id : ids) items.push_back(itemOf(id));
  return items;
}

TEST_F(ChatRoomStateTest, AReloadChangesOnlyTheRowsThatDiffer) {
  struct Case {
    const char* name;
    std::vector<ChatMessageItem> page;  // what the reload answers, newest first
    // Counts of the state's signals for the reload, not of rows: a removal of several adjacent
    // rows may come as one.
    int resets, replaced, inserted, removed;
  };
  std::vector<ChatMessageItem> pinned = itemsOf({5, 4, 3, 2, 1});
  // Entry 2 of the page, id 3, is pinned.
  pinned[2].set_ispinned(true);
  std::vector<ChatMessageItem> twice = itemsOf({5, 4, 3, 2, 1});
  // Two entries with id 5, at positions 0 and 1.
  twice.insert(twice.begin() + 1, itemOf(5, "the same id again"));
  std::vector<ChatMessageItem> anonymous = itemsOf({5, 4, 3, 2, 1});
  // Id 0 sits at position 2, between 4 and 3.
  anonymous.insert(anonymous.begin() + 2, itemOf(0, "no id"));
  const Case cases[] = {
      {"unchanged", itemsOf({5, 4, 3, 2, 1}), 0, 0, 0, 0},
      {"one pinned", pinned, 0, 1, 0, 0},
      {"one deleted", itemsOf({5, 4, 2, 1}), 0, 0, 0, 1},
      {"a newer one, the oldest beyond the page", itemsOf({6, 5, 4, 3, 2}), 0, 0, 1, 1},
      {"older pages dropped in one block", itemsOf({5, 4}), 0, 0, 0, 1},
      {"reordered", itemsOf({1, 2, 3, 4, 5}), 0, 0, 4, 1},
      {"two entries with one id", twice, 0, 0, 1, 0},
      {"an entry without an id", anonymous, 0, 0, 1, 0},
      {"nothing shared", itemsOf({9, 8}), 1, 0, 0, 0},
      {"empty", {}, 1, 0, 0, 0},
  };
  // What the handler answers next; the loop resets it to 5 down to 1 before each open, so every
  // case starts from the same list.
  std::vector<ChatMessageItem> answer;
  bool more = false;  // the reload says true: the sign that its answer has been applied
  service.setHandler(CHAT_MESSAGES, [&answer, &more](const PBMessage&) -> std::optional<PBMessage> {
    PBMessage reply;
    for (const ChatMessageItem& m : answer) *reply.mutable_chatmessagesresponse()->add_messages() = m;
    reply.mutable_chatmessagesresponse()->set_hasmore(more);
    return reply;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = itemsOf({5, 4, 3, 2, 1});
    more = false;
    // The baseline answer has hasmore false, and the assertion below checks that it was applied
    // before the reload.
    ASSERT_NO_FATAL_FAILURE(open());
    ChatMessageModel model(state.get());
    // Fatal mode stops the test as soon as the model's signals and its rows disagree, for every
    // case in the table.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(state.get(), &ChatRoomState::reset);
    QSignalSpy replaced(state.get(), &ChatRoomState::messageReplaced);
    QSignalSpy inserted(state.get(), &ChatRoomState::inserted);
    QSignalSpy removed(state.get(), &ChatRoomState::removed);
    ASSERT_FALSE(state->hasMore());
    answer = c.page;
    more = true;
    state->loadMessages();
    ASSERT_TRUE(spinUntil([&] { return state->hasMore(); }));
    // The list is the page, entry by entry; the model shows it oldest first.
    ASSERT_EQ(model.rowCount(), static_cast<int>(c.page.size()));
    for (std::size_t i = 0; i < c.page.size(); ++i) {
      EXPECT_EQ(state->messages()[i].SerializeAsString(), c.page[i].SerializeAsString()) << i;
      // The model shows the list oldest first: with five entries, messages()[0], the newest, is
      // row 4.
      EXPECT_EQ(model.messageOfRow(static_cast<int>(c.page.size() - 1 - i)), &state->messages()[i]) << i;
    }
    EXPECT_EQ(resets.count(), c.resets);
    EXPECT_EQ(replaced.count(), c.replaced);
    EXPECT_EQ(inserted.count(), c.inserted);
    EXPECT_EQ(removed.count(), c.removed);
    // The pinned list follows the change.
    const auto pinnedInPage = std::count_if(c.page.begin(), c.page.end(), [](const auto& m) { return m.ispinned(); });
    EXPECT_EQ(static_cast<long>(state->pinnedMessages().size()), static_cast<long>(pinnedInPage));
  }
}

TEST_F(ChatRoomStateTest, APinPushKeepsEveryOtherRowAndShowsThePin) {
  // Registered as admin with the service too, so the pins are accepted; compare the refused pin
  // further down.
  service.chat().registerDevice(kDevice, "alice", /*admin=*/true);
  const auto ids = fill(60);
  ASSERT_NO_FATAL_FAILURE(open(/*admin=*/true));
  QSignalSpy resets(state.get(), &ChatRoomState::reset);
  QSignalSpy replaced(state.get(), &ChatRoomState::messageReplaced);
  state->runAction(MessageAction::Kind::pin, *service.chat().message(ids[58]));
  ASSERT_TRUE(spinUntil([&] { return state->pinnedMessages().size() == 1u; }));
  state->runAction(MessageAction::Kind::pin, *service.chat().message(ids[50]));
  ASSERT_TRUE(spinUntil([&] { return state->pinnedMessages().size() == 2u; }));
  settle();
  // The action's own reload and the pushes' reloads: each replaced one row, none reset the list.
  EXPECT_EQ(resets.count(), 0);
  std::set<int> rows;
  for (const auto& call : replaced) rows.insert(call.at(0).toInt());
  // The first page is ids[59] down to ids[10], so ids[58] is entry 1 and ids[50] entry 9; the
  // signal carries the index in messages(), newest first.
  EXPECT_EQ(rows, (std::set<int>{1, 9}));
  // The pinned list is newest first.
  EXPECT_EQ(state->pinnedMessages()[0]->messageid(), ids[58]);
  EXPECT_EQ(state->pinnedMessages()[1]->messageid(), ids[50]);
}

TEST_F(ChatRoomStateTest, APinnedMessageAmongTheNewestShowsInThePinnedList) {
  service.chat().registerDevice(kDevice, "alice", /*admin=*/true);
  const auto ids = fill(60);
  // The first page holds ids[59] down to ids[10].
  ASSERT_NO_FATAL_FAILURE(open(/*admin=*/true));
  EXPECT_TRUE(state->pinnedMessages().empty());
  state->runAction(MessageAction::Kind::pin, *service.chat().message(ids[58]));
  state->runAction(MessageAction::Kind::pin, *service.chat().message(ids[55]));
  // Pinned far back: not loaded, not shown.
  state->runAction(MessageAction::Kind::pin, *service.chat().message(ids[2]));
  // ids[2] is pinned at the service but lies outside the loaded page, so only two show in the
  // pinned list.
  ASSERT_TRUE(spinUntil([&] { return state->pinnedMessages().size() == 2u; }));
  settle();
  const auto pinned = state->pinnedMessages();
  ASSERT_EQ(pinned.size(), 2u);
  EXPECT_EQ(pinned[0]->messageid(), ids[58]);  // newest first
  EXPECT_EQ(pinned[1]->messageid(), ids[55]);
}

TEST_F(ChatRoomStateTest, AMessageWhoseIdIsAlreadyListedReplacesItsEntry) {
  fill(3);
  ASSERT_NO_FATAL_FAILURE(open());
  ChatMessageItem again = state->messages()[1];
  again.set_content("edited");
  QSignalSpy replaced(state.get(), &ChatRoomState::messageReplaced);
  service.pushChat(pushOf("new_message", kRoom, again));
  ASSERT_TRUE(spinUntil([&] { return replaced.count() == 1; }));
  // Entry 1 was replaced in place; the count stays three.
  EXPECT_EQ(replaced.at(0).at(0).toInt(), 1);
  ASSERT_EQ(state->messages().size(), 3u);
  EXPECT_EQ(state->messages()[1].content(), "edited");
  // Messages without an id are no match for each other.
  ChatMessageItem anonymous;
  // Its id is left at 0.
  anonymous.set_messagetype("");
  for (int i = 0; i < 2; ++i) service.pushChat(pushOf("new_message", kRoom, anonymous));
  // Two id-less pushes add two entries, three becoming five.
  ASSERT_TRUE(spinUntil([&] { return state->messages().size() == 5u; }));
}

// ---- Read receipts

TEST_F(ChatRoomStateTest, ABurstOfPushesEndsInOneReceiptForTheNewestOnceQuietOrAtTheLongestWait) {
  fill(3);
  ASSERT_NO_FATAL_FAILURE(open());
  // The first page's receipt is already out before the clock is swapped in.
  ASSERT_TRUE(waitForRequests(CHAT_READ_RECEIPT, 1));  // the first page's
  // From here the state's timers are driven by clock.advance.
  testing_support::FakeClock clock;
  const auto push = [&] {
    const std::int64_t id = service.chat().addMessage(kRoom, "bob", "burst");
    service.pushChat(pushOf("new_message", kRoom, *service.chat().message(id)));
    EXPECT_TRUE(spinUntil([&] { return state->messages().front().messageid() == id; }));
    return id;
  };
  std::int64_t newest = 0;
  // Each push comes one millisecond before the quiet span would have passed.
  const auto gap = app::chat::kReadReceiptQuiet - 1ms;  // never quiet long enough
  // As many such gaps as fit in the longest wait, so the first burst stays within it.
  const int withinLongestWait = static_cast<int>(app::chat::kReadReceiptLongestWait / gap);
  for (int i = 0; i < withinLongestWait; ++i) {
    newest = push();
    clock.advance(gap);
  }
  settle();
  // Still only the first page's receipt: the stream never paused long enough.
  EXPECT_EQ(service.countReceived(CHAT_READ_RECEIPT), 1);
  // The last push was a gap ago; one millisecond more makes the full quiet span, and one receipt
  // goes for the newest.
  clock.advance(1ms);
  ASSERT_TRUE(waitForRequests(CHAT_READ_RECEIPT, 2));
  settle();
  EXPECT_EQ(service.countReceived(CHAT_READ_RECEIPT), 2);
  EXPECT_EQ(service.receivedOfType(CHAT_READ_RECEIPT).back().chatreadreceiptrequest().lastreadmsgid(), newest);

  // A stream that never pauses still reports once per longest wait, for the
  // message that reached it.
  std::int64_t reported = 0;
  // This time the stream runs past the longest wait, and the receipt carries the message pushed as
  // it ran out, index withinLongestWait + 1, not a later one.
  for (int i = 0; i <= withinLongestWait + 2; ++i) {
    newest = push();
    if (i == withinLongestWait + 1) reported = newest;
    clock.advance(gap);
  }
  ASSERT_TRUE(waitForRequests(CHAT_READ_RECEIPT, 3));
  settle();
  EXPECT_EQ(service.countReceived(CHAT_READ_RECEIPT), 3);
  EXPECT_EQ(service.receivedOfType(CHAT_READ_RECEIPT).back().chatreadreceiptrequest().lastreadmsgid(), reported);

  // Closing does not wait: the pending receipt goes as the closing one, once.
  newest = push();
  // The pending receipt for the push just made goes out at close, without the quiet span.
  state->close();
  ASSERT_TRUE(waitForRequests(CHAT_READ_RECEIPT, 4));
  // A second later nothing more is sent, so the closing receipt went only once.
  clock.advance(1s);
  settle();
  EXPECT_EQ(service.countReceived(CHAT_READ_RECEIPT), 4);
  EXPECT_EQ(service.receivedOfType(CHAT_READ_RECEIPT).back().chatreadreceiptrequest().lastreadmsgid(), newest);
}

// ---- Sending

TEST_F(ChatRoomStateTest, ASentMessageShowsOnceThoughTheServiceAlsoPushesItBack) {
  fill(2);
  ASSERT_NO_FATAL_FAILURE(open());
  // Leading and trailing spaces are trimmed from what is sent, and each @word becomes a mention in
  // the order typed.
  state->setInputText(QStringLiteral("  hello @carol and @dave  "));
  QSignalSpy inputs(state.get(), &ChatRoomState::inputTextChanged);
  state->sendTextMessage();
  // Cleared at once, before any answer.
  EXPECT_TRUE(state->inputText().isEmpty());
  // Exactly one inputTextChanged, from the clearing.
  ASSERT_EQ(inputs.count(), 1);
  EXPECT_TRUE(state->isSending());
  ASSERT_TRUE(spinUntil([&] { return !state->isSending(); }));
  settle();
  // Two filled plus the sent one; the service's push of the same message did not add a fourth.
  ASSERT_EQ(state->messages().size(), 3u);
  EXPECT_EQ(state->messages().front().content(), "hello @carol and @dave");
  EXPECT_TRUE(state->isOwn(state->messages().front()));
  const auto sent = service.receivedOfType(CHAT_SEND_MESSAGE);
  ASSERT_EQ(sent.size(), 1u);
  const auto& request = sent[0].chatsendmessagerequest();
  EXPECT_EQ(request.content(), "hello @carol and @dave");
  EXPECT_EQ(request.messagetype(), "text");
  // With no reply target the request carries 0.
  EXPECT_EQ(request.replytomsgid(), 0);
  QStringList mentions;
  for (const auto& m : request.mentions()) mentions << QString::fromStdString(m);
  EXPECT_EQ(mentions, (QStringList{QStringLiteral("carol"), QStringLiteral("dave")}));
  EXPECT_TRUE(
      spinUntil([&] { return service.chat().lastRead(kRoom, kDevice) == state->messages().front().messageid(); }));
}

TEST_F(ChatRoomStateTest, BlankTextsAndASecondSendDoNothing) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Empty, spaces only, and a mix of line break, tab, space and U+3000: none is sent and the input
  // is left as it was.
  for (const QString& blank : {QString(), QStringLiteral("   "), QStringLiteral("\n\t \u3000")}) {
    state->setInputText(blank);
    state->sendTextMessage();
    EXPECT_EQ(state->inputText(), blank);
    EXPECT_FALSE(state->isSending());
  }
  // Held, so the first send stays on its way while the second is tried.
  service.setReplyMode(testing_support::TestService::ReplyMode::Hold);
  state->setInputText(QStringLiteral("first"));
  state->sendTextMessage();
  state->setInputText(QStringLiteral("second"));
  state->sendTextMessage();
  // The second send did nothing, so its text is still in the input.
  EXPECT_EQ(state->inputText(), QStringLiteral("second"));
  ASSERT_TRUE(waitForRequests(CHAT_SEND_MESSAGE, 1));
  settle();
  EXPECT_EQ(service.countReceived(CHAT_SEND_MESSAGE), 1);
  service.setReplyMode(testing_support::TestService::ReplyMode::Answer);
  service.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return !state->isSending(); }));
}

TEST_F(ChatRoomStateTest, AReplySendsTheTargetAndThenClearsIt) {
  const auto ids = fill(3);
  ASSERT_NO_FATAL_FAILURE(open());
  // messages()[2] is the oldest of three, ids[0].
  state->setReplyTo(state->messages()[2]);
  ASSERT_EQ(state->replyToMessageId(), ids[0]);
  state->setInputText(QStringLiteral("answer"));
  state->sendTextMessage();
  ASSERT_TRUE(spinUntil([&] { return !state->isSending(); }));
  EXPECT_EQ(service.receivedOfType(CHAT_SEND_MESSAGE).at(0).chatsendmessagerequest().replytomsgid(), ids[0]);
  // A successful send clears the reply target and its message.
  EXPECT_FALSE(state->replyToMessageId().has_value());
  EXPECT_FALSE(state->replyToMessage().has_value());
  EXPECT_EQ(state->messages().front().replytomsgid(), ids[0]);
}

TEST_F(ChatRoomStateTest, AFailedSendShowsTheErrorKeepsTheReplyAndGivesTheTextBack) {
  const auto ids = fill(1);
  ASSERT_NO_FATAL_FAILURE(open());
  service.setHandler(CHAT_SEND_MESSAGE, [](const PBMessage&) -> std::optional<PBMessage> {
    PBMessage reply;
    reply.set_error("boom");
    return reply;
  });
  state->setReplyTo(state->messages()[0]);
  state->setInputText(QStringLiteral("  typed text "));
  state->sendTextMessage();
  // Cleared at once, before the failure arrives.
  EXPECT_TRUE(state->inputText().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return !state->isSending(); }));
  // The failure is shown once through showMessage, with the error's description after the
  // localized prefix.
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0], QStringLiteral("Sending failed: Exception: boom"));
  // The reply target survives the failure.
  EXPECT_EQ(state->replyToMessageId(), ids[0]);
  // Put back as typed, since the input was still empty.
  EXPECT_EQ(state->inputText(), QStringLiteral("  typed text "));
  EXPECT_EQ(state->messages().size(), 1u);

  // A text typed while the send was on its way is not overwritten.
  state->sendTextMessage();
  state->setInputText(QStringLiteral("new"));
  ASSERT_TRUE(spinUntil([&] { return !state->isSending(); }));
  EXPECT_EQ(state->inputText(), QStringLiteral("new"));
  EXPECT_EQ(log.messages.size(), 2u);
}

TEST_F(ChatRoomStateTest, AThrowingCallLeavesNoBusyFlagSet) {
  fill(60);
  ASSERT_NO_FATAL_FAILURE(open());
  service.setHandler(CHAT_SEND_MESSAGE, [](const PBMessage&) -> std::optional<PBMessage> {
    PBMessage reply;
    reply.set_error("boom");
    return reply;
  });
  // The page's message bar throws something that is no std::exception.
  ChatRoomState::PageHooks hooks;
  hooks.showMessage = [](const QString&) { throw 42; };
  state->setHooks(std::move(hooks));
  state->setInputText(QStringLiteral("text"));
  state->sendTextMessage();
  ASSERT_TRUE(spinUntil([&] { return !uncaught.empty(); }));
  settle();
  EXPECT_FALSE(state->isSending());
  // A thrown int has no message, so the handler sees "unknown exception".
  EXPECT_EQ(uncaught[0], "unknown exception");
  // So the next send goes out.
  state->setInputText(QStringLiteral("again"));
  state->sendTextMessage();
  // The busy flag was cleared despite the throw, so this send starts.
  EXPECT_TRUE(state->isSending());
  ASSERT_TRUE(spinUntil([&] { return !state->isSending(); }));
}

TEST_F(ChatRoomStateTest, OnlyTheRoomsUserSendsALog) {
  struct Case {
    const char* name;
    const char* type;
    bool admin;
    // Whether canSendLog is true and sendLog asks for confirmation.
    bool offered;
  } cases[] = {
      {"the user in their private room", "private", false, true},
      {"an administrator in a user's private room", "private", true, false},
      {"the group room", "group", false, false},
      {"an administrator in the group room", "group", true, false},
  };
  for (const Case& c : cases) {
    state = std::make_unique<ChatRoomState>(kRoom, QStringLiteral("Room"), QString::fromLatin1(c.type),
                                            registrationOf("alice", c.admin));
    int asked = 0;
    ChatRoomState::PageHooks hooks;
    // Declines every time, so no log is ever sent; only the asking is counted.
    hooks.confirm = [&asked](const app::chat::ConfirmRequest&, std::function<void(bool)> answered) {
      ++asked;
      answered(false);
    };
    state->setHooks(std::move(hooks));
    // Not waited on: the case checks only canSendLog and whether sendLog asks.
    state->open();
    EXPECT_EQ(state->canSendLog(), c.offered) << c.name;
    state->sendLog();
    EXPECT_EQ(asked, c.offered ? 1 : 0) << c.name;
    state.reset();
    settle();
  }
}

TEST_F(ChatRoomStateTest, ASendAnsweredWithoutAMessageChangesNothing) {
  fill(1);
  ASSERT_NO_FATAL_FAILURE(open());
  // Neither an error nor a message comes back.
  service.setHandler(CHAT_SEND_MESSAGE, [](const PBMessage&) -> std::optional<PBMessage> { return PBMessage{}; });
  state->setReplyTo(state->messages()[0]);
  state->setInputText(QStringLiteral("text"));
  state->sendTextMessage();
  ASSERT_TRUE(spinUntil([&] { return !state->isSending(); }));
  // The input stays cleared; the reply target and the list are as before, and nothing is shown.
  EXPECT_TRUE(state->inputText().isEmpty());
  EXPECT_TRUE(state->replyToMessageId().has_value());
  EXPECT_EQ(state->messages().size(), 1u);
  EXPECT_TRUE(log.messages.empty());
}

// Only a key press of Return with Meta held, without the keypad flag and not a repeat, sends;
// Shift besides Meta is allowed, Control in its place is not.
TEST(ChatRoomKeys, OnlyKeyDownOfTheMainEnterWithMetaSends) {
  struct Case {
    const char* name;
    int type;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool repeat;
    bool sends;
  } cases[] = {
      {"Meta+Enter", QEvent::KeyPress, Qt::Key_Return, Qt::MetaModifier, false, true},
      {"Meta+Shift+Enter", QEvent::KeyPress, Qt::Key_Return, Qt::MetaModifier | Qt::ShiftModifier, false, true},
      {"Enter alone", QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, false, false},
      {"Ctrl+Enter", QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier, false, false},
      {"keypad Enter", QEvent::KeyPress, Qt::Key_Enter, Qt::MetaModifier | Qt::KeypadModifier, false, false},
      {"keypad Enter without the flag", QEvent::KeyPress, Qt::Key_Enter, Qt::MetaModifier, false, false},
      {"Return flagged keypad", QEvent::KeyPress, Qt::Key_Return, Qt::MetaModifier | Qt::KeypadModifier, false, false},
      {"a repeat", QEvent::KeyPress, Qt::Key_Return, Qt::MetaModifier, true, false},
      {"key up", QEvent::KeyRelease, Qt::Key_Return, Qt::MetaModifier, false, false},
      {"Meta+A", QEvent::KeyPress, Qt::Key_A, Qt::MetaModifier, false, false},
  };
  for (const Case& c : cases) {
    // Called directly, without widgets or a state.
    EXPECT_EQ(app::chat::isSendKey(c.type, c.key, c.modifiers, c.repeat), c.sends) << c.name;
  }
}

TEST_F(ChatRoomStateTest, ReplyingMovesTheFocusToTheInput300MsLater) {
  fill(2);
  ASSERT_NO_FATAL_FAILURE(open());
  testing_support::FakeClock clock;
  state->setReplyTo(state->messages()[0]);
  // One millisecond short of 300: no focus yet.
  clock.advance(299ms);
  EXPECT_EQ(log.focused, 0);
  clock.advance(1ms);
  EXPECT_EQ(log.focused, 1);
  state->cancelReply();
  EXPECT_FALSE(state->replyToMessage().has_value());
  // Closed before the delay: no focus.
  state->setReplyTo(state->messages()[1]);
  // Closing before the 300 ms drops the pending focus, so the count stays 1 even a second later.
  state->close();
  clock.advance(1s);
  EXPECT_EQ(log.focused, 1);
}

// ---- Actions on a message

ChatMessageItem messageOf(const std::string& type, const std::string& mediaPath = {}, bool pinned = false) {
  ChatMessageItem m;
  m.set_messageid(5);
  m.set_messagetype(type);
  m.set_mediapath(mediaPath);
  m.set_ispinned(pinned);
  return m;
}

TEST(ChatRoomActions, TheSheetOffersWhatTheMessageAndTheViewerAllow) {
  using K = MessageAction::Kind;
  struct Case {
    const char* name;
    ChatMessageItem message;
    bool admin;
    std::vector<K> rows;
  } cases[] = {
      {"user, text", messageOf("text"), false, {K::reply}},
      {"user, image with a path", messageOf("image", "/media/1/a.jpg"), false, {K::reply, K::save}},
      {"user, video with a path", messageOf("video", "/media/2/v.mp4"), false, {K::reply, K::save}},
      {"user, file with a path", messageOf("file", "/media/3/f.pdf"), false, {K::reply, K::save}},
      {"user, image without a path", messageOf("image"), false, {K::reply}},
      {"user, text with a path", messageOf("text", "/media/4/x"), false, {K::reply}},
      {"user, Image in capitals", messageOf("Image", "/media/5/x"), false, {K::reply}},
      {"admin, text", messageOf("text"), true, {K::reply, K::pin, K::deleteMessage}},
      {"admin, pinned", messageOf("text", {}, true), true, {K::reply, K::unpin, K::deleteMessage}},
      {"admin, file", messageOf("file", "/media/6/f", true), true, {K::reply, K::save, K::unpin, K::deleteMessage}},
  };
  for (const Case& c : cases) {
    const auto actions = app::chat::messageActionsFor(c.message, c.admin);
    std::vector<K> kinds;
    for (const auto& a : actions) kinds.push_back(a.kind);
    EXPECT_EQ(kinds, c.rows) << c.name;
  }
  // A pinned text viewed by an administrator: reply, unpin, delete.
  const auto admin = app::chat::messageActionsFor(messageOf("text", {}, true), true);
  EXPECT_EQ(admin[1].textKey, QStringLiteral("chat_unpin"));
  EXPECT_EQ(admin[1].icon, QStringLiteral("pin-angle"));
  // Pin uses the filled icon, unpin the outline one.
  EXPECT_EQ(app::chat::messageActionsFor(messageOf("text"), true)[1].icon, QStringLiteral("pin-angle-fill"));
  EXPECT_TRUE(admin[2].destructive);
  EXPECT_EQ(admin[2].textKey, QStringLiteral("chat_deleteMessage"));
}

TEST_F(ChatRoomStateTest, AnAdministratorUnpinsAndDeletesAndSeesTheListReloaded) {
  // Registered as admin at the service as well, so pin, unpin and delete are carried out.
  service.chat().registerDevice(kDevice, "alice", /*admin=*/true);
  const auto ids = fill(3);
  ASSERT_NO_FATAL_FAILURE(open(/*admin=*/true));
  // messages()[0] is the newest, ids[2].
  state->runAction(MessageAction::Kind::pin, state->messages()[0]);
  ASSERT_TRUE(spinUntil([&] { return state->messages()[0].ispinned(); }));
  // The sheet now offers unpin in place of pin as its second row.
  state->showMessageActions(state->messages()[0]);
  ASSERT_EQ(log.sheets.size(), 1u);
  EXPECT_EQ(log.sheets[0][1], MessageAction::Kind::unpin);
  state->runAction(MessageAction::Kind::unpin, state->messages()[0]);
  ASSERT_TRUE(spinUntil([&] { return !state->messages()[0].ispinned(); }));
  const auto pins = service.receivedOfType(CHAT_PIN_MESSAGE);
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_TRUE(pins[0].chatpinmessagerequest().pin());
  EXPECT_FALSE(pins[1].chatpinmessagerequest().pin());

  // Deletes the middle message, ids[1], leaving ids[2] and ids[0].
  state->runAction(MessageAction::Kind::deleteMessage, state->messages()[1]);
  ASSERT_TRUE(spinUntil([&] { return state->messages().size() == 2u; }));
  EXPECT_EQ(idsOf(state->messages()), (std::vector<std::int64_t>{ids[2], ids[0]}));
  EXPECT_TRUE(uncaught.empty());
}

TEST_F(ChatRoomStateTest, AFailedPinOrDeleteGoesToTheUncaughtHandlerWithoutAReload) {
  fill(2);
  ASSERT_NO_FATAL_FAILURE(open(/*admin=*/true));  // the service does not know alice as an administrator
  // Pushes would reload too: none come, the service refuses.
  const int loads = service.countReceived(CHAT_MESSAGES);
  service.setHandler(CHAT_DELETE_MESSAGE, [](const PBMessage&) -> std::optional<PBMessage> {
    PBMessage reply;
    reply.set_error("gone");
    return reply;
  });
  // The service refuses this one, since it does not hold alice as an administrator.
  state->runAction(MessageAction::Kind::pin, state->messages()[0]);
  state->runAction(MessageAction::Kind::deleteMessage, state->messages()[1]);
  ASSERT_TRUE(spinUntil([&] { return uncaught.size() == 2u; }));
  settle();
  // Both failures reach the uncaught handler in order and none is shown through the message bar.
  EXPECT_EQ(uncaught[0], "Exception: permission denied");
  EXPECT_EQ(uncaught[1], "Exception: gone");
  EXPECT_EQ(service.countReceived(CHAT_MESSAGES), loads);
  EXPECT_TRUE(log.messages.empty());
}

TEST_F(ChatRoomStateTest, AUserCannotPinOrDeleteEvenWhenAsked) {
  fill(1);
  ASSERT_NO_FATAL_FAILURE(open(/*admin=*/false));
  // The local admin flag is false, so no pin or delete request leaves the state.
  state->runAction(MessageAction::Kind::pin, state->messages()[0]);
  state->runAction(MessageAction::Kind::deleteMessage, state->messages()[0]);
  state->runAction(MessageAction::Kind::save, state->messages()[0]);
  settle();
  EXPECT_EQ(service.countReceived(CHAT_PIN_MESSAGE), 0);
  EXPECT_EQ(service.countReceived(CHAT_DELETE_MESSAGE), 0);
}

// ---- Scrolling to a message and its highlight

TEST_F(ChatRoomStateTest, ScrollingToAMessageInItsTwoStages) {
  const auto ids = fill(40);
  ASSERT_NO_FATAL_FAILURE(open());
  testing_support::FakeClock clock;
  // The proportional offset below is taken from this extent.
  maxExtent = 2000;
  // Built: centred over 300 ms, then highlighted.
  state->keyForMessage(ids[39]);
  // Built: no first-stage scroll, centred over 300 ms and highlighted at once.
  built = {ids[39]};
  state->scrollToMessage(ids[39]);
  ASSERT_EQ(log.centred.size(), 1u);
  EXPECT_EQ(log.centred[0], std::make_pair(ids[39], 300ms));
  EXPECT_EQ(state->highlightedMessageId(), ids[39]);

  // Loaded far above: the proportional offset first, then centred over 200 ms once built.
  built.clear();
  // Not built now, but the scroll hook builds it, so the second stage follows.
  builtAfterScroll = {ids[0]};
  state->keyForMessage(ids[0]);
  state->scrollToMessage(ids[0]);  // index 39 of 40
  ASSERT_EQ(log.scrolls.size(), 1u);
  // Index 39 of 40 gives 39 / 40 * 2000 = 1950.
  EXPECT_DOUBLE_EQ(log.scrolls[0].first, 39.0 / 40.0 * 2000);
  EXPECT_EQ(log.scrolls[0].second, 300ms);
  ASSERT_TRUE(spinUntil([&] { return log.centred.size() == 2u; }));
  // Centring after the first stage takes 200 ms, not 300.
  EXPECT_EQ(log.centred[1], std::make_pair(ids[0], 200ms));
  EXPECT_EQ(state->highlightedMessageId(), ids[0]);

  // Still not built after the scroll: no highlight.
  built.clear();
  builtAfterScroll.clear();
  // Loaded but never built: the first-stage scroll goes out, yet no centring and no new highlight
  // follow.
  state->scrollToMessage(ids[10]);
  settle();
  EXPECT_EQ(log.scrolls.size(), 2u);
  EXPECT_EQ(log.centred.size(), 2u);
  EXPECT_EQ(state->highlightedMessageId(), ids[0]);

  // Not loaded: nothing at all.
  state->scrollToMessage(99999);
  state->scrollToMessage(0);
  settle();
  EXPECT_EQ(log.scrolls.size(), 2u);
  EXPECT_EQ(log.centred.size(), 2u);
}

TEST_F(ChatRoomStateTest, TheHighlightLasts1500Ms) {
  fill(2);
  ASSERT_NO_FATAL_FAILURE(open());
  testing_support::FakeClock clock;
  QSignalSpy changes(state.get(), &ChatRoomState::highlightChanged);
  const std::int64_t id = state->messages()[0].messageid();
  // The highlight is set at once and cleared after 1500 ms on the clock.
  state->flashHighlight(id);
  EXPECT_EQ(state->highlightedMessageId(), id);
  clock.advance(1499ms);
  EXPECT_EQ(state->highlightedMessageId(), id);
  clock.advance(1ms);
  EXPECT_FALSE(state->highlightedMessageId().has_value());
  // Two changes: the highlight being set and being cleared.
  EXPECT_EQ(changes.count(), 2);
  // A newer highlight gets its own span.
  state->flashHighlight(id);
  clock.advance(1000ms);
  const std::int64_t other = state->messages()[1].messageid();
  // Flashed 1000 ms into the first one's span; its own 1500 ms count from here, so it is still set
  // 1000 ms later and gone 500 ms after that.
  state->flashHighlight(other);
  clock.advance(1000ms);
  EXPECT_EQ(state->highlightedMessageId(), other);
  clock.advance(500ms);
  EXPECT_FALSE(state->highlightedMessageId().has_value());
}

TEST_F(ChatRoomStateTest, KeysAreStablePerMessageId) {
  ASSERT_NO_FATAL_FAILURE(open());
  const auto a = state->keyForMessage(7);
  const auto b = state->keyForMessage(8);
  // Different ids get different keys, and asking again for an id returns its first key.
  EXPECT_NE(a, b);
  EXPECT_EQ(state->keyForMessage(7), a);
  EXPECT_TRUE(state->hasKey(8));
  // Only ids asked for by keyForMessage have a key.
  EXPECT_FALSE(state->hasKey(9));
}

// ---- Outside input the room must hold

TEST_F(ChatRoomStateTest, OddMessagesAreKeptAndShownAsTheyCame) {
  constexpr std::int64_t kFarFuture = 253402300799999;  // 9999-12-31
  struct Case {
    const char* name;
    ChatMessageItem message;
  };
  // Builds the message with the given type and creation time.
  const auto odd = [](std::int64_t id, const std::string& type, std::int64_t createdAt) {
    ChatMessageItem m = itemOf(id);
    m.set_messagetype(type);
    m.set_createdat(createdAt);
    return m;
  };
  const Case cases[] = {
      {"an unknown type", odd(11, "sticker", 1'700'000'000'000)},
      {"an empty type", odd(12, "", 1'700'000'000'000)},
      {"a type in capitals", odd(13, "IMAGE", 1'700'000'000'000)},
      {"a time of 0", odd(14, "text", 0)},
      {"a negative time", odd(15, "text", -86'400'000)},
      {"a time far in the future", odd(16, "text", kFarFuture)},
      {"the lowest time", odd(17, "text", std::numeric_limits<std::int64_t>::min())},
      {"an id listed already", odd(11, "text", 1)},
  };
  std::vector<ChatMessageItem> page;
  // Each case goes in at the front, so the page is the table reversed: entry i belongs to
  // cases[size - 1 - i].
  for (const Case& c : cases) page.insert(page.begin(), c.message);
  service.setHandler(CHAT_MESSAGES, [&page](const PBMessage&) -> std::optional<PBMessage> {
    PBMessage reply;
    for (const ChatMessageItem& m : page) *reply.mutable_chatmessagesresponse()->add_messages() = m;
    return reply;
  });
  ASSERT_NO_FATAL_FAILURE(open());
  // Every entry, in the service's order, the two of one id included.
  ASSERT_EQ(state->messages().size(), page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    // Byte for byte as the service sent them, in its order, the two entries with id 11 included.
    EXPECT_EQ(state->messages()[i].SerializeAsString(), page[i].SerializeAsString()) << cases[page.size() - 1 - i].name;
  }
  // A text-like type opens the full text on a double tap; media and system rows do not.
  int texts = 0;
  ChatRoomState::PageHooks hooks;
  // Replaces all hooks; only the full-text view is counted.
  hooks.showFullScreenText = [&texts](const ChatMessageItem&) { ++texts; };
  state->setHooks(std::move(hooks));
  for (const Case& c : cases) {
    state->onContentTapped(c.message);
    state->onContentDoubleTapped(c.message);
  }
  // One full-text view per case: single taps open none, and every type in the table, the unknown,
  // empty and capitalised ones included, opens one on a double tap.
  EXPECT_EQ(texts, static_cast<int>(std::size(cases)));
  state->onContentDoubleTapped(odd(20, "system", 0));
  state->onContentDoubleTapped(odd(21, "video", 0));
  // "system" and "video" open no full text.
  EXPECT_EQ(texts, static_cast<int>(std::size(cases)));

  // A push of an id listed twice replaces the newer entry only.
  ChatMessageItem again = odd(11, "text", 2);
  again.set_content("edited");
  service.pushChat(pushOf("new_message", kRoom, again));
  // The text entry with id 11 was last in the table and so first in the list; only it is replaced.
  ASSERT_TRUE(spinUntil([&] { return state->messages()[0].content() == "edited"; }));
  EXPECT_EQ(state->messages().size(), page.size());
  // The earlier id-11 entry, the "sticker", is untouched at the oldest end.
  EXPECT_EQ(state->messages().back().messagetype(), "sticker");
}

// ---- Closing
// ---- Closing

TEST_F(ChatRoomStateTest, ClosingMarksTheRoomReadUpToTheNewestLoadedMessage) {
  const auto ids = fill(3);
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(waitForRequests(CHAT_READ_RECEIPT, 1));
  state->close();
  ASSERT_TRUE(waitForRequests(CHAT_READ_RECEIPT, 2));
  const auto receipt = service.receivedOfType(CHAT_READ_RECEIPT).back().chatreadreceiptrequest();
  EXPECT_EQ(receipt.roomid(), kRoom);
  // The receipt names the newest loaded message, ids[2].
  EXPECT_EQ(receipt.lastreadmsgid(), ids[2]);
  // Closed: pushes and late replies are left alone. The push carries a new
  // id, so that handling it would show as a fourth entry.
  const std::int64_t late = service.chat().addMessage(kRoom, "bob", "late");
  service.pushChat(pushOf("new_message", kRoom, *service.chat().message(late)));
  // The push and this reload come after close; neither changes the list nor sends a request.
  state->loadMessages();
  settle();
  EXPECT_EQ(state->messages().size(), 3u);
  EXPECT_EQ(service.countReceived(CHAT_MESSAGES), 1);
}

TEST_F(ChatRoomStateTest, AReplyArrivingAfterCloseTouchesNothing) {
  fill(3);
  // The first page is held from the very first request.
  holdMessages();
  holding = 1;
  // Built and opened without hooks or waiting, so it can be destroyed while its first page is
  // still held.
  state = std::make_unique<ChatRoomState>(kRoom, QStringLiteral("Room"), QStringLiteral("group"),
                                          registrationOf("alice", false));
  state->open();
  ASSERT_TRUE(waitForRequests(CHAT_MESSAGES, 1));
  ASSERT_TRUE(spinUntil([&] { return held.size() == 1u; }));
  state.reset();
  // The page arrives after the state is gone: no read receipt is sent for it.
  ASSERT_NO_FATAL_FAILURE(release());
  settle();
  EXPECT_EQ(service.countReceived(CHAT_READ_RECEIPT), 0);
}

}  // namespace
