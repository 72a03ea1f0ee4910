// The user state: identity from the scripted host, settings with their keys
// and defaults across restarts, the effects of the client configuration and
// the node list, favourites, and the chosen-node file.
#include "app/src/user.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "app/services/host_channels.h"
#include "app/src/bootstrap.h"
#include "app/src/localization.h"
#include "engine/errors.h"
#include "engine/messenger.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/src/wire.h"
#include "testing/fake_clock.h"
#include "testing/node_lists.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"

namespace {

using app::NodeSelectionReason;
using app::NodeWithReason;
using app::User;
using testing_support::ConsoleCapture;
using testing_support::PendingTask;
using testing_support::ScriptedHost;

// Every node built here carries a hysteria port and auth value, so an encoded node always contains
// that credential. The speed result defaults to empty.
VpnNode node(const char* code, const char* name, const char* ip = "10.0.0.1", const char* speed = "") {
  VpnNode n;
  n.set_code(code);
  n.set_name(name);
  n.set_ip(ip);
  n.set_speedtestresult(speed);
  n.mutable_hysteria()->set_port(443);
  n.mutable_hysteria()->set_auth("tunnel-secret");
  return n;
}

using testing_support::nodeList;

// Only the smart-routing flag is set. It is wrapped as a shared const message, the form the
// configuration signal holds.
kit::ConfigValue config(bool smart) {
  ClientConfigResponse c;
  c.set_smartcnvpnmode(smart);
  return std::make_shared<const ClientConfigResponse>(c);
}

// Lets queued work run: the saved node's load, storage rewrites.
void settle() {
  // Three passes let work that was queued by other queued work still run, such as a node load that
  // then schedules a storage rewrite.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  // A file that cannot be opened reads as empty, so a missing file and an empty file look the same
  // to callers.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  // Creates the parent directory first. The ASSERT returns only from this helper; the caller keeps
  // running.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

class UserState : public ::testing::Test {
 protected:
  // Each test starts with storage ready in the support directory, no node list, no configuration,
  // and the scripted host attached. Tests that need a list or a configuration set it before
  // makeUser.
  void SetUp() override {
    QCoro::waitFor(kit::GlobalStorage::init(storageDir));
    kit::nodesSignal().set(nullptr);
    kit::configSignal().set(nullptr);
    app::setHostMessenger(&messenger);
  }
  void TearDown() override { app::setHostMessenger(nullptr); }

  // Settles after construction, so the saved-node read and any storage rewrites it triggers have
  // finished.
  std::unique_ptr<User> makeUser() {
    auto user = std::make_unique<User>();
    settle();
    return user;
  }
  // The container dropped and read back from its file, as at the next start.
  void restartStorage() {
    settle();
    QCoro::waitFor(kit::GlobalStorage::init(elsewhere.path()));
    QCoro::waitFor(kit::GlobalStorage::init(storageDir));
  }
  kit::StorageContainer& storage() { return kit::GlobalStorage::storage(); }
  // Empty when the node file is missing.
  std::string savedNode() { return fileBytes(User::currentNodeFilePath()).toStdString(); }

  // The chosen-node file is expected in this same directory.
  const QString storageDir = QDir(engine::supportDirectory()).filePath("TolvoVPN");
  QTemporaryDir elsewhere;
  engine::BinaryMessenger messenger;
  // Declared after messenger because it is constructed on it.
  ScriptedHost host{messenger};
  // Captures everything from fixture construction on. Tests call take() to look only at newer
  // lines.
  ConsoleCapture console;
};

TEST(NodeWithReasonValue, EqualityHashAndTextForms) {
  const VpnNode a = node("jp1", "Tokyo 1");
  VpnNode faster = a;
  faster.set_speedtestresult("success,90,35");
  VpnNode moved = a;
  moved.set_ip("10.0.0.2");

  // A default NodeWithReason holds no node and equals any other default.
  const NodeWithReason none;
  const NodeWithReason chosen{a, NodeSelectionReason::userSelection};
  EXPECT_EQ(none, NodeWithReason{});
  EXPECT_EQ(chosen, (NodeWithReason{node("jp1", "Tokyo 1"), NodeSelectionReason::userSelection}));
  EXPECT_NE(chosen, (NodeWithReason{a, NodeSelectionReason::automatic}));
  EXPECT_NE(chosen, (NodeWithReason{faster, NodeSelectionReason::userSelection}));  // every field counts
  EXPECT_NE(chosen, none);
  // Equal values must hash equally. Two separately built but identical values are compared.
  EXPECT_EQ(std::hash<NodeWithReason>()(chosen),
            std::hash<NodeWithReason>()(NodeWithReason{node("jp1", "Tokyo 1"), NodeSelectionReason::userSelection}));

  EXPECT_EQ(app::toString(NodeSelectionReason::automatic), "NodeSelectionReason.automatic");
  EXPECT_EQ(app::toString(NodeSelectionReason::userSelection), "NodeSelectionReason.userSelection");

  struct Case {
    std::optional<VpnNode> left, right;
    bool equal;
  };
  // nodeEqualsIgnoringPing ignores only the speed result. a and faster match, while a and moved
  // differ by IP. Two nullopts are equal; nullopt against a node is not.
  const Case cases[] = {{std::nullopt, std::nullopt, true},
                        {a, std::nullopt, false},
                        {std::nullopt, a, false},
                        {a, faster, true},
                        {a, moved, false},
                        {faster, moved, false}};
  for (const auto& c : cases) EXPECT_EQ(app::nodeEqualsIgnoringPing(c.left, c.right), c.equal);
  EXPECT_EQ(faster.speedtestresult(), "success,90,35");  // the inputs stay as they were
}

// Without the fixture's storage init, construction throws runtime_error with the storage message.
// Any other exception type escapes and fails the test.
TEST(UserWithoutStorage, ConstructionFailsWithTheStorageMessage) {
  try {
    User user;
    ADD_FAILURE() << "constructed without storage";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GlobalStorage 未初始化，请先调用 GlobalStorage.init(storageDir)");
  }
}

// ---- Identity and publication

TEST_F(UserState, InitializePublishesWithTheHostsIdentity) {
  // Nothing is published before initialize succeeds.
  EXPECT_FALSE(User::isInitialized());
  PendingTask<void> init(User::initialize());
  ASSERT_TRUE(init.wait());
  ASSERT_FALSE(init.failed()) << engine::describe(init.error());
  ASSERT_TRUE(User::isInitialized());
  // The identity comes from the scripted host's secureId.
  EXPECT_EQ(User::instance().secureId(), "ABEIM0RVZNEIMAQ7ZN3UW");
  EXPECT_TRUE(console.contains("[INFO] [APP] [USER] 开始获取 SecureID (windows)..."));
  // The log shows only the first eight characters of the id, followed by a space.
  EXPECT_TRUE(console.contains("[INFO] [APP] [USER] 从 PlatformUtils 获取到 SecureID: ABEIM0RV "));
  // The host's install time, 1'700'000'000'000 ms, is formatted in local time for the log line.
  const QString installed =
      QDateTime::fromMSecsSinceEpoch(1'700'000'000'000).toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
  EXPECT_TRUE(console.contains("[INFO] [APP] [USER] 最终确定的应用首次安装日期: " + installed.toStdString()));
  // The host gave the date: nothing stored.
  EXPECT_FALSE(storage().hasData(User::kFirstInstallDateKey));
}

TEST_F(UserState, InitializeFailsWithoutAnIdentityAndPublishesNothing) {
  // Localization is loaded so the failure text is a real translation; the check at 503 fails if
  // the key is only echoed back.
  ASSERT_TRUE(app::Localization::initialize(":/assets/langs", "en_US"));
  // Three ways to get no identity: nothing scripted, so the host answers from its cleared
  // secureId; a success with an empty string; and notImplemented. Each one must fail.
  for (const auto& reply : {std::optional<engine::MethodResult>(), std::optional(engine::MethodResult::success("")),
                            std::optional(engine::MethodResult::notImplemented())}) {
    host.secureId.clear();
    if (reply) host.script("getSecureIdBinary", *reply);
    PendingTask<void> init(User::initialize());
    ASSERT_TRUE(init.wait());
    ASSERT_TRUE(init.failed());
    EXPECT_EQ(QString::fromUtf8(engine::describe(init.error())), app::tr("deviceIdFailedContent"));
    EXPECT_NE(app::tr("deviceIdFailedContent"), "deviceIdFailedContent");
    EXPECT_FALSE(User::isInitialized());
  }
  // One warning per failed attempt, three in all.
  EXPECT_EQ(console.count("[WARN] [APP] [USER] 无法获取 SecureID (windows)"), 3);
  // instance() throws logic_error while nothing is published.
  EXPECT_THROW(User::instance(), std::logic_error);
}

TEST(UserStartupStep, WithoutAnIdentityTheStartStopsAtInitUser) {
  ASSERT_TRUE(app::Localization::initialize(":/assets/langs", "zh_CN"));
  engine::BinaryMessenger messenger;
  ScriptedHost host(messenger);
  host.secureId.clear();
  // A local messenger is attached globally, so it is detached at 519, before any ASSERT can return
  // and leave a pointer to it.
  app::setHostMessenger(&messenger);
  ConsoleCapture console;
  PendingTask<void> start(app::bootstrapApp());
  ASSERT_TRUE(start.wait());
  app::setHostMessenger(nullptr);
  ASSERT_TRUE(start.failed());
  try {
    std::rethrow_exception(start.error());
  } catch (const app::BootstrapStepFailure& failure) {
    // The failure names the init_user step and carries the translated identity message as its
    // detail.
    EXPECT_EQ(failure.stepId(), "init_user");
    EXPECT_EQ(failure.reason(), "步骤异常");
    EXPECT_EQ(failure.detail(), app::tr("deviceIdFailedContent"));
  } catch (...) {
    ADD_FAILURE() << engine::describe(start.error());
  }
  // The start stops at this step, so the later step never begins.
  EXPECT_FALSE(console.contains("启动步骤开始: start_tolvo_api"));
}

// ---- First-install date

TEST_F(UserState, FirstInstallDateFromHostThenStorageThenNow) {
  testing_support::FakeClock clock;
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock.nowMs()).toLocalTime();
  // The same format, with milliseconds and in local time, that a replaced date is expected to be
  // stored in.
  const QString nowText = now.toString("yyyy-MM-ddTHH:mm:ss.zzz");
  auto user = makeUser();
  const auto firstInstallDate = [&] {
    PendingTask<QDateTime> date(user->getFirstInstallDate());
    EXPECT_TRUE(date.wait());
    return date.value();
  };
  // The host's install time is used first.
  EXPECT_EQ(firstInstallDate().toMSecsSinceEpoch(), 1'700'000'000'000);

  // A zero time means the host gives no date, so the lookups below fall through to storage.
  host.firstInstallTime = 0;
  struct Case {
    std::optional<QJsonValue> stored;
    QDateTime expected;
    bool replaced;  // now was stored in its place
  };
  const QDateTime earlier(QDate(2024, 3, 1), QTime(8, 30, 15, 250));
  // Both a local ISO text with milliseconds and one with microseconds give the same instant.
  // ".250123" keeps 250 ms. A UTC ISO text is converted back to the same instant.
  const Case cases[] = {
      {QJsonValue("2024-03-01T08:30:15.250"), earlier, false},
      {QJsonValue("2024-03-01T08:30:15.250123"), earlier, false},  // microseconds, as older clients wrote
      {QJsonValue(earlier.toUTC().toString(Qt::ISODateWithMs)), earlier, false},
      {std::nullopt, now, true},
      {QJsonValue("yesterday"), now, true},
      {QJsonValue(1709281815), now, true},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      storage().write(User::kFirstInstallDateKey, *c.stored);
    } else {
      // The absent case writes Null instead of removing the key.
      storage().write(User::kFirstInstallDateKey, QJsonValue::Null);
    }
    console.take();
    const QDateTime date = firstInstallDate();
    EXPECT_EQ(date.toMSecsSinceEpoch(), c.expected.toMSecsSinceEpoch())
        << date.toString(Qt::ISODateWithMs).toStdString();
    if (c.replaced) {
      EXPECT_EQ(storage().read<QString>(User::kFirstInstallDateKey), nowText);
    }
  }
  // The invalid text is logged once, with the stored value in the line.
  EXPECT_EQ(console.count("[WARN] [APP] [USER] 存储的首次安装日期无效: yesterday"), 1);
}

// ---- Settings

struct Setting {
  const char* name;
  // A pointer to a member setter, so one loop can drive every setting.
  void (User::*set)(bool);
  kit::Signal<bool> User::*signal;
  const QString* key;
  bool byDefault;
};

// Each row pairs a setting's setter, signal, storage key and default. The restart test flips every
// default and reads it back.
const Setting kSettings[] = {
    {"smart routing", &User::setSmartCnVpnMode, &User::smartCnVpnModeSignal, &User::kSmartCnVpnModeKey, true},
    {"region grouping", &User::setGroupByRegions, &User::groupByRegionsSignal, &User::kGroupByRegionsKey, false},
    {"fastest", &User::setFastestMode, &User::fastestModeSignal, &User::kFastestModeKey, true},
    {"cluster", &User::setClusterEnabled, &User::clusterEnabledSignal, &User::kClusterEnabledKey, true},
    {"compatibility", &User::setCompatibilityMode, &User::compatibilityModeSignal, &User::kCompatibilityModeKey, false},
};

TEST_F(UserState, SettingsHaveTheirDefaultsAndSurviveARestart) {
  // Stored settings are found only by these exact strings, so changing one would leave values
  // already on disk unread.
  EXPECT_EQ(User::kSmartCnVpnModeKey, "802F390C-B535-4647-9C6B-2D6F95C6756C");
  EXPECT_EQ(User::kFastestModeKey, "A3B7D4E2-F891-4C06-B5E3-7D2F91A8C064");
  EXPECT_EQ(User::kClusterEnabledKey, "B4C8E1A7-3F95-4D2B-A6E0-9C1D5F8B7A23");
  EXPECT_EQ(User::kCompatibilityModeKey, "C5D9F2B3-4A67-4E18-B3C1-8E2F6A7D9B04");
  EXPECT_EQ(User::kAdminDeviceKey, "H3C5E7F9-4B6D-4A8E-C0E2-1F3A5B7D9E1C");

  {
    // The first user lives in this scope and is destroyed before the restart.
    auto user = makeUser();
    for (const auto& s : kSettings) {
      EXPECT_EQ(((*user).*(s.signal)).peek(), s.byDefault) << s.name;
      // Defaults are not written to storage until a setter runs.
      EXPECT_FALSE(storage().hasData(*s.key)) << s.name;
    }
    EXPECT_FALSE(user->hasManuallyChangedSmartRouting());
    EXPECT_FALSE(user->isAdminDevice());
    EXPECT_EQ(user->satisfactionStatus(), SATISFACTION_UNKNOWN);
    EXPECT_TRUE(user->favoriteNodesSignal.peek()->isEmpty());
    EXPECT_EQ(user->favoriteNodeCodes(), std::nullopt);

    for (const auto& s : kSettings) {
      ((*user).*(s.set))(!s.byDefault);
      EXPECT_EQ(((*user).*(s.signal)).peek(), !s.byDefault) << s.name;
      // Each setter writes its value to storage at once.
      EXPECT_EQ(storage().read<bool>(*s.key), !s.byDefault) << s.name;
    }
    user->setIsAdminDevice(true);
    user->toggleFavoriteNode("jp1");
    // Turning smart routing off through its setter also records that it was changed by hand.
    EXPECT_TRUE(user->hasManuallyChangedSmartRouting());
    EXPECT_TRUE(console.contains("[INFO] [APP] [USER] Fastest 模式: 禁用"));
    EXPECT_TRUE(console.contains("[INFO] [APP] [USER] 集群模式: 禁用"));
    EXPECT_TRUE(console.contains("[INFO] [APP] [USER] 兼容模式: 启用"));
  }
  restartStorage();
  auto user = makeUser();
  for (const auto& s : kSettings) EXPECT_EQ(((*user).*(s.signal)).peek(), !s.byDefault) << s.name;
  EXPECT_TRUE(user->isAdminDevice());
  EXPECT_TRUE(user->isNodeFavorite("jp1"));
  EXPECT_EQ(user->favoriteNodeCodes(), QStringList{"jp1"});
}

TEST_F(UserState, StoredValuesOfTheWrongTypeCountAsAbsent) {
  // Wrong types for every key. Each one must be read as absent, giving the same results as fresh
  // storage.
  for (const auto& s : kSettings) storage().write(*s.key, QJsonValue("yes"));
  storage().write(User::kSmartRoutingChangedKey, QJsonValue(1));
  storage().write(User::kAdminDeviceKey, QJsonValue("true"));
  storage().write(User::kSatisfactionKey, QJsonValue("SATISFIED"));
  storage().write(User::kFavoriteNodesKey, QJsonValue("jp1"));
  auto user = makeUser();
  for (const auto& s : kSettings) EXPECT_EQ(((*user).*(s.signal)).peek(), s.byDefault) << s.name;
  EXPECT_FALSE(user->hasManuallyChangedSmartRouting());
  EXPECT_FALSE(user->isAdminDevice());
  EXPECT_EQ(user->satisfactionStatus(), SATISFACTION_UNKNOWN);
  EXPECT_EQ(user->favoriteNodeCodes(), std::nullopt);
  EXPECT_TRUE(user->favoriteNodesSignal.peek()->isEmpty());

  // Entries that are not texts are dropped from a list.
  storage().write(User::kFavoriteNodesKey, QJsonArray{"jp1", 7, QJsonValue::Null, "us2", QJsonArray{"x"}});
  EXPECT_EQ(user->favoriteNodeCodes(), (QStringList{"jp1", "us2"}));

  struct Case {
    QJsonValue stored;
    SatisfactionStatus status;
  };
  // Only 1 and 2 map to a status. 0, 7, -1 and 1.5 all give SATISFACTION_UNKNOWN.
  for (const Case& c :
       {Case{1, SATISFIED}, Case{2, UNSATISFIED}, Case{0, SATISFACTION_UNKNOWN}, Case{7, SATISFACTION_UNKNOWN},
        Case{-1, SATISFACTION_UNKNOWN}, Case{1.5, SATISFACTION_UNKNOWN}}) {
    storage().write(User::kSatisfactionKey, c.stored);
    EXPECT_EQ(user->satisfactionStatus(), c.status) << c.stored.toDouble();
  }
}

TEST_F(UserState, SmartRoutingFollowsTheConfigurationUntilChangedByHand) {
  {
    auto user = makeUser();
    EXPECT_TRUE(user->smartCnVpnMode());
    // The configuration drives the value while there is no manual change, and it is not written
    // under the setting's key.
    kit::configSignal().set(config(false));
    EXPECT_FALSE(user->smartCnVpnMode());
    EXPECT_FALSE(storage().hasData(User::kSmartCnVpnModeKey));  // the configuration is not stored here
    EXPECT_TRUE(console.contains("[INFO] [APP] [USER] Config Signal Updated. SmartCNVPN Mode is now: false"));

    user->setSmartCnVpnMode(true);
    // After the manual setter runs, the configuration no longer changes the value.
    kit::configSignal().set(config(false));
    EXPECT_TRUE(user->smartCnVpnMode());
  }
  restartStorage();
  auto user = makeUser();  // a configuration is cached at start
  EXPECT_TRUE(user->smartCnVpnMode());
  // The manual-change flag survives the restart, so the configuration is still ignored.
  kit::configSignal().set(config(false));
  EXPECT_TRUE(user->smartCnVpnMode());
}

TEST_F(UserState, TheConfigurationReplacesAStoredValueWhileNotChangedByHand) {
  storage().write(User::kSmartCnVpnModeKey, true);
  // A configuration present at construction overrides the stored true, because nothing was changed
  // by hand.
  kit::configSignal().set(config(false));
  auto user = makeUser();
  EXPECT_FALSE(user->smartCnVpnMode());
  kit::configSignal().set(config(true));
  EXPECT_TRUE(user->smartCnVpnMode());
  // The stored value stays as written; configuration values are not saved there.
  EXPECT_EQ(storage().read<bool>(User::kSmartCnVpnModeKey), true);
}

// ---- The node-list effect

TEST_F(UserState, AChosenNodeThatDisappearsFallsBackToFastestMode) {
  auto user = makeUser();
  kit::nodesSignal().set(nodeList({{"JP", {node("jp1", "Tokyo 1")}}}));
  QCoro::waitFor(user->selectVpnNode(node("jp1", "Tokyo 1")));
  ASSERT_FALSE(user->fastestMode());
  const auto chosen = user->currentNodeWithReason.peek();

  // The chosen node is missing from the new list. Fastest mode is turned on and stored, while the
  // node itself and its file stay as they were.
  kit::nodesSignal().set(nodeList({{"US", {node("us1", "Dallas 1")}}}));
  EXPECT_TRUE(user->fastestMode());
  EXPECT_EQ(user->currentNodeWithReason.peek(), chosen);  // stays in place
  EXPECT_EQ(storage().read<bool>(User::kFastestModeKey), true);
  EXPECT_EQ(savedNode(), kit::encode(node("jp1", "Tokyo 1")));  // and in its file
  EXPECT_EQ(console.count("手动模式下节点已从服务器列表消失，回退到 Fastest 模式"), 1);

  // Already in fastest mode: nothing more.
  kit::nodesSignal().set(nodeList({{"US", {node("us2", "Dallas 2")}}}));
  EXPECT_TRUE(user->fastestMode());
  EXPECT_EQ(console.count("手动模式下节点已从服务器列表消失，回退到 Fastest 模式"), 1);
}

TEST_F(UserState, AChangedNodeIsSyncedUnlessOnlyItsSpeedChanged) {
  auto user = makeUser();
  QCoro::waitFor(user->selectVpnNode(node("jp1", "Tokyo 1")));
  const auto chosen = user->currentNodeWithReason.peek();
  int changes = 0;
  // An effect runs once when created, so changes starts at 1.
  kit::Effect watcher = kit::effect([&] {
    user->currentNodeWithReason.get();
    ++changes;
  });

  // Only the speed result differs, so the current node is neither replaced nor signalled.
  kit::nodesSignal().set(nodeList({{"JP", {node("jp1", "Tokyo 1", "10.0.0.1", "success,90,35")}}}));
  EXPECT_EQ(user->currentNodeWithReason.peek(), chosen);
  EXPECT_EQ(changes, 1);

  // The same code in two countries: the first in the map's order is taken.
  kit::nodesSignal().set(nodeList({{"KR", {node("kr1", "Seoul 1")}},
                                   {"JP", {node("jp1", "Tokyo 1", "10.0.0.9")}},
                                   {"SG", {node("jp1", "Tokyo 1", "10.0.0.7")}}}));
  const auto synced = user->currentNodeWithReason.peek();
  ASSERT_TRUE(synced->node);
  EXPECT_EQ(synced->node->ip(), "10.0.0.9");
  // A sync keeps the userSelection reason and does not switch to fastest mode.
  EXPECT_EQ(synced->reason, NodeSelectionReason::userSelection);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(savedNode(), kit::encode(node("jp1", "Tokyo 1", "10.0.0.9")));
  EXPECT_EQ(console.count("当前节点配置已更新（非 ping），同步数据..."), 1);
  EXPECT_FALSE(user->fastestMode());
}

// ---- Favourites

TEST_F(UserState, FavouritesToggleAndAreCleanedAgainstTheNodeList) {
  // Duplicates and unknown codes are loaded as stored while no node list exists yet.
  storage().write(User::kFavoriteNodesKey, QJsonArray{"jp1", "us1", "jp1", "gone"});
  auto user = makeUser();
  EXPECT_EQ(*user->favoriteNodesSignal.peek(), (QStringList{"jp1", "us1", "jp1", "gone"}));

  // Toggling a favourite off removes every copy of the code.
  user->toggleFavoriteNode("jp1");  // every copy goes
  EXPECT_EQ(*user->favoriteNodesSignal.peek(), (QStringList{"us1", "gone"}));
  // A new favourite is added at the end.
  user->toggleFavoriteNode("kr1");
  EXPECT_EQ(user->favoriteNodeCodes(), (QStringList{"us1", "gone", "kr1"}));
  EXPECT_TRUE(user->isNodeFavorite("kr1"));
  EXPECT_TRUE(console.contains("节点收藏状态已更新：jp1 - 已取消收藏"));
  EXPECT_TRUE(console.contains("节点收藏状态已更新：kr1 - 已收藏"));

  // Codes missing from the list are dropped, along with the duplicate, and the log gives 3 before
  // and 2 after.
  kit::nodesSignal().set(nodeList({{"US", {node("us1", "Dallas 1")}}, {"KR", {node("kr1", "Seoul 1")}}}));
  EXPECT_EQ(*user->favoriteNodesSignal.peek(), (QStringList{"us1", "kr1"}));
  EXPECT_EQ(user->favoriteNodeCodes(), (QStringList{"us1", "kr1"}));
  EXPECT_TRUE(console.contains("已清理无效的收藏节点：从 3 个减少到 2 个"));

  // A list that loses nothing is left alone, signal and storage.
  settle();
  const auto kept = user->favoriteNodesSignal.peek();
  const int writes = storage().fileWrites();
  kit::nodesSignal().set(nodeList({{"US", {node("us1", "Dallas 1")}}, {"KR", {node("kr1", "Seoul 1")}}}));
  settle();
  EXPECT_EQ(user->favoriteNodesSignal.peek(), kept);
  EXPECT_EQ(storage().fileWrites(), writes);
}

TEST_F(UserState, CachedNodeListCleansFavouritesAtStart) {
  // A node list already present at construction cleans the favourites at once and writes the
  // result back to storage.
  storage().write(User::kFavoriteNodesKey, QJsonArray{"jp1", "gone"});
  kit::nodesSignal().set(nodeList({{"JP", {node("jp1", "Tokyo 1")}}}));
  auto user = makeUser();
  EXPECT_EQ(*user->favoriteNodesSignal.peek(), QStringList{"jp1"});
  EXPECT_EQ(storage().read<QStringList>(User::kFavoriteNodesKey), QStringList{"jp1"});
}

// ---- The chosen node and its file

TEST_F(UserState, SelectingANodeLeavesFastestModeFirstAndSavesTheNode) {
  auto user = makeUser();
  ASSERT_TRUE(user->fastestMode());
  std::vector<bool> fastestWhenTheNodeChanged;
  // Records fastest mode each time a node is present. A single false entry shows that fastest mode
  // was turned off before the node was set, and that the node changed once.
  kit::Effect watcher = kit::effect([&] {
    if (user->currentNodeWithReason.get()->node) fastestWhenTheNodeChanged.push_back(user->fastestModeSignal.peek());
  });

  QCoro::waitFor(user->selectVpnNode(node("jp1", "Tokyo 1")));
  EXPECT_EQ(fastestWhenTheNodeChanged, std::vector<bool>{false});
  const auto current = user->currentNodeWithReason.peek();
  EXPECT_EQ(*current, (NodeWithReason{node("jp1", "Tokyo 1"), NodeSelectionReason::userSelection}));
  EXPECT_TRUE(console.contains("[INFO] [APP] [USER] 用户选择节点: Tokyo 1 (jp1)"));
  EXPECT_TRUE(
      console.contains("[INFO] [APP] [USER] 节点已设置: Tokyo 1 (jp1), 来源: NodeSelectionReason.userSelection"));

  // The file holds the node's tunnel credential: exactly the encoding, owner only.
  const QString path = User::currentNodeFilePath();
  EXPECT_EQ(QFileInfo(path).absolutePath(), storageDir);
  EXPECT_EQ(savedNode(), kit::encode(node("jp1", "Tokyo 1")));
  // The user bits are masked out, since Qt reports the current user's access next to the owner's.
  // What remains must be read and write for the owner only.
  EXPECT_EQ(QFileInfo(path).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // Hidden files count too: only the node file itself may match.
  EXPECT_TRUE(QDir(storageDir).entryList({"*.bin*"}, QDir::Files | QDir::Hidden) ==
              QStringList{"currentNodeWithReason.bin"});
}

TEST_F(UserState, TheSavedNodeComesBackAtTheNextStart) {
  {
    auto user = makeUser();
    QCoro::waitFor(user->selectVpnNode(node("jp1", "Tokyo 1")));
  }
  restartStorage();
  // The saved node is checked against the cached list at once: gone there, so fastest mode.
  kit::nodesSignal().set(nodeList({{"US", {node("us1", "Dallas 1")}}}));
  auto user = std::make_unique<User>();
  // Construction alone restores nothing; the read runs on the event loop.
  EXPECT_FALSE(user->currentNodeWithReason.peek()->node);  // read in a later step
  settle();
  EXPECT_EQ(*user->currentNodeWithReason.peek(),
            (NodeWithReason{node("jp1", "Tokyo 1"), NodeSelectionReason::automatic}));
  EXPECT_TRUE(user->fastestMode());
  EXPECT_TRUE(console.contains("[INFO] [APP] [USER] 从缓存恢复节点: Tokyo 1 (jp1), 模式: fastest"));
}

TEST_F(UserState, ALateReadNeverReplacesTheUsersChoice) {
  writeFile(User::currentNodeFilePath(), QByteArray::fromStdString(kit::encode(node("jp1", "Tokyo 1"))));
  auto user = std::make_unique<User>();
  // The selection finishes before any event processing, so it lands before the saved node is read.
  PendingTask<void> select(user->selectVpnNode(node("us1", "Dallas 1")));
  ASSERT_TRUE(select.done());  // before the saved node is read
  settle();
  // The late read of the old file does not replace the user's choice, and the file now holds the
  // new node.
  EXPECT_EQ(*user->currentNodeWithReason.peek(),
            (NodeWithReason{node("us1", "Dallas 1"), NodeSelectionReason::userSelection}));
  EXPECT_EQ(savedNode(), kit::encode(node("us1", "Dallas 1")));
  EXPECT_FALSE(console.contains("从缓存恢复节点"));
}

TEST_F(UserState, BrokenNodeFilesAreDeletedAndLogged) {
  const std::string encoded = kit::encode(node("jp1", "Tokyo 1"));
  struct Case {
    const char* name;
    // Each case ends with no node and no file. The empty, truncated and garbage cases each log
    // their own lines.
    std::optional<QByteArray> content;  // none: no file
    std::vector<std::string> lines;
  };
  const QString path = User::currentNodeFilePath();
  const std::string pathText = path.toStdString();
  const Case cases[] = {
      {"empty", QByteArray(), {"[WARN] [APP] [USER] VPN节点文件为空: " + pathText}},
      {"truncated",
       QByteArray::fromStdString(encoded.substr(0, encoded.size() / 2)),
       {"[ERROR] [APP] [USER] 从文件反序列化VPN节点时发生错误",
        "[WARN] [APP] [USER] 已删除损坏的VPN节点文件: " + pathText}},
      {"garbage",
       QByteArray("\xff\xff\xff\xff not a node", 15),
       {"[ERROR] [APP] [USER] 从文件反序列化VPN节点时发生错误",
        "[WARN] [APP] [USER] 已删除损坏的VPN节点文件: " + pathText}},
      {"missing", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Removed first, so no case sees the previous case's file.
    QFile::remove(path);
    if (c.content) writeFile(path, *c.content);
    console.take();
    auto user = makeUser();
    // Only the lines written while this user was being built.
    const std::string lines = console.take();
    EXPECT_FALSE(user->currentNodeWithReason.peek()->node) << c.name;
    EXPECT_FALSE(QFile::exists(path)) << c.name;
    for (const auto& line : c.lines) EXPECT_NE(lines.find(line), std::string::npos) << c.name << "\n" << lines;
    // A missing file is not an error, so no node-file line appears at all.
    if (c.lines.empty()) {
      EXPECT_EQ(lines.find("VPN节点文件"), std::string::npos) << lines;
    }
  }
}

}  // namespace
