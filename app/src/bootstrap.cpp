#include "app/src/bootstrap.h"

#include <QDebug>
#include <QDir>
#include <QLoggingCategory>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/src/app_analytics.h"
#include "app/src/startup_manager.h"
#include "app/src/system_tray_manager.h"
#include "app/src/user.h"
#include "app/src/user_statistics_manager.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/errors.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/storage.h"
#include "kit/tolvo_vpn_kit.h"

namespace app {
namespace {

Q_LOGGING_CATEGORY(mainLog, "MAIN")

const QString kTag = QStringLiteral("MAIN");

struct StepRow {
  const char* id;
  const char* label;
};

constexpr StepRow kSteps[] = {
    {"get_app_support_directory", "获取应用目录"},
    {"init_logger", "初始化日志系统"},
    {"init_date_formatting", "初始化日期格式"},
    {"init_storage", "初始化本地存储"},
    {"enable_log_collection", "启用日志收集"},
    {"init_user", "初始化用户标识"},
    {"start_tolvo_api", "初始化远程 API 连接"},
    {"complete_startup_manager_initialization", "完成启动器预初始化"},
    {"init_tolvo_vpn_kit", "初始化 VPN 通道"},
    {"init_user_statistics_manager", "初始化设备统计"},
    {"init_system_tray", "初始化系统托盘"},
    {"init_startup_manager", "初始化启动器"},
};

QCoro::Task<void> runAction(StepAction action) { co_await action(); }

}  // namespace

BootstrapStepFailure::BootstrapStepFailure(QString stepId, QString stepLabel, QString reason, QString detail,
                                           bool timedOut)
    : std::runtime_error(std::string()),
      stepId_(std::move(stepId)),
      stepLabel_(std::move(stepLabel)),
      reason_(std::move(reason)),
      detail_(std::move(detail)),
      timedOut_(timedOut) {
  static_cast<std::runtime_error&>(*this) = std::runtime_error(screenshotText().toStdString());
}

QString BootstrapStepFailure::screenshotText() const {
  return QStringLiteral("步骤: ") + stepId_ + QStringLiteral("\n名称: ") + stepLabel_ + QStringLiteral("\n原因: ") +
         reason_ + QStringLiteral("\n详情: ") + detail_;
}

QString bootstrapStepLabel(const QString& stepId) {
  if (stepId == kBootstrapTotalId) return QStringLiteral("应用启动总流程");
  for (const auto& row : kSteps) {
    if (stepId == QLatin1String(row.id)) return QString::fromUtf8(row.label);
  }
  return stepId;
}

QString errorText(std::exception_ptr error) { return QString::fromUtf8(engine::describe(error)); }

void logBootstrap(const QString& message, std::exception_ptr error, const QString& stackTrace) {
  qCWarning(mainLog).noquote() << message << errorText(error) << stackTrace;
  try {
    kit::Logger::w(message, kTag);
  } catch (...) {
  }
}

QCoro::Task<void> runBootstrapStep(QString stepId, StepAction action, std::optional<std::chrono::milliseconds> limit) {
  const auto started = kit::clock().steadyNow();
  const auto elapsed = [started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(kit::clock().steadyNow() - started);
  };
  kit::Logger::i(QStringLiteral("启动步骤开始: ") + stepId, kTag);
  const auto timeoutFailure = [&](const QString& detail) {
    const qint64 seconds = limit ? std::chrono::duration_cast<std::chrono::seconds>(*limit).count() : 0;
    return BootstrapStepFailure(stepId, bootstrapStepLabel(stepId),
                                QStringLiteral("步骤超时 (%1s)").arg(seconds), detail, true);
  };
  try {
    if (limit) {
      const bool finished = co_await kit::withTimeout(runAction(std::move(action)), *limit);
      // A step that needed the whole limit has failed it, even when it won the tie.
      if (!finished || elapsed() >= *limit) {
        throw timeoutFailure(QStringLiteral("TimeoutException after %1 ms: step did not complete")
                                 .arg(std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count()));
      }
    } else {
      co_await runAction(std::move(action));
    }
  } catch (const BootstrapStepFailure&) {
    throw;
  } catch (const kit::TimeoutError& e) {
    throw timeoutFailure(QString::fromUtf8(e.what()));
  } catch (...) {
    throw BootstrapStepFailure(stepId, bootstrapStepLabel(stepId), QStringLiteral("步骤异常"),
                               errorText(std::current_exception()), false);
  }
  kit::Logger::i(QStringLiteral("启动步骤完成: %1 (%2ms)").arg(stepId).arg(elapsed().count()), kTag);
}

namespace {

QCoro::Task<void> stepSupportDirectory(QString* out) {
  *out = engine::supportDirectory();
  if (out->isEmpty()) throw std::runtime_error("application support directory unavailable");
  co_return;
}

QCoro::Task<void> stepLogger(QString dir) {
  kit::Logger::init(dir);
  co_return;
}

QCoro::Task<void> stepDateFormatting() {
  // Qt carries the date data of every locale; touching the three we show warms it up.
  for (const char* name : {"en", "zh_CN", "zh_TW"}) (void)QLocale(QString::fromLatin1(name)).dateFormat();
  co_return;
}

QCoro::Task<void> stepStorage(QString supportDir) {
  const QString folder = QDir(supportDir).filePath(QStringLiteral("TolvoVPN"));
  if (!QDir(folder).exists()) {
    QDir().mkpath(folder);
    kit::Logger::i(QStringLiteral("创建存储主目录: ") + folder, kTag);
  }
  co_await kit::GlobalStorage::init(folder);
  kit::Logger::i(QStringLiteral("已初始化存储，容器: TolvoVPNMain，路径: ") + folder, kTag);
}

QCoro::Task<void> stepLogCollection() {
  co_await kit::Logger::enableLogCollection();
  kit::Logger::i(QStringLiteral("Log collection auto-enabled from persisted setting"), QStringLiteral("DIAG"));
}

// A stored value of another type counts as off: it must not stop every start.
bool storedLogCollectionEnabled(const kit::StorageContainer& storage) {
  const QString key = QStringLiteral("log_collection_enabled");
  try {
    return storage.read<bool>(key).value_or(false);
  } catch (const kit::StorageError& error) {
    kit::Logger::w(QStringLiteral("存储的 %1 不是布尔值，按 false 处理: %2").arg(key, QString::fromUtf8(error.what())),
                   kTag);
    return false;
  }
}

QCoro::Task<void> stepUser() { co_await User::initialize(); }

QCoro::Task<void> stepTolvoApi() { co_await kit::TolvoApi::instance().start(User::instance().secureId()); }

QCoro::Task<void> stepTolvoVpnKit() { co_await kit::TolvoVpnKit::initialize(); }

QCoro::Task<void> stepUserStatistics() { co_await UserStatisticsManager::initialize(); }

QCoro::Task<void> stepCompleteStartupManager() { co_await StartupManager::instance().completeInitialization(); }

QCoro::Task<void> stepStartupManager() { co_await StartupManager::instance().initialize(); }

}  // namespace

namespace internal {

void watchFirstClientConfig() {
  // Lives until the first configuration, then disposes itself. The holders
  // stay reachable and are never destroyed: the signal they watched may be
  // gone by the time static objects are torn down.
  struct Watch {
    kit::Effect effect;
    bool logged = false;
  };
  static auto* const kept = new std::vector<Watch*>;
  auto* watch = kept->emplace_back(new Watch);
  watch->effect = kit::effect([watch] {
    if (watch->logged || !kit::configSignal().get()) return;
    watch->logged = true;
    AppAnalytics::instance().logEvent(QStringLiteral("config_loaded_successfully"));
    watch->effect.dispose();
  });
  // Present already: the first run logged before the handle was stored.
  if (watch->logged) watch->effect.dispose();
}

namespace {

// Without the icon the program runs on: the failure is only printed, also
// when it comes after the step has completed.
QCoro::Task<void> initializeTray() {
  try {
    auto initializing = SystemTrayManager::instance().initialize();
    co_await std::move(initializing);
  } catch (...) {
    const QByteArray line = (QStringLiteral("托盘图标创建失败: ") + errorText(std::current_exception())).toUtf8();
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
  }
}

}  // namespace

// A taskbar that answers slowly at log-on must not end the start-up: past its
// limit the step completes and the attempts go on behind it (the manager sets
// itself up when one succeeds).
QCoro::Task<void> initSystemTray() {
  const bool finished = co_await kit::withTimeout(initializeTray(), kTrayStepLimit);
  if (!finished) kit::Logger::w(QStringLiteral("托盘图标创建超时，启动继续"), kTag);
}

QCoro::Task<void> runSystemTrayStep() {
  // Bounded by its action, which completes at the limit instead of failing.
  return runBootstrapStep(QStringLiteral("init_system_tray"), &initSystemTray, std::nullopt);
}

}  // namespace internal

QCoro::Task<void> bootstrapApp() {
  // Each step's task is built in a statement of its own: GCC 12 destroys a
  // capturing lambda twice when it is written inside a co_await expression.
  auto supportDir = std::make_shared<QString>();
  auto directory = runBootstrapStep(QStringLiteral("get_app_support_directory"),
                                    [supportDir] { return stepSupportDirectory(supportDir.get()); });
  co_await std::move(directory);
  auto logger = runBootstrapStep(QStringLiteral("init_logger"), [supportDir] { return stepLogger(*supportDir); });
  co_await std::move(logger);
  co_await runBootstrapStep(QStringLiteral("init_date_formatting"), &stepDateFormatting);
  auto storageStep = runBootstrapStep(QStringLiteral("init_storage"), [supportDir] { return stepStorage(*supportDir); });
  co_await std::move(storageStep);

  kit::StorageContainer* storage = nullptr;
  try {
    storage = &kit::GlobalStorage::storage();
  } catch (const kit::StorageError&) {
    throw std::runtime_error("GlobalStorage 未初始化，请先调用 GlobalStorage.init(storageDir)");
  }

  if (storedLogCollectionEnabled(*storage))
    co_await runBootstrapStep(QStringLiteral("enable_log_collection"), &stepLogCollection);

  // Built in their own statements like the steps above; the service
  // connection has no step limit.
  auto userStep = runBootstrapStep(QStringLiteral("init_user"), &stepUser);
  co_await std::move(userStep);
  auto apiStep = runBootstrapStep(QStringLiteral("start_tolvo_api"), &stepTolvoApi, std::nullopt);
  co_await std::move(apiStep);
  // Runs before the manager is initialised and so does nothing at start-up.
  auto completeStartupStep =
      runBootstrapStep(QStringLiteral("complete_startup_manager_initialization"), &stepCompleteStartupManager);
  co_await std::move(completeStartupStep);
  // From here on the tunnel plugin's calls reach the application.
  auto vpnKitStep = runBootstrapStep(QStringLiteral("init_tolvo_vpn_kit"), &stepTolvoVpnKit);
  co_await std::move(vpnKitStep);
  auto statisticsStep = runBootstrapStep(QStringLiteral("init_user_statistics_manager"), &stepUserStatistics);
  co_await std::move(statisticsStep);

  internal::watchFirstClientConfig();

  auto trayStep = internal::runSystemTrayStep();
  co_await std::move(trayStep);
  auto startupStep = runBootstrapStep(QStringLiteral("init_startup_manager"), &stepStartupManager);
  co_await std::move(startupStep);
  // Not awaited: the home screen shows while it runs.
  kit::detached(StartupManager::instance().handleAutoConnectOnStartup());

  kit::Logger::i(QStringLiteral("应用启动引导完成"), kTag);
}

}  // namespace app
