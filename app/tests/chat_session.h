#pragma once
// What the chat home and registration tests share: the application session
// on the local test service, this device's id, scripted replies that are
// held and answered later, and the root with the home page in the scaler for
// the screen tests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/pages/chat/chat_home_page.h"
#include "app/pages/vpn_home_page.h"
#include "app/services/host_channels.h"
#include "app/src/localization.h"
#include "app/src/tolvo_app.h"
#include "app/src/user.h"
#include "app/tests/app_session.h"
#include "app/ui/page_stack.h"
#include "app/ui/screenshot.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/fake_clock.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

namespace testing_support {

inline const std::string kChatDevice = "0123456789abcdef";

class ChatSession : public ::testing::Test {
 protected:
  void SetUp() override {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    ASSERT_NO_FATAL_FAILURE(startAppSession(service, nodeListener, appEnd));
    settle();
  }

  void TearDown() override {
    scaler.reset();
    app::ToastUtil::clear();
    settle();
    app::setHostMessenger(nullptr);
    kit::TolvoVpnKit::setMessenger(nullptr);
  }

  static void settle() {
    for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
  }

  // This device on the service, registered as `userId` unless that is empty.
  void startClient(const std::string& userId = {}, bool admin = false) {
    if (!userId.empty()) service.chat().registerDevice(kChatDevice, userId, admin);
    ASSERT_NO_FATAL_FAILURE(startApiClient(QString::fromStdString(kChatDevice)));
  }

  // Requests of one type are kept unanswered; answer() sends what the rooms
  // answered at the moment the request came.
  struct Held {
    PBMessage request;
    PBMessage reply;
  };
  void hold(MessageType type) {
    service.setHandler(type, [this](const PBMessage& request) {
      std::optional<PBMessage> reply = service.chat().handle(request);
      held.push_back({request, reply ? *reply : PBMessage()});
      return std::optional<PBMessage>();
    });
  }
  void answer(std::size_t index) {
    PBMessage reply = held.at(index).reply;
    reply.set_type(held[index].request.type());
    reply.set_requestid(held[index].request.requestid());
    service.sendEnvelope(reply);
  }
  // The normal answers again for this type.
  void answerNormally(MessageType type) {
    service.setHandler(type, [this](const PBMessage& request) { return service.chat().handle(request); });
  }

  // A push of any kind to every connection.
  void push(const std::string& type, std::int64_t roomId, bool withMessage = true) {
    ChatPushEvent event;
    event.set_eventtype(type);
    event.set_roomid(roomId);
    if (withMessage) event.mutable_message()->set_roomid(roomId);
    service.pushChat(event);
  }

  // Another user's private room with the service, made through its own device.
  std::int64_t privateRoomOf(const std::string& userId) {
    const std::string device = "device-of-" + userId;
    service.chat().registerDevice(device, userId);
    PBMessage request;
    request.mutable_chatcreateprivaterequest()->set_deviceid(device);
    const std::optional<PBMessage> reply = service.chat().handle(request);
    return reply ? reply->chatcreateprivateresponse().room().roomid() : 0;
  }

  // ---- Screens: the root with the home page, the support button opens the chat.
  void openRoot(QSize size = {300, 585}) {
    root = new app::TolvoApp([]() -> QCoro::Task<void> { co_return; });
    scaler = std::make_unique<app::WindowsScaler>(root);
    scaler->resize(size);
    scaler->show();
    settle();
    ASSERT_NE(qobject_cast<app::VpnHomePage*>(root->pages()->top()), nullptr);
  }
  void openChat(QSize size = {300, 585}) {
    ASSERT_NO_FATAL_FAILURE(openRoot(size));
    QTest::mouseClick(find("supportButton"), Qt::LeftButton);
    settle();
    chat = qobject_cast<app::chat::ChatHomePage*>(root->pages()->top());
    ASSERT_NE(chat, nullptr);
  }
  bool waitForBody(const char* body) {
    return spinUntil([&] { return chat->shownBody() == QLatin1String(body); });
  }

  template <class T = QWidget>
  T* find(const char* name) const {
    T* w = scaler->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  bool shown(const char* name) const {
    QWidget* w = scaler->findChild<QWidget*>(QString::fromLatin1(name));
    return w != nullptr && w->isVisible();
  }
  void picture(const char* name) {
    settle();
    EXPECT_FALSE(app::saveScreenshot(scaler.get(), QString::fromLatin1(name)).isEmpty()) << name;
  }

  TestService service;
  QTcpServer nodeListener;
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  ScriptedHost host{platformEnd};
  std::vector<Held> held;
  app::TolvoApp* root = nullptr;
  app::chat::ChatHomePage* chat = nullptr;
  std::unique_ptr<app::WindowsScaler> scaler;
};

}  // namespace testing_support
