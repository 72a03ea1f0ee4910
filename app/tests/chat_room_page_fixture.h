/*
 * Provides a gtest fixture that starts an app session against a local test service, registers two
 * more chat devices, and drives a chat room page pushed over the home page of the root app inside
 * a scaler. A test calls openRoom, which opens the root first when no scaler exists, before it
 * touches page. Time moves only through the fake clock, by frames or advance, so animations and
 * held presses progress. Helpers store messages straight into the service, find rows and hit-test
 * points in them, and read the action sheet on show.
 */
#pragma once
// The chat room page over the home page inside the root and the scaler,
// against the local test service: the fixture the room page tests share.
#include "app/pages/chat/chat_room_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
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
#include <QTextBlock>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "app/pages/chat/chat_file_picker.h"
#include "app/pages/chat/chat_message_model.h"
#include "app/pages/chat/chat_message_row.h"
#include "app/pages/chat/chat_room_bars.h"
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

// Named, not anonymous: the test files share one fixture class.
namespace chat_room_page_testing {

using namespace std::chrono_literals;
using app::WindowsScaler;
using app::chat::ChatRoomPage;
using app::chat::RowHit;
using testing_support::ChatRooms;
using testing_support::spinUntil;

// Every helper posts to and opens this one room.
constexpr std::int64_t kRoom = ChatRooms::kSupportRoomId;
// The API client starts with this id, and openRoom registers it as alice; bob and carol are other
// participants, carol an admin.
inline const std::string kDevice = "0123456789abcdef";
inline const std::string kBobDevice = "fedcba9876543210";
inline const std::string kCarolDevice = "00aa11bb22cc33dd";

// Six passes of processEvents let events that post further events run; it is a fixed count, not a
// wait for idle.
inline void settle() {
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

  // The window is torn down and its queued events flushed before the fake clock goes and the
  // messengers are detached.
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
    // A request the service does not answer yields 0 as the id.
    return answer ? answer->chatsendmessageresponse().message().messageid() : 0;
  }
  std::vector<std::int64_t> fill(int n) {
    std::vector<std::int64_t> ids;
    // addMessage stores directly, without the send request post builds; fill(3) returns the ids of
    // "message 0" to "message 2", oldest first.
    for (int i = 0; i < n; ++i) ids.push_back(service.chat().addMessage(kRoom, "bob", "message " + std::to_string(i)));
    return ids;
  }

  void openRoot(QSize size = {300, 585}) {
    // The root's start task ends at once, so no startup work runs.
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<WindowsScaler>(root);
    scaler->resize(size);
    scaler->show();
    settle();
    // After the first show the stack's top must be the home page, or the setup fails here.
    home = root->pages()->top();
    ASSERT_NE(qobject_cast<app::VpnHomePage*>(home), nullptr);
  }
  // Opens the room over the home page and waits for its first page.
  void openRoom(bool admin = false, const QString& type = QStringLiteral("group"), QSize size = {300, 585}) {
    // An open window is kept, so size only applies when the root is made here; tests reset scaler
    // to reopen at another size.
    if (!scaler) {
      ASSERT_NO_FATAL_FAILURE(openRoot(size));
    }
    // The page's registration mirrors the service's admin flag and counts as already registered.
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
    // Three 16 ms frames let the first page draw.
    frames(3);
  }
  // Moves the fake clock in frame steps, letting the loop draw.
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      clock->advance(16ms);
      settle();
    }
  }
  // Division rounds down and one frame is added, so advance(250ms) runs 15 + 1 = 16 frames, 256
  // ms, never less than the span.
  void advance(std::chrono::milliseconds span) { frames(static_cast<int>(span / 16ms) + 1); }

  template <class T = QWidget>
  T* find(const char* name) const {
    // The whole window tree is searched by object name; null if nothing matches.
    return scaler->findChild<T*>(QString::fromLatin1(name));
  }
  QScrollBar* bar() const { return page->list()->verticalScrollBar(); }
  QRect rowRect(std::int64_t id) const {
    const int row = page->model()->rowOfMessage(id);
    // A message not in the model has row -1 and gets an empty rect, which pointOver turns into no
    // point.
    return row < 0 ? QRect() : page->list()->visualRect(page->model()->index(row));
  }
  // A point of a message's row (viewport coordinates) over the given part, if the row has one.
  std::optional<QPoint> pointOver(std::int64_t id, RowHit hit) const {
    const QRect rect = rowRect(id);
    const ChatMessageItem* message = page->model()->messageOfRow(page->model()->rowOfMessage(id));
    if (!message || rect.isEmpty()) return std::nullopt;
    // Every other pixel from (1, 1) is tried in row-local coordinates, top row first, so the first
    // match found is the topmost sampled point of that part.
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
    // The clock moves by the platform's press-and-hold interval between press and release, so the
    // hold is judged on fake time.
    clock->advance(std::chrono::milliseconds(QGuiApplication::styleHints()->mousePressAndHoldInterval()));
    settle();
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
    settle();
  }
  // The sheet on show (a dismissed one waits for its deletion).
  app::ActionSheet* sheet() const {
    app::ActionSheet* shown = nullptr;
    for (auto* s : scaler->findChildren<app::ActionSheet*>(QStringLiteral("chatMessageActions"))) {
      // Of several undismissed sheets, the last in child order wins.
      if (!s->isDismissed()) shown = s;
    }
    return shown;
  }
  QStringList sheetTexts() const {
    QStringList texts;
    if (app::ActionSheet* s = sheet()) {
      // One text per sheet row, in row order.
      for (int i = 0; i < s->rowCount(); ++i) texts << s->row(i)->text();
    }
    return texts;
  }
  void picture(const char* name) {
    // saveScreenshot must return a non-empty path.
    EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name)).isEmpty());
  }

  engine::BinaryMessenger appEnd;
  // Members are built in declaration order, so appEnd exists before platformEnd links to it and
  // host wraps platformEnd.
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  testing_support::TestService service;
  QTcpServer nodeListener;
  std::unique_ptr<testing_support::FakeClock> clock;
  // Resetting it closes the window with the room in it.
  std::unique_ptr<WindowsScaler> scaler;
  // These pointers are not owned by the fixture; root is handed to the scaler.
  app::TolvoApp* root = nullptr;
  QWidget* home = nullptr;
  ChatRoomPage* page = nullptr;
  // Counts calls of the close callback given to the page.
  int closedCalls = 0;
};

}  // namespace chat_room_page_testing
