#pragma once
// The application's state as the screen tests start it: the API client on the
// in-process test service, storage in the test's private HOME, node and
// configuration signals cleared, host and kit on `appEnd`, the user state
// initialised. Call inside ASSERT_NO_FATAL_FAILURE.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QTest>

#include "app/services/host_channels.h"
#include "app/src/user.h"
#include "engine/messenger.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/src/utils/vpn_health_monitor.h"
#include "kit/tolvo_vpn_kit.h"
#include "testing/service/test_service.h"
#include "testing/service/test_helpers.h"

namespace testing_support {

inline void startAppSession(TestService& service, QTcpServer& nodeListener, engine::BinaryMessenger& appEnd) {
  ASSERT_TRUE(service.listen());
  kit::TolvoApi::setInstanceAddress(service.hostAndPort(), false);
  ASSERT_TRUE(nodeListener.listen(QHostAddress::LocalHost, 0));
  QCoro::waitFor(kit::GlobalStorage::init(QDir(engine::supportDirectory()).filePath("TolvoVPN")));
  kit::nodesSignal().set(nullptr);
  kit::configSignal().set(nullptr);
  kit::VpnHealthMonitor::anomalySignal().set(nullptr);
  app::setHostMessenger(&appEnd);
  kit::TolvoVpnKit::setMessenger(&appEnd);
  QCoro::waitFor(kit::TolvoVpnKit::initialize());
  PendingTask<void> init(app::User::initialize());
  ASSERT_TRUE(init.wait());
  ASSERT_FALSE(init.failed());
}

// Starts the API client on the session's service as the device `secureId` and
// waits for the client configuration the service sends after the first
// connect. Call inside ASSERT_NO_FATAL_FAILURE, after startAppSession.
inline void startApiClient(const QString& secureId = QStringLiteral("0123456789abcdef")) {
  PendingTask<void> start(kit::TolvoApi::instance().start(secureId));
  ASSERT_TRUE(start.wait());
  ASSERT_TRUE(QTest::qWaitFor([] { return kit::configSignal().peek() != nullptr; }, 20000));
}

}  // namespace testing_support
