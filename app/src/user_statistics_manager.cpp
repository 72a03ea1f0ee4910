#include "app/src/user_statistics_manager.h"

#include <QDateTime>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "TolvoAPI.pb.h"
#include "app/src/user.h"
#include "engine/platform.h"
#include "kit/src/platform/device_info.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/version.h"

namespace app {
namespace {

const QString kTag = QStringLiteral("STATS_MANAGER");
const QString kZoneTag = QStringLiteral("USER_STATS");

// The single object: the package information as loaded at creation, none
// when loading failed.
struct Manager {
  std::optional<engine::PackageInfo> package;
};

std::unique_ptr<Manager>& slot() {
  static std::unique_ptr<Manager> manager;
  return manager;
}

std::function<QString()>& timeZoneReader() {
  static std::function<QString()> reader;
  return reader;
}

// The name the system gives the local zone at the current time ("CST", "UTC").
QString readTimeZone() {
  if (const auto& reader = timeZoneReader()) return reader();
  return QDateTime::fromMSecsSinceEpoch(kit::clock().nowMs()).timeZoneAbbreviation();
}

QString timeZoneName() {
  try {
    return readTimeZone();
  } catch (...) {
    kit::Logger::w(QStringLiteral("获取时区失败: ") + kit::LogError(std::current_exception()).text(), kZoneTag);
  }
  return readTimeZone();  // once more; a second failure fails the snapshot
}

// Runs on a copy of what it needs: the object may be reset while it is away.
QCoro::Task<void> takeAndSend(std::optional<engine::PackageInfo> package) {
  try {
    const User& user = User::instance();
    const kit::ConfigValue config = kit::configSignal().peek();
    const kit::platform::DeviceInfo device = kit::platform::deviceInfo();
    const std::string countryCode = config ? config->countrycode() : std::string();

    UserStatisticsRequest request;
    request.set_deviceid(user.secureId().toStdString());
    // Whole seconds, never rounded up.
    request.set_statisticstimestamp(
        std::chrono::floor<std::chrono::seconds>(kit::clock().now().time_since_epoch()).count());
    request.set_devicename(device.computerName);
    request.set_ostype("windows");
    request.set_osversion(device.displayVersion);
    request.set_devicemodel("Unknown");
    request.set_clientversion(package ? kit::AppVersion::canonicalFromPackageInfo(*package).toStdString()
                                      : std::string("Unknown"));
    request.set_language(internal::statisticsLanguage(engine::systemLocaleName()).toStdString());
    request.set_timezone(timeZoneName().toStdString());
    request.set_countrycode(countryCode);
    request.set_clientip(config ? config->myip() : std::string());
    request.set_satisfactionstatus(user.satisfactionStatus());
    request.set_storefrontcountry(countryCode);
    co_await kit::TolvoApi::instance().sendUserStatistics(std::move(request));
  } catch (...) {
    // C++ exceptions carry no stack: the error's text is all there is.
    kit::Logger::e(QStringLiteral("发送统计数据失败"), kTag, kit::LogError(std::current_exception()));
  }
}

}  // namespace

namespace internal {

QString statisticsLanguage(const QString& localeName) {
  const qsizetype cut = localeName.indexOf(QLatin1Char('_'));
  return cut < 0 ? localeName : localeName.left(cut);
}

}  // namespace internal

QCoro::Task<void> UserStatisticsManager::initialize() {
  if (slot()) {
    kit::Logger::w(QStringLiteral("UserStatisticsManager already initialized"), kTag);
    co_return;
  }
  slot() = std::make_unique<Manager>();
  try {
    slot()->package = engine::loadPackageInfo();
  } catch (...) {
    kit::Logger::e(QStringLiteral("加载应用信息失败"), kTag, kit::LogError(std::current_exception()));
  }
  sendOnce();
  kit::Logger::i(QStringLiteral("UserStatisticsManager initialized"), kTag);
}

void UserStatisticsManager::sendOnce() {
  const std::unique_ptr<Manager>& manager = slot();
  if (!manager) {
    kit::Logger::w(QStringLiteral("UserStatisticsManager not initialized: no statistics sent"), kTag);
    return;
  }
  // The line goes first: the snapshot may be handed over before the task
  // first suspends.
  kit::Logger::i(QStringLiteral("已发送一次用户统计"), kTag);
  kit::detached(takeAndSend(manager->package));
}

void UserStatisticsManager::resetForTests() {
  slot().reset();
  timeZoneReader() = {};
}

void UserStatisticsManager::overrideTimeZoneReaderForTests(std::function<QString()> reader) {
  timeZoneReader() = std::move(reader);
}

}  // namespace app
